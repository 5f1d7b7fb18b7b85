// korva_core.networking.remote_historian.v2.recordkeeper: the episode
// historian. This file binds the module's names, defines the class and holds
// the shared value helpers; the operations are in construction.cpp, loop.cpp,
// shutdown.cpp, steps.cpp, records.cpp, normalise.cpp and cycles.cpp.
#include "recordkeeper.hpp"


namespace recordkeeper {

Logger logger;
PyObject* stream_hub_class = nullptr;

namespace {
PyObject* module_object = nullptr;
}

handle this_module() { return module_object; }

object global(PyObject* name) {
    PyObject* dict = PyModule_GetDict(module_object);
    PyObject* v = PyDict_GetItemWithError(dict, name);
    if (!v) {
        if (!PyErr_Occurred()) raise(PyExc_NameError, cat("name '", handle(name), "' is not defined"));
        throw_current();
    }
    return nb::borrow(v);
}

// ------------------------------------------------------------- values --

object get(handle mapping, PyObject* key) {
    if (PyDict_Check(mapping.ptr())) {
        PyObject* v = PyDict_GetItemWithError(mapping.ptr(), key);
        if (!v) {
            if (PyErr_Occurred()) throw_current();
            return object();
        }
        return nb::borrow(v);
    }
    PyObject* v = PyObject_GetItem(mapping.ptr(), key);
    if (v) return nb::steal(v);
    if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw_current();
    PyErr_Clear();
    return object();
}

bool is_empty(handle value) { return !value.is_valid() || value.is_none() || !truthy(value); }

DictBuilder::DictBuilder() : d_(nb::steal(PyDict_New())) {
    if (!d_.is_valid()) throw_current();
}

DictBuilder& DictBuilder::set(PyObject* key, handle value) {
    if (PyDict_SetItem(d_.ptr(), key, value.ptr()) != 0) throw_current();
    return *this;
}

object new_list() {
    PyObject* l = PyList_New(0);
    if (!l) throw_current();
    return nb::steal(l);
}

void append(handle list, handle value) {
    if (PyList_Append(list.ptr(), value.ptr()) != 0) throw_current();
}

Py_ssize_t size_of(handle o) {
    Py_ssize_t n = PyObject_Length(o.ptr());
    if (n < 0) throw_current();
    return n;
}

std::string encode_json(handle value) {
    // One encoder instance per encoder class (its default() keeps no state).
    static PyObject* encoder_class = nullptr;
    static PyObject* encoder = nullptr;
    object cls = global("JsonEncoder"_id);
    if (cls.ptr() != encoder_class) {
        object made = call(cls);
        Py_XDECREF(encoder);
        encoder = made.release().ptr();
        Py_XDECREF(encoder_class);
        encoder_class = cls.inc_ref().ptr();
    }
    std::string out;
    json::write(out, value, getattr(encoder, "default"_id));
    return out;
}

// ------------------------------------------------------------ the class --

namespace {

object sanitize_filename_fn(handle value) {
    if (!value.is_none() && !PyUnicode_Check(value.ptr()))
        raise_type_error(cat("_sanitize_filename() argument 'value' must be str or None, not ",
                             Py_TYPE(value.ptr())->tp_name));
    return py(sanitize_filename(value.is_none() ? std::string_view() : utf8(value)));
}

object compact_parts_fn(handle parts_dir, handle final_path) {
    for (handle v : {parts_dir, final_path})
        if (!v.is_none() && !PyUnicode_Check(v.ptr()))
            raise_type_error(cat("_compact_parts() arguments must be str or None, not ", Py_TYPE(v.ptr())->tp_name));
    std::string dir = parts_dir.is_none() ? std::string() : std::string(utf8(parts_dir));
    std::string final_file = final_path.is_none() ? std::string() : std::string(utf8(final_path));
    ops::compact_parts(dir, final_file);
    return nb::none();
}

void define_record_keeper(nb::module_& m) {
    using namespace ops;
    ClassBuilder b(kModule, "RecordKeeper", {nb::borrow(stream_hub_class)}, Meta::ABC);
    b.doc("Consumes episode steps and writes a flattened parquet dataset.");
    b.def("__init__",
          {{"redis_url", Kind::Text, "redis://localhost:6379"},
           {"input_topic", Kind::Text, "korva.episodes"},
           {"output_topic", Kind::Text, "korva.episodes"},
           {"consumer_group", Kind::Text, "korva-historian-group"},
           {"output_path", Kind::Text, "./historian_output"},
           {"skill_name", Kind::TextOrNone, nullptr},
           {"include_raw_json", Kind::Any, false},
           {"training_results_topic", Kind::TextOrNone, "korva.ppo.training_results"},
           {"total_cycles", Kind::Any, nullptr},
           {"callback_url", Kind::TextOrNone, nullptr},
           {"job_id", Kind::TextOrNone, nullptr}},
          &init)
        .def_async("init", {}, &initialize)
        .def_async("disconnect", {}, &disconnect);
    b.attr("_compact_parts",
           nb::steal(PyStaticMethod_New(nb::cpp_function(&compact_parts_fn, nb::arg("parts_dir").none(),
                                                         nb::arg("final_path").none(), nb::name("_compact_parts"))
                                            .ptr())));
    b.def_async("_create_consumer_group_for_topic", {{"topic", Kind::Text}, {"start_id", Kind::Text, "0"}},
                &create_consumer_group_for_topic)
        .def_async("start", {}, &start)
        .def("_ensure_writer", {}, &ensure_writer)
        .def("_ensure_cycle_writer", {}, &ensure_cycle_writer)
        .def("_write_cycle_metadata", {}, &write_cycle_metadata)
        .def("_write_cycle_summary", {{"average_reward"}, {"skill_name", Kind::Text}}, &write_cycle_summary)
        .def("_finalize_cycle_summary", {{"average_reward"}}, &finalize_cycle_summary)
        .def("_is_training_result_payload", {{"payload", Kind::Dict}}, &is_training_result_payload)
        .def_async("_handle_training_result", {{"payload", Kind::Dict}}, &handle_training_result)
        .def_async("_fire_cycle_callback", {{"skill_name", Kind::Text}}, &fire_cycle_callback)
        .def("_coerce_vector", {{"vector", Kind::List}, {"target_len", Kind::Int}, {"label", Kind::Text}},
             &coerce_vector)
        .def("_materialize_row", {{"row", Kind::Dict}}, &materialize_row)
        .def("_flush_rows", {{"rows"}}, &flush_rows)
        .def_async("_drain_pending", {}, &drain_pending)
        .def_async("process_message", {{"message"}}, &process_message);
    m.attr("RecordKeeper") = b.build();
    m.def("_sanitize_filename", &sanitize_filename_fn, nb::arg("value").none());
}

PyObject* leak(object o) { return o.release().ptr(); }

object load_response_error() {
    // The client library's asynchronous interface, else its plain interface.
    PyObject* mod = PyImport_ImportModule("redis.asyncio");
    if (!mod) {
        if (!PyErr_ExceptionMatches(PyExc_ImportError)) throw_current();
        PyErr_Clear();
        mod = PyImport_ImportModule("redis");
        if (!mod) throw_current();
    }
    object module = nb::steal(mod);
    return getattr(module, "ResponseError"_id);
}

}  // namespace

}  // namespace recordkeeper

