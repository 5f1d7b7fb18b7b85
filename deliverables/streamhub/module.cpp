// korva_core.networking.streamhub: the stream event core every node stands
// on. This file binds the module's names and defines its classes; the
// attribute tables and constructors are in construction.cpp, the shared
// helpers in helpers.cpp, the operations in connection.cpp, reading.cpp,
// loop.cpp and processors.cpp.
#include "streamhub.hpp"

namespace streamhub {

// One logger shared by all of the module's operations; it writes nothing useful until the module's
// init binds it to the standard logging logger named after the module.
Logger logger;

namespace {

// Builds the per-id processor record class and binds it as a module global, where the processor
// code finds it when it creates a processor for a new unique id.
void define_processor_instance() {
    ClassBuilder b(kModule, "ProcessorInstance");
    b.doc("The record of one per-unique-id processor: its routing id, consumer name, run flag, message count, "
          "last activity and thread.");
    // The record's fields and their starting values come from the shared attribute table, not from
    // this builder.
    b.attr("_attribute_table", processor_instance_attributes().described());
    b.def<&ops::construct_processor_instance>("__init__", arg("unique_id"), arg("consumer_name"));
    bind("ProcessorInstance", b.build());
}

void define_stream_hub() {
    using namespace ops;
    // Built with the ABC metaclass, so the abstract process_message registered below makes the
    // base class impossible to instantiate until a subclass overrides it.
    ClassBuilder b(kModule, "StreamHub", {}, Meta::ABC);
    b.doc("Base class of every stream node: Redis connection with retries, the consumer group, reading and "
          "decoding entries into EventMessage records, publishing, batched acknowledgement, the processing loop, "
          "pending-entry recovery and discard, and optional per-unique-id processor threads.");
    b.attr("_attribute_table", stream_hub_attributes().described());
    // While reads fail: the longest pause between two reads (seconds), and how often a failure that
    // keeps repeating is summarised in the log.
    b.attr("read_retry_max_delay", py(1.0));
    // Class attributes, so a subclass or an instance can override them; the loop's refusal pause
    // reads read_retry_max_delay through the instance.
    b.attr("read_error_report_interval", py(5.0));
    // Each entry binds one operation under its Python name with its defaults. The
    // underscore-prefixed names are also how the operations call one another at run time (invoke
    // or getattr on self, for example _stop_processor, _run_processor and
    // _cleanup_idle_processors), so renaming one here breaks those lookups and lets a subclass
    // override them.
    b.def<&construct>("__init__", arg("redis_url", "redis://localhost:6379"), arg("input_topic", "korva.input"),
                      arg("output_topic", "korva.output"), arg("consumer_group", "korva-consumer-group"),
                      arg("consumer_name", nullptr), arg("processor_idle_timeout", 300),
                      arg("max_in_flight_messages", 256))
        .def<&connect>("connect", arg("max_retries", 10), arg("base_delay", 1.0))
        .def<&disconnect>("disconnect")
        .def<&create_consumer_group>("create_consumer_group")
        .def<&reclaim_pending_entries>("_reclaim_pending_entries", arg("count"))
        .def<&discard_pending_entries>("_discard_pending_entries", arg("topic"), arg("consumer_group"))
        .def<&drain_pending_entries>("drain_pending_entries")
        .def<&read_messages>("read_messages", arg("count", 10), arg("block", 500))
        .def<&detect_new_unique_id>("_detect_new_unique_id", arg("message"))
        .def<&create_processor_for_unique_id>("_create_processor_for_unique_id", arg("unique_id"))
        .def<&run_processor>("_run_processor", arg("processor"))
        .def<&processor_main_loop>("_processor_main_loop", arg("processor"))
        .def<&cleanup_idle_processors>("_cleanup_idle_processors")
        .def<&stop_processor>("_stop_processor", arg("unique_id"))
        .def<&start_cleanup_thread>("_start_cleanup_thread")
        .def<&get_processor_stats>("get_processor_stats")
        .def<&acknowledge_message>("acknowledge_message", arg("message_id"))
        .def<&acknowledge_messages>("acknowledge_messages", arg("message_ids"))
        .def<&publish_message>("publish_message", arg("data"), arg("correlation_id", nullptr),
                               arg("unique_id", nullptr))
        .def_abstract<&process_message>("process_message", arg("message"))
        .def<&answer_later>("_answer_later", arg("message"))
        .def<&publish_answer>("_publish_answer", arg("message"), arg("reply"))
        .def<&answer_dropped>("_answer_dropped", arg("message"))
        .def<&start>("start")
        .def<&stop>("stop")
        .def<&aenter>("__aenter__")
        .def<&aexit>("__aexit__", arg("exc_type"), arg("exc_val"), arg("exc_tb"))
        .def<&process_message_in_thread>("_process_message_in_thread", arg("event_msg"), arg("processor"))
        .def<&publish_message_in_thread>("_publish_message_in_thread", arg("data"), arg("correlation_id", nullptr),
                                         arg("redis_client", nullptr));
    // Bound as a module global, like every class and import here, so the operations can reach it
    // by name.
    bind("StreamHub", b.build());
}

}  // namespace

}  // namespace streamhub

using namespace streamhub;

NB_MODULE(streamhub, m) {
    // Must run first: the imports, the logger and the classes below are all bound through the
    // module it sets up.
    init_module(m);
    // The operations look these modules up by name (asyncio for sleeping, threading for the
    // processor threads and locks, uuid for consumer names), so each must be bound before any
    // method runs.
    bind_import("asyncio", "asyncio");
    bind_import("time", "time");
    bind_import("threading", "threading");
    bind_import("uuid", "uuid");
    bind_import("traceback", "traceback");
    bind_redis_errors();
    bind_import_attr("BaseModel", "pydantic", "BaseModel");
    bind_import_attr("JsonEncoder", "korva_core.networking.json_encoder", "JsonEncoder");
    bind_import("redis_util", "korva_core.networking.redis_util");
    // Binds the shared logger to the logging logger named after the module.
    logger.bind(call(import_attr("logging", "getLogger"), kModule));

    // EventMessage is bound before the node class, whose reading and processor code builds these
    // records.
    bind("EventMessage", make_event_message_class());
    check_event_message_assembly();
    define_processor_instance();
    define_stream_hub();
}
