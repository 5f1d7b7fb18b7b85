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

}  // namespace korva
