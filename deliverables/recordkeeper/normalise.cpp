// The value and name normalisers of the historian, and the row map of a
// buffered row.
#include "recordkeeper.hpp"

#include <algorithm>
#include <optional>
#include <unordered_set>

namespace recordkeeper {

long long integer_form(handle value) {
    // int() of a text reads it as a decimal integer; of anything else, as int() converts it.
    object i = is_str(value) ? int_of(value) : to_int(value);
    if (const std::optional<long long> v = int64_of(i)) return *v;
    raise(PyExc_OverflowError, cat("integer ", i, " does not fit in 64 bits"));
}

double double_form(handle value) { return is_exact_float(value) ? as_double(value) : as_double(float_of(value)); }

double coerce_float(handle value) {
    if (value.is_valid() && is_exact_float(value)) return as_double(value);  // the usual element: first
    if (is_null(value)) return null_cell();
    if (is_bool(value)) return truthy(value) ? 1.0 : 0.0;
    if (is_list(value) || is_tuple(value)) {
        // One-element arrays are opened in a loop, not by recursion: a record
        // may nest them as deep as it likes. A list that holds itself (only
        // host code can make one) has no value: the slower walker meets the
        // faster one.
        object inner = borrow(value), slow = borrow(value);
        for (bool step_slow = false; is_list(inner) || is_tuple(inner); step_slow = !step_slow) {
            if (length(inner) != 1) return null_cell();
            inner = item_at(inner, 0);
            if (step_slow) slow = item_at(slow, 0);
            if (inner.ptr() == slow.ptr()) return null_cell();
        }
        return coerce_float(inner);
    }
    if (is_str(value) || is_number(value)) {
        // No double form (a text that is no number, an integer beyond a double): null.
        auto d = attempt_now([&] { return is_str(value) ? double_form(value) : as_double(value); });
        return d ? d.value() : null_cell();
    }
    return null_cell();
}

std::string normalize_field_name(std::string_view value) {
    // White space at the ends becomes underscores below, which are removed
    // from the ends in turn.
    std::string out;
    out.reserve(value.size());
    bool in_run = false;
    for (unsigned char c : value) {
        const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
        if (keep) {
            out.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
            in_run = false;
        } else if (!in_run) {
            out.push_back('_');
            in_run = true;
        }
    }
    const std::size_t begin = out.find_first_not_of('_');
    if (begin == std::string::npos) return {};
    const std::size_t end = out.find_last_not_of('_');
    return out.substr(begin, end - begin + 1);
}

std::vector<std::string> normalize_sensor_names(const std::vector<std::string>& names) {
    std::vector<std::string> out;
    out.reserve(names.size());
    std::unordered_set<std::string> taken;
    for (std::size_t i = 0; i < names.size(); ++i) {
        std::string candidate = normalize_field_name(names[i]);
        if (candidate.empty()) candidate = cat("s_", i);
        if (taken.count(candidate)) {
            const std::string base = cat(candidate, "_", i);
            candidate = base;
            // Still taken (an earlier name was exactly this): count on.
            for (int n = 2; taken.count(candidate); ++n) candidate = cat(base, "_", n);
        }
        taken.insert(candidate);
        out.push_back(std::move(candidate));
    }
    return out;
}

object normalize_sensor_names_list(handle names) {
    std::vector<std::string> in;
    for (const object& name : iterate(names)) {
        if (name.is_none())
            in.emplace_back();
        else if (is_str(name))
            in.push_back(utf8(name));
        else
            raise_type_error(
                cat("_normalize_sensor_names() takes names that are str or None, not ", type_name_of(name)));
    }
    object out = new_list();
    for (const std::string& n : normalize_sensor_names(in)) append(out, py(n));
    return out;
}

object normalize_vector(handle value) {
    if (value.is_none()) return new_list();
    if (is_list(value)) return borrow(value);
    if (is_dict(value)) {
        // Its values, ordered by their keys.
        object keys = list_of(value);
        call_method(keys, "sort"_id);
        object out = new_list();
        for (const object& key : iterate(keys)) append(out, get(value, key));
        return out;
    }
    if (!is_str(value) && !is_bytes(value) && !is_bytearray(value) && is_sequence(value))
        return list_of(value);  // an immutable sequence or an array object: its elements in order
    object out = new_list();
    append(out, value);
    return out;
}

// ---------------------------------------------------- module functions --

namespace functions {

object normalize_vector(object value) { return recordkeeper::normalize_vector(value); }

object normalize_field_name(OptText value) {
    return py(value.is_none() ? std::string() : recordkeeper::normalize_field_name(utf8(value)));
}

object normalize_sensor_names(List names) { return normalize_sensor_names_list(names); }

object coerce_float(object value) {
    const double d = recordkeeper::coerce_float(value);
    return is_null_cell(d) ? none() : py(d);
}

}  // namespace functions

// ---------------------------------------------------------- operations --

void warn_vector_cut(handle label, long long length, long long width) {
    logger.warning(kTag, "%s vector length %d exceeds schema %d; truncating", label, length, width);
}

namespace ops {

object coerce_vector(handle, List vector, Int target_len, Text label) {
    const long long target = std::max(0LL, target_len.value());
    const long long n = length(vector);
    if (n > target) warn_vector_cut(label, n, target);
    object out = new_list();
    for (long long i = 0; i < target; ++i) append(out, i < n ? functions::coerce_float(item_at(vector, i)) : none());
    return out;
}

object materialize_row(handle self, Dict row) {
    object obs_vec = item(row, "_obs_vec"_id), action_vec = item(row, "_action_vec"_id);
    object sim_data = item(row, "_sim_data"_id), skill_data = item(row, "_skill_data"_id);
    // The row's own columns (keys not beginning with "_"), in its order.
    object out = new_dict();
    for (const object& key : iterate(row))
        if (!(is_str(key) && utf8(key).starts_with('_'))) set_item(out, key, get(row, key));
    auto width = [&](PyObject* name) {
        object w = getattr(self, name);
        return w.is_none() ? 0LL : as_int(w);
    };
    object obs = invoke(self, "_coerce_vector"_id, obs_vec, width("_obs_dim"_id), "obs");
    object act = invoke(self, "_coerce_vector"_id, action_vec, width("_act_dim"_id), "action");
    object fields = getattr(self, "_obs_fields"_id);
    const long long named = is_empty(fields) ? 0 : length(fields);
    const long long n_obs = length(obs);
    for (long long i = 0; i < n_obs; ++i)
        set_item(out, i < named ? item_at(fields, i) : py(cat("s_", i)), item_at(obs, i));
    const long long n_act = length(act);
    for (long long i = 0; i < n_act; ++i) set_item(out, py(action_column(i)), item_at(act, i));
    if (truthy(getattr(self, "include_raw_json"_id))) {
        const auto& [sim_json, skill_json] = kRawJsonColumns;
        set_item(out, sim_json.name.id(), py(encode_json(sim_data)));
        set_item(out, skill_json.name.id(), py(encode_json(skill_data)));
    }
    return out;
}

}  // namespace ops

}  // namespace recordkeeper
