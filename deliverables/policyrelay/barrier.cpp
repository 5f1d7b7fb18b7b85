// PolicyRelay: the model-update barrier (admission, exit, the bounded wait)
// and the model update with its fan-out to every component.
#include "policyrelay.hpp"

#include <utility>
#include <vector>

namespace policyrelay::ops {

Task<object> try_begin_processing(object self, Args) {
    object cond = getattr(self, "_active_processing_cond"_id);
    co_await acquire(cond);
    Held held(cond);
    if (truthy(getattr(self, "_is_updating_model"_id))) co_return py(false);
    setattr(self, "_active_processing_count"_id, as_int(getattr(self, "_active_processing_count"_id)) + 1);
    co_return py(true);
}

Task<object> end_processing(object self, Args) {
    object cond = getattr(self, "_active_processing_cond"_id);
    co_await acquire(cond);
    Held held(cond);
    long long count = as_int(getattr(self, "_active_processing_count"_id)) - 1;
    if (count < 0) count = 0;
    setattr(self, "_active_processing_count"_id, count);
    if (count == 0) call_method(cond, "notify_all"_id);
    co_return none();
}

Task<object> wait_for_model_update(object self, Args a) {
    const double deadline = loop_time() + a.f64(0);
    object asyncio = global("asyncio"_id);
    object timeout_error = getattr(asyncio, "TimeoutError"_id);
    object cond = getattr(self, "_active_processing_cond"_id);
    co_await acquire(cond);
    Held held(cond);
    while (truthy(getattr(self, "_is_updating_model"_id))) {
        const double remaining = deadline - loop_time();
        if (remaining <= 0.0) break;
        bool timed_out = false;
        try {
            // On a time-out wait_for lets the condition take its lock back before it raises.
            co_await call(getattr(asyncio, "wait_for"_id), call_method(cond, "wait"_id), remaining);
        } catch (...) {
            CaughtError err = caught();
            if (!err.matches(timeout_error.ptr())) throw;
            timed_out = true;
        }
        if (timed_out) break;
    }
    co_return none();
}

// ------------------------------------------------------------ fan-out --

Task<object> update_all_agent_processors_model(object self, Args a) {
    object model_uri = a.obj(0);
    object registry = getattr(self, "agent_processors"_id);
    logger.debug_text([&] { return cat("Routing model update to ", length(registry), " agent processor(s)"); });
    object probe_id = getattr(self, "_SCHEMA_PROBE_UNIQUE_ID"_id);
    std::vector<std::pair<object, object>> failures;  // (unique id, reason)
    long long successes = 0;
    // A live walk: a registry that changes under it stops the walk with an error.
    object items = steal(PyObject_GetIter(call_method(registry, "items"_id).ptr()));
    if (!items.is_valid()) throw_current();
    while (true) {
        object item = steal(PyIter_Next(items.ptr()));
        if (!item.is_valid()) {
            if (PyErr_Occurred()) throw_current();
            break;
        }
        object uid = borrow(PyTuple_GET_ITEM(item.ptr(), 0));
        object component = borrow(PyTuple_GET_ITEM(item.ptr(), 1));
        if (equal(uid, probe_id)) continue;
        try {
            if (object update = getattr_opt(component, "update_model"_id); update.is_valid()) {
                co_await call(update, model_uri);
                ++successes;
                logger.debug_text([&] { return cat("✓ Model update successful for agent processor ", uid); });
            } else {
                logger.warning_text([&] { return cat("Agent processor ", uid, " has no update_model method"); });
                failures.emplace_back(uid, py("No update_model method"));
            }
        } catch (...) {
            CaughtError err = caught();
            if (!err.ordinary()) throw;
            logger.error_text(
                [&] { return cat("✗ Failed to update model for agent processor ", uid, ": ", err.text()); });
            failures.emplace_back(uid, err.text_object());
        }
    }
    const long long failed = static_cast<long long>(failures.size());
    logger.debug_text(
        [&] { return cat("Model update results: ", successes, " successful, ", failed, " failed"); });
    if (failed > 0) {
        std::string details;
        for (std::size_t i = 0; i < failures.size(); ++i) {
            if (i) details += "; ";
            details += cat(failures[i].first, ": ", failures[i].second);
        }
        raise(PyExc_Exception, cat("Failed to update ", failed, " component(s): ", details));
    }
    logger.debug_text([&] {
        return cat("✓ All ", length(getattr(self, "agent_processors"_id)), " agent processor(s) updated successfully");
    });
    co_return none();
}

// ------------------------------------------------------- model update --

namespace {

// Steps from taking the model-update lock to the success reply; the lock is
// released on every way out.
Task<object> locked_update(object self, object model_uri, object message) {
    const double asked = loop_time();
    logger.debug_text([] { return std::string("[PolicyRelay] waiting for model_update_lock for update_model request"); });
    object lock = getattr(self, "_model_update_lock"_id);
    co_await acquire(lock);
    Held held(lock);
    logger.debug("[PolicyRelay] model_update_lock acquired for update_model after %.3fs", loop_time() - asked);
    co_await invoke_async(self, "_update_all_agent_processors_model"_id, model_uri);
    logger.info("[PolicyRelay] Applied new model weights to %d agent processor(s).",
                length(getattr(self, "agent_processors"_id)));
    setattr(self, "_last_model_update_uri"_id, model_uri);
    setattr(self, "_awaiting_first_step_after_model_update"_id, true);
    logger.debug_text([&] { return cat("Model update request routed successfully for ", model_uri); });
    object reply = new_dict();
    set_item(reply, "type"_id, py("update_model_response"));
    set_item(reply, "status"_id, py("success"));
    set_item(reply, "model_uri"_id, model_uri);
    set_item(reply, "message_id"_id, getattr(message, "message_id"_id));
    set_item(reply, "correlation_id"_id, getattr(message, "correlation_id"_id));
    co_return reply;
}

Task<object> update_model(object self, object data, object message) {
    object model_uri = get_or(data, "model_uri"_id, Py_None);
    if (model_uri.is_none()) raise_value_error("model_uri is required for update_model request");
    logger.info("[PolicyRelay] Received new model weights update: model_uri=%s", model_uri);
    logger.debug_text([&] { return cat("Routing model update request with URI: ", model_uri); });
    co_await raise_barrier(self);

    std::exception_ptr pending;
    object reply;
    try {
        reply = co_await locked_update(self, model_uri, message);
    } catch (...) {
        pending = current_error();
    }
    // The barrier comes down however the update ended, cancellation included.
    co_await lower_barrier(self);
    logger.debug_text([] { return std::string("[PolicyRelay] Cleared model update in-progress flag"); });
    if (pending) std::rethrow_exception(pending);
    co_return reply;
}

}  // namespace

Task<object> handle_update_model_request(object self, Args a) {
    object data = a.obj(0);
    object message = a.obj(1);
    std::exception_ptr failure;
    try {
        co_return co_await update_model(self, data, message);
    } catch (...) {
        CaughtError err = caught();
        if (!err.ordinary()) throw;
        failure = err.ptr();
    }
    CaughtError err(failure);
    logger.error_text([&] { return cat("Error in update_model request: ", err.text()); });
    err.print_traceback();
    co_await lower_barrier(self);
    co_return error_reply(err.text_object(), getattr(message, "message_id"_id));
}

}  // namespace policyrelay::ops
