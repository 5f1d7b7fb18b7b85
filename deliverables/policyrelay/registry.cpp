// PolicyRelay: the component registry, one agent component per unique id,
// created on first use and loaded with the last model pushed to the relay.
#include "policyrelay.hpp"

namespace policyrelay::ops {

namespace {

bool starts_with(handle text, const char* prefix) { return truthy(call_method(text, "startswith"_id, prefix)); }

// A remembered model URI is loaded when it is a web URL or names a path that exists.
bool loadable(handle uri) {
    if (starts_with(uri, "http://") || starts_with(uri, "https://")) return true;
    object exists = import_attr("os.path", "exists");
    return truthy(call(exists, uri));
}

Task<void> auto_load(object self, object component, object uid) {
    object uri = getattr(self, "_last_model_update_uri"_id);
    if (!truthy(uri)) {
        logger.debug_text([] { return cat(kTag, "No checkpoint URI available, component will wait for model"); });
        co_return;
    }
    if (!loadable(uri)) {
        logger.debug_text([&] { return cat(kTag, "Skipping auto-load; checkpoint not available yet: ", shown(uri)); });
        co_return;
    }
    logger.debug_text([&] { return cat(kTag, "Auto-loading model from checkpoint: ", shown(uri)); });
    auto loaded = co_await attempt([&] { return call_method(component, "update_model"_id, uri); });
    if (loaded)
        logger.debug_text([&] { return cat(kTag, "✓ Model loaded for ", shown(uid)); });
    else
        logger.warning_text([&] { return cat(kTag, "Failed to auto-load model: ", error_text(loaded.error())); });
}

// A component for the relay's context; a class that does not take the
// bundle is built with the context alone.
object new_component(handle self) {
    object cls = getattr(self, "agent_processor_component_cls"_id);
    object context = getattr(self, "context"_id);
    static const KwNames kw{"observation_schema_bundle"};
    auto built = attempt_now(
        [&] { return call_kw(cls, kw, context, getattr(self, "_shared_observation_schema_bundle"_id)); });
    if (built) return built.value();
    if (!built.error().matches(PyExc_TypeError)) built.rethrow_error();
    return call(cls, context);
}

}  // namespace

Task<object> get_or_create_agent_processor_impl(object self, Text unique_id) {
    object uid = unique_id;
    logger.debug_text([&] { return cat(kTag, "_get_or_create_agent_processor called for unique_id=", shown(uid)); });
    logger.debug_text(
        [&] { return cat(kTag, "Current agent_processors count: ", length(getattr(self, "agent_processors"_id))); });
    if (contains(getattr(self, "agent_processors"_id), uid)) {
        logger.debug_text([&] { return cat(kTag, "Reusing existing agent processor for unique ID: ", shown(uid)); });
    } else {
        logger.debug_text([&] { return cat(kTag, "Creating new agent processor for unique ID: ", shown(uid)); });
        object component = new_component(self);
        co_await call_method(component, "init"_id);
        object registry = getattr(self, "agent_processors"_id);
        set_item(registry, uid, component);
        logger.debug_text([&] {
            return cat(kTag, "✓ Created new agent processor for unique ID: ", shown(uid),
                       ", total count: ", length(registry));
        });
        co_await auto_load(self, component, uid);
    }
    // The registry may have changed during the awaits: answer what it holds now.
    co_return item(getattr(self, "agent_processors"_id), uid);
}

Task<object> get_or_create_agent_processor(object self, Text unique_id) {
    co_return co_await invoke_async(self, "_get_or_create_agent_processor"_id, unique_id);
}

}  // namespace policyrelay::ops
