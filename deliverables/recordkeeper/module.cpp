// korva_core.networking.remote_historian.v2.recordkeeper: the episode
// historian. This file binds the module's names, defines the class and holds
// the shared value helpers; the operations are in construction.cpp, loop.cpp,
// shutdown.cpp, steps.cpp, records.cpp, normalise.cpp and cycles.cpp.
#include "recordkeeper.hpp"


namespace recordkeeper {

Logger logger;
PyObject* stream_hub_class = nullptr;

// ------------------------------------------------------------- values --

bool is_empty(handle value) { return !value.is_valid() || value.is_none() || !truthy(value); }

std::string encode_json(handle value) {
    object text = json::encode(value, global("JsonEncoder"_id));
    return std::string(PyBytes_AS_STRING(text.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(text.ptr())));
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
    ClassBuilder b(kModule, "RecordKeeper", {global("StreamHub"_id)}, Meta::ABC);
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
    bind("RecordKeeper", b.build());
    m.def("_sanitize_filename", &sanitize_filename_fn, nb::arg("value").none());
}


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
    bind_import("asyncio", "asyncio");
    bind_import("json", "json");
    bind_import("os", "os");
    bind_import("re", "re");
    bind_import("shutil", "shutil");
    bind_import("time", "time");
    // The HTTP client (libcurl) and Arrow with Parquet: a library that cannot
    // start, or an Arrow other than the one built against, fails the load.
    if (std::string why = load_http_client(); !why.empty()) raise(PyExc_ImportError, why);
    if (std::string why = arrow_runtime_mismatch(); !why.empty()) raise(PyExc_ImportError, why);
    object logger_module = bind_import("korva_logger", "korva_core.utils.logger");
    object streamhub = import("korva_core.networking.streamhub");
    stream_hub_class = getattr(streamhub, "StreamHub"_id).release().ptr();
    bind("StreamHub", stream_hub_class);
    bind("EventMessage", getattr(streamhub, "EventMessage"_id));
    bind_import_attr("JsonEncoder", "korva_core.networking.json_encoder", "JsonEncoder");
    bind_import_attr("settings", "korva_core.settings", "settings");
    bind("ResponseError", load_response_error());
    logger.bind(call(getattr(logger_module, "get_logger"_id), kModule));

    define_types(m);
    define_functions(m);
    define_record_keeper(m);
}
