// What the stream relays share: the error reply, the id of the message being
// answered, episode ids made up from the event loop's clock, and dispatch by a
// message's "type".
#pragma once

#include "korva/py.hpp"
#include "korva/values.hpp"

#include <initializer_list>
#include <utility>
#include <vector>

namespace korva {

// {"type": "error", "error": text, "message_id": message_id}
object error_reply(handle text, handle message_id);
// The message's id, or None when it has none (failure paths must not fail).
object message_id_or_none(handle message);

// The running event loop's monotonic clock.
double loop_time();

// "episode_<whole seconds of the loop clock>" the first time the relay makes
// one in that second, then "episode_<s>_2", "_3", ...: made-up ids never
// repeat (the loop clock never goes back). The relay keeps the last second
// and its count in its attribute `_last_generated_episode`.
object new_episode_id(handle self);

// A table from names to values, looked up with a message's "type" (any str;
// anything else names nothing):
//     static const TypeTable<Route> table{{"make", Route::Make}, {"reset", Route::Reset}};
//     if (const Route* r = table.find(type)) ...
template <class T>
class TypeTable {
  public:
    TypeTable(std::initializer_list<std::pair<const char*, T>> entries) {
        object index = new_dict();
        for (const auto& [name, value] : entries) {
            set_item(index, py(name), py(static_cast<long long>(values_.size())));
            values_.push_back(value);
        }
        index_ = index.release().ptr();  // kept for the process: tables are static
    }
    const T* find(handle name) const {
        if (!PyUnicode_Check(name.ptr())) return nullptr;
        object i = get(handle(index_), name);
        return i.is_valid() ? &values_[static_cast<std::size_t>(as_int(i))] : nullptr;
    }

  private:
    PyObject* index_ = nullptr;
    std::vector<T> values_;
};

}  // namespace korva
