// The StreamHub class: its operations in source order, with their parameters.
#include "streamhub.hpp"

namespace streamhub {

void define_stream_hub() {
    using namespace ops;
    ClassBuilder b(kModule, "StreamHub", {}, Meta::ABC);
    b.doc("Base class of every stream node: Redis connection with retries, the consumer group, reading and "
          "decoding entries into EventMessage records, publishing, batched acknowledgement, the processing loop, "
          "pending-entry recovery and discard, and optional per-unique-id processor threads.");
    // While reads fail: the longest pause between two reads (seconds), and how often a failure that
    // keeps repeating is summarised in the log.
    b.attr("read_retry_max_delay", py(1.0));
    b.attr("read_error_report_interval", py(5.0));
    b.def("__init__",
          {{"redis_url", Kind::Text, "redis://localhost:6379"},
           {"input_topic", Kind::Text, "korva.input"},
           {"output_topic", Kind::Text, "korva.output"},
           {"consumer_group", Kind::Text, "korva-consumer-group"},
           {"consumer_name", Kind::TextOrNone, nullptr},
           {"processor_idle_timeout", Kind::Int, 300},
           {"max_in_flight_messages", Kind::Int, 256}},
          &init)
        .def_async("connect", {{"max_retries", Kind::Int, 10}, {"base_delay", Kind::Double, 1.0}}, &connect)
        .def_async("disconnect", {}, &disconnect)
        .def_async("create_consumer_group", {}, &create_consumer_group)
        .def_async("_reclaim_pending_entries", {{"count", Kind::Int}}, &reclaim_pending_entries)
        .def_async("_discard_pending_entries", {{"topic", Kind::Text}, {"consumer_group", Kind::Text}},
                   &discard_pending_entries)
        .def_async("drain_pending_entries", {}, &drain_pending_entries)
        .def_async("read_messages", {{"count", Kind::Int, 10}, {"block", Kind::Int, 500}}, &read_messages)
        .def("_detect_new_unique_id", {{"message"}}, &detect_new_unique_id)
        .def_async("_create_processor_for_unique_id", {{"unique_id", Kind::Text}}, &create_processor_for_unique_id)
        .def("_run_processor", {{"processor"}}, &run_processor)
        .def_async("_processor_main_loop", {{"processor"}}, &processor_main_loop)
        .def("_cleanup_idle_processors", {}, &cleanup_idle_processors)
        .def("_stop_processor", {{"unique_id", Kind::Text}}, &stop_processor)
        .def("_start_cleanup_thread", {}, &start_cleanup_thread)
        .def("get_processor_stats", {}, &get_processor_stats)
        .def_async("acknowledge_message", {{"message_id", Kind::Text}}, &acknowledge_message)
        .def_async("acknowledge_messages", {{"message_ids", Kind::List}}, &acknowledge_messages)
        .def_async("publish_message",
                   {{"data", Kind::Dict}, {"correlation_id", Kind::TextOrNone, nullptr},
                    {"unique_id", Kind::TextOrNone, nullptr}},
                   &publish_message)
        .def_abstract_async("process_message", {{"message"}}, &process_message)
        .def_async("start", {}, &start)
        .def_async("stop", {}, &stop)
        .def_async("__aenter__", {}, &aenter)
        .def_async("__aexit__", {{"exc_type"}, {"exc_val"}, {"exc_tb"}}, &aexit)
        .def_async("_process_message_in_thread", {{"event_msg"}, {"processor"}}, &process_message_in_thread)
        .def_async("_publish_message_in_thread",
                   {{"data", Kind::Dict}, {"correlation_id", Kind::TextOrNone, nullptr}, {"redis_client", Kind::Any, nullptr}},
                   &publish_message_in_thread);
    bind("StreamHub", b.build());
}

}  // namespace streamhub
