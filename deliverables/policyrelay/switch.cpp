// PolicyRelay: following the trainer across training boundaries: checkpoint
// URIs recorded on the orchestration, the switch to another agent behind the
// update barrier, and the per-agent state it forgets.
#include "policyrelay.hpp"

namespace policyrelay::ops {

namespace {

object as_text(handle value) {
    if (PyUnicode_Check(value.ptr())) return borrow(value);
    PyObject* s = PyObject_Str(value.ptr());
    if (!s) throw_current();
    return steal(s);
}

// The applied names as the log lines show them.
object applied_text(handle names) {
    if (length(names) == 0) return py("none");
    return call_method(py(", "), "join"_id, names);
}

object agent_name_or_none(handle context) {
    object agent = getattr(context, "agent"_id);
    return agent.is_none() ? none() : call_method(agent, "get_name"_id);
}

object success_reply(handle skill_name, handle message) {
    object reply = new_dict();
    set_item(reply, "type"_id, py("skill_training_started_response"));
    set_item(reply, "status"_id, py("success"));
    set_item(reply, "skill_name"_id, skill_name);
    set_item(reply, "message_id"_id, getattr(message, "message_id"_id));
    set_item(reply, "correlation_id"_id, getattr(message, "correlation_id"_id));
    return reply;
}

}  // namespace

object apply_checkpoint_uris(handle, Args& a) {
    object orchestration = a.obj(0);
    object uris = a.obj(1);
    object applied = new_list();
    if (orchestration.is_none()) return applied;
    object items = steal(PyObject_GetIter(call_method(uris, "items"_id).ptr()));
    if (!items.is_valid()) throw_current();
    while (PyObject* raw = PyIter_Next(items.ptr())) {
        object item = steal(raw);
        object name = borrow(PyTuple_GET_ITEM(item.ptr(), 0));
        object uri = borrow(PyTuple_GET_ITEM(item.ptr(), 1));
        if (!truthy(name) || !truthy(uri)) continue;
        object node;
        try {
            node = call_method(orchestration, "get_node_by_name"_id, name);
        } catch (...) {
            CaughtError err = caught();
            if (!err.ordinary()) throw;
            continue;  // a name the orchestration cannot look up is skipped silently
        }
        if (node.is_none()) continue;
        object set_uri = getattr_opt(node, "set_checkpoint_uri"_id);
        if (!set_uri.is_valid()) continue;
        call(set_uri, as_text(uri));
        if (PyList_Append(applied.ptr(), as_text(name).ptr()) != 0) throw_current();
    }
    if (PyErr_Occurred()) throw_current();
    return applied;
}

object reset_per_agent_state(handle self, Args&) {
    setattr(self, "agent_processors"_id, new_dict());
    call_method(getattr(self, "_current_episode_by_unique"_id), "clear"_id);
    call_method(getattr(self, "_episode_step_by_unique"_id), "clear"_id);
    call_method(getattr(self, "_processing_locks"_id), "clear"_id);
    setattr(self, "_awaiting_first_step_after_model_update"_id, false);
    setattr(self, "_last_model_update_uri"_id, none());
    setattr(self, "_shared_observation_schema_bundle"_id, none());
    setattr(self, "_schema_sync_attempts"_id, 0);
    setattr(self, "_discovered_vantorium_sensor_space"_id, none());
    setattr(self, "_received_perceptor_names"_id, new_set());
    setattr(self, "_remote_filter_keys_cache"_id, none());
    setattr(self, "_discovered_space_is_final"_id, false);
    call_method(getattr(self, "_schema_ready"_id), "clear"_id);
    setattr(self, "_locked_observation_flat_shape"_id, none());
    setattr(self, "_locked_training_observation_space"_id, none());
    setattr(self, "_locked_action_space"_id, none());
    setattr(self, "_policy_less_logged_unique_ids"_id, new_set());
    return none();
}

Task<object> activate_agent(object self, Args a) {
    object agent_name = a.obj(0);
    object uris = a.obj(1);
    object factory = getattr(self, "context_factory"_id);
    if (factory.is_none())
        raise_runtime_error(cat("Cannot switch to agent '", agent_name, "': no context_factory configured"));
    object context = co_await call(factory, agent_name);
    if (context.is_none() || getattr(context, "agent"_id).is_none())
        raise_runtime_error(cat("context_factory returned no agent context for '", agent_name, "'"));
    object resolved = call_method(getattr(context, "agent"_id), "get_name"_id);
    if (!equal(resolved, agent_name))
        raise_runtime_error(
            cat("context_factory resolved '", resolved, "' for requested agent '", agent_name, "'"));
    object applied = invoke(self, "_apply_checkpoint_uris"_id, getattr(context, "orchestration"_id), uris);

    object current = getattr(self, "context"_id);
    object old_urls = getattr_opt(current, "connection_urls"_id);
    if (old_urls.is_valid() && truthy(old_urls)) {
        object carried = call(borrow((PyObject*)&PyDict_Type), old_urls);
        object new_urls = getattr(context, "connection_urls"_id);
        Py_ssize_t pos = 0;
        PyObject *key, *value;
        while (PyDict_Next(carried.ptr(), &pos, &key, &value))
            call_method(new_urls, "setdefault"_id, borrow(key), borrow(value));
    } else {
        getattr(context, "connection_urls"_id);  // the new context must have its own mapping
    }
    object previous = agent_name_or_none(current);
    setattr(self, "context"_id, context);
    invoke(self, "_reset_per_agent_state"_id);
    logger.info("[PolicyRelay] Switched active agent '%s' -> '%s' (checkpoint_uris applied for: %s). Awaiting the "
                "new run's schema and model.",
                previous, agent_name, applied_text(applied));
    co_return none();
}

namespace {

// The switch proper: under the model-update lock, with the barrier up; the
// barrier comes down on every way out.
Task<object> switch_agent(object self, object skill_name, object uris, object message) {
    co_await raise_barrier(self);
    std::exception_ptr pending;
    object reply;
    try {
        object lock = getattr(self, "_model_update_lock"_id);
        co_await acquire(lock);
        Held held(lock);
        std::exception_ptr failure;
        try {
            co_await invoke_async(self, "_activate_agent"_id, skill_name, uris);
            reply = success_reply(skill_name, message);
        } catch (...) {
            CaughtError err = caught();
            if (!err.ordinary()) throw;
            failure = err.ptr();
        }
        if (failure) {
            CaughtError err(failure);
            logger.log_exc(Level::Error, err.python(), "[PolicyRelay] Failed to switch active agent to '%s': %s",
                           skill_name, err.python());
            reply = error_reply(err.text_object(), getattr(message, "message_id"_id));
        }
    } catch (...) {
        pending = current_error();
    }
    co_await lower_barrier(self);
    if (pending) std::rethrow_exception(pending);
    co_return reply;
}

}  // namespace

Task<object> handle_skill_training_started_request(object self, Args a) {
    object data = a.obj(0);
    object message = a.obj(1);
    object skill_name = get_or(data, "skill_name"_id, Py_None);
    object uris = get_or(data, "checkpoint_uris"_id, Py_None);
    if (!truthy(uris)) uris = new_dict();
    object context = getattr(self, "context"_id);
    object current = agent_name_or_none(context);

    if (!truthy(skill_name) || equal(skill_name, current)) {
        object applied = invoke(self, "_apply_checkpoint_uris"_id, getattr(context, "orchestration"_id), uris);
        object name = truthy(skill_name) ? skill_name : current;
        logger.info("[PolicyRelay] skill_training_started for '%s' (already active); checkpoint_uris applied for: %s",
                    name, applied_text(applied));
        co_return success_reply(name, message);
    }
    if (getattr(self, "context_factory"_id).is_none()) {
        logger.error("[PolicyRelay] skill_training_started names '%s' but this processor serves '%s' and has no "
                     "context_factory to switch with -- every step of the new run will be computed by the wrong "
                     "agent.",
                     skill_name, current);
        co_return error_reply(py(cat("Cannot switch active agent from '", current, "' to '", skill_name,
                                     "': no context_factory configured")),
                              getattr(message, "message_id"_id));
    }
    co_return co_await switch_agent(self, skill_name, uris, message);
}

}  // namespace policyrelay::ops
