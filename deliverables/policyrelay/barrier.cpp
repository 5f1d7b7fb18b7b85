// PolicyRelay: the model-update barrier (admission, exit, the bounded wait)
// and the model update with its fan-out to every component.
#include "policyrelay.hpp"

#include <utility>
#include <vector>

namespace policyrelay::ops {

// Keeps episode messages and model updates apart, and applies a model update to every agent
// processor. Episode handling calls try_begin_processing to be counted in and end_processing to be
// counted out. Those two, wait_for_model_update and the raise_barrier and lower_barrier helpers
// all share one asyncio condition, which guards the _is_updating_model flag and
// _active_processing_count. handle_update_model_request runs update_model, which raises the
// barrier, takes _model_update_lock, fans the URI out to the components, records it and then
// lowers the barrier however the update ended.
Task<object> try_begin_processing(object self) {
    object cond = getattr(self, "_active_processing_cond"_id);
    co_await acquire(cond);
    Held held(cond);
    // While the flag is up, no new message is counted, so the drain in raise_barrier only waits
    // for messages that were already admitted. False tells the caller to wait and try again.
    if (truthy(getattr(self, "_is_updating_model"_id))) co_return py(false);
    // Each true return must be matched by exactly one end_processing, or the drain in
    // raise_barrier waits on a count that never reaches zero.
    setattr(self, "_active_processing_count"_id, plus(getattr(self, "_active_processing_count"_id), 1));
    co_return py(true);
}

Task<object> end_processing(object self) {
    object cond = getattr(self, "_active_processing_cond"_id);
    co_await acquire(cond);
    Held held(cond);
    long long count = as_int(getattr(self, "_active_processing_count"_id)) - 1;
    // The clamp at zero stops an extra end_processing from leaving a negative count. Otherwise,
    // with a count of -1, a later admission would bring it to 0 and the barrier would not wait for
    // that message.
    if (count < 0) count = 0;
    setattr(self, "_active_processing_count"_id, count);
    // Notifying only at zero wakes the drain loop in raise_barrier. It also wakes any
    // wait_for_model_update callers, which re-check the flag and wait again.
    if (count == 0) call_method(cond, "notify_all"_id);
    co_return none();
}

Task<object> wait_for_model_update(object self, Real timeout_s) {
    // The deadline is fixed once, so wake-ups do not stretch the total wait. With a 5 s timeout
    // and a wake at 2 s while the flag is still up, the wait goes on for at most 3 s more.
    const double deadline = loop_time() + timeout_s.value();
    object asyncio = global("asyncio"_id);
    object timeout_error = getattr(asyncio, "TimeoutError"_id);
    object cond = getattr(self, "_active_processing_cond"_id);
    co_await acquire(cond);
    Held held(cond);
    while (truthy(getattr(self, "_is_updating_model"_id))) {
        const double remaining = deadline - loop_time();
        // When time runs out, the method returns normally even if the barrier is still up. The
        // caller finds out because its next try_begin_processing fails.
        if (remaining <= 0.0) break;
        // On a time-out wait_for lets the condition take its lock back before it raises.
        object waiting = call(getattr(asyncio, "wait_for"_id), call_method(cond, "wait"_id), remaining);
        auto woken = co_await attempt(std::move(waiting));
        if (!woken) {
            // A timeout only ends the wait. Any other error, cancellation included, propagates to
            // the caller.
            if (woken.error().matches(timeout_error)) break;
            woken.rethrow_error();
        }
    }
    // Returning does not mean the barrier is down. It can also mean the deadline passed.
    co_return none();
}

// ------------------------------------------------------------ fan-out --

Task<object> update_all_agent_processors_model(object self, Text model_uri) {
    object registry = getattr(self, "agent_processors"_id);
    logger.debug_text([&] { return cat("Routing model update to ", length(registry), " agent processor(s)"); });
    // The schema probe sits in the registry under this id but is never given a model.
    object probe_id = getattr(self, "_SCHEMA_PROBE_UNIQUE_ID"_id);
    std::vector<std::pair<object, object>> failures;  // (unique id, reason)
    long long successes = 0;
    // A live walk: a registry that changes under it stops the walk with an error.
    for (object item : iterate(call_method(registry, "items"_id))) {
        auto [uid, component] = unpack<2>(item);
        if (equal(uid, probe_id)) continue;
        object update = getattr_opt(component, "update_model"_id);
        // A component without update_model counts as a failure rather than being skipped, so it
        // makes the whole update raise.
        if (!update.is_valid()) {
            logger.warning_text([&] { return cat("Agent processor ", shown(uid), " has no update_model method"); });
            failures.emplace_back(uid, py("No update_model method"));
            continue;
        }
        // Components are updated one at a time, in registry order. A failing component does not
        // stop the ones after it, so earlier successes stay applied.
        auto updated = co_await attempt([&] { return call(update, model_uri); });
        if (updated) {
            ++successes;
            logger.debug_text([&] { return cat("✓ Model update successful for agent processor ", shown(uid)); });
        } else {
            object reason = clipped(updated.error().text_object());
            logger.error_text(
                [&] { return cat("✗ Failed to update model for agent processor ", shown(uid), ": ", reason); });
            failures.emplace_back(uid, reason);
        }
    }
    const long long failed = static_cast<long long>(failures.size());
    logger.debug_text([&] { return cat("Model update results: ", successes, " successful, ", failed, " failed"); });
    // The method raises only after every component has been tried.
    if (failed > 0) {
        // A few of them, in walk order: the count says how many failed.
        std::string details;
        for (std::size_t i = 0; i < failures.size(); ++i) {
            if (i) details += "; ";
            // At most kQuotedItems failures are quoted. If kQuotedItems were 2 and four components
            // failed, the details would read "a: x; b: y; ...".
            if (i == kQuotedItems) {
                details += "...";
                break;
            }
            details += cat(shown(failures[i].first), ": ", failures[i].second);
        }
        // This exception leaves locked_update before _last_model_update_uri and the first-step
        // flag are set.
        raise(PyExc_Exception, cat("Failed to update ", failed, " component(s): ", details));
    }
    logger.debug_text([&] {
        // The count is read again from the registry, so it includes the schema probe.
        return cat("✓ All ", length(getattr(self, "agent_processors"_id)), " agent processor(s) updated successfully");
    });
    co_return none();
}

// ------------------------------------------------------- model update --

namespace {

// Steps from taking the model-update lock to the success reply; the lock is
// released on every way out.
Task<object> locked_update(object self, object model_uri, object message) {
    // Taken before the lock so that the log can report how long the wait for the lock took.
    const double asked = loop_time();
    logger.debug_text([] { return cat(kTag, "waiting for model_update_lock for update_model request"); });
    object lock = getattr(self, "_model_update_lock"_id);
    // The barrier is already up at this point, so episode messages have drained. The lock only
    // serialises this update with other updates and agent switches.
    co_await acquire(lock);
    Held held(lock);
    logger.debug(kTag, "model_update_lock acquired for update_model after %.3fs", loop_time() - asked);
    co_await invoke_async(self, "_update_all_agent_processors_model"_id, model_uri);
    logger.info(kTag, "Applied new model weights to %d agent processor(s).",
                length(getattr(self, "agent_processors"_id)));
    // Both attributes are set only after every component has accepted the URI. New components load
    // the URI recorded here.
    setattr(self, "_last_model_update_uri"_id, model_uri);
    setattr(self, "_awaiting_first_step_after_model_update"_id, true);
    logger.debug_text([&] { return cat("Model update request routed successfully for ", shown(model_uri)); });
    // The reply echoes the request's message_id and correlation_id so the requester can match it.
    co_return DictBuilder()
        .set("type"_id, "update_model_response")
        .set("status"_id, "success")
        .set("model_uri"_id, model_uri)
        .set("message_id"_id, getattr(message, "message_id"_id))
        .set("correlation_id"_id, getattr(message, "correlation_id"_id))
        .done();
}

Task<object> update_model(object self, object data, object message) {
    object model_uri = get_or(data, "model_uri"_id, Py_None);
    // A missing or None model_uri fails before the barrier goes up, so there is nothing to lower
    // on this path.
    if (model_uri.is_none()) raise_value_error("model_uri is required for update_model request");
    logger.info(kTag, "Received new model weights update: model_uri=%s", Shown{model_uri});
    logger.debug_text([&] { return cat("Routing model update request with URI: ", shown(model_uri)); });
    // The barrier goes up before the lock is taken, so new episode messages stop being admitted
    // and in-flight ones drain before the update starts.
    co_await raise_barrier(self);
    auto updated = co_await settle(locked_update(self, model_uri, message));
    // The barrier comes down however the update ended, cancellation included.
    co_await lower_barrier(self);
    logger.debug_text([] { return cat(kTag, "Cleared model update in-progress flag"); });
    // value() hands back the reply, or rethrows the stored error now that the barrier is down.
    co_return updated.value();
}

}  // namespace

Task<object> handle_update_model_request(object self, Dict request_data, object message) {
    // Any error from update_model ends here, the missing-URI ValueError included, and becomes an
    // error reply instead of propagating.
    auto updated = co_await attempt(update_model(self, request_data, message));
    if (updated) co_return updated.value();
    const CaughtError& err = updated.error();
    object text = error_text(err);
    logger.error_text([&] { return cat("Error in update_model request: ", text); });
    err.print_traceback();
    // lower_barrier only clears the flag and notifies, so running it again after update_model
    // already did is harmless. It also makes sure the barrier is down on this path.
    co_await lower_barrier(self);
    co_return error_reply(text, getattr(message, "message_id"_id));
}

}  // namespace policyrelay::ops
