// PolicyRelay: following the trainer across training boundaries: checkpoint
// URIs recorded on the orchestration, the switch to another agent behind the
// update barrier, and the per-agent state it forgets.
#include "policyrelay.hpp"

namespace policyrelay::ops {

namespace {

// Converts a value with str(), so both the applied names and the URIs passed on are text.
object as_text(handle value) { return py(str(value)); }

// The applied names as the log lines show them.
object applied_text(handle names) {
    // An empty list is logged as "none" instead of an empty string.
    if (length(names) == 0) return py("none");
    return call_method(py(", "), "join"_id, names);
}

// Returns None when the context holds no agent, so logs and comparisons work before any agent is
// set.
object agent_name_or_none(handle context) {
    object agent = getattr(context, "agent"_id);
    return agent.is_none() ? none() : call_method(agent, "get_name"_id);
}

// Echoes the request's message_id and correlation_id so the sender can match the reply.
object success_reply(handle skill_name, handle message) {
    return DictBuilder()
        .set("type"_id, "skill_training_started_response")
        .set("status"_id, "success")
        .set("skill_name"_id, skill_name)
        .set("message_id"_id, getattr(message, "message_id"_id))
        .set("correlation_id"_id, getattr(message, "correlation_id"_id))
        .done();
}

}  // namespace

// Returns the names whose URI was set, as text. A None orchestration yields an empty list. For
// example, {"a": "uri1", "b": ""} tries only "a", and "a" is listed only if its node exists and
// has set_checkpoint_uri.
object apply_checkpoint_uris(handle, object orchestration, Dict checkpoint_uris) {
    object applied = new_list();
    if (orchestration.is_none()) return applied;
    for (object entry : iterate(call_method(checkpoint_uris, "items"_id))) {
        auto [name, uri] = unpack<2>(entry);
        if (!truthy(name) || !truthy(uri)) continue;
        // A name the orchestration cannot look up is skipped silently.
        auto node = attempt_now([&] { return call_method(orchestration, "get_node_by_name"_id, name); });
        if (!node || node.value().is_none()) continue;
        object set_uri = getattr_opt(node.value(), "set_checkpoint_uri"_id);
        if (!set_uri.is_valid()) continue;
        call(set_uri, as_text(uri));
        append(applied, as_text(name));
    }
    return applied;
}

object reset_per_agent_state(handle self) {
    policy_relay_attributes().reset(self);
    return none();
}

// Every check raises before self.context is replaced, so on any failure the previous agent stays
// active. Checkpoint URIs are applied to the new context's orchestration before the swap.
Task<object> activate_agent(object self, Text agent_name, Dict checkpoint_uris) {
    object factory = getattr(self, "context_factory"_id);
    if (factory.is_none())
        raise_runtime_error(cat("Cannot switch to agent '", shown(agent_name), "': no context_factory configured"));
    object context = co_await call(factory, agent_name);
    if (context.is_none() || getattr(context, "agent"_id).is_none())
        raise_runtime_error(cat("context_factory returned no agent context for '", shown(agent_name), "'"));
    object resolved = call_method(getattr(context, "agent"_id), "get_name"_id);
    if (!equal(resolved, agent_name))
        raise_runtime_error(
            cat("context_factory resolved '", shown(resolved), "' for requested agent '", shown(agent_name), "'"));
    object applied = invoke(self, "_apply_checkpoint_uris"_id, getattr(context, "orchestration"_id), checkpoint_uris);

    object current = getattr(self, "context"_id);
    // Connection URLs of the old context are merged into the new one with setdefault. For example,
    // old {a:1, b:2} and new {b:3} give {b:3, a:2}.
    object old_urls = getattr_opt(current, "connection_urls"_id);
    if (old_urls.is_valid() && truthy(old_urls)) {
        object new_urls = getattr(context, "connection_urls"_id);
        for (object entry : iterate(call_method(dict_of(old_urls), "items"_id))) {
            auto [key, value] = unpack<2>(entry);
            call_method(new_urls, "setdefault"_id, key, value);
        }
    } else {
        // Reading the attribute makes a context without it raise here, before any state changes.
        getattr(context, "connection_urls"_id);  // the new context must have its own mapping
    }
    // The previous name is taken before the swap, for the log line.
    object previous = agent_name_or_none(current);
    setattr(self, "context"_id, context);
    // Per-agent state is reset only after the new context is in place.
    invoke(self, "_reset_per_agent_state"_id);
    logger.info(kTag,
                "Switched active agent '%s' -> '%s' (checkpoint_uris applied for: %s). Awaiting the "
                "new run's schema and model.",
                Shown{previous}, Shown{agent_name}, applied_text(applied));
    co_return none();
}

namespace {

// The switch proper, under the model-update lock: the agent activated, or
// an error reply after the failure is logged with its trace.
Task<object> locked_switch(object self, object skill_name, object uris, object message) {
    object lock = getattr(self, "_model_update_lock"_id);
    co_await acquire(lock);
    Held held(lock);
    // A failed activation is caught and becomes an error reply instead of propagating out of the
    // locked section.
    auto activated = co_await attempt(invoke_async(self, "_activate_agent"_id, skill_name, uris));
    if (activated) co_return success_reply(skill_name, message);
    const CaughtError& err = activated.error();
    logger.log_exc(Level::Error, err.python(), kTag, "Failed to switch active agent to '%s': %s", Shown{skill_name},
                   shown_error(err));
    co_return error_reply(error_text(err), getattr(message, "message_id"_id));
}

// With the barrier up; it comes down on every way out.
Task<object> switch_agent(object self, object skill_name, object uris, object message) {
    // The barrier goes up before the model-update lock is awaited.
    co_await raise_barrier(self);
    auto switched = co_await settle(locked_switch(self, skill_name, uris, message));
    co_await lower_barrier(self);
    co_return switched.value();
}

}  // namespace

// There are three outcomes. No skill name, or the current one, re-applies URIs without a barrier.
// No context_factory gives an error reply. Anything else switches agents.
Task<object> handle_skill_training_started_request(object self, Dict data, object message) {
    object skill_name = get_or(data, "skill_name"_id, Py_None);
    object uris = get_or(data, "checkpoint_uris"_id, Py_None);
    // A missing, None or empty checkpoint_uris becomes an empty dict, so applying it sets nothing.
    if (!truthy(uris)) uris = new_dict();
    object context = getattr(self, "context"_id);
    object current = agent_name_or_none(context);

    // A missing skill_name is treated as the active agent, and the reply names that agent.
    if (!truthy(skill_name) || equal(skill_name, current)) {
        object applied = invoke(self, "_apply_checkpoint_uris"_id, getattr(context, "orchestration"_id), uris);
        object name = truthy(skill_name) ? skill_name : current;
        logger.info(kTag, "skill_training_started for '%s' (already active); checkpoint_uris applied for: %s",
                    Shown{name}, applied_text(applied));
        co_return success_reply(name, message);
    }
    // Checked here as well so that no barrier is raised for a switch that cannot happen. The
    // caller gets an error reply instead of an exception.
    if (getattr(self, "context_factory"_id).is_none()) {
        logger.error(kTag,
                     "skill_training_started names '%s' but this processor serves '%s' and has no "
                     "context_factory to switch with -- every step of the new run will be computed by the wrong "
                     "agent.",
                     Shown{skill_name}, Shown{current});
        co_return error_reply(py(cat("Cannot switch active agent from '", shown(current), "' to '", shown(skill_name),
                                     "': no context_factory configured")),
                              getattr(message, "message_id"_id));
    }
    co_return co_await switch_agent(self, skill_name, uris, message);
}

}  // namespace policyrelay::ops
