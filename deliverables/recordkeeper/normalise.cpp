// The value and name normalisers of the historian, and the row map of a
// buffered row.
#include "recordkeeper.hpp"

#include <unordered_set>

namespace recordkeeper {

std::string text_form(handle value) { return str(value); }

long long integer_form(handle value) {
    PyObject* i = PyUnicode_Check(value.ptr()) ? PyLong_FromUnicodeObject(value.ptr(), 10) : PyNumber_Long(value.ptr());
    if (!i) throw_current();
    object held = nb::steal(i);
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(i, &overflow);
    if (overflow) raise(PyExc_OverflowError, cat("integer ", held, " does not fit in 64 bits"));
    if (v == -1 && PyErr_Occurred()) throw_current();
    return v;
}

double double_form(handle value) {
    if (PyFloat_CheckExact(value.ptr())) return PyFloat_AS_DOUBLE(value.ptr());
    PyObject* f = PyNumber_Float(value.ptr());
    if (!f) throw_current();
    double d = PyFloat_AS_DOUBLE(f);
    Py_DECREF(f);
    return d;
}

double coerce_float(handle value) {
    PyObject* v = value.ptr();
    if (PyFloat_CheckExact(v)) return PyFloat_AS_DOUBLE(v);
    if (v == Py_None) return null_cell();
    if (PyBool_Check(v)) return v == Py_True ? 1.0 : 0.0;
    if (PyList_Check(v) || PyTuple_Check(v)) {
        if (PySequence_Size(v) != 1) return null_cell();
        object first = nb::steal(PySequence_GetItem(v, 0));
        if (!first.is_valid()) throw_current();
        return coerce_float(first);
    }
    if (PyUnicode_Check(v) || PyLong_Check(v) || PyFloat_Check(v) || (!PyDict_Check(v) && is_number(value))) {
        PyObject* f = PyUnicode_Check(v) ? PyFloat_FromString(v) : PyNumber_Float(v);
        if (!f) {
            // No double form (a text that is no number, an integer beyond a double).
            PyErr_Clear();
            return null_cell();
        }
        double d = PyFloat_AS_DOUBLE(f);
        Py_DECREF(f);
        return d;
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
        bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
        if (keep) {
            out.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
            in_run = false;
        } else if (!in_run) {
            out.push_back('_');
            in_run = true;
        }
    }
    std::size_t begin = out.find_first_not_of('_');
    if (begin == std::string::npos) return {};
    std::size_t end = out.find_last_not_of('_');
    return out.substr(begin, end - begin + 1);
}

std::vector<std::string> normalize_sensor_names(const std::vector<std::string>& names) {
    std::vector<std::string> out;
    out.reserve(names.size());
    std::unordered_set<std::string> taken;
    for (std::size_t i = 0; i < names.size(); ++i) {
        std::string candidate = normalize_field_name(names[i]);
        if (candidate.empty()) candidate = "s_" + std::to_string(i);
        if (taken.count(candidate)) {
            std::string base = candidate + "_" + std::to_string(i);
            candidate = base;
            // Still taken (an earlier name was exactly this): count on.
            for (int n = 2; taken.count(candidate); ++n) candidate = base + "_" + std::to_string(n);
        }
        taken.insert(candidate);
        out.push_back(std::move(candidate));
    }
    return out;
}

// ---------------------------------------------------- module functions --

namespace {

object normalize_field_name_fn(nb::handle value) {
    if (value.is_none()) return py("");
    if (!PyUnicode_Check(value.ptr()))
        raise_type_error(cat("_normalize_field_name() argument 'value' must be str or None, not ",
                             Py_TYPE(value.ptr())->tp_name));
    return py(normalize_field_name(utf8(value)));
}

object normalize_sensor_names_fn(nb::handle names) {
    if (!PyList_Check(names.ptr()))
        raise_type_error(cat("_normalize_sensor_names() argument 'names' must be list, not ",
                             Py_TYPE(names.ptr())->tp_name));
    std::vector<std::string> in;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(names.ptr()); ++i) {
        PyObject* v = PyList_GET_ITEM(names.ptr(), i);
        if (v == Py_None)
            in.emplace_back();
        else if (PyUnicode_Check(v))
            in.emplace_back(utf8(v));
        else
            raise_type_error(cat("_normalize_sensor_names() takes names that are str or None, not ", Py_TYPE(v)->tp_name));
    }
    object out = new_list();
    for (const std::string& n : normalize_sensor_names(in)) append(out, py(n));
    return out;
}

object coerce_float_fn(nb::handle value) {
    double d = coerce_float(value);
    return is_null_cell(d) ? object(nb::none()) : py(d);
}

}  // namespace

