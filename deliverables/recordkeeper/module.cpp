// korva_core.networking.remote_historian.v2.recordkeeper: the episode
// historian. This file binds the module's names, defines the class and holds
// the shared value helpers; the operations are in construction.cpp, loop.cpp,
// shutdown.cpp, steps.cpp, records.cpp, normalise.cpp and cycles.cpp.
#include "recordkeeper.hpp"

namespace recordkeeper {

Logger logger;

// ------------------------------------------------------------- values --

bool is_empty(handle value) { return is_null(value) || !truthy(value); }

std::string encode_json(handle value) {
    nb::bytes text = nb::steal<nb::bytes>(json::encode(value, global("JsonEncoder"_id)).release());
    return std::string(text.c_str(), text.size());
}

bool is_own_native(handle self, PyObject* name) {
    const FuncDef* def = native_method(self, name);
    return def && equal(def->name, name);
}

// ------------------------------------------------------------ the class --

namespace {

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
    b.def<&construct>("__init__", arg("redis_url", "redis://localhost:6379"), arg("input_topic", "korva.episodes"),
                      arg("output_topic", "korva.episodes"), arg("consumer_group", "korva-historian-group"),
                      arg("output_path", "./historian_output"), arg("skill_name", nullptr),
                      arg("include_raw_json", false), arg("training_results_topic", "korva.ppo.training_results"),
                      arg("total_cycles", nullptr), arg("callback_url", nullptr), arg("job_id", nullptr))
        .def<&initialize>("init")
        .def<&disconnect>("disconnect");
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

    define_types(m);
    define_functions();
    define_record_keeper();
}
