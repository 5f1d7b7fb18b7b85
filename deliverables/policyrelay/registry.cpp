// PolicyRelay: the component registry, one agent component per unique id,
// created on first use and loaded with the last model pushed to the relay.
#include "policyrelay.hpp"

namespace policyrelay::ops {

namespace {

bool starts_with(handle text, const char* prefix) {
    return truthy(call_method(text, "startswith"_id, prefix));
}

// A remembered model URI is loaded when it is a web URL or names a path that exists.
bool loadable(handle uri) {
    if (starts_with(uri, "http://") || starts_with(uri, "https://")) return true;
    object exists = import_attr("os.path", "exists");
    return truthy(call(exists, uri));
}

Task<void> auto_load(object self, object component, object uid) {
    object uri = getattr(self, "_last_model_update_uri"_id);
    if (!truthy(uri)) {
        logger.debug_text(
            [] { return std::string("[PolicyRelay] No checkpoint URI available, component will wait for model"); });
        co_return;
    }
    if (!loadable(uri)) {
        logger.debug_text([&] { return cat("[PolicyRelay] Skipping auto-load; checkpoint not available yet: ", uri); });
        co_return;
    }
    try {
        logger.debug_text([&] { return cat("[PolicyRelay] Auto-loading model from checkpoint: ", uri); });
        co_await call_method(component, "update_model"_id, uri);
        logger.debug_text([&] { return cat("[PolicyRelay] ✓ Model loaded for ", uid); });
    } catch (...) {
        CaughtError err = caught();
        if (!err.ordinary()) throw;
        logger.warning_text([&] { return cat("[PolicyRelay] Failed to auto-load model: ", err.text()); });
    }
}

}  // namespace

Task<object> get_or_create_agent_processor_impl(object self, Args a) {
    object uid = a.obj(0);
    logger.debug_text([&] { return cat("[PolicyRelay] _get_or_create_agent_processor called for unique_id=", uid); });
    logger.debug_text([&] {
        return cat("[PolicyRelay] Current agent_processors count: ", length(getattr(self, "agent_processors"_id)));
    });
    if (contains(getattr(self, "agent_processors"_id), uid.ptr())) {
        logger.debug_text([&] { return cat("[PolicyRelay] Reusing existing agent processor for unique ID: ", uid); });
    } else {
        logger.debug_text([&] { return cat("[PolicyRelay] Creating new agent processor for unique ID: ", uid); });
        object cls = getattr(self, "agent_processor_component_cls"_id);
        object context = getattr(self, "context"_id);
        object component;
        bool retry = false;
        try {
            static const KwNames kw{"observation_schema_bundle"};
            component = call_kw(cls, kw, context, getattr(self, "_shared_observation_schema_bundle"_id));
        } catch (...) {
            // A class that does not take the bundle is built with the context alone.
            CaughtError err = caught();
            if (!err.matches(PyExc_TypeError)) throw;
            retry = true;
        }
        if (retry) component = call(cls, context);
        co_await call_method(component, "init"_id);
        object registry = getattr(self, "agent_processors"_id);
        set_item(registry, uid.ptr(), component);
        logger.debug_text([&] {
            return cat("[PolicyRelay] ✓ Created new agent processor for unique ID: ", uid,
                       ", total count: ", length(registry));
        });
        co_await auto_load(self, component, uid);
    }
    // The registry may have changed during the awaits: answer what it holds now.
    object registry = getattr(self, "agent_processors"_id);
    PyObject* current = PyObject_GetItem(registry.ptr(), uid.ptr());
    if (!current) throw_current();
    co_return steal(current);
}

Task<object> get_or_create_agent_processor(object self, Args a) {
    co_return co_await invoke_async(self, "_get_or_create_agent_processor"_id, a.obj(0));
}

}  // namespace policyrelay::ops
