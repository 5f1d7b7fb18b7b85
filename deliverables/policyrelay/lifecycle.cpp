// PolicyRelay: the per-unique-id locks and policy-less notice, the lifecycle
// operations and the getters.
#include "policyrelay.hpp"

namespace policyrelay::ops {

// Creates the id's asyncio.Lock on first request and returns that same lock on every later call.
// No await falls between the lookup and the store, so two coroutines on one loop cannot each
// create a lock for the same id. Nothing here removes an entry, so _processing_locks keeps one
// lock per distinct id ever seen.
object get_processing_lock(handle self, Text unique_id) {
    object locks = getattr(self, "_processing_locks"_id);
    object lock = get_or(locks, unique_id, Py_None);
    if (lock.is_none()) {
        lock = call(getattr(global("asyncio"_id), "Lock"_id));
        set_item(locks, unique_id, lock);
    }
    return lock;
}

// Logs at most once per unique id, and only while the id has no registered component or its
// component's policy is None. The id stays in _policy_less_logged_unique_ids, so that id's later
// policy-less steps log nothing here.
object note_policy_less_step(handle self, Text unique_id) {
    object uid = unique_id;
    object component = get_or(getattr(self, "agent_processors"_id), uid, Py_None);
    if (!component.is_none() && !getattr(component, "policy"_id).is_none()) return none();
    object logged = getattr(self, "_policy_less_logged_unique_ids"_id);
    if (contains(logged, uid)) return none();
    add(logged, uid);
    logger.info(kTag,
                "No policy loaded yet for unique_id=%s; answering steps without an action (discovery) until "
                "the first model update.",
                uid);
    return none();
}

// --------------------------------------------------------- lifecycle --

Task<object> init(object self) {
    setattr(self, "_is_initialized"_id, true);
    object name = call_method(getattr(getattr(self, "context"_id), "agent"_id), "get_name"_id);
    logger.debug_text([&] { return cat("PolicyRelay initialized for agent: ", name); });
    co_return none();
}

Task<object> reset(object self) {
    // A snapshot: a component registered while a reset() is awaited is not walked.
    for (object component : iterate(component_list(self))) co_await call_method(component, "reset"_id);
    // The per-id episode maps are cleared only after every component's reset has returned; a reset
    // that raises leaves both maps as they were.
    call_method(getattr(self, "_episode_step_by_unique"_id), "clear"_id);
    call_method(getattr(self, "_current_episode_by_unique"_id), "clear"_id);
    co_return none();
}

namespace {
// Stops at the first component that reports done. An empty registry gives false, so the relay is
// never done before a component exists.
bool any_component_done(handle self) {
    for (object component : iterate(component_list(self)))
        if (truthy(call_method(component, "is_done"_id))) return true;
    return false;
}

object context_agent(handle self) { return getattr(getattr(self, "context"_id), "agent"_id); }
}  // namespace

// Both this and is_done read the same snapshot walk, so they agree for the same registry state.
Task<object> is_compute_done(object self) { co_return py(any_component_done(self)); }

object is_done(handle self) { return py(any_component_done(self)); }

// ----------------------------------------------------------- getters --

object get_name(handle self) {
    // Each getter below asks the first component in registry order. With an empty registry, name,
    // agent name, action space and agent come from the context's agent, while the sensor spaces
    // and the teacher give None.
    if (object first = first_component(self); first.is_valid()) return call_method(first, "get_name"_id);
    return call_method(context_agent(self), "get_name"_id);
}

object get_agent_name(handle self) {
    if (object first = first_component(self); first.is_valid()) return call_method(first, "get_agent_name"_id);
    return call_method(context_agent(self), "get_name"_id);
}

object get_action_space(handle self) {
    if (object first = first_component(self); first.is_valid()) return call_method(first, "get_action_space"_id);
    return call_method(context_agent(self), "get_action_space"_id);
}

object get_agent(handle self) {
    if (object first = first_component(self); first.is_valid()) return call_method(first, "get_agent"_id);
    return context_agent(self);
}

object get_agent_sensor_space(handle self) {
    if (object first = first_component(self); first.is_valid()) return call_method(first, "get_agent_sensor_space"_id);
    return none();
}

object get_vantorium_sensor_space(handle self) {
    if (object first = first_component(self); first.is_valid())
        return call_method(first, "get_vantorium_sensor_space"_id);
    return none();
}

object get_teacher(handle self) {
    if (object first = first_component(self); first.is_valid()) return call_method(first, "get_teacher"_id);
    return none();
}

object get_agent_processor_for_unique_id(handle self, Text unique_id) {
    return get_or(getattr(self, "agent_processors"_id), unique_id, Py_None);
}

object get_all_agent_processors(handle self) { return dict_of(getattr(self, "agent_processors"_id)); }

}  // namespace policyrelay::ops
