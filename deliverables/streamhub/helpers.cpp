// Helpers the streamhub sources share: the clock, payload and entry
// encoding, masking passwords in URLs, and EventMessage records.
#include "streamhub.hpp"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <optional>
#include <vector>

namespace streamhub {

double wall_clock() { return as_double(call_method(global("time"_id), "time"_id)); }

object encode_payload(handle data) { return json::encode(data, global("JsonEncoder"_id)); }

object timestamp_bytes(double t) { return py_bytes(float_repr(t)); }

// ------------------------------------------------------------ secrets --

namespace {
bool is_alpha(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Where the user information begins: after "scheme://", else at the start
// (a URL typed without its scheme).
std::size_t authority_start(std::string_view url) {
    if (url.empty() || !is_alpha(url[0])) return 0;
    std::size_t i = 1;
    while (i < url.size() && (is_alpha(url[i]) || is_digit(url[i]) || url[i] == '+' || url[i] == '.' || url[i] == '-'))
        ++i;
    return url.substr(i, 3) == "://" ? i + 3 : 0;
}

// The first "name=" at or after `from` that follows one of `delimiters`, its
// name made of characters that `in_name` accepts: [begin of name, the '=').
std::optional<std::pair<std::size_t, std::size_t>> next_parameter(std::string_view url, std::size_t from,
                                                                  std::string_view delimiters, bool strict_names) {
    for (std::size_t i = url.find_first_of(delimiters, from); i != std::string_view::npos;
         i = url.find_first_of(delimiters, i + 1)) {
        std::size_t j = i + 1;
        if (strict_names) {
            if (j >= url.size() || !(is_alpha(url[j]) || url[j] == '_')) continue;
            while (j < url.size() &&
                   (is_alpha(url[j]) || is_digit(url[j]) || url[j] == '_' || url[j] == '.' || url[j] == '-'))
                ++j;
        } else {
            while (j < url.size() && std::string_view("?&;=#").find(url[j]) == std::string_view::npos) ++j;
        }
        if (j < url.size() && url[j] == '=') return std::pair{i + 1, j};
    }
    return std::nullopt;
}

bool names_password(std::string_view name) {
    object decoded = call(import_attr("urllib.parse", "unquote"), py(name));
    return utf8(call_method(call_method(decoded, "strip"_id), "lower"_id)) == "password";
}

// [begin, end) of every secret a URL may carry, merged where they touch, read
// as leniently as a user types a URL and hiding more rather than less:
// everything between the scheme and the last '@' is user information, whose
// part after its first ':' is a password (a lone name may be one, so it is
// hidden whole), and a "password=" value of the query runs up to the next
// "&name=" or the end. The host layer's redaction reads URLs the same way.
std::vector<std::pair<std::size_t, std::size_t>> secret_spans(std::string_view url) {
    std::vector<std::pair<std::size_t, std::size_t>> spans;
    const std::size_t start = authority_start(url);
    const std::size_t at = url.rfind('@');
    if (at != std::string_view::npos && at >= start) {
        const std::size_t colon = url.substr(0, at).find(':', start);
        spans.emplace_back(colon == std::string_view::npos ? start : colon + 1, at);
    }
    std::size_t position = url.find('?', start);
    while (position != std::string_view::npos) {
        auto found = next_parameter(url, position, "?&;", false);
        if (!found) break;
        position = found->second + 1;
        if (names_password(url.substr(found->first, found->second - found->first))) {
            auto following = next_parameter(url, position, "&;", true);
            const std::size_t end = following ? following->first - 1 : url.size();
            spans.emplace_back(position, end);
            position = end;
        }
    }
    std::erase_if(spans, [](const auto& span) { return span.first >= span.second; });
    std::sort(spans.begin(), spans.end());
    std::vector<std::pair<std::size_t, std::size_t>> merged;
    for (const auto& span : spans) {
        if (!merged.empty() && span.first <= merged.back().second)
            merged.back().second = std::max(merged.back().second, span.second);
        else
            merged.push_back(span);
    }
    return merged;
}

void replace_all(std::string& s, std::string_view what, std::string_view with) {
    if (what.empty()) return;
    for (std::size_t pos = s.find(what); pos != std::string::npos; pos = s.find(what, pos + with.size()))
        s.replace(pos, what.size(), with);
}

constexpr std::string_view kMask = "***";
}  // namespace

std::string redacted_url(handle url) {
    if (!is_str(url) || !truthy(call_method(url, "isprintable"_id))) return std::string(kMask);
    std::string shown = utf8(url);
    auto spans = secret_spans(shown);
    // Right to left, so earlier positions stay valid.
    for (auto it = spans.rbegin(); it != spans.rend(); ++it) shown.replace(it->first, it->second - it->first, kMask);
    return shown;
}

bool may_carry_secret(handle url) {
    return !is_str(url) || !truthy(call_method(url, "isprintable"_id)) || !secret_spans(utf8(url)).empty();
}

bool reads_two_ways(handle url) {
    if (!is_str(url)) return false;
    std::string text = utf8(url);
    const std::size_t start = authority_start(text);
    const std::size_t at = text.rfind('@');
    const std::size_t authority_end = text.find_first_of("/?#", start);
    return at != std::string::npos && at >= start && authority_end != std::string::npos && at > authority_end;
}

namespace {
// A secret this long found inside a longer word is no coincidence: it is
// hidden there too.
constexpr Py_ssize_t kMeaningfulLength = 8;

// Where a text shows `secret` (a str): anywhere once it has kMeaningfulLength
// characters, else where it stands as a whole, an edge of it that is a word
// character (as Python's re reads \w) touching no other one.
object where_shown(handle secret) {
    object re = import("re");
    object compile = getattr(re, "compile"_id);
    std::string pattern = utf8(call(getattr(re, "escape"_id), secret));
    const Py_ssize_t n = length(secret);
    if (n < kMeaningfulLength) {
        object word = call(compile, "\\w");
        auto is_word = [&](Py_ssize_t i) { return !call_method(word, "match"_id, item_at(secret, i)).is_none(); };
        if (is_word(0)) pattern = cat("(?<!\\w)", pattern);
        if (is_word(n - 1)) pattern += "(?!\\w)";
    }
    return call(compile, pattern);
}
}  // namespace

std::string redacted_text(std::string_view text, handle url) {
    // The URL is hidden wherever the text quotes it; then each of its secrets,
    // as given and percent-decoded, the longest first, where it stands as a
    // whole (what a client quotes, a host, a port, a user, a password, stands
    // between spaces, quotes or the URL's own delimiters) and anywhere once it
    // is long enough to mean something. A short one inside a longer word is a
    // coincidence, and masking it there would mangle the words around it. The
    // host layer's redaction follows the same rule.
    std::string out(text);
    if (!is_str(url) || length(url) == 0) return out;
    const std::string whole = utf8(url);
    replace_all(out, whole, redacted_url(url));
    object unquote = import_attr("urllib.parse", "unquote");
    object seen = new_set();
    std::vector<std::pair<Py_ssize_t, object>> secrets;  // (length in characters, the secret)
    for (const auto& [begin, end] : secret_spans(whole)) {
        object given = py(std::string_view(whole).substr(begin, end - begin));
        for (object secret : {given, call(unquote, given)}) {
            if (length(secret) == 0 || contains(seen, secret)) continue;
            add(seen, secret);
            secrets.emplace_back(length(secret), secret);
        }
    }
    std::stable_sort(secrets.begin(), secrets.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    if (secrets.empty()) return out;
    object shown = py(out);
    for (const auto& entry : secrets) shown = call_method(where_shown(entry.second), "sub"_id, kMask, shown);
    return utf8(shown);
}

namespace {
// An error of the class of `error` with `text`, raised from None: neither its
// text nor its cause or context travels on. A class that cannot be made from
// one text gives a ConnectionError.
CaughtError replaced_error(const CaughtError& error, std::string_view text) {
    object type = type_of(error.python());
    auto made = attempt_now([&] { raise_from(type.ptr(), text, none()); });
    if (made.error().matches(type)) return made.error();
    return attempt_now([&] { raise_from(PyExc_ConnectionError, text, none()); }).error();
}
}  // namespace

CaughtError shown_connection_error(const CaughtError& error, handle url) {
    if (reads_two_ways(url))
        return replaced_error(error, cat("Cannot use the Redis URL ", redacted_url(url),
                                         " as written: a '/', '?' or '#' before its last '@' must be "
                                         "percent-encoded (the client's error, which may quote a piece of its "
                                         "password, is not shown)"));
    if (!may_carry_secret(url)) return error;
    // Errors the client chained to it may quote a piece of the URL.
    return replaced_error(error, redacted_text(error.text(), url));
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

namespace {
// An id as a field value: its UTF-8 bytes, a lone surrogate (which UTF-8
// cannot carry, so the client refused the whole entry) written as its escape.
object id_field(handle text) { return py_bytes(escape_lone_surrogates(utf8(text))); }
}  // namespace

object entry_fields(handle data, handle correlation_id, handle unique_id) {
    DictBuilder fields;
    fields.set("data"_id, encode_payload(data)).set("timestamp"_id, timestamp_bytes(wall_clock()));
    if (is_nonempty_text(correlation_id)) fields.set("correlation_id"_id, id_field(correlation_id));
    if (is_nonempty_text(unique_id)) fields.set("unique_id"_id, id_field(unique_id));
    return fields.done();
}

void mark_recovery(handle self) {
    setattr(self, "_recover_pending"_id, true);
    setattr(self, "_claim_cursor"_id, none());
}

void note_unacknowledged(handle self, handle message_ids) {
    object handled = getattr(self, "_unacknowledged"_id);
    for (object message_id : iterate(message_ids)) keep_latest(handled, message_id, none(), kMostHandledKept);
    mark_recovery(self);
}

void note_refused(handle self, handle message_ids, handle refusal) {
    object handled = getattr(self, "_unacknowledged"_id);
    for (object message_id : iterate(message_ids)) keep_latest(handled, message_id, refusal, kMostHandledKept);
}

}  // namespace streamhub
