// PolicyRelay: construction, the per-unique-id locks and policy-less notice,
// the lifecycle operations and the getters.
#include "policyrelay.hpp"

namespace policyrelay::ops {

namespace {

// The constructor's parameters with the checks it applies itself, in the
// order it applies them (numbers first, then the texts).
const Signature& init_checks() {
    static const Signature* sig = new Signature(  // kept for the process
        "PolicyRelay.__init__",
        {{"context"},
         {"agent_processor_component_cls"},
         {"redis_url", Kind::Text},
         {"input_topic", Kind::Text},
         {"output_topic", Kind::Text},
         {"consumer_group", Kind::Text},
         {"consumer_name", Kind::TextOrNone},
         {"processor_idle_timeout", Kind::Int},
         {"max_in_flight_messages", Kind::Int},
         {"assigned_sim_id", Kind::TextOrNone},
         {"context_factory"}});
    return *sig;
}

enum InitArg : std::size_t {
    kContext, kComponentCls, kRedisUrl, kInputTopic, kOutputTopic, kConsumerGroup, kConsumerName,
    kIdleTimeout, kMaxInFlight, kAssignedSimId, kContextFactory,
};

}  // namespace

object init_relay(handle self, Args& a) {
    const Signature& sig = init_checks();
    object checked[11];
    for (std::size_t i = 0; i < 11; ++i) checked[i] = a.obj(i);
    for (std::size_t i : {kIdleTimeout, kMaxInFlight, kRedisUrl, kInputTopic, kOutputTopic, kConsumerGroup,
                          kConsumerName, kAssignedSimId})
        checked[i] = sig.check(i, checked[i]);

    object group = checked[kConsumerGroup];
    object sim_id = checked[kAssignedSimId];
    if (truthy(sim_id)) {
        group = py(cat(utf8(group), "-", utf8(sim_id)));
        logger.debug("[PolicyRelay] Assigned to sim '%s', consumer group: %s", sim_id, group);
    }

    static const KwNames kw{"redis_url", "input_topic", "output_topic", "consumer_group", "consumer_name",
                            "processor_idle_timeout", "max_in_flight_messages"};
    object base_init = getattr(global("StreamHub"_id), "__init__"_id);
    call_kw(base_init, kw, borrow(self), checked[kRedisUrl], checked[kInputTopic], checked[kOutputTopic], group,
            checked[kConsumerName], checked[kIdleTimeout], checked[kMaxInFlight]);

