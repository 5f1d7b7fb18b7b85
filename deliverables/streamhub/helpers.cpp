// Helpers the streamhub sources share: the clock, payload and entry
// encoding, masking passwords in URLs, and EventMessage records.
#include "streamhub.hpp"

#include <cstring>
#include <ctime>

namespace streamhub {

double wall_clock() { return as_double(call_method(global("time"_id), "time"_id)); }

object encode_payload(handle data) { return json::encode(data, global("JsonEncoder"_id)); }

object timestamp_bytes(double t) { return py_bytes(float_repr(t)); }

// ------------------------------------------------------------ secrets --

namespace {
// [begin, end) of each password a Redis URL carries: the user information's
// (":pw@" or "user:pw@") and every "password=" of its query.
std::vector<std::pair<std::size_t, std::size_t>> password_spans(std::string_view url) {
    std::vector<std::pair<std::size_t, std::size_t>> spans;
    std::size_t scheme = url.find("://");
    if (scheme == std::string_view::npos) return spans;
    std::size_t start = scheme + 3;
    std::size_t end = url.find_first_of("/?#", start);
    if (end == std::string_view::npos) end = url.size();
    std::size_t at = url.rfind('@', end == 0 ? 0 : end - 1);
    if (at != std::string_view::npos && at >= start) {
        std::size_t colon = url.find(':', start);
        if (colon != std::string_view::npos && colon < at && colon + 1 < at) spans.emplace_back(colon + 1, at);
    }
    std::size_t query = url.find('?', start);
    if (query != std::string_view::npos) {
        std::size_t fragment = url.find('#', query);
        if (fragment == std::string_view::npos) fragment = url.size();
        std::size_t pos = query + 1;
        while (pos < fragment) {
            std::size_t amp = url.find('&', pos);
            if (amp == std::string_view::npos || amp > fragment) amp = fragment;
            std::string_view param = url.substr(pos, amp - pos);
            constexpr std::string_view key = "password=";
            if (param.size() > key.size() && param.substr(0, key.size()) == key)
                spans.emplace_back(pos + key.size(), amp);
            pos = amp + 1;
        }
    }
    return spans;
}

void replace_all(std::string& s, std::string_view what, std::string_view with) {
    if (what.empty()) return;
    for (std::size_t pos = s.find(what); pos != std::string::npos; pos = s.find(what, pos + with.size()))
        s.replace(pos, what.size(), with);
}
}  // namespace

std::string mask_url(std::string_view url) {
    std::string out(url);
    auto spans = password_spans(url);
    // Right to left, so earlier positions stay valid.
    for (auto it = spans.rbegin(); it != spans.rend(); ++it) out.replace(it->first, it->second - it->first, "***");
    return out;
}

std::string mask_secret(std::string_view text, std::string_view url) {
    // The URL is masked wherever the text quotes it, in the forms a client
    // may echo it (as given, percent-decoded); a password is never searched
    // for on its own, so unrelated text stays as it is.
    std::string out(text);
    if (password_spans(url).empty()) return out;
    replace_all(out, url, mask_url(url));
    std::string decoded = utf8(call(import_attr("urllib.parse", "unquote"), py(url)));
    if (decoded != url) replace_all(out, decoded, mask_url(decoded));
    return out;
}

// ---------------------------------------------------------- records --

namespace {
// Decoded entries carry values of the right kinds by construction (and a
// freshly parsed payload that nobody else holds), so the record can be
// assembled as the typed-record library's own no-validation construction
// does. Used only when a check at load shows the result equals a validated
// build; otherwise every message goes through validation.
bool fast_records = false;
PyObject* record_fields = nullptr;  // the set of the five field names, kept for the process

object validated_event_message(handle message_id, handle timestamp, handle data, handle correlation_id,
                               handle unique_id) {
    static const KwNames kw{"message_id", "timestamp", "data", "correlation_id", "unique_id"};
    return call_kw(global("EventMessage"_id), kw, message_id, timestamp, data, correlation_id, unique_id);
}

object assembled_event_message(handle message_id, handle timestamp, handle data, handle correlation_id,
                               handle unique_id) {
    object record = new_bare_instance(global("EventMessage"_id));
    object values = DictBuilder()
                        .set("message_id"_id, message_id)
                        .set("timestamp"_id, timestamp)
                        .set("data"_id, data)
                        .set("correlation_id"_id, correlation_id)
                        .set("unique_id"_id, unique_id)
                        .done();
    set_plain_attribute(record, "__dict__"_id, values);
    set_plain_attribute(record, "__pydantic_fields_set__"_id, set_of(handle(record_fields)));
    set_plain_attribute(record, "__pydantic_extra__"_id, none());
    set_plain_attribute(record, "__pydantic_private__"_id, none());
    return record;
}

// True when an assembled record is indistinguishable from a validated one.
bool assembly_matches() {
    auto same = attempt_now([] {
        object data = DictBuilder().set("k"_id, 1).done();
        object a = validated_event_message(py("1-0"), py(1.5), data, py("c"), none());
        object b = assembled_event_message(py("1-0"), py(1.5), data, py("c"), none());
        for (PyObject* name :
             {"__dict__"_id, "__pydantic_fields_set__"_id, "__pydantic_extra__"_id, "__pydantic_private__"_id}) {
            if (!equal(getattr(a, name), getattr(b, name))) return false;
        }
        return equal(a, b) && str(call_method(a, "model_dump_json"_id)) == str(call_method(b, "model_dump_json"_id));
    });
    return same && same.value();
}
}  // namespace

object make_event_message(const DecodedEntry& e) {
    require_json_object(e.data);
    if (fast_records) return assembled_event_message(e.message_id, e.timestamp, e.data, e.correlation_id, e.unique_id);
    return validated_event_message(e.message_id, e.timestamp, e.data, e.correlation_id, e.unique_id);
}

object make_event_message_class() {
    object typing = import("typing");
    object any = getattr(typing, "Any"_id);
    object str_type = import_attr("builtins", "str");
    object optional_str = item(getattr(typing, "Optional"_id), str_type);
    object dict_t = item(getattr(typing, "Dict"_id), tuple(str_type, any));
    object config = call_kw(import_attr("pydantic", "ConfigDict"), KwNames{"strict"}, true);
    object create_model = import_attr("pydantic", "create_model");
    object required = import_attr("builtins", "Ellipsis");
    // The typed-record base (bound as BaseModel) is create_model's default base.
    static const KwNames kw{"__config__", "__module__", "__doc__",        "message_id",
                            "timestamp",  "data",       "correlation_id", "unique_id"};
    object cls = call_kw(create_model, kw, "EventMessage", config, kModule,
                         "One decoded stream entry: its id, the sender's wall-clock seconds, the JSON payload and "
                         "the optional correlation and routing ids.",
                         tuple(str_type, required), tuple(import_attr("builtins", "float"), required),
                         tuple(dict_t, required), tuple(optional_str, none()), tuple(optional_str, none()));
    return cls;
}

// Checked once the class is bound: whether records may be assembled.
void check_event_message_assembly() {
    record_fields = set_of(tuple("message_id", "timestamp", "data", "correlation_id", "unique_id")).release().ptr();
    fast_records = assembly_matches();
}

// ---------------------------------------------------------- entries --

object entry_fields(handle data, handle correlation_id, handle unique_id) {
    DictBuilder fields;
    fields.set("data"_id, encode_payload(data)).set("timestamp"_id, timestamp_bytes(wall_clock()));
    if (is_nonempty_text(correlation_id)) fields.set("correlation_id"_id, correlation_id);
    if (is_nonempty_text(unique_id)) fields.set("unique_id"_id, unique_id);
    return fields.done();
}

void note_unacknowledged(handle self, handle message_ids) {
    object handled = getattr(self, "_unacknowledged"_id);
    for (object message_id : iterate(message_ids)) keep_through_outage(handled, message_id, none());
    setattr(self, "_recover_pending"_id, true);
}

}  // namespace streamhub
