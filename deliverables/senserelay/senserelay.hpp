// What the senserelay sources share: the module's names, its log tags, the
// attribute table, the shared helpers and the operations by source file.
#pragma once

#include <korva/toolkit.hpp>

namespace senserelay {

using namespace korva;

inline constexpr const char* kModule = "korva_core.networking.remote_perceptor.v2.senserelay";
inline constexpr Tag kTag{"[SenseRelay] "};
// The tag of the step and perceive lines, which tell of the perceptors' work.
inline constexpr Tag kPerceptorTag{"[PerceptorProcessor] "};

// Names bound when the module loads (looked up in its dictionary when used):
// asyncio, ensure_cls_is_initialized, StreamHub, EventMessage, PerceptorSchema,
// SensorSchema, PerceptorComponent, logger, _safe_keys and the class SenseRelay.
extern Logger logger;

// The instance attributes of SenseRelay (construction.cpp).
const Attributes& sense_relay_attributes();

// _safe_keys(value): a value's keys for a log line: [] for None, a dict's
// keys, ["<list[N]>"] for a list, the keys of a mapping-like value, else
// ["<type name>"].
object safe_keys(handle value);
// The session of an entry: its unique id when not empty, else its correlation
// id when not empty, else "default".
object session_key(handle message);

// Operations of SenseRelay, by source file.
namespace ops {
// construction.cpp
object construct(handle self, OptList sensors, OptList perceptor_impls, Text redis_url, Text input_topic,
                 Text output_topic, Text consumer_group, OptText consumer_name, Int processor_idle_timeout,
                 OptText assigned_sim_id, OptDict connection_urls, object scale_via_cluster,
                 object max_in_flight_messages);
// registry.cpp: init, the registry, lifecycle and inspection
Task<object> initialize(object self);
Task<object> get_or_create_component(object self, Text unique_id);
Task<object> get_or_create_component_public(object self, Text unique_id);
Task<object> reset(object self);
Task<object> is_compute_done(object self);
object get_name(handle self);
object get_perceptor_count(handle self);
object get_perceptor_names(handle self);
object get_unique_perceptor_names(handle self);
object get_perceptor_isolation_info(handle self);
object get_component_for_unique_id(handle self, Text unique_id);
Task<object> cleanup_all_podbrokers(object self);
Task<object> stop_processor(object self);
object get_all_perceptor_components(handle self);
object is_initialized(handle self);
// dispatch.cpp: the single entry point for stream traffic
Task<object> process_message(object self, object message);
// The name a reply stands under on the output, for the stream core's look for
// replies already out (data and message_id of an entry, or of a reply): a
// simulator reply this relay passes on keeps the simulator's "message_id",
// which another stream's id may equal, so it is named by ("type",
// "message_id"); any other by `message_id`.
object reply_name(handle self, object data, object message_id);
// handlers.cpp: sensor-space augmentation, perceive and reset requests
Task<object> handle_sensor_space_info_response(object self, Dict request_data, object message);
Task<object> handle_perceive_request(object self, object request_data, object message, object component);
Task<object> handle_reset_request(object self, Dict request_data, object message, object component);
}  // namespace ops

}  // namespace senserelay
