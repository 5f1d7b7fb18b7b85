// PolicyRelay: the training observation schema: the shared bundle and its
// sync into the components, the observation filter keys, the space and
// sensor pushes and sensor-space replies, completeness and the lock, and the
// schema information request and broadcast.
#include "policyrelay.hpp"

namespace policyrelay::ops {

namespace {

bool is_set(handle event) { return truthy(call_method(event, "is_set"_id)); }

object schema_ready(handle self) { return getattr(self, "_schema_ready"_id); }

object to_tuple(handle value) {
    PyObject* t = PySequence_Tuple(value.ptr());
    if (!t) throw_current();
    return steal(t);
}

bool empty(handle keys) {
    if (keys.is_none()) return true;
    Py_ssize_t n = PyObject_Length(keys.ptr());
    if (n >= 0) return n == 0;
    PyErr_Clear();
    return !truthy(keys);
}

object push_reply(const char* type, handle message) {
    object reply = new_dict();
    set_item(reply, "type"_id, py(type));
    set_item(reply, "status"_id, py("success"));
    set_item(reply, "message_id"_id, getattr(message, "message_id"_id));
    set_item(reply, "correlation_id"_id, getattr(message, "correlation_id"_id));
    return reply;
}

}  // namespace

// ------------------------------------------------- completeness and lock --

object flat_shape(handle, Args& a) {
    object space = a.obj(0);
    try {
        object flatten = getattr_opt(space, "flatten"_id);
        if (flatten.is_valid() && PyCallable_Check(flatten.ptr()))
            return to_tuple(getattr(call(flatten), "shape"_id));
    } catch (...) {
        if (!caught().ordinary()) throw;
    }
    try {
        object shape = getattr_opt(space, "shape"_id);
        if (!shape.is_valid() || shape.is_none()) return none();
        return to_tuple(shape);
    } catch (...) {
        if (!caught().ordinary()) throw;
        return none();
    }
}

object schema_is_complete(handle self, Args&) {
    object context = getattr(self, "context"_id);
    object external = getattr_or(context, "perceptors_handled_externally"_id, Py_False);
    if (!truthy(external)) return py(true);
    if (truthy(getattr(self, "_discovered_space_is_final"_id))) return py(true);
    if (getattr(self, "_discovered_vantorium_sensor_space"_id).is_none()) return py(false);
    object perceptors = getattr_or(getattr(context, "orchestration"_id), "perceptors"_id, Py_None);
    object declared = new_set();
    if (truthy(perceptors)) {
        object it = steal(PyObject_GetIter(perceptors.ptr()));
        if (!it.is_valid()) throw_current();
        while (PyObject* raw = PyIter_Next(it.ptr())) {
            object perceptor = steal(raw);
            object name = getattr_or(perceptor, "name"_id, Py_None);
            if (PySet_Add(declared.ptr(), name.ptr()) != 0) throw_current();
        }
        if (PyErr_Occurred()) throw_current();
    }
    if (PySet_Discard(declared.ptr(), Py_None) < 0) throw_current();
    return call_method(declared, "issubset"_id, getattr(self, "_received_perceptor_names"_id));
}

object lock_schema(handle self, Args& a) {
    object bundle = a.obj(0);
    object space = get_or(bundle, "filtered_vantorium_sensor_space"_id, Py_None);
    setattr(self, "_locked_training_observation_space"_id, space);
    setattr(self, "_locked_action_space"_id, get_or(bundle, "action_space"_id, Py_None));
    object shape = invoke(self, "_flat_shape"_id, space);
    setattr(self, "_locked_observation_flat_shape"_id, shape);
    call_method(schema_ready(self), "set"_id);
    logger.info("[PolicyRelay] Training observation space locked: shape=%s", shape);
    return none();
}

Task<object> set_discovered_vantorium_sensor_space(object self, Args a) {
    setattr(self, "_discovered_vantorium_sensor_space"_id, a.obj(0));
    setattr(self, "_discovered_space_is_final"_id, true);
    co_await invoke_async(self, "_sync_shared_observation_schema_bundle"_id);
    co_return none();
}

// -------------------------------------------------------- filter keys --

Task<object> declared_keys_from(object, Args a) {
    object component = a.obj(0);
    object declared = getattr_or(component, "declared_filter_keys"_id, Py_None);
    if (declared.is_none()) co_return none();
    object result;
    try {
        result = co_await call(declared);
    } catch (...) {
        CaughtError err = caught();
        if (!err.ordinary()) throw;
        logger.warning("[PolicyRelay] Could not read declared filter keys from a component: %s", err.python());
        co_return none();
    }
    if (!PyList_Check(result.ptr()) && !PyTuple_Check(result.ptr()) && !PySet_Check(result.ptr())) co_return none();
    object keys = new_list();
    object it = steal(PyObject_GetIter(result.ptr()));
    if (!it.is_valid()) throw_current();
    while (PyObject* raw = PyIter_Next(it.ptr())) {
        object key = steal(raw);
        if (!PyUnicode_Check(key.ptr()) || PyUnicode_GET_LENGTH(key.ptr()) == 0) continue;
        PyObject* plain = PyUnicode_CheckExact(key.ptr()) ? Py_NewRef(key.ptr()) : PyObject_Str(key.ptr());
        if (!plain) throw_current();
        int r = PyList_Append(keys.ptr(), plain);
        Py_DECREF(plain);
        if (r != 0) throw_current();
    }
    if (PyErr_Occurred()) throw_current();
    co_return PyList_GET_SIZE(keys.ptr()) > 0 ? keys : none();
}

Task<object> remote_filter_keys(object self, Args) {
    object cache = getattr(self, "_remote_filter_keys_cache"_id);
    if (!cache.is_none()) co_return truthy(cache) ? cache : none();
    object components = component_list(self);
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(components.ptr()); ++i) {
        object keys = co_await invoke_async(self, "_declared_keys_from"_id,
                                            borrow(PyList_GET_ITEM(components.ptr(), i)));
        if (truthy(keys)) {
            setattr(self, "_remote_filter_keys_cache"_id, keys);
            co_return keys;
        }
    }
    object probe;
    try {
        probe = co_await invoke_async(self, "_get_or_create_agent_processor"_id,
                                      getattr(self, "_SCHEMA_PROBE_UNIQUE_ID"_id));
    } catch (...) {
        CaughtError err = caught();
        if (!err.ordinary()) throw;
        logger.warning("[PolicyRelay] Could not reach the remote teacher to read its declared observation keys (%s) "
                       "— falling back to the full enriched space.",
                       err.python());
        setattr(self, "_remote_filter_keys_cache"_id, new_list());
        co_return none();
    }
    object keys = co_await invoke_async(self, "_declared_keys_from"_id, probe);
    setattr(self, "_remote_filter_keys_cache"_id, truthy(keys) ? keys : new_list());
    if (!truthy(keys)) co_return none();
    logger.info("[PolicyRelay] Remote teacher declared %d observation key(s); the policy will train on those rather "
                "than every key of the enriched space.",
                length(keys));
    co_return keys;
}

