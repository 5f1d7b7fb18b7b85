// korva_core.networking.remote_historian.v2.recordkeeper: the episode
// historian. This file binds the module's names and defines its classes; the
// attribute table and the constructor are in construction.cpp, the shared
// helpers in helpers.cpp, the step columns in columns.cpp, the row buffer in
// row_buffer.cpp, the Parquet files in parquet.cpp, and the operations in
// outputs.cpp, loop.cpp, records.cpp, normalise.cpp, flush.cpp, commit.cpp,
// cycles.cpp, callback.cpp, shutdown.cpp and adoption.cpp.
#include "recordkeeper.hpp"

#include <arrow/api.h>

namespace recordkeeper {

Logger logger;

namespace {

void define_row_buffer(nb::module_& m) {
    nb::class_<RowBuffer>(m, "RowBuffer",
                          "The step rows buffered since the last flush, held column by column; each item reads as a "
                          "buffered-row dict.")
        .def(nb::init<>())
        .def("__len__", [](const RowBuffer& b) { return b.rows.size(); })
        .def("__bool__", [](const RowBuffer& b) { return b.rows.size() > 0; })
        .def("__getitem__",
             [](const RowBuffer& b, Py_ssize_t i) -> nb::object {
                 const Py_ssize_t n = static_cast<Py_ssize_t>(b.rows.size());
                 if (i < 0) i += n;
                 if (i < 0 || i >= n) throw nb::index_error("row index out of range");
                 return nb::steal(buffered_row_dict(b.rows, static_cast<std::size_t>(i)).release());
             })
        .def("__iter__",
             [](const RowBuffer& b) -> nb::object {
                 object items = new_list();
                 for (std::size_t i = 0; i < b.rows.size(); ++i) append(items, buffered_row_dict(b.rows, i));
                 return nb::steal(iterator_of(items).release());
             })
        .def(
            "append", [](RowBuffer& b, nb::dict row) { append_buffered_row(b.rows, row, true); }, nb::arg("row"))
        .def("clear", [](RowBuffer& b) { b = RowBuffer(); })
        .def("__repr__", [](const RowBuffer& b) { return cat("<RowBuffer of ", b.rows.size(), " rows>"); });
}

void define_commit(nb::module_& m) {
    nb::class_<Commit>(m, "PartCommit",
                       "A written part (or entries handled without rows) whose stream entries wait for their commit.")
        .def_prop_ro("part", [](const Commit& c) { return c.part; })
        .def("__len__", [](const Commit& c) { return c.held.entries.size(); })
        .def("__repr__", [](const Commit& c) {
            return cat("<PartCommit of ", c.held.entries.size(), " entries",
                       c.part.empty() ? std::string() : cat(" in ", surrogate_escaped(c.part)), ">");
        });
}

void define_parquet_objects(nb::module_& m) {
    nb::class_<SchemaObject>(m, "ParquetSchema", "The Arrow schema of one of the historian's datasets.")
        .def_prop_ro("names",
                     [](const SchemaObject& s) {
                         std::vector<std::string> names;
                         for (const auto& f : s.schema->fields()) names.push_back(f->name());
                         return names;
                     })
        .def_prop_ro("types",
                     [](const SchemaObject& s) {
                         std::vector<std::string> types;
                         for (const auto& f : s.schema->fields()) types.push_back(f->type()->ToString());
                         return types;
                     })
        .def("__len__", [](const SchemaObject& s) { return s.schema->num_fields(); })
        .def("__eq__", [](const SchemaObject& s, const SchemaObject& o) { return s.schema->Equals(*o.schema); })
        .def("__repr__", [](const SchemaObject& s) { return s.schema->ToString(); });
    nb::class_<WriterObject>(m, "ParquetPartWriter", "An open part file of one of the historian's datasets.")
        .def_prop_ro("path", [](const WriterObject& w) { return w.part ? w.part->path() : std::string(); })
        .def("close", [](WriterObject& w) {
            if (!w.part) return;
            nb::gil_scoped_release unlocked;
            w.part->close();
        });
}

void define_record_keeper() {
    using namespace ops;
    ClassBuilder b(kModule, "RecordKeeper", {global("StreamHub"_id)}, Meta::ABC);
    b.doc("Consumes episode steps and writes a flattened parquet dataset.");
    b.attr("_attribute_table", record_keeper_attributes().described());
    // How much is held in memory, and for how long, before the pending rows go
    // out as a part file (their entries are acknowledged only then), and how
    // long another consumer's entry waits before it is taken over.
    b.attr("flush_rows", py(10'000));
    b.attr("flush_bytes", py(64LL << 20));
    b.attr("flush_interval", py(2.0));
    b.attr("claim_min_idle", py(60.0));
    // How long the job service has to take one cycle's metrics POST.
    b.attr("callback_timeout", py(5.0));
    // How long a stop may wait for Redis, from its start, whatever Redis does:
    // a server that went away (or stopped answering) gets that long to take
    // the last commits; then the parts are left for the next historian.
    b.attr("stop_redis_wait", py(30.0));
    b.def<&construct>("__init__", arg("redis_url", "redis://localhost:6379"), arg("input_topic", "korva.episodes"),
                      arg("output_topic", "korva.episodes"), arg("consumer_group", "korva-historian-group"),
                      arg("output_path", "./historian_output"), arg("skill_name", nullptr),
                      arg("include_raw_json", false), arg("training_results_topic", "korva.ppo.training_results"),
                      arg("total_cycles", nullptr), arg("callback_url", nullptr), arg("job_id", nullptr))
        .def<&initialize>("init")
        .def<&disconnect>("disconnect")
        .def<&stop>("stop");
    // A static operation: the merge uses no node state.
    b.attr("_compact_parts",
           call(import_attr("builtins", "staticmethod"),
                free_function<&compact_parts>(kModule, "_compact_parts", arg("parts_dir"), arg("final_path"))));
    b.def<&create_consumer_group_for_topic>("_create_consumer_group_for_topic", arg("topic"), arg("start_id", "0"))
        .def<&start>("start")
        .def<&ensure_writer>("_ensure_writer")
        .def<&ensure_cycle_writer>("_ensure_cycle_writer")
        .def<&write_cycle_metadata>("_write_cycle_metadata")
        .def<&write_cycle_summary>("_write_cycle_summary", arg("average_reward"), arg("skill_name"))
        .def<&finalize_cycle_summary>("_finalize_cycle_summary", arg("average_reward"))
        .def<&is_training_result_payload>("_is_training_result_payload", arg("payload"))
        .def<&handle_training_result>("_handle_training_result", arg("payload"))
        .def<&fire_cycle_callback>("_fire_cycle_callback", arg("skill_name"))
        .def<&coerce_vector>("_coerce_vector", arg("vector"), arg("target_len"), arg("label"))
        .def<&materialize_row>("_materialize_row", arg("row"))
        .def<&flush_rows>("_flush_rows", arg("rows"))
        .def<&drain_pending>("_drain_pending")
        .def<&process_message>("process_message", arg("message"));
    bind("RecordKeeper", b.build());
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
    bind_import_attr("StreamHub", "korva_core.networking.streamhub", "StreamHub");
    bind_import_attr("EventMessage", "korva_core.networking.streamhub", "EventMessage");
    bind_import_attr("JsonEncoder", "korva_core.networking.json_encoder", "JsonEncoder");
    bind_import_attr("settings", "korva_core.settings", "settings");
    // The server's error reply (an existing group is recognised by it) and a
    // lost connection (only then is an acknowledgement tried again).
    bind_redis_errors();
    logger.bind(call(getattr(logger_module, "get_logger"_id), kModule));

    bind_own("_sanitize_filename",
             free_function<&functions::sanitize_filename>(kModule, "_sanitize_filename", arg("value")));
    bind_own("_normalize_vector",
             free_function<&functions::normalize_vector>(kModule, "_normalize_vector", arg("value")));
    bind_own("_normalize_field_name",
             free_function<&functions::normalize_field_name>(kModule, "_normalize_field_name", arg("value")));
    bind_own("_normalize_sensor_names",
             free_function<&functions::normalize_sensor_names>(kModule, "_normalize_sensor_names", arg("names")));
    bind_own("_coerce_float", free_function<&functions::coerce_float>(kModule, "_coerce_float", arg("value")));

    define_row_buffer(m);
    define_commit(m);
    define_orphan_lock(m);
    define_parquet_objects(m);
    define_record_keeper();
}
