// JSON text exactly as Python's json module writes and reads it.
//
// Writing gives the very bytes of json.dumps(obj, cls=<encoder class>) with
// the default options (", " and ": " separators, ensure_ascii, allow_nan,
// insertion key order, float repr, big integers). Objects the writer does not
// know are handed to `default_fn` (the bound default() of an encoder
// instance) and its result is written in their place; what neither can write
// raises TypeError, a circular structure ValueError, too deep nesting
// RecursionError, all as nb::python_error.
//
// Reading gives what json.loads gives for the same text (ValueError subclass
// json.JSONDecodeError on bad input, with json's own message).
#pragma once

#include "korva/py.hpp"

#include <string>
#include <string_view>

namespace korva::json {

// Appends the JSON text of `obj` to `out`.
void write(std::string& out, handle obj, handle default_fn);

// The JSON text of `obj` as a Python str.
object dumps(handle obj, handle default_fn);

// Parses JSON text given as UTF-8 (already validated as UTF-8).
object loads(std::string_view utf8);

// Parses a Python str or bytes value: bytes are decoded as strict UTF-8
// first (UnicodeDecodeError on an invalid byte).
object loads(handle text_or_bytes);

}  // namespace korva::json
