// The pending-row buffer: typed rows in C++, shown to Python as a sequence
// of buffered-row dicts; and the conversions between typed rows, buffered-row
// dicts and row maps.
#include "recordkeeper.hpp"

namespace recordkeeper {

namespace {

object text_or_none(const TextCell& c) { return c.valid ? py(c.text) : object(nb::none()); }
object double_or_none(double d) { return is_null_cell(d) ? object(nb::none()) : py(d); }

object cells_list(const std::vector<double>& v) {
    object out = nb::steal(PyList_New(static_cast<Py_ssize_t>(v.size())));
    if (!out.is_valid()) throw_current();
    for (std::size_t i = 0; i < v.size(); ++i)
        PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(i), double_or_none(v[i]).release().ptr());
    return out;
}

object json_or_empty(const TextCell& c) {
    if (!c.valid) return nb::steal(PyDict_New());
    return json::loads(py(c.text));
}

// The text form of a value bound for a string cell (None stays null).
TextCell text_cell(handle v) {
    TextCell c;
    if (!v.is_valid() || v.is_none()) return c;
    c.set(PyUnicode_Check(v.ptr()) ? std::string(utf8(v)) : text_form(v));
    return c;
}

object required(handle row, PyObject* key) {
    object v = get(row, key);
    if (!v.is_valid()) {
        PyErr_SetObject(PyExc_KeyError, key);
        throw_current();
    }
    return v;
}

std::vector<double> coerced(handle list) {
    std::vector<double> out;
    object it = nb::steal(PyObject_GetIter(list.ptr()));
    if (!it.is_valid()) throw_current();
    while (PyObject* raw = PyIter_Next(it.ptr())) {
        object item = nb::steal(raw);
        out.push_back(coerce_float(item));
    }
    if (PyErr_Occurred()) throw_current();
    return out;
}

// Row-map values as a column of that type takes them; anything else fails the table.
TextCell string_value(handle v, const std::string& column) {
    TextCell c;
    if (!v.is_valid() || v.is_none()) return c;
    if (!PyUnicode_Check(v.ptr()))
        raise_type_error(cat("column '", column, "' takes text, not ", Py_TYPE(v.ptr())->tp_name));
    c.set(std::string(utf8(v)));
    return c;
}

double double_value(handle v, const std::string& column) {
    if (!v.is_valid() || v.is_none()) return null_cell();
    if (!PyFloat_Check(v.ptr()) && !PyLong_Check(v.ptr()))
        raise_type_error(cat("column '", column, "' takes numbers, not ", Py_TYPE(v.ptr())->tp_name));
    double d = PyFloat_AsDouble(v.ptr());
    if (d == -1.0 && PyErr_Occurred()) throw_current();
    return d;
}

}  // namespace

object buffered_row_dict(const StepRow& r) {
    return DictBuilder()
        .set("run_id"_id, text_or_none(r.run_id))
        .set("sim_id"_id, text_or_none(r.sim_id))
        .set("episode_id"_id, text_or_none(r.episode_id))
        .set("step_number"_id, r.has_step_number ? py(static_cast<long long>(r.step_number)) : object(nb::none()))
        .set("timestamp"_id, double_or_none(r.timestamp))
        .set("skill_name"_id, text_or_none(r.skill_name))
        .set("scenario"_id, text_or_none(r.scenario))
        .set("reward"_id, double_or_none(r.reward))
        .set("episode_end"_id, text_or_none(r.episode_end))
        .set("termination_reason"_id, text_or_none(r.termination_reason))
        .set("_obs_vec"_id, cells_list(r.obs))
        .set("_action_vec"_id, cells_list(r.act))
        .set("_sim_data"_id, json_or_empty(r.sim_data_json))
        .set("_skill_data"_id, json_or_empty(r.skill_data_json))
        .done();
}

