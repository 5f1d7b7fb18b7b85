// PolicyRelay: the training observation schema: the shared bundle and its
// sync into the components, the observation filter keys, the space and
// sensor pushes and sensor-space replies, completeness and the lock, and the
// schema information request and broadcast.
#include "policyrelay.hpp"

#include <optional>

namespace policyrelay::ops {

namespace {

// Reads an asyncio.Event without waiting on it.
bool event_is_set(handle event) { return truthy(call_method(event, "is_set"_id)); }

// The event that lock_schema sets. It releases the pending information requests, and once it is
// set, broadcasts are ignored and no further lock happens.
object schema_ready(handle self) { return getattr(self, "_schema_ready"_id); }

object to_tuple(handle value) { return tuple_of(value); }

// None is empty. A sized value is empty at length 0, for example [] but not ["a"]. A value without
// a length falls back to its truth value.
bool empty(handle keys) {
    if (keys.is_none()) return true;
    auto n = attempt_now([&] { return length(keys); });
    return n ? n.value() == 0 : !truthy(keys);
}

// The success reply to a space or sensor push. It echoes the message's message_id and
// correlation_id so the sender can match it.
object push_reply(const char* type, handle message) {
    return DictBuilder()
        .set("type"_id, type)
        .set("status"_id, "success")
        .set("message_id"_id, getattr(message, "message_id"_id))
        .set("correlation_id"_id, getattr(message, "correlation_id"_id))
        .done();
}

}  // namespace

// ------------------------------------------------- completeness and lock --

object flat_shape(handle, object space) {
    // Prefers flatten().shape. A missing or non-callable flatten, or one that raises, falls
    // through to space.shape. For example, a space whose flatten() has shape [7] gives the tuple
    // (7,).
    auto flat = attempt_now([&] {
        object flatten = getattr_opt(space, "flatten"_id);
        return flatten.is_valid() && is_callable(flatten) ? to_tuple(getattr(call(flatten), "shape"_id)) : object();
    });
    if (flat && flat.value().is_valid()) return flat.value();
    // An absent shape, a None shape, or one that cannot be made a tuple gives None rather than an
    // error.
    auto shape = attempt_now([&] {
        object given = getattr_opt(space, "shape"_id);
        return !given.is_valid() || given.is_none() ? none() : to_tuple(given);
    });
    return shape ? shape.value() : none();
}

// Completeness matters only when perceptors are handled externally; otherwise it is always
// complete. In that case it becomes complete when a discovered space was marked final, or when a
// discovered space exists and every declared perceptor name has arrived in a reply. For example,
// declared {a, b} with only {a} received gives False.
object schema_is_complete(handle self) {
    object context = getattr(self, "context"_id);
    object external = getattr_or(context, "perceptors_handled_externally"_id, Py_False);
    if (!truthy(external)) return py(true);
    if (truthy(getattr(self, "_discovered_space_is_final"_id))) return py(true);
    if (getattr(self, "_discovered_vantorium_sensor_space"_id).is_none()) return py(false);
    object perceptors = getattr_or(getattr(context, "orchestration"_id), "perceptors"_id, Py_None);
    object declared = new_set();
    if (truthy(perceptors))
        for (object perceptor : iterate(perceptors)) add(declared, getattr_or(perceptor, "name"_id, Py_None));
    // Perceptors without a name are not waited for. With no named perceptors, the empty set is a
    // subset, so any discovered space suffices.
    call_method(declared, "discard"_id, Py_None);
    return call_method(declared, "issubset"_id, getattr(self, "_received_perceptor_names"_id));
}

// Stores the filtered space, action space and flat shape that later rebuilds are checked against,
// then sets the ready event. The order means that waiters woken by the event already see the
// locked values.
object lock_schema(handle self, Dict bundle) {
    object space = get_or(bundle, "filtered_vantorium_sensor_space"_id, Py_None);
    setattr(self, "_locked_training_observation_space"_id, space);
    setattr(self, "_locked_action_space"_id, get_or(bundle, "action_space"_id, Py_None));
    object shape = invoke(self, "_flat_shape"_id, space);
    setattr(self, "_locked_observation_flat_shape"_id, shape);
    call_method(schema_ready(self), "set"_id);
    logger.info(kTag, "Training observation space locked: shape=%s", shape);
    return none();
}

// Marking the space final makes _schema_is_complete true without any perceptor names, so the sync
// below may lock it.
Task<object> set_discovered_vantorium_sensor_space(object self, object vantorium_sensor_space) {
    setattr(self, "_discovered_vantorium_sensor_space"_id, vantorium_sensor_space);
    setattr(self, "_discovered_space_is_final"_id, true);
    co_await invoke_async(self, "_sync_shared_observation_schema_bundle"_id);
    co_return none();
}

// -------------------------------------------------------- filter keys --

Task<object> declared_keys_from(object, object processor) {
    // Gives None when the component has no declared_filter_keys, when calling it raises (logged),
    // or when the result is not a list, tuple or set. Empty and non-text keys are dropped, non-str
    // text becomes str, and an empty outcome is None.
    object declared = getattr_or(processor, "declared_filter_keys"_id, Py_None);
    if (declared.is_none()) co_return none();
    auto answered = co_await attempt([&] { return call(declared); });
    if (!answered) {
        logger.warning(kTag, "Could not read declared filter keys from a component: %s", shown_error(answered.error()));
        co_return none();
    }
    object result = answered.value();
    if (!is_list(result) && !is_tuple(result) && !is_set(result)) co_return none();
    object keys = new_list();
    for (object key : iterate(result))
        if (is_nonempty_text(key)) append(keys, is_exact_str(key) ? key : py(str(key)));
    co_return length(keys) > 0 ? keys : none();
}

// The cache has three states. None means not yet looked up. An empty list means looked up and
// nothing found, and it answers None without retrying. A non-empty list is returned as is.
Task<object> remote_filter_keys(object self) {
    object cache = getattr(self, "_remote_filter_keys_cache"_id);
    if (!cache.is_none()) co_return truthy(cache) ? cache : none();
    for (object component : iterate(component_list(self))) {
        object keys = co_await invoke_async(self, "_declared_keys_from"_id, component);
        if (truthy(keys)) {
            setattr(self, "_remote_filter_keys_cache"_id, keys);
            co_return keys;
        }
    }
    // The probe is made through the registry under _SCHEMA_PROBE_UNIQUE_ID, so it is registered
    // like any other component and receives later bundle pushes.
    auto probe = co_await attempt(
        invoke_async(self, "_get_or_create_agent_processor"_id, getattr(self, "_SCHEMA_PROBE_UNIQUE_ID"_id)));
    if (!probe) {
        logger.warning(kTag,
                       "Could not reach the remote teacher to read its declared observation keys (%s) "
                       "— falling back to the full enriched space.",
                       shown_error(probe.error()));
        // Caching the empty list stops every later rebuild from trying to reach the teacher again.
        setattr(self, "_remote_filter_keys_cache"_id, new_list());
        co_return none();
    }
    object keys = co_await invoke_async(self, "_declared_keys_from"_id, probe.value());
    setattr(self, "_remote_filter_keys_cache"_id, truthy(keys) ? keys : new_list());
    if (!truthy(keys)) co_return none();
    logger.info(kTag,
                "Remote teacher declared %d observation key(s); the policy will train on those rather "
                "than every key of the enriched space.",
                length(keys));
    co_return keys;
}

namespace {

// Asks the agent's teacher instance for filtered_sensor_space and awaits its result. A teacher
// without it gives None, which filter_keys then replaces.
Task<object> local_filter_keys(object agent) {
    object teacher = call_method(agent, "get_impl_cls_instance"_id);
    object filtered = getattr_opt(teacher, "filtered_sensor_space"_id);
    if (!filtered.is_valid()) co_return none();
    co_return co_await call(filtered);
}

// A remote agent is asked through the cached remote lookup, and a local one through its teacher; a
// local failure is only logged at debug level. Any empty outcome falls back to every key of the
// enriched space, so the filter then keeps the whole space.
Task<object> filter_keys(object self, object agent, object enriched) {
    object keys = none();
    if (truthy(call_method(agent, "is_remote"_id))) {
        keys = co_await invoke_async(self, "_remote_filter_keys"_id);
    } else {
        auto local = co_await attempt(local_filter_keys(agent));
        if (local)
            keys = local.value();
        else
            logger.debug(kTag, "Failed to compute filtered_sensor_space from local agent: %s",
                         shown_error(local.error()));
    }
    if (empty(keys)) keys = list_of(getattr(enriched, "spaces"_id));
    co_return keys;
}

}  // namespace

// ------------------------------------------------------- bundle and sync --

Task<object> rebuild_shared_observation_schema_bundle(object self) {
    // The bundle needs the agent's sim sensor space and at least one sensor. Without both it is
    // stored as None, and the sync that called this pushes nothing.
    object space_utils = import("korva_core.utils.space_utils");
    object context = getattr(self, "context"_id);
    object agent = getattr(context, "agent"_id);
    object orchestration = getattr(context, "orchestration"_id);
    object sim_space = call_method(agent, "get_sim_sensor_space"_id);
    object sensors = getattr_or(orchestration, "sensors"_id, Py_None);
    if (!truthy(sensors)) sensors = new_list();
    if (sim_space.is_none() || length(sensors) == 0) {
        logger.info(kTag, "Shared schema bundle unavailable: sim_sensor_space_present=%s sensor_count=%d",
                    py(!sim_space.is_none()), length(sensors));
        setattr(self, "_shared_observation_schema_bundle"_id, none());
        co_return none();
    }

    // A discovered space (from a reply, a broadcast or a direct set) takes precedence. Otherwise
    // the enriched space is computed from the sim space and sensors, passing the declared
    // perceptors only when they are not handled externally.
    object enriched = getattr(self, "_discovered_vantorium_sensor_space"_id);
    if (enriched.is_none()) {
        object perceptors = new_list();
        if (!truthy(getattr_or(context, "perceptors_handled_externally"_id, Py_False))) {
            object declared = getattr_or(orchestration, "perceptors"_id, Py_None);
            if (truthy(declared)) perceptors = declared;
        }
        enriched = co_await call(getattr(space_utils, "get_korva_space_info"_id), sim_space, sensors, perceptors,
                                 new_list());
    }
    object keys = co_await filter_keys(self, agent, enriched);
    object filtered = call(getattr(space_utils, "filter_space"_id), enriched, keys);
    object shape = invoke(self, "_flat_shape"_id, filtered);
    object locked = getattr(self, "_locked_observation_flat_shape"_id);
    // Once a shape is locked, a rebuild whose flat shape differs is not applied: the previously
    // stored bundle is returned unchanged, and the components keep receiving it.
    if (!locked.is_none() && !equal(shape, locked)) {
        object received = call(import_attr("builtins", "sorted"), getattr(self, "_received_perceptor_names"_id));
        logger.error(
            kTag,
            "Rebuilt training observation shape %s does not match the locked shape %s — rejecting this "
            "schema rebuild; the run continues on the locked space. If the rebuild is LARGER, the schema most likely "
            "locked before a perceptor's augmented sensor_space_info_response landed (see _schema_is_complete) and "
            "every perceptor output is being dropped from the policy observation for the rest of the run — that is a "
            "bug, not a reconnect. received_perceptors=%s filter_keys=%s",
            Shown{shape}, Shown{locked}, Shown{received}, Shown{keys});
        co_return getattr(self, "_shared_observation_schema_bundle"_id);
    }

    // With no action space, the mask space and the no-mask value stay None, and the observation
    // Dict has no action_mask entry.
    object action_space = call_method(agent, "get_action_space"_id);
    object mask_space = none();
    object no_mask = none();
    if (!action_space.is_none()) {
        mask_space = call_method(action_space, "get_action_mask_space"_id);
        no_mask = call_method(action_space, "get_no_action_mask"_id);
    }
    DictBuilder parts;
    parts.set("observation"_id, call_method(filtered, "flatten"_id));
    if (!mask_space.is_none()) parts.set("action_mask"_id, call_method(mask_space, "flatten"_id));
    // The observation space seen by the policy is a Dict of the flattened filtered space plus,
    // when present, the flattened action-mask space.
    object observation_space = call(getattr(global("vantorium_spaces"_id), "Dict"_id), parts.done());

    object bundle = DictBuilder()
                        .set("sim_sensor_space"_id, sim_space)
                        .set("action_space"_id, action_space)
                        .set("filter_keys"_id, keys)
                        .set("vantorium_sensor_space"_id, enriched)
                        .set("filtered_vantorium_sensor_space"_id, filtered)
                        .set("action_mask_space"_id, mask_space)
                        .set("no_action_mask"_id, no_mask)
                        .set("observation_space"_id, observation_space)
                        .done();
    // The stored bundle is also what new components are built with, since the registry passes
    // _shared_observation_schema_bundle to the component class.
    setattr(self, "_shared_observation_schema_bundle"_id, bundle);
    logger.info(kTag, "Built shared schema bundle: sensor_count=%d filter_keys=%s action_space_present=%s",
                length(sensors), Shown{keys}, py(!action_space.is_none()));
    co_return bundle;
}

Task<object> sync_shared_observation_schema_bundle(object self) {
    // The counter goes up before the rebuild, so the first sync logs as #1 even when it is
    // skipped.
    setattr(self, "_schema_sync_attempts"_id, plus(getattr(self, "_schema_sync_attempts"_id), 1));
    object bundle = co_await invoke_async(self, "_rebuild_shared_observation_schema_bundle"_id);
    object attempts = getattr(self, "_schema_sync_attempts"_id);
    if (bundle.is_none()) {
        logger.info(kTag, "Schema sync #%d skipped because bundle is unavailable.", attempts);
        co_return none();
    }
    // The schema locks at most once, and only for a complete schema whose bundle has an action
    // space. Until an action space arrives, no bundle can lock it.
    if (!event_is_set(schema_ready(self)) && truthy(invoke(self, "_schema_is_complete"_id)) &&
        !get_or(bundle, "action_space"_id, Py_None).is_none())
        invoke(self, "_lock_schema"_id, bundle);
    object registry = getattr(self, "agent_processors"_id);
    logger.info(kTag, "Schema sync #%d applying bundle to %d processor(s).", attempts, length(registry));
    // A live walk: a registry that changes under the push stops it with an error.
    for (object component : iterate(call_method(registry, "values"_id))) {
        // Components without set_observation_schema_bundle are skipped rather than failing the
        // push.
        object push = getattr_opt(component, "set_observation_schema_bundle"_id);
        if (push.is_valid()) co_await call(push, bundle);
    }
    co_return none();
}

// ------------------------------------------------------------- pushes --

namespace {

// A space push: the space goes to the agent through `setter`, then the schema is synchronised.
Task<object> space_push(object self, object data, object message, PyObject* key, const char* missing, PyObject* setter,
                        const char* received, const char* reply_type) {
    // A missing value raises ValueError before the agent is touched. A conversion error from the
    // space library also propagates, and no sync runs.
    object value = get_or(data, key, Py_None);
    if (value.is_none()) raise_value_error(missing);
    object space = space_from_message_value(value);
    call_method(getattr(getattr(self, "context"_id), "agent"_id), setter, space);
    logger.info(kTag, received, getattr(message, "message_id"_id));
    co_await invoke_async(self, "_sync_shared_observation_schema_bundle"_id);
    co_return push_reply(reply_type, message);
}

}  // namespace

// A plain function returning space_push's task. The arguments are moved in because the coroutine
// outlives this call.
Task<object> handle_set_action_space_request(object self, Dict request_data, object message) {
    return space_push(std::move(self), std::move(request_data), std::move(message), "action_space"_id,
                      "action_space is required for set_action_space request", "set_action_space"_id,
                      "Received set_action_space (message_id=%s).", "set_action_space_response");
}

Task<object> handle_set_sensor_space_request(object self, Dict request_data, object message) {
    return space_push(std::move(self), std::move(request_data), std::move(message), "sensor_space"_id,
                      "sensor_space is required for set_sensor_space request", "set_sim_sensor_space"_id,
                      "Received set_sensor_space (message_id=%s).", "set_sensor_space_response");
}

// Replaces the orchestration's whole sensor list. Exact dicts become SensorSchema objects, and
// other entries are stored as given.
Task<object> handle_set_sensors_request(object self, Dict request_data, object message) {
    object value = get_or(request_data, "sensors"_id, Py_None);
    if (value.is_none()) raise_value_error("sensors is required for set_sensors request");
    // A text or an object would be taken apart into characters or keys: only a list of definitions is read.
    if (!is_list(value) && !is_tuple(value))
        raise_type_error(
            cat("sensors must be a list of sensor definitions for set_sensors request, not ", type_name_of(value)));
    object from_json = getattr(global("SensorSchema"_id), "from_json"_id);
    object sensors = new_list();
    for (object definition : iterate(value))
        append(sensors, is_exact_dict(definition) ? call(from_json, definition) : definition);
    object orchestration = getattr(getattr(self, "context"_id), "orchestration"_id);
    setattr(orchestration, "sensors"_id, sensors);
    logger.info(kTag, "Received set_sensors (message_id=%s, sensor_count=%d).", getattr(message, "message_id"_id),
                length(getattr(orchestration, "sensors"_id)));
    co_await invoke_async(self, "_sync_shared_observation_schema_bundle"_id);
    co_return push_reply("set_sensors_response", message);
}

namespace {
// The merged sensor space and the perceptor names of a sensor-space reply,
// read completely before anything is stored, so a bad reply changes nothing.
std::pair<object, object> read_sensor_space_reply(handle self, handle data, handle result) {
    // Incoming sub-spaces are laid over the held ones key by key. For example, held {a, b} with
    // incoming {b, c} gives {a, c} plus the incoming b.
    object from_json = getattr(global("vantorium_spaces"_id), "from_json"_id);
    object incoming = is_exact_dict(result) ? call(from_json, result) : borrow(result);
    object held = getattr(self, "_discovered_vantorium_sensor_space"_id);
    object merged = held.is_none() ? new_dict() : dict_of(getattr(held, "spaces"_id));
    call_method(merged, "update"_id, getattr(incoming, "spaces"_id));
    object space = call(getattr(global("vantorium_spaces"_id), "Dict"_id), merged);
    object names = new_set();
    object listed = get_or(data, "perceptor_names"_id, Py_None);
    // A text would be taken apart into letters, which could name single-letter perceptors.
    if (truthy(listed) && !is_list(listed) && !is_tuple(listed))
        raise_type_error(cat("perceptor_names must be a list of perceptor names, not ", type_name_of(listed)));
    // Falsy names such as None or empty text are skipped.
    if (truthy(listed))
        for (object name : iterate(listed))
            if (truthy(name)) add(names, name);
    return {space, names};
}
}  // namespace

// A reply without a result is ignored without a log line. One that fails to parse is logged and
// changes nothing.
Task<object> handle_sensor_space_info_response(object self, Dict request_data, object) {
    object result = get_or(request_data, "result"_id, Py_None);
    if (result.is_none()) co_return none();
    auto reply = attempt_now([&] { return read_sensor_space_reply(self, request_data, result); });
    if (!reply) {
        logger.warning(kTag, "Failed to parse discovered sensor space: %s", shown_error(reply.error()));
        co_return none();
    }
    auto [space, names] = reply.value();
    setattr(self, "_discovered_vantorium_sensor_space"_id, space);
    // Names accumulate across replies. Nothing here removes them, so completeness only ever moves
    // toward true.
    call_method(getattr(self, "_received_perceptor_names"_id), "update"_id, names);
    logger.info_text([] { return cat(kTag, "Received discovered vantorium sensor space."); });
    co_await invoke_async(self, "_sync_shared_observation_schema_bundle"_id);
    co_return none();
}

// ------------------------------------------- information request, broadcast --

Task<object> handle_training_observation_space_info_request(object self, Dict request_data, object message) {
    // The request stays pending until its reply is out: should the relay stop
    // or die first, the next one (a new process) answers it.
    invoke(self, "_answer_later"_id, message);
    // A request still in the batch that a stop let finish: its responder would
    // publish after the loop closed the client, through a connection of its own.
    if (truthy(getattr(self, "_stop_requested"_id)) && !truthy(getattr(self, "_is_running"_id))) {
        logger.debug(kTag,
                     "Relay stopped: training_observation_space_info request (message id=%s) is left pending "
                     "for the next relay",
                     message_id_or_none(message));
        co_return none();
    }
    // The responder runs as a background task so this handler returns at once. The set holds a
    // strong reference, and the done callback removes each task when it finishes.
    object responder = invoke(self, "_respond_training_observation_space_info"_id, request_data, message);
    object task = call(getattr(global("asyncio"_id), "create_task"_id), responder);
    object tasks = getattr(self, "_background_tasks"_id);
    add(tasks, task);
    call_method(task, "add_done_callback"_id, getattr(tasks, "discard"_id));
    co_return none();
}

Task<object> stop(object self) {
    // The stream core's stop, then every pending responder ends unanswered, its
    // request left pending for the next relay: the loop is about to close the
    // client, and a later publish would open a new connection that nobody
    // closes. Never suspends, like the base's stop.
    co_await call(getattr(global("StreamHub"_id), "stop"_id), self);
    // Set after the base stop so that requests still being handled in this batch see it and stay
    // pending.
    setattr(self, "_stop_requested"_id, true);
    // A list copy is taken first because cancelled tasks remove themselves from the set through
    // their done callbacks.
    object pending = list_of(getattr(self, "_background_tasks"_id));
    const Py_ssize_t n = length(pending);
    for (object task : iterate(pending)) call_method(task, "cancel"_id);
    if (n > 0)
        logger.debug(kTag, "Stopped with %d training_observation_space_info request(s) left unanswered",
                     static_cast<long long>(n));
    co_return none();
}

namespace {

// The longest wait a request may ask for: a reply's text writes time-outs up
// to 1e+16 s; a longer one (1e300, inf) would leave its requester waiting for ever.
constexpr double kLongestSchemaWait = 1e16;

// The seconds a schema-information request waits: 60.0 when it gives none (or
// 0); nothing, and `refusal` says why, when it gives no number of seconds
// above 0 and at most kLongestSchemaWait (text that is not a number, NaN, an
// infinity, a negative or a longer wait).
std::optional<double> requested_timeout(handle given, std::string& refusal) {
    // Any falsy value (None, 0, 0.0 or empty text) means the 60-second default. Anything else goes
    // through float(), so numeric text such as "5" is accepted.
    if (!truthy(given)) return 60.0;
    auto converted = attempt_now([&] { return as_double(call(borrow((PyObject*)&PyFloat_Type), given)); });
    // NaN fails the comparison above 0, so it is refused like an infinity or a negative.
    if (converted && converted.value() > 0.0 && converted.value() <= kLongestSchemaWait) return converted.value();
    // Text that fails conversion is shown in quotes. A converted number is shown as a float repr,
    // for example -1 as -1.0.
    const std::string value = !converted ? cat(is_str(given) ? "'" : "", shown(given), is_str(given) ? "'" : "")
                                         : float_repr(converted.value());
    refusal = cat("timeout_s must be a number of seconds above 0 and at most ", float_repr(kLongestSchemaWait),
                  ", not ", value);
    return std::nullopt;
}

// The reply to a request, once the schema is locked or the wait timed out.
Task<object> reply_to(object self, object data, object message) {
    // The timeout is checked before any waiting, so a refused request gets its error reply without
    // touching the ready event.
    object request_id = get_or(data, "request_id"_id, Py_None);
    std::string refusal;
    const std::optional<double> asked = requested_timeout(get_or(data, "timeout_s"_id, Py_None), refusal);
    if (!asked) {
        // Answered at once: the requester would otherwise wait for a reply that never comes.
        logger.warning(kTag, "Refusing training_observation_space_info request_id=%s (message id=%s): %s",
                       Shown{request_id}, message_id_or_none(message), py(refusal));
        co_return error_reply(py(refusal), getattr(message, "message_id"_id));
    }
    const double timeout = *asked;
    object ready = schema_ready(self);
    bool timed_out = false;
    if (!event_is_set(ready)) {
        object asyncio = global("asyncio"_id);
        // Only asyncio's TimeoutError turns into a timed-out reply. Any other error, a
        // cancellation included, leaves this coroutine.
        object waiting = call(getattr(asyncio, "wait_for"_id), call_method(ready, "wait"_id), timeout);
        auto settled = co_await attempt(std::move(waiting));
        if (!settled) {
            if (!settled.error().matches(getattr(asyncio, "TimeoutError"_id))) settled.rethrow_error();
            timed_out = true;
        }
    }
    DictBuilder reply;
    reply.set("type"_id, "training_observation_space_info_response")
        .set("request_id"_id, request_id)
        .set("message_id"_id, getattr(message, "message_id"_id))
        .set("correlation_id"_id, getattr(message, "correlation_id"_id));
    // A timed-out reply still carries the request's ids, with result None and the wait in seconds
    // in the error text.
    if (timed_out) {
        reply.set("result"_id, none())
            .set("error"_id, cat("Training observation schema did not settle within ", float_repr(timeout), "s"));
    } else {
        // Each locked space is sent as its to_json form, or as None when nothing was stored for
        // it.
        object observation = getattr(self, "_locked_training_observation_space"_id);
        object action = getattr(self, "_locked_action_space"_id);
        reply.set("result"_id,
                  DictBuilder()
                      .set("observation_space"_id,
                           observation.is_none() ? none() : call_method(observation, "to_json"_id))
                      .set("action_space"_id, action.is_none() ? none() : call_method(action, "to_json"_id))
                      .done());
    }
    co_return reply.done();
}

}  // namespace

// A non-ordinary failure (a cancellation from stop) marks the request dropped and is re-raised
// without publishing. An ordinary failure still publishes a reply of None, and then logs.
Task<object> respond_training_observation_space_info(object self, Dict request_data, object message) {
    // The stream core publishes the reply as the loop would (with the request's
    // correlation id and unique id) and then acknowledges the request; a reply
    // the server cannot take now is kept and goes out when the request comes
    // back. A cancelled responder (a stop) leaves its request pending.
    auto made = co_await settle(reply_to(self, request_data, message));
    if (!made && !made.error().ordinary()) {
        invoke(self, "_answer_dropped"_id, message);
        made.rethrow_error();
    }
    object reply = made ? made.value() : none();
    auto answered = co_await attempt(invoke_async(self, "_publish_answer"_id, message, reply));
    // Nobody awaits this task: a failure is logged here or it would go unseen
    // while the requester waits for its own time-out.
    if (!made || !answered)
        logger.error(kTag,
                     "Could not answer training_observation_space_info request_id=%s "
                     "(message id=%s): %s",
                     Shown{get_or(request_data, "request_id"_id, Py_None)}, message_id_or_none(message),
                     shown_error(!made ? made.error() : answered.error()));
    co_return none();
}

// Ignored once the schema is locked or when no observation_space is given. A parse failure is
// logged. Otherwise the broadcast space is treated as the final discovered space, and the
// resulting sync may lock it.
Task<object> handle_training_observation_space_broadcast(object self, Dict request_data, object) {
    if (event_is_set(schema_ready(self))) co_return none();
    object value = get_or(request_data, "observation_space"_id, Py_None);
    if (value.is_none()) co_return none();
    auto space = attempt_now([&] { return space_from_message_value(value); });
    if (!space) {
        logger.warning(kTag, "Failed to parse broadcast training schema: %s", shown_error(space.error()));
        co_return none();
    }
    co_await invoke_async(self, "set_discovered_vantorium_sensor_space"_id, space.value());
    co_return none();
}

}  // namespace policyrelay::ops