namespace {

Task<object> filter_keys(object self, object agent, object enriched) {
    object keys = none();
    if (truthy(call_method(agent, "is_remote"_id))) {
        keys = co_await invoke_async(self, "_remote_filter_keys"_id);
    } else {
        try {
            object teacher = call_method(agent, "get_impl_cls_instance"_id);
            object filtered = getattr_opt(teacher, "filtered_sensor_space"_id);
            if (filtered.is_valid()) keys = co_await call(filtered);
        } catch (...) {
            CaughtError err = caught();
            if (!err.ordinary()) throw;
            logger.debug("[PolicyRelay] Failed to compute filtered_sensor_space from local agent: %s", err.python());
            keys = none();
        }
    }
    if (empty(keys)) {
        PyObject* all = PySequence_List(getattr(enriched, "spaces"_id).ptr());
        if (!all) throw_current();
        keys = steal(all);
    }
    co_return keys;
}

}  // namespace

// ------------------------------------------------------- bundle and sync --

Task<object> rebuild_shared_observation_schema_bundle(object self, Args) {
    object space_utils = import("korva_core.utils.space_utils");
    object context = getattr(self, "context"_id);
    object agent = getattr(context, "agent"_id);
    object orchestration = getattr(context, "orchestration"_id);
    object sim_space = call_method(agent, "get_sim_sensor_space"_id);
    object sensors = getattr_or(orchestration, "sensors"_id, Py_None);
    if (!truthy(sensors)) sensors = new_list();
    if (sim_space.is_none() || length(sensors) == 0) {
        logger.info("[PolicyRelay] Shared schema bundle unavailable: sim_sensor_space_present=%s sensor_count=%d",
                    py(!sim_space.is_none()), length(sensors));
        setattr(self, "_shared_observation_schema_bundle"_id, none());
        co_return none();
    }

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
    if (!locked.is_none() && !equal(shape, locked)) {
        object received = call(import_attr("builtins", "sorted"), getattr(self, "_received_perceptor_names"_id));
        logger.error(
            "[PolicyRelay] Rebuilt training observation shape %s does not match the locked shape %s — rejecting this "
            "schema rebuild; the run continues on the locked space. If the rebuild is LARGER, the schema most likely "
            "locked before a perceptor's augmented sensor_space_info_response landed (see _schema_is_complete) and "
            "every perceptor output is being dropped from the policy observation for the rest of the run — that is a "
            "bug, not a reconnect. received_perceptors=%s filter_keys=%s",
            shape, locked, received, keys);
        co_return getattr(self, "_shared_observation_schema_bundle"_id);
    }

    object action_space = call_method(agent, "get_action_space"_id);
    object mask_space = none();
    object no_mask = none();
    if (!action_space.is_none()) {
        mask_space = call_method(action_space, "get_action_mask_space"_id);
        no_mask = call_method(action_space, "get_no_action_mask"_id);
    }
    object parts = new_dict();
    set_item(parts, "observation"_id, call_method(filtered, "flatten"_id));
    if (!mask_space.is_none()) set_item(parts, "action_mask"_id, call_method(mask_space, "flatten"_id));
    object observation_space = call(getattr(global("vantorium_spaces"_id), "Dict"_id), parts);

    object bundle = new_dict();
    set_item(bundle, "sim_sensor_space"_id, sim_space);
    set_item(bundle, "action_space"_id, action_space);
    set_item(bundle, "filter_keys"_id, keys);
    set_item(bundle, "vantorium_sensor_space"_id, enriched);
    set_item(bundle, "filtered_vantorium_sensor_space"_id, filtered);
    set_item(bundle, "action_mask_space"_id, mask_space);
    set_item(bundle, "no_action_mask"_id, no_mask);
    set_item(bundle, "observation_space"_id, observation_space);
    setattr(self, "_shared_observation_schema_bundle"_id, bundle);
    logger.info("[PolicyRelay] Built shared schema bundle: sensor_count=%d filter_keys=%s action_space_present=%s",
                length(sensors), keys, py(!action_space.is_none()));
    co_return bundle;
}