object normalize_vector(handle value) {
    PyObject* v = value.ptr();
    if (v == Py_None) return new_list();
    if (PyList_Check(v)) return nb::borrow(value);
    if (PyDict_Check(v)) {
        object keys = nb::steal(PyDict_Keys(v));
        if (!keys.is_valid() || PyList_Sort(keys.ptr()) != 0) throw_current();
        object out = new_list();
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(keys.ptr()); ++i) {
            PyObject* item = PyDict_GetItemWithError(v, PyList_GET_ITEM(keys.ptr(), i));
            if (!item) throw_current();
            append(out, item);
        }
        return out;
    }
    if (!PyUnicode_Check(v) && !PyBytes_Check(v) && !PyByteArray_Check(v) && PySequence_Check(v)) {
        // An immutable sequence or an array object: its elements in order.
        PyObject* l = PySequence_List(v);
        if (!l) throw_current();
        return nb::steal(l);
    }
    object out = new_list();
    append(out, value);
    return out;
}

namespace {
object normalize_vector_fn(nb::handle value) { return normalize_vector(value); }
PyObject* native_normalize_vector = nullptr;
PyObject* native_normalize_sensor_names = nullptr;
}  // namespace

bool is_native_normalize_vector(handle f) { return f.ptr() == native_normalize_vector; }
bool is_native_normalize_sensor_names(handle f) { return f.ptr() == native_normalize_sensor_names; }

void define_functions(nb::module_& m) {
    m.def("_normalize_vector", &normalize_vector_fn, nb::arg("value").none());
    m.def("_normalize_field_name", &normalize_field_name_fn, nb::arg("value").none());
    m.def("_normalize_sensor_names", &normalize_sensor_names_fn, nb::arg("names").none());
    m.def("_coerce_float", &coerce_float_fn, nb::arg("value").none());
    native_normalize_vector = m.attr("_normalize_vector").ptr();
    native_normalize_sensor_names = m.attr("_normalize_sensor_names").ptr();
}

// ---------------------------------------------------------- operations --

namespace ops {

object coerce_vector(handle self, Args& a) {
    object vector = a.obj(0);
    const long long target = std::max(0LL, a.i64(1));
    Py_ssize_t n = PyList_GET_SIZE(vector.ptr());
    if (n > target)
        logger.warning("[RecordKeeper] %s vector length %d exceeds schema %d; truncating", a.obj(2),
                       static_cast<long long>(n), target);
    object out = nb::steal(PyList_New(static_cast<Py_ssize_t>(target)));
    if (!out.is_valid()) throw_current();
    for (Py_ssize_t i = 0; i < target; ++i) {
        object cell = nb::none();
        if (i < PyList_GET_SIZE(vector.ptr())) cell = coerce_float_fn(PyList_GET_ITEM(vector.ptr(), i));
        PyList_SET_ITEM(out.ptr(), i, cell.release().ptr());
    }
    (void)self;
    return out;
}

object materialize_row(handle self, Args& a) {
    object row = a.obj(0);
    auto required = [&](PyObject* key) {
        object v = get(row, key);
        if (!v.is_valid()) {
            PyErr_SetObject(PyExc_KeyError, key);
            throw_current();
        }
        return v;
    };
    object obs_vec = required("_obs_vec"_id);
    object action_vec = required("_action_vec"_id);
    object sim_data = required("_sim_data"_id);
    object skill_data = required("_skill_data"_id);
    object out = nb::steal(PyDict_New());
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(row.ptr(), &pos, &key, &value)) {
        if (PyUnicode_Check(key) && PyUnicode_GET_LENGTH(key) > 0 && PyUnicode_READ_CHAR(key, 0) == '_') continue;
        if (PyDict_SetItem(out.ptr(), key, value) != 0) throw_current();
    }
    auto width = [&](PyObject* name) {
        object w = getattr(self, name);
        return w.is_none() ? 0LL : as_int(w);
    };
    object obs = invoke(self, "_coerce_vector"_id, obs_vec, width("_obs_dim"_id), "obs");
    object act = invoke(self, "_coerce_vector"_id, action_vec, width("_act_dim"_id), "action");
    object fields = getattr(self, "_obs_fields"_id);
    bool named = !is_empty(fields);
    Py_ssize_t nfields = named ? length(fields) : 0;
    for (Py_ssize_t i = 0; i < length(obs); ++i) {
        object name;
        if (i < nfields) {
            name = nb::steal(PySequence_GetItem(fields.ptr(), i));
            if (!name.is_valid()) throw_current();
        } else {
            name = py("s_" + std::to_string(i));
        }
        if (PyObject_SetItem(out.ptr(), name.ptr(), PySequence_Fast_GET_ITEM(obs.ptr(), i)) != 0) throw_current();
    }
    for (Py_ssize_t i = 0; i < length(act); ++i)
        if (PyDict_SetItem(out.ptr(), py("a_" + std::to_string(i)).ptr(), PyList_GET_ITEM(act.ptr(), i)) != 0)
            throw_current();
    if (truthy(getattr(self, "include_raw_json"_id))) {
        if (PyDict_SetItem(out.ptr(), "sim_data_json"_id, py(encode_json(sim_data)).ptr()) != 0) throw_current();
        if (PyDict_SetItem(out.ptr(), "skill_data_json"_id, py(encode_json(skill_data)).ptr()) != 0) throw_current();
    }
    return out;
}

}  // namespace ops

}  // namespace recordkeeper
