// Helpers the senserelay sources share: a value's keys for a log line, and
// an entry's session.
#include "senserelay.hpp"

namespace senserelay {

object safe_keys(handle value) {
    if (value.is_none()) return new_list();
    if (is_dict(value)) return list_of(value);
    if (is_list(value)) {
        object out = new_list();
        append(out, py(cat("<list[", static_cast<long long>(length(value)), "]>")));
        return out;
    }
    // A mapping-like object that is not a plain mapping.
    if (object keys = getattr_opt(value, "keys"_id); keys.is_valid() && is_callable(keys)) return list_of(call(keys));
    object out = new_list();
    append(out, py(cat("<", getattr(type_of(value), "__name__"_id), ">")));
    return out;
}

object session_key(handle message) {
    object unique_id = getattr(message, "unique_id"_id);
    if (truthy(unique_id)) return unique_id;
    object correlation_id = getattr(message, "correlation_id"_id);
    if (truthy(correlation_id)) return correlation_id;
    return py("default");
}

}  // namespace senserelay