Task<object> sync_shared_observation_schema_bundle(object self, Args) {
    setattr(self, "_schema_sync_attempts"_id, as_int(getattr(self, "_schema_sync_attempts"_id)) + 1);
    object bundle = co_await invoke_async(self, "_rebuild_shared_observation_schema_bundle"_id);
    object attempts = getattr(self, "_schema_sync_attempts"_id);
    if (bundle.is_none()) {
        logger.info("[PolicyRelay] Schema sync #%d skipped because bundle is unavailable.", attempts);
        co_return none();
    }
    if (!is_set(schema_ready(self)) && truthy(invoke(self, "_schema_is_complete"_id)) &&
        !get_or(bundle, "action_space"_id, Py_None).is_none())
        invoke(self, "_lock_schema"_id, bundle);
    object registry = getattr(self, "agent_processors"_id);
    logger.info("[PolicyRelay] Schema sync #%d applying bundle to %d processor(s).", attempts, length(registry));
    // A live walk: a registry that changes under the push stops it with an error.
    object items = steal(PyObject_GetIter(call_method(registry, "values"_id).ptr()));
    if (!items.is_valid()) throw_current();
    while (true) {
        object component = steal(PyIter_Next(items.ptr()));
        if (!component.is_valid()) {
            if (PyErr_Occurred()) throw_current();
            break;
        }
        object push = getattr_opt(component, "set_observation_schema_bundle"_id);
        if (push.is_valid()) co_await call(push, bundle);
    }
    co_return none();
}

// ------------------------------------------------------------- pushes --

namespace {

// A space push: the space goes to the agent through `setter`, then the schema is synchronised.
Task<object> space_push(object self, Args a, PyObject* key, const char* missing, PyObject* setter,
                        const char* received, const char* reply_type) {
    object data = a.obj(0);
    object message = a.obj(1);
    object value = get_or(data, key, Py_None);
    if (value.is_none()) raise_value_error(missing);
    object space = space_from_message_value(value);
    call_method(getattr(getattr(self, "context"_id), "agent"_id), setter, space);
    logger.info(received, getattr(message, "message_id"_id));
    co_await invoke_async(self, "_sync_shared_observation_schema_bundle"_id);
    co_return push_reply(reply_type, message);
}

}  // namespace

Task<object> handle_set_action_space_request(object self, Args a) {
    return space_push(std::move(self), std::move(a), "action_space"_id,
                      "action_space is required for set_action_space request", "set_action_space"_id,
                      "[PolicyRelay] Received set_action_space (message_id=%s).", "set_action_space_response");
}

