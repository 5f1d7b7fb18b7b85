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
// Reading gives what json.loads gives for the same text: dict, list, str,
// int (any size), float, True/False/None, and json's own NaN/Infinity float
// objects. Text it does not accept is handed to json.loads itself, so the
// error (json.JSONDecodeError with json's message, the int digit limit's
// ValueError, RecursionError) is exactly json's.
#pragma once

#include "korva/py.hpp"

#include <string>
#include <string_view>

namespace korva::json {

// Appends the JSON text of `obj` to `out` (left as it was on error).
// `default_fn` may be None or null: unknown objects then raise the TypeError
// JSONEncoder.default raises.
void write(std::string& out, handle obj, handle default_fn);

// The JSON text of `obj` as a Python str.
object dumps(handle obj, handle default_fn);
// The same as bytes, written straight into the bytes object.
object dumps_bytes(handle obj, handle default_fn);

// The UTF-8 bytes of json.dumps(obj, cls=encoder_class). The native writer
// writes them when the class is one it reproduces exactly (a JSONEncoder
// subclass that customises default() only and keeps the default options),
// asking an instance's default() for objects it does not know; any other
// encoder class is handed to json.dumps itself. The class is looked at on
// every call: a patch of it or of a base is written as json.dumps writes it.
object encode(handle obj, handle encoder_class);

// Parses JSON text given as UTF-8 (invalid UTF-8 raises UnicodeDecodeError).
object loads(std::string_view utf8);

// Parses a Python str, or bytes/bytearray decoded as strict UTF-8 first
// (UnicodeDecodeError on an invalid byte; a UTF-8 BOM is then refused as
// json.loads refuses a str starting with U+FEFF). Other types raise json's
// TypeError.
object loads(handle text_or_bytes);

}  // namespace korva::json
