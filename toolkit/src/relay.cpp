/*
 * Builds small values for a node that reads and writes streams: a group name optionally suffixed
 * with an id, the keyword call to StreamHub.__init__, an error reply dict whose text is clipped, a
 * message id read without letting a failure escape, and episode ids numbered within each second.
 * new_episode_id keeps its only state on self as a (seconds, count) tuple under
 * kLastGeneratedEpisode and reads the running asyncio loop's clock, so it must be called while a
 * loop runs.
 */
#include "korva/relay.hpp"
#include "korva/coro.hpp"
#include "korva/module.hpp"
#include "korva/quoting.hpp"

#include <cmath>

namespace korva {

object paired_group(handle group, handle assigned_sim_id) {
    // An empty or non-text id leaves the group name as it is; otherwise group "g" and id "7" give
    // "g-7".
    if (!is_nonempty_text(assigned_sim_id)) return borrow(group);
    return py(cat(group, "-", assigned_sim_id));
}

void init_stream_hub(handle self, handle redis_url, handle input_topic, handle output_topic, handle consumer_group,
                     handle consumer_name, handle processor_idle_timeout, handle max_in_flight_messages) {
    object init = getattr(global("StreamHub"_id), "__init__"_id);
    // With no max_in_flight_messages, that keyword is left out of the call entirely rather than
    // passed as None.
    if (!max_in_flight_messages.is_valid()) {
        static const KwNames kw{"redis_url",      "input_topic",   "output_topic",
                                "consumer_group", "consumer_name", "processor_idle_timeout"};
        call_kw(init, kw, self, redis_url, input_topic, output_topic, consumer_group, consumer_name,
                processor_idle_timeout);
        return;
    }
    static const KwNames kw{"redis_url",
                            "input_topic",
                            "output_topic",
                            "consumer_group",
                            "consumer_name",
                            "processor_idle_timeout",
                            "max_in_flight_messages"};
    call_kw(init, kw, self, redis_url, input_topic, output_topic, consumer_group, consumer_name, processor_idle_timeout,
            max_in_flight_messages);
}

object error_reply(handle text, handle message_id) {
    return DictBuilder()
        .set("type"_id, "error")
        .set("error"_id, clipped(text, kErrorTextChars))
        .set("message_id"_id, message_id)
        .done();
}

object message_id_or_none(handle message) {
    auto id = attempt_now([&] { return getattr_opt(message, "message_id"_id); });
    // A failing attribute read, an absent attribute and an invalid result all give None.
    return id && id.value().is_valid() ? id.value() : none();
}

double loop_time() {
    object loop = call(import_attr("asyncio", "get_running_loop"));
    return as_double(call_method(loop, "time"_id));
}

object new_episode_id(handle self) {
    // Ids made within the same whole second of loop time share this number and are told apart by
    // the count.
    const long long seconds = static_cast<long long>(std::trunc(loop_time()));
    long long count = 1;
    PyObject* name = kLastGeneratedEpisode.name.id();
    object last = getattr_opt(self, name);
    // The count goes on only when the stored mark is a 2-tuple for this very second; anything else
    // restarts at 1. With (100, 2) stored at second 100, count is 3 and the id is "episode_100_3";
    // the first in a second is "episode_100".
    if (last.is_valid() && is_tuple(last) && length(last) == 2 && as_int(item_at(last, 0)) == seconds)
        count = as_int(item_at(last, 1)) + 1;
    setattr(self, name, tuple(seconds, count));
    if (count == 1) return py(cat("episode_", seconds));
    return py(cat("episode_", seconds, "_", count));
}

}  // namespace korva
