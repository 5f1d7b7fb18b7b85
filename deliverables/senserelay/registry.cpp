// SenseRelay: init, the component registry with its relay-wide creation
// lock, the lifecycle operations and the views of the registry.
#include "senserelay.hpp"

namespace senserelay::ops {

namespace {

object registry(handle self) { return getattr(self, "perceptor_components"_id); }

// The registry's components in registry order, as a list taken now: a walk
// that awaits each one is not disturbed by a component added meanwhile.
object components(handle self) { return list_of(call_method(registry(self), "values"_id)); }

}  // namespace

Task<object> initialize(object self) {
    setattr(self, "_is_initialized"_id, true);
    logger.debug_text([&] {
        return cat("SenseRelay initialized with ", static_cast<long long>(length(getattr(self, "perceptor_impls"_id))),
                   " perceptors");
    });
    co_return none();
}

Task<object> get_or_create_component(object self, Text unique_id) {
    if (object found = get(registry(self), unique_id); found.is_valid()) co_return found;

    // One creation at a time, relay-wide, held across the awaited init(): a
    // second caller waits as a coroutine on its own loop (or, on a plain
    // thread, blocks that thread only), then finds what the first made.
    object lock = getattr(self, "_perceptor_component_lock"_id);
    co_await lock_async(lock);
    Held held(lock);
    if (object found = get(registry(self), unique_id); found.is_valid()) co_return found;

    static const KwNames kw{"perceptor_impls", "sensors", "unique_id", "connection_urls", "scale_via_cluster"};
    object component = call_kw(global("PerceptorComponent"_id), kw, getattr(self, "perceptor_impls"_id),
                               getattr(self, "sensors"_id), unique_id, getattr(self, "connection_urls"_id),
                               getattr(self, "scale_via_cluster"_id));
    co_await call_method(component, "init"_id);
    set_item(registry(self), unique_id, component);
    logger.debug("Created perceptor component for unique_id=%s", Shown{unique_id});
    co_return get_or(registry(self), unique_id, component);
}

Task<object> get_or_create_component_public(object self, Text unique_id) {
    co_return co_await invoke_async(self, "_get_or_create_perceptor_component"_id, unique_id);
}

Task<object> reset(object self) {
    for (object component : iterate(components(self))) co_await call_method(component, "reset"_id);
    co_return none();
}

Task<object> is_compute_done(object) { co_return py(false); }

object get_name(handle) { return py("SenseRelay"); }

object get_perceptor_count(handle self) {
    object total = py(0);
    for (object component : iterate(components(self)))
        total = plus(total, call_method(component, "get_perceptor_count"_id));
    return total;
}

object get_perceptor_names(handle self) {
    object names = new_list();
    for (object component : iterate(components(self)))
        for (object name : iterate(call_method(component, "get_perceptor_names"_id))) append(names, name);
    return names;
}

object get_unique_perceptor_names(handle self) {
    object distinct = new_set();
    for (object name : iterate(invoke(self, "get_perceptor_names"_id))) add(distinct, name);
    return list_of(distinct);
}

object get_perceptor_isolation_info(handle self) {
    object info = new_dict();
    for (object item : iterate(call_method(registry(self), "items"_id))) {
        auto [key, component] = unpack<2>(item);
        set_item(info, key,
                 DictBuilder()
                     .set("perceptor_count"_id, call_method(component, "get_perceptor_count"_id))
                     .set("perceptor_names"_id, call_method(component, "get_perceptor_names"_id))
                     .done());
    }
    return info;
}

object get_component_for_unique_id(handle self, Text unique_id) { return get_or(registry(self), unique_id, Py_None); }

Task<object> cleanup_all_podbrokers(object self) {
    for (object component : iterate(components(self))) co_await call_method(component, "cleanup_podbrokers"_id);
    co_return none();
}

Task<object> stop_processor(object self) {
    co_await invoke_async(self, "cleanup_all_podbrokers"_id);
    co_return none();
}

object get_all_perceptor_components(handle self) { return dict_of(registry(self)); }

object is_initialized(handle self) { return getattr(self, "_is_initialized"_id); }

}  // namespace senserelay::ops
