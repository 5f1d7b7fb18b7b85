// Words on UTF-8 text that need no interpreter (code that runs without the
// GIL may use them).
#pragma once

#include <string>
#include <string_view>

namespace korva {

// Whether UTF-8 text as utf8() gives it holds a lone surrogate (in its 3-byte
// form), which no UTF-8 reader accepts; and the text with each one written as
// its escape (a backslash, "u" and four hex digits: "\udc80", as Python's
// "backslashreplace" writes it), which is valid UTF-8 and still says what the
// text said. Text without one comes back unchanged.
bool has_lone_surrogate(std::string_view utf8_text);
std::string escape_lone_surrogates(std::string_view utf8_text);

// Bytes that may not be UTF-8 (a file path as the file system gives it, an
// error text that quotes one) as UTF-8 text utf8() could have given: each byte
// of no valid sequence becomes the lone surrogate U+DC80..U+DCFF (in its
// 3-byte form), as Python's "surrogateescape" shows it; lone surrogates already
// in their 3-byte form stay. Valid UTF-8 comes back unchanged.
std::string surrogate_escaped(std::string_view bytes);

// The characters of UTF-8 text as Python counts them (a lone surrogate in its
// 3-byte form is one), and how many bytes the first `chars` of them take (all
// of the text when it has fewer).
std::size_t char_count(std::string_view utf8_text);
std::size_t char_prefix(std::string_view utf8_text, std::size_t chars);

// How much of a value a log line or an error text quotes: a request may carry
// megabytes, which neither may copy (quoting.hpp quotes Python values).
inline constexpr std::size_t kQuotedChars = 200;

// Text as a log line or an error text quotes it: unchanged up to `limit`
// characters, else its first `limit`, "..." and its whole length:
// "abcabc... (16777216 characters)".
std::string clipped(std::string_view utf8_text, std::size_t limit = kQuotedChars);

}  // namespace korva