using namespace recordkeeper;

NB_MODULE(recordkeeper, m) {
    init_module(m);
    module_object = m.ptr();
    m.attr("asyncio") = import("asyncio");
    m.attr("json") = import("json");
    m.attr("os") = import("os");
    m.attr("re") = import("re");
    m.attr("shutil") = import("shutil");
    m.attr("time") = import("time");
    // The HTTP client (libcurl) and Arrow with Parquet are linked in; a
    // library that cannot start, or an Arrow other than the one built
    // against, fails the load.
    if (std::string why = load_http_client(); !why.empty()) raise(PyExc_ImportError, why);
    if (std::string why = arrow_runtime_mismatch(); !why.empty()) raise(PyExc_ImportError, why);
    object logger_module = import("korva_core.utils.logger");
    object streamhub = import("korva_core.networking.streamhub");
    stream_hub_class = leak(getattr(streamhub, "StreamHub"_id));
    m.attr("StreamHub") = nb::borrow(stream_hub_class);
    m.attr("EventMessage") = getattr(streamhub, "EventMessage"_id);
    m.attr("JsonEncoder") = import_attr("korva_core.networking.json_encoder", "JsonEncoder");
    m.attr("settings") = import_attr("korva_core.settings", "settings");
    m.attr("ResponseError") = load_response_error();
    logger.bind(call(getattr(logger_module, "get_logger"_id), kModule));
    m.attr("logger") = nb::borrow(logger.get());

    define_types(m);
    define_functions(m);
    define_record_keeper(m);
}
