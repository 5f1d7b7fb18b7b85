// Placeholder: delegates to Python's json module until the native writer and
// reader land.
#include "korva/json.hpp"

namespace korva::json {

void write(std::string& out, handle obj, handle default_fn) {
    object s = dumps(obj, default_fn);
    out.append(utf8(s));
}

object dumps(handle obj, handle default_fn) {
    static const KwNames kw{"default"};
    return call_kw(import_attr("json", "dumps"), kw, obj, default_fn);
}

object loads(std::string_view text) { return call(import_attr("json", "loads"), py(text)); }

object loads(handle text_or_bytes) {
    if (PyBytes_Check(text_or_bytes.ptr())) {
        PyObject* s = PyUnicode_DecodeUTF8(PyBytes_AS_STRING(text_or_bytes.ptr()),
                                           PyBytes_GET_SIZE(text_or_bytes.ptr()), "strict");
        if (!s) throw_current();
        return call(import_attr("json", "loads"), nb::steal(s));
    }
    return call(import_attr("json", "loads"), text_or_bytes);
}

}  // namespace korva::json
