// What the stream relays share: the error reply, the id of the message being
// answered, episode ids made up from the event loop's clock, and dispatch by a
// message's "type".
#pragma once

#include "korva/attributes.hpp"
#include "korva/py.hpp"
#include "korva/values.hpp"

#include <initializer_list>
#include <utility>
#include <vector>

namespace korva {

// The consumer group of a relay paired with one sim: `group`, a hyphen and
// the sim id, so each paired replica reads every entry of its stream; the
// group itself when the sim id is None or empty.
object paired_group(handle group, handle assigned_sim_id);

// StreamHub.__init__ (the module's bound `StreamHub`) called on the relay with
// the keywords redis_url, input_topic, output_topic, consumer_group,
// consumer_name, processor_idle_timeout and, unless it is null (a relay that
// keeps the base's default), max_in_flight_messages.
void init_stream_hub(handle self, handle redis_url, handle input_topic, handle output_topic, handle consumer_group,
                     handle consumer_name, handle processor_idle_timeout, handle max_in_flight_messages);

// {"type": "error", "error": text, "message_id": message_id}; a text longer
// than kErrorTextChars is clipped (quoting.hpp): the reply names the fault
// without copying a request's megabytes.
object error_reply(handle text, handle message_id);
// The message's id, or None when it has none (failure paths must not fail).
object message_id_or_none(handle message);

// The running event loop's monotonic clock.
double loop_time();

// "episode_<whole seconds of the loop clock>" the first time the relay makes
// one in that second, then "episode_<s>_2", "_3", ...: made-up ids never
// repeat (the loop clock never goes back). The relay keeps the last second
// and its count in the attribute of the kLastGeneratedEpisode row.
inline constexpr Attribute kLastGeneratedEpisode{"_last_generated_episode"_name, Start::None,
                                                 "(second, count) of the last episode id made up from the loop clock"};
object new_episode_id(handle self);

// A relay's dispatch table: what each message "type" (any str; anything else
// names nothing) is, as a kind of the relay's own, and for a type that one of
// the relay's operations answers, that operation's name (looked up on the
// node when called, so an override answers):
//     enum class Kind { Handler, Reset, Error };
//     static const Routes<Kind> routes{{"make", Kind::Handler, "_handle_make_request"},
//                                      {"reset", Kind::Reset, "_handle_reset_request"},
//                                      {"error", Kind::Error}};
//     if (const Route<Kind>* route = routes.find(type))
//         co_await invoke_async(self, route->handler, data, message);
template <class Kind>
struct Route {
    Kind kind;
    PyObject* handler;  // interned, or null for a type no operation answers
};

template <class Kind>
class Routes {
  public:
    struct Row {
        const char* type;
        Kind kind;
        const char* handler = nullptr;
    };
    Routes(std::initializer_list<Row> rows) {
        object index = new_dict();
        for (const Row& row : rows) {
            set_item(index, py(row.type), py(static_cast<long long>(routes_.size())));
            routes_.push_back({row.kind, row.handler ? intern(row.handler) : nullptr});
        }
        index_ = index.release().ptr();  // kept for the process: tables are static
    }
    const Route<Kind>* find(handle type) const {
        if (!is_str(type)) return nullptr;
        object i = get(handle(index_), type);
        return i.is_valid() ? &routes_[static_cast<std::size_t>(as_int(i))] : nullptr;
    }

  private:
    PyObject* index_ = nullptr;
    std::vector<Route<Kind>> routes_;
};

}  // namespace korva