Task<object> handle_set_sensor_space_request(object self, Args a) {
    return space_push(std::move(self), std::move(a), "sensor_space"_id,
                      "sensor_space is required for set_sensor_space request", "set_sim_sensor_space"_id,
                      "[PolicyRelay] Received set_sensor_space (message_id=%s).", "set_sensor_space_response");
}

Task<object> handle_set_sensors_request(object self, Args a) {
    object data = a.obj(0);
    object message = a.obj(1);
    object value = get_or(data, "sensors"_id, Py_None);
    if (value.is_none()) raise_value_error("sensors is required for set_sensors request");
    // A text or an object would be taken apart into characters or keys: only a list of definitions is read.
    if (!PyList_Check(value.ptr()) && !PyTuple_Check(value.ptr()))
        raise_type_error(cat("sensors must be a list of sensor definitions for set_sensors request, not ",
                             Py_TYPE(value.ptr())->tp_name));
    object from_json = getattr(global("SensorSchema"_id), "from_json"_id);
    object sensors = new_list();
    for (Py_ssize_t i = 0, n = PySequence_Size(value.ptr()); i < n; ++i) {
        object item = steal(PySequence_GetItem(value.ptr(), i));
        if (!item.is_valid()) throw_current();
        object sensor = PyDict_CheckExact(item.ptr()) ? call(from_json, item) : item;
        if (PyList_Append(sensors.ptr(), sensor.ptr()) != 0) throw_current();
    }
    object orchestration = getattr(getattr(self, "context"_id), "orchestration"_id);
    setattr(orchestration, "sensors"_id, sensors);
    logger.info("[PolicyRelay] Received set_sensors (message_id=%s, sensor_count=%d).",
                getattr(message, "message_id"_id), length(getattr(orchestration, "sensors"_id)));
    co_await invoke_async(self, "_sync_shared_observation_schema_bundle"_id);
    co_return push_reply("set_sensors_response", message);
}

Task<object> handle_sensor_space_info_response(object self, Args a) {
    object data = a.obj(0);
    object result = get_or(data, "result"_id, Py_None);
    if (result.is_none()) co_return none();
    try {
        // Everything is read before anything is stored, so a bad reply changes nothing.
        object incoming = PyDict_CheckExact(result.ptr())
                              ? call(getattr(global("vantorium_spaces"_id), "from_json"_id), result)
                              : result;
        object held = getattr(self, "_discovered_vantorium_sensor_space"_id);
        object merged = held.is_none() ? new_dict()
                                       : call(borrow((PyObject*)&PyDict_Type), getattr(held, "spaces"_id));
        call_method(merged, "update"_id, getattr(incoming, "spaces"_id));
        object space = call(getattr(global("vantorium_spaces"_id), "Dict"_id), merged);
        object names = new_set();
        object listed = get_or(data, "perceptor_names"_id, Py_None);
        // A text would be taken apart into letters, which could name single-letter perceptors.
        if (truthy(listed) && !PyList_Check(listed.ptr()) && !PyTuple_Check(listed.ptr()))
            raise_type_error(cat("perceptor_names must be a list of perceptor names, not ",
                                 Py_TYPE(listed.ptr())->tp_name));
        if (truthy(listed)) {
            object it = steal(PyObject_GetIter(listed.ptr()));
            if (!it.is_valid()) throw_current();
            while (PyObject* raw = PyIter_Next(it.ptr())) {
                object name = steal(raw);
                if (truthy(name) && PySet_Add(names.ptr(), name.ptr()) != 0) throw_current();
            }
            if (PyErr_Occurred()) throw_current();
        }
        setattr(self, "_discovered_vantorium_sensor_space"_id, space);
        call_method(getattr(self, "_received_perceptor_names"_id), "update"_id, names);
    } catch (...) {
        CaughtError err = caught();
        if (!err.ordinary()) throw;
        logger.warning("[PolicyRelay] Failed to parse discovered sensor space: %s", err.python());
        co_return none();
    }
    logger.info_text([] { return std::string("[PolicyRelay] Received discovered vantorium sensor space."); });
    co_await invoke_async(self, "_sync_shared_observation_schema_bundle"_id);
    co_return none();
}

// ------------------------------------------- information request, broadcast --

Task<object> handle_training_observation_space_info_request(object self, Args a) {
    // A request still in the batch that a stop let finish: its responder would
    // publish after the loop closed the client, through a connection of its own.
    if (truthy(getattr(self, "_stop_requested"_id)) && !truthy(getattr(self, "_is_running"_id))) {
        logger.debug("[PolicyRelay] Relay stopped: training_observation_space_info request (message id=%s) is not "
                     "answered",
                     message_id_or_none(a.obj(1)));
        co_return none();
    }
    object responder = invoke(self, "_respond_training_observation_space_info"_id, a.obj(0), a.obj(1));
    object task = call(getattr(global("asyncio"_id), "create_task"_id), responder);
    object tasks = getattr(self, "_background_tasks"_id);
    call_method(tasks, "add"_id, task);
    call_method(task, "add_done_callback"_id, getattr(tasks, "discard"_id));
    co_return none();
}

