#include "korva/relay.hpp"
#include "korva/coro.hpp"

#include <cmath>

namespace korva {

object error_reply(handle text, handle message_id) {
    return DictBuilder().set("type"_id, "error").set("error"_id, text).set("message_id"_id, message_id).done();
}

object message_id_or_none(handle message) {
    auto id = attempt_now([&] { return getattr_opt(message, "message_id"_id); });
    return id && id.value().is_valid() ? id.value() : none();
}

double loop_time() {
    object loop = call(import_attr("asyncio", "get_running_loop"));
    return as_double(call_method(loop, "time"_id));
}

object new_episode_id(handle self) {
    const long long seconds = static_cast<long long>(std::trunc(loop_time()));
    long long count = 1;
    object last = getattr_opt(self, "_last_generated_episode"_id);
    if (last.is_valid() && PyTuple_Check(last.ptr()) && PyTuple_GET_SIZE(last.ptr()) == 2 &&
        as_int(item_at(last, 0)) == seconds)
        count = as_int(item_at(last, 1)) + 1;
    setattr(self, "_last_generated_episode"_id, tuple(seconds, count));
    if (count == 1) return py(cat("episode_", seconds));
    return py(cat("episode_", seconds, "_", count));
}

}  // namespace korva
