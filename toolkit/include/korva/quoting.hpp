// Values from requests in log lines and error texts, bounded whatever their
// size: a request may carry megabytes, which a log line or an error reply
// must not copy. The host's korva_core.utils.quoting does the same for host
// code, with the same limits and the same shape.
//
//   logger.debug_text([&] { return cat(kTag, "Reset request for sim_id: ", shown(sim_id)); });
//   logger.warning(kTag, "Ignoring duplicate reset for sim_id=%s", Shown{sim_id});       // printf-style
//   logger.error(kTag, "Could not answer %s: %s", Shown{request_id}, shown_error(err));
//   error_reply(error_text(err), message_id);   // error_reply() bounds its text itself too
#pragma once

#include "korva/py.hpp"
#include "korva/text.hpp"

#include <string>
#include <utility>

namespace korva {

// Items of a list of ids or names that a text names before it gives their count.
inline constexpr std::size_t kQuotedItems = 6;
// Characters of an error's whole text in a log line or an error reply: it may
// quote several values.
inline constexpr std::size_t kErrorTextChars = 1000;

// What str(value) writes, bounded: unchanged when it has at most `limit`
// characters, else its first `limit`, "..." and the value's size:
// "aaaa... (str of 16777216 characters)", "[1, 2, 3, ... (list of 9000000 items)",
// "Failed to... (5000 characters)" for any other value. Of a str, list, tuple
// or dict only the part shown is built, so a huge one costs what a small one does.
std::string shown(handle value, std::size_t limit = kQuotedChars);
// What repr(value) writes, bounded the same way: a str in quotes, as an
// error text names a text that is not what it should be:
// "'xxxx'... (str of 16777216 characters)".
std::string quoted(handle value, std::size_t limit = kQuotedChars);
// shown() as a Python value: the value itself when it is shown whole, so a
// log record's arguments stay the values they were.
object shown_object(handle value, std::size_t limit = kQuotedChars);
// A str as clipped() quotes a text: the same str when it is within `limit`.
object clipped(handle text, std::size_t limit = kQuotedChars);
// An error's text for a log line or an error reply, bounded.
object error_text(const CaughtError& error);

// A printf-style argument that quotes a value: Logger turns it into
// shown_object() only when the line is written.
struct Shown {
    Shown(handle v, std::size_t chars = kQuotedChars) : value(borrow(v)), limit(chars) {}
    object value;
    std::size_t limit;
};
inline object py(const Shown& s) { return shown_object(s.value, s.limit); }
inline Shown shown_error(const CaughtError& error) { return Shown{error.python(), kErrorTextChars}; }

}  // namespace korva
