// PolicyRelay: construction, the per-unique-id locks and policy-less notice,
// the lifecycle operations and the getters.
#include "policyrelay.hpp"

namespace policyrelay::ops {

// Builds the consumer group first, because it is passed on to the StreamHub constructor below. For
// example, consumer_group "relays" with assigned_sim_id "s1" gives "relays-s1". Relays assigned to
// different sims therefore read as separate groups.
object init_relay(handle self, object context, object agent_processor_component_cls, Text redis_url, Text input_topic,
                  Text output_topic, Text consumer_group, OptText consumer_name, Int processor_idle_timeout,
                  Int max_in_flight_messages, OptText assigned_sim_id, object context_factory) {
    object group = consumer_group;
    // An empty or None assigned_sim_id is not truthy, so the plain consumer_group is used
    // unchanged.
    if (truthy(assigned_sim_id)) {
        group = py(cat(group, "-", assigned_sim_id));
        logger.debug("[PolicyRelay] Assigned to sim '%s', consumer group: %s", assigned_sim_id, group);
    }

    static const KwNames kw{"redis_url",
                            "input_topic",
                            "output_topic",
                            "consumer_group",
                            "consumer_name",
                            "processor_idle_timeout",
                            "max_in_flight_messages"};
    // The StreamHub __init__ is taken from the global class and called with self explicitly. It
    // receives the suffixed group, not the consumer_group argument.
    object base_init = getattr(global("StreamHub"_id), "__init__"_id);
    call_kw(base_init, kw, self, redis_url, input_topic, output_topic, group, consumer_name, processor_idle_timeout,
            max_in_flight_messages);

    object asyncio = global("asyncio"_id);
    setattr(self, "context"_id, context);
    setattr(self, "agent_processor_component_cls"_id, agent_processor_component_cls);
    setattr(self, "assigned_sim_id"_id, assigned_sim_id);
    setattr(self, "context_factory"_id, context_factory);
    setattr(self, "agent_processors"_id, new_dict());
    setattr(self, "_is_initialized"_id, false);
    setattr(self, "_current_episode_by_unique"_id, new_dict());
    setattr(self, "_episode_step_by_unique"_id, new_dict());
    // Filled lazily by get_processing_lock, one asyncio.Lock per unique id.
    setattr(self, "_processing_locks"_id, new_dict());
    // Taken by locked_switch around the whole agent switch.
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
    // Lets note_policy_less_step log the policy-less notice only once per unique id.
    setattr(self, "_policy_less_logged_unique_ids"_id, new_set());
    setattr(self, "_background_tasks"_id, new_set());
    // Set by stop(): until the loop runs again no schema-information responder starts.
    setattr(self, "_stop_requested"_id, false);
    // (second, count) of the last episode id made up from the clock.
    setattr(self, "_last_generated_episode"_id, none());
    return none();
}

// Creates the lock on first request and returns that same object on every later call for the id.
// There is no await between the lookup and the insert, so two coroutines on one event loop cannot
// both create a lock for the same id. Entries are never removed here.
object get_processing_lock(handle self, Text unique_id) {
    object locks = getattr(self, "_processing_locks"_id);
    object lock = get_or(locks, unique_id, Py_None);
    if (lock.is_none()) {
        lock = call(getattr(global("asyncio"_id), "Lock"_id));
        set_item(locks, unique_id, lock);
    }
    return lock;
}

// Logs at most once per unique id, and only while that id has no policy. Once logged, the id stays
// in the set, so the notice is not repeated here.
object note_policy_less_step(handle self, Text unique_id) {
    object uid = unique_id;
    object component = get_or(getattr(self, "agent_processors"_id), uid, Py_None);
    // A unique id with no registered component counts as policy-less, the same as a component
    // whose policy is None.
    if (!component.is_none() && !getattr(component, "policy"_id).is_none()) return none();
    object logged = getattr(self, "_policy_less_logged_unique_ids"_id);
    if (contains(logged, uid)) return none();
    add(logged, uid);
    logger.info(
        "[PolicyRelay] No policy loaded yet for unique_id=%s; answering steps without an action (discovery) until "
        "the first model update.",
        uid);
    return none();
}

// --------------------------------------------------------- lifecycle --

Task<object> init(object self) {
    // Only sets the flag and logs. The agent's name is fetched eagerly, even if the debug text is
    // never produced.
    setattr(self, "_is_initialized"_id, true);
    object name = call_method(getattr(getattr(self, "context"_id), "agent"_id), "get_name"_id);
    logger.debug_text([&] { return cat("PolicyRelay initialized for agent: ", name); });
    co_return none();
}

// Each component's reset is awaited in turn before the per-unique-id episode and step maps are
// cleared. A component reset that raises leaves both maps untouched.
Task<object> reset(object self) {
    // A snapshot: a component registered while a reset() is awaited is not walked.
    for (object component : iterate(component_list(self))) co_await call_method(component, "reset"_id);
    call_method(getattr(self, "_episode_step_by_unique"_id), "clear"_id);
    call_method(getattr(self, "_current_episode_by_unique"_id), "clear"_id);
    co_return none();
}

namespace {
// Returns true as soon as one component reports done. With no components registered it returns
// false.
bool any_component_done(handle self) {
    for (object component : iterate(component_list(self)))
        if (truthy(call_method(component, "is_done"_id))) return true;
    return false;
}

object context_agent(handle self) { return getattr(getattr(self, "context"_id), "agent"_id); }
}  // namespace

// Awaitable form of the same check as is_done, for callers that await it.
Task<object> is_compute_done(object self) { co_return py(any_component_done(self)); }

object is_done(handle self) { return py(any_component_done(self)); }

// ----------------------------------------------------------- getters --

object get_name(handle self) {
    // Each getter below prefers the first registered component and otherwise falls back to the
    // context's agent. With no processors yet, get_name returns context.agent.get_name().
    if (object first = first_component(self); first.is_valid()) return call_method(first, "get_name"_id);
    return call_method(context_agent(self), "get_name"_id);
}

// The fallback asks the context agent for get_name, as the component's get_agent_name has no
// counterpart on the agent here.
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

// There is no context fallback here: the result is None until a component exists.
object get_agent_sensor_space(handle self) {
    if (object first = first_component(self); first.is_valid()) return call_method(first, "get_agent_sensor_space"_id);
    return none();
}

// Same as the agent sensor space: None until a component exists.
object get_vantorium_sensor_space(handle self) {
    if (object first = first_component(self); first.is_valid())
        return call_method(first, "get_vantorium_sensor_space"_id);
    return none();
}

// None until a component exists.
object get_teacher(handle self) {
    if (object first = first_component(self); first.is_valid()) return call_method(first, "get_teacher"_id);
    return none();
}

// An unknown unique id yields None rather than raising.
object get_agent_processor_for_unique_id(handle self, Text unique_id) {
    return get_or(getattr(self, "agent_processors"_id), unique_id, Py_None);
}

object get_all_agent_processors(handle self) { return dict_of(getattr(self, "agent_processors"_id)); }

}  // namespace policyrelay::ops
