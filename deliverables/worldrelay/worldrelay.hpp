// What the worldrelay sources share: the module's names, its log tag, the
// attribute table, the shared helpers and the operations by source file.
#pragma once

#include <korva/toolkit.hpp>

namespace worldrelay {

using namespace korva;

inline constexpr const char* kModule = "korva_core.networking.sim.v2.worldrelay";
inline constexpr Tag kTag{"[WorldRelay] "};

// Names bound when the module loads (looked up in its dictionary when used):
// asyncio, ensure_cls_is_initialized, StreamHub, EventMessage, SimComponent,
// logger and the class WorldRelay.
extern Logger logger;

// The instance attributes of WorldRelay (construction.cpp).
const Attributes& world_relay_attributes();

// ------------------------------------------------------ episode state --

// The key under which a request's episode state (episode id, step counter,
// done-lock) is kept: the key its component is registered under, so a reset
// and the steps after it meet whatever id the component reports. The paired
// sim for a paired relay, else the dispatcher's sim id of the request.
object episode_key(handle self, handle data, handle message);
// Makes `_current_episode_id` and `_episode_step` describe the sim `key`
// (saving those of the sim they described until now).
void activate_sim(handle self, handle key);
// The step counter of the sim `key`, without switching to it.
object step_count_of(handle self, handle key);
// The dispatcher's sim id: the payload's "sim_id" when truthy, else the
// entry's unique id when not empty, else "default".
object routing_sim_id(handle data, handle message);

// Operations of WorldRelay, by source file (their parameters are named
// where the class is defined, in module.cpp).
namespace ops {
// construction.cpp
object construct(handle self, OptDict env_init, Text redis_url, Text input_topic, Text output_topic,
                 Text consumer_group, OptText consumer_name, Int processor_idle_timeout, OptText assigned_sim_id,
                 object scale_via_cluster, Int max_in_flight_messages);
// registry.cpp
Task<object> initialize(object self);
Task<object> get_or_create_sim_component(object self, Text sim_id);
Task<object> reset(object self);
Task<object> is_compute_done(object self);
object get_name(handle self);
object get_sim_count(handle self);
object get_sim_ids(handle self);
object get_sim_component_for_sim_id(handle self, Text sim_id);
object get_all_sim_components(handle self);
object is_initialized(handle self);
// dispatch.cpp
Task<object> process_message(object self, object message);
// episodes.cpp
Task<object> handle_reset_request(object self, Dict request_data, object message, object sim_component);
Task<object> handle_step_request(object self, Dict request_data, object message, object sim_component);
// requests.cpp
Task<object> handle_make_request(object self, Dict request_data, object message, object sim_component);
Task<object> handle_sensor_space_info_request(object self, Dict request_data, object message, object sim_component);
object space_to_json(handle self, object space);
Task<object> handle_action_space_info_request(object self, Dict request_data, object message, object sim_component);
Task<object> handle_action_space_sample_request(object self, Dict request_data, object message, object sim_component);
Task<object> handle_set_scenario_request(object self, Dict request_data, object message, object sim_component);
Task<object> handle_get_scenario_request(object self, Dict request_data, object message, object sim_component);
Task<object> handle_get_render_request(object self, Dict request_data, object message, object sim_component);
Task<object> handle_close_request(object self, Dict request_data, object message, object sim_component);
}  // namespace ops

}  // namespace worldrelay