    object asyncio = global("asyncio"_id);
    setattr(self, "context"_id, checked[kContext]);
    setattr(self, "agent_processor_component_cls"_id, checked[kComponentCls]);
    setattr(self, "assigned_sim_id"_id, sim_id);
    setattr(self, "context_factory"_id, checked[kContextFactory]);
    setattr(self, "agent_processors"_id, new_dict());
    setattr(self, "_is_initialized"_id, false);
    setattr(self, "_current_episode_by_unique"_id, new_dict());
    setattr(self, "_episode_step_by_unique"_id, new_dict());
    setattr(self, "_processing_locks"_id, new_dict());
    setattr(self, "_model_update_lock"_id, call(getattr(asyncio, "Lock"_id)));
    setattr(self, "_is_updating_model"_id, false);
    setattr(self, "_active_processing_count"_id, 0);
    setattr(self, "_active_processing_cond"_id, call(getattr(asyncio, "Condition"_id)));
    setattr(self, "_awaiting_first_step_after_model_update"_id, false);
    setattr(self, "_last_model_update_uri"_id, none());
    setattr(self, "_shared_observation_schema_bundle"_id, none());
    setattr(self, "_schema_sync_attempts"_id, 0);
    setattr(self, "_discovered_vantorium_sensor_space"_id, none());
    setattr(self, "_received_perceptor_names"_id, new_set());
    setattr(self, "_remote_filter_keys_cache"_id, none());
    setattr(self, "_discovered_space_is_final"_id, false);
    setattr(self, "_schema_ready"_id, call(getattr(asyncio, "Event"_id)));
    setattr(self, "_locked_observation_flat_shape"_id, none());
    setattr(self, "_locked_training_observation_space"_id, none());
    setattr(self, "_locked_action_space"_id, none());
    setattr(self, "_policy_less_logged_unique_ids"_id, new_set());
    setattr(self, "_background_tasks"_id, new_set());
    // Set by stop(): until the loop runs again no schema-information responder starts.
    setattr(self, "_stop_requested"_id, false);
    // (second, count) of the last episode id made up from the clock.
    setattr(self, "_last_generated_episode"_id, none());
    return none();
}

object get_processing_lock(handle self, Args& a) {
    object uid = a.obj(0);
    object locks = getattr(self, "_processing_locks"_id);
    object lock = get_or(locks, uid.ptr(), Py_None);
    if (lock.is_none()) {
        lock = call(getattr(global("asyncio"_id), "Lock"_id));
        set_item(locks, uid.ptr(), lock);
    }
    return lock;
}

object note_policy_less_step(handle self, Args& a) {
    object uid = a.obj(0);
    object component = get_or(getattr(self, "agent_processors"_id), uid.ptr(), Py_None);
    if (!component.is_none() && !getattr(component, "policy"_id).is_none()) return none();
    object logged = getattr(self, "_policy_less_logged_unique_ids"_id);
    int seen = PySequence_Contains(logged.ptr(), uid.ptr());
    if (seen < 0) throw_current();
    if (seen) return none();
    call_method(logged, "add"_id, uid);
    logger.info(
        "[PolicyRelay] No policy loaded yet for unique_id=%s; answering steps without an action (discovery) until "
        "the first model update.",
        uid);
    return none();
}

// --------------------------------------------------------- lifecycle --

Task<object> init(object self, Args) {
    setattr(self, "_is_initialized"_id, true);
    object name = call_method(getattr(getattr(self, "context"_id), "agent"_id), "get_name"_id);
    logger.debug_text([&] { return cat("PolicyRelay initialized for agent: ", name); });
    co_return none();
}

Task<object> reset(object self, Args) {
    // A snapshot: a component registered while a reset() is awaited is not walked.
    object components = component_list(self);
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(components.ptr()); ++i) {
        object component = borrow(PyList_GET_ITEM(components.ptr(), i));
        co_await call_method(component, "reset"_id);
    }
    call_method(getattr(self, "_episode_step_by_unique"_id), "clear"_id);
    call_method(getattr(self, "_current_episode_by_unique"_id), "clear"_id);
    co_return none();
}

namespace {
bool any_component_done(handle self) {
    object components = component_list(self);
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(components.ptr()); ++i)
        if (truthy(call_method(PyList_GET_ITEM(components.ptr(), i), "is_done"_id))) return true;
    return false;
}

object context_agent(handle self) { return getattr(getattr(self, "context"_id), "agent"_id); }
}  // namespace

Task<object> is_compute_done(object self, Args) { co_return py(any_component_done(self)); }

object is_done(handle self, Args&) { return py(any_component_done(self)); }

// ----------------------------------------------------------- getters --

object get_name(handle self, Args&) {
    if (object first = first_component(self); first.is_valid()) return call_method(first, "get_name"_id);
    return call_method(context_agent(self), "get_name"_id);
}

object get_agent_name(handle self, Args&) {
    if (object first = first_component(self); first.is_valid()) return call_method(first, "get_agent_name"_id);
    return call_method(context_agent(self), "get_name"_id);
}

object get_action_space(handle self, Args&) {
    if (object first = first_component(self); first.is_valid()) return call_method(first, "get_action_space"_id);
    return call_method(context_agent(self), "get_action_space"_id);
}

object get_agent(handle self, Args&) {
    if (object first = first_component(self); first.is_valid()) return call_method(first, "get_agent"_id);
    return context_agent(self);
}

object get_agent_sensor_space(handle self, Args&) {
    if (object first = first_component(self); first.is_valid())
        return call_method(first, "get_agent_sensor_space"_id);
    return none();
}

object get_vantorium_sensor_space(handle self, Args&) {
    if (object first = first_component(self); first.is_valid())
        return call_method(first, "get_vantorium_sensor_space"_id);
    return none();
}

object get_teacher(handle self, Args&) {
    if (object first = first_component(self); first.is_valid()) return call_method(first, "get_teacher"_id);
    return none();
}

object get_agent_processor_for_unique_id(handle self, Args& a) {
    return get_or(getattr(self, "agent_processors"_id), a[0].ptr(), Py_None);
}

object get_all_agent_processors(handle self, Args&) {
    return call(borrow((PyObject*)&PyDict_Type), getattr(self, "agent_processors"_id));
}

}  // namespace policyrelay::ops
