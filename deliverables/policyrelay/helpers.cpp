// Helpers the policyrelay sources share: space values of messages, the
// registry in order, and the model-update barrier.
#include "policyrelay.hpp"

namespace policyrelay {

object space_from_message_value(handle value) {
    // gymnasium's Dict space is a Mapping as well, so only an exact dict is space JSON.
    const bool plain_json = is_exact_dict(value) || is_exact_list(value) || is_exact_str(value) ||
                            is_exact_int(value) || is_exact_float(value) || is_bool(value);
    if (!plain_json) return borrow(value);
    return call(getattr(global("vantorium_spaces"_id), "from_json"_id), value);
}

object first_component(handle self) {
    return next_item(iterator_of(call_method(getattr(self, "agent_processors"_id), "values"_id)));
}

object component_list(handle self) { return list_of(call_method(getattr(self, "agent_processors"_id), "values"_id)); }

// ------------------------------------------------------------ barrier --

namespace {
Task<void> drain(object self, object cond) {
    while (as_int(getattr(self, "_active_processing_count"_id)) > 0) co_await call_method(cond, "wait"_id);
}
}  // namespace

Task<void> raise_barrier(object self) {
    object cond = getattr(self, "_active_processing_cond"_id);
    co_await acquire(cond);
    Held held(cond);
    setattr(self, "_is_updating_model"_id, true);
    auto drained = co_await settle(drain(self, cond));
    if (drained) co_return;
    // Whatever ends the drain (a cancellation above all) must not leave the
    // barrier up for good: lower it and wake the waiters before leaving.
    // Condition.wait() holds the lock again when it raises.
    auto lowered = attempt_now([&] {
        setattr(self, "_is_updating_model"_id, false);
        if (truthy(call_method(cond, "locked"_id))) call_method(cond, "notify_all"_id);
    });
    if (!lowered) lowered.error().report_unraisable(cond);
    drained.rethrow_error();
}

Task<void> lower_barrier(object self) {
    object cond = getattr(self, "_active_processing_cond"_id);
    co_await acquire(cond);
    Held held(cond);
    setattr(self, "_is_updating_model"_id, false);
    call_method(cond, "notify_all"_id);
}

}  // namespace policyrelay
