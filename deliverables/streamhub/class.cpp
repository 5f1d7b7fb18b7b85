// The StreamHub class: its operations in source order, with their parameters.
#include "streamhub.hpp"

namespace streamhub {

// StreamHub has no bases and uses the ABC metaclass. process_message is declared abstract, so only
// a subclass that defines it, as SenseRelay does, can be instantiated.
void define_stream_hub() {
    using namespace ops;
    ClassBuilder b(kModule, "StreamHub", {}, Meta::ABC);
    b.doc("Base class of every stream node: Redis connection with retries, the consumer group, reading and "
          "decoding entries into EventMessage records, publishing, batched acknowledgement, the processing loop, "
          "pending-entry recovery and discard, and optional per-unique-id processor threads.");
    // While reads fail: the longest pause between two reads (seconds), and how often a failure that
    // keeps repeating is summarised in the log.
    b.attr("read_retry_max_delay", py(1.0));
    // These are class attributes, so an instance or subclass can override them.
    // read_error_report_interval also spaces the summary lines for refused acknowledgements in
    // connection.cpp.
    b.attr("read_error_report_interval", py(5.0));
    // With connect's defaults of max_retries 10 and base_delay 1.0, the waits between the ten
    // attempts are 1, 2, 4, 8, 16, 30, 30, 30 and 30 seconds. Each wait is capped at 30, which
    // gives at most 151 seconds of waiting. max_in_flight_messages defaults to 256 here, but
    // SenseRelay passes None by default.
    b.def<&init>("__init__", arg("redis_url", "redis://localhost:6379"), arg("input_topic", "korva.input"),
                 arg("output_topic", "korva.output"), arg("consumer_group", "korva-consumer-group"),
                 arg("consumer_name", nullptr), arg("processor_idle_timeout", 300), arg("max_in_flight_messages", 256))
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
        .def<&start>("start")
        .def<&stop>("stop")
        .def<&aenter>("__aenter__")
        .def<&aexit>("__aexit__", arg("exc_type"), arg("exc_val"), arg("exc_tb"))
        .def<&process_message_in_thread>("_process_message_in_thread", arg("event_msg"), arg("processor"))
        .def<&publish_message_in_thread>("_publish_message_in_thread", arg("data"), arg("correlation_id", nullptr),
                                         arg("redis_client", nullptr));
    // The class is bound in the module dictionary under the name StreamHub.
    bind("StreamHub", b.build());
}

}  // namespace streamhub