StepRow row_from_buffered(handle row, bool raw_json) {
    StepRow r;
    r.run_id = text_cell(get(row, "run_id"_id));
    r.sim_id = text_cell(get(row, "sim_id"_id));
    r.episode_id = text_cell(get(row, "episode_id"_id));
    if (object v = get(row, "step_number"_id); v.is_valid() && !v.is_none()) {
        r.step_number = integer_form(v);
        r.has_step_number = true;
    }
    if (object v = get(row, "timestamp"_id); v.is_valid() && !v.is_none()) r.timestamp = double_form(v);
    r.skill_name = text_cell(get(row, "skill_name"_id));
    r.scenario = text_cell(get(row, "scenario"_id));
    if (object v = get(row, "reward"_id); v.is_valid() && !v.is_none()) r.reward = double_form(v);
    r.episode_end = text_cell(get(row, "episode_end"_id));
    r.termination_reason = text_cell(get(row, "termination_reason"_id));
    r.obs = coerced(required(row, "_obs_vec"_id));
    r.act = coerced(required(row, "_action_vec"_id));
    object sim = required(row, "_sim_data"_id);
    object skill = required(row, "_skill_data"_id);
    if (raw_json) {
        r.sim_data_json.set(encode_json(sim));
        r.skill_data_json.set(encode_json(skill));
    }
    return r;
}

StepRow row_from_row_map(handle m, const StepLayout& layout) {
    StepRow r;
    r.run_id = string_value(get(m, "run_id"_id), "run_id");
    r.sim_id = string_value(get(m, "sim_id"_id), "sim_id");
    r.episode_id = string_value(get(m, "episode_id"_id), "episode_id");
    if (object v = get(m, "step_number"_id); v.is_valid() && !v.is_none()) {
        if (!PyLong_Check(v.ptr()))
            raise_type_error(cat("column 'step_number' takes integers, not ", Py_TYPE(v.ptr())->tp_name));
        r.step_number = integer_form(v);
        r.has_step_number = true;
    }
    r.timestamp = double_value(get(m, "timestamp"_id), "timestamp");
    r.skill_name = string_value(get(m, "skill_name"_id), "skill_name");
    r.scenario = string_value(get(m, "scenario"_id), "scenario");
    r.reward = double_value(get(m, "reward"_id), "reward");
    r.episode_end = string_value(get(m, "episode_end"_id), "episode_end");
    r.termination_reason = string_value(get(m, "termination_reason"_id), "termination_reason");
    for (const std::string& name : layout.obs_fields) r.obs.push_back(double_value(get(m, py(name).ptr()), name));
    for (std::int64_t i = 0; i < layout.act_dim; ++i) {
        std::string name = "a_" + std::to_string(i);
        r.act.push_back(double_value(get(m, py(name).ptr()), name));
    }
    if (layout.raw_json) {
        r.sim_data_json = string_value(get(m, "sim_data_json"_id), "sim_data_json");
        r.skill_data_json = string_value(get(m, "skill_data_json"_id), "skill_data_json");
    }
    return r;
}

object new_row_buffer() { return nb::cast(RowBuffer{}); }

RowBuffer* row_buffer(handle o) {
    RowBuffer* out = nullptr;
    if (o.is_valid() && !o.is_none() && nb::try_cast<RowBuffer*>(o, out)) return out;
    return nullptr;
}

void define_row_buffer_type(nb::module_& m) {
    nb::class_<RowBuffer>(m, "RowBuffer",
                          "The step rows buffered since the last flush, held as typed rows; each item reads as a "
                          "buffered-row dict.")
        .def(nb::init<>())
        .def("__len__", [](const RowBuffer& b) { return b.rows.size(); })
        .def("__bool__", [](const RowBuffer& b) { return !b.rows.empty(); })
        .def("__getitem__",
             [](const RowBuffer& b, Py_ssize_t i) -> nb::object {
                 Py_ssize_t n = static_cast<Py_ssize_t>(b.rows.size());
                 if (i < 0) i += n;
                 if (i < 0 || i >= n) throw nb::index_error("row index out of range");
                 return nb::steal(buffered_row_dict(b.rows[static_cast<std::size_t>(i)]).release());
             })
        .def("__iter__",
             [](const RowBuffer& b) -> nb::object {
                 object items = new_list();
                 for (const StepRow& r : b.rows) append(items, buffered_row_dict(r));
                 PyObject* it = PyObject_GetIter(items.ptr());
                 if (!it) throw_current();
                 return nb::steal(it);
             })
        .def("append", [](RowBuffer& b, nb::dict row) { b.rows.push_back(row_from_buffered(row, true)); },
             nb::arg("row"))
        .def("clear", [](RowBuffer& b) { b.rows.clear(); })
        .def("__repr__", [](const RowBuffer& b) { return "<RowBuffer of " + std::to_string(b.rows.size()) + " rows>"; });
}

}  // namespace recordkeeper