Task<object> stop(object self, Args) {
    // The stream core's stop, then every pending responder ends unanswered: the
    // loop is about to close the client, and a later publish would open a new
    // connection that nobody closes. Never suspends, like the base's stop.
    co_await call(getattr(global("StreamHub"_id), "stop"_id), self);
    setattr(self, "_stop_requested"_id, true);
    object pending = list_of(getattr(self, "_background_tasks"_id));
    const Py_ssize_t n = length(pending);
    for (object task : iterate(pending)) call_method(task, "cancel"_id);
    if (n > 0)
        logger.debug("[PolicyRelay] Stopped with %d training_observation_space_info request(s) left unanswered",
                     static_cast<long long>(n));
    co_return none();
}

namespace {

Task<void> respond(object self, object data, object message) {
    object request_id = get_or(data, "request_id"_id, Py_None);
    object given = get_or(data, "timeout_s"_id, Py_None);
    double timeout = 60.0;
    if (truthy(given)) {
        PyObject* f = PyNumber_Float(given.ptr());
        if (!f) throw_current();
        timeout = PyFloat_AS_DOUBLE(f);
        Py_DECREF(f);
        // A NaN deadline would disorder the event loop's timer heap.
        if (timeout != timeout) raise_value_error("timeout_s must be a number of seconds, not nan");
    }
    object ready = schema_ready(self);
    bool timed_out = false;
    if (!is_set(ready)) {
        object asyncio = global("asyncio"_id);
        object timeout_error = getattr(asyncio, "TimeoutError"_id);
        try {
            co_await call(getattr(asyncio, "wait_for"_id), call_method(ready, "wait"_id), timeout);
        } catch (...) {
            CaughtError err = caught();
            if (!err.matches(timeout_error.ptr())) throw;
            timed_out = true;
        }
    }
    object reply = new_dict();
    set_item(reply, "type"_id, py("training_observation_space_info_response"));
    set_item(reply, "request_id"_id, request_id);
    set_item(reply, "message_id"_id, getattr(message, "message_id"_id));
    set_item(reply, "correlation_id"_id, getattr(message, "correlation_id"_id));
    if (timed_out) {
        set_item(reply, "result"_id, none());
        set_item(reply, "error"_id, py(cat("Training observation schema did not settle within ", float_repr(timeout), "s")));
    } else {
        object result = new_dict();
        object observation = getattr(self, "_locked_training_observation_space"_id);
        object action = getattr(self, "_locked_action_space"_id);
        set_item(result, "observation_space"_id, observation.is_none() ? none() : call_method(observation, "to_json"_id));
        set_item(result, "action_space"_id, action.is_none() ? none() : call_method(action, "to_json"_id));
        set_item(reply, "result"_id, result);
    }
    static const KwNames kw{"correlation_id", "unique_id"};
    co_await invoke_async_kw(self, "publish_message"_id, kw, reply, getattr(message, "correlation_id"_id),
                             getattr(message, "unique_id"_id));
}

}  // namespace

Task<object> respond_training_observation_space_info(object self, Args a) {
    object data = a.obj(0);
    object message = a.obj(1);
    try {
        co_await respond(self, data, message);
    } catch (...) {
        // Nobody awaits this task: a failure is logged here or it would go unseen
        // while the requester waits for its own time-out.
        CaughtError err = caught();
        if (!err.ordinary()) throw;
        logger.error("[PolicyRelay] Could not answer training_observation_space_info request_id=%s "
                     "(message id=%s): %s",
                     get_or(data, "request_id"_id, Py_None), message_id_or_none(message), err.python());
    }
    co_return none();
}

Task<object> handle_training_observation_space_broadcast(object self, Args a) {
    object data = a.obj(0);
    if (is_set(schema_ready(self))) co_return none();
    object value = get_or(data, "observation_space"_id, Py_None);
    if (value.is_none()) co_return none();
    object space;
    try {
        space = space_from_message_value(value);
    } catch (...) {
        CaughtError err = caught();
        if (!err.ordinary()) throw;
        logger.warning("[PolicyRelay] Failed to parse broadcast training schema: %s", err.python());
        co_return none();
    }
    co_await invoke_async(self, "set_discovered_vantorium_sensor_space"_id, space);
    co_return none();
}

}  // namespace policyrelay::ops
