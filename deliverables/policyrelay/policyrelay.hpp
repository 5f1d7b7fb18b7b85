// What the policyrelay sources share: the module's names, its log tag, the
// attribute table, the shared helpers and the operations by source file.
#pragma once

#include <korva/toolkit.hpp>

namespace policyrelay {

using namespace korva;

inline constexpr const char* kModule = "korva_core.networking.remote_agent.v2.policyrelay";
inline constexpr Tag kTag{"[PolicyRelay] "};

extern Logger logger;

// The instance attributes of PolicyRelay, with what the per-agent reset of
// an agent switch does with each (construction.cpp).
const Attributes& policy_relay_attributes();

// ------------------------------------------------------------- helpers --

// A value that a message carries where a space is expected: space JSON (an
// exact dict) and every other plain JSON value go through the space
// library's from_json, which gives a space or a clear error; any other
// object is taken as a space already.
object space_from_message_value(handle value);

// Acquires `lock` (an asyncio lock or condition): co_await acquire(lock);
// then construct a Held.
inline object acquire(handle lock) { return call_method(lock, "acquire"_id); }

// The first registered component, or a null object with an empty registry.
object first_component(handle self);
// A snapshot of the registered components, in registry order.
object component_list(handle self);

// ------------------------------------------------------------ barrier --

// Raises the update barrier and waits until no admitted message is in flight.
// Any way out of the wait (a cancellation included) lowers it again.
Task<void> raise_barrier(object self);
// Lowers the update barrier and wakes every waiter.
Task<void> lower_barrier(object self);

// --------------------------------------------------------- operations --

namespace ops {
// construction.cpp
object construct(handle self, object context, object agent_processor_component_cls, Text redis_url, Text input_topic,
                 Text output_topic, Text consumer_group, OptText consumer_name, Int processor_idle_timeout,
                 Int max_in_flight_messages, OptText assigned_sim_id, object context_factory);
// lifecycle.cpp
object get_processing_lock(handle self, Text unique_id);
object note_policy_less_step(handle self, Text unique_id);
Task<object> init(object self);
Task<object> reset(object self);
Task<object> is_compute_done(object self);
object is_done(handle self);
object get_name(handle self);
object get_agent_name(handle self);
object get_action_space(handle self);
object get_agent_sensor_space(handle self);
object get_vantorium_sensor_space(handle self);
object get_teacher(handle self);
object get_agent(handle self);
object get_agent_processor_for_unique_id(handle self, Text unique_id);
object get_all_agent_processors(handle self);
// barrier.cpp
Task<object> try_begin_processing(object self);
Task<object> wait_for_model_update(object self, Real timeout_s);
Task<object> end_processing(object self);
Task<object> handle_update_model_request(object self, Dict request_data, object message);
Task<object> update_all_agent_processors_model(object self, Text model_uri);
// switch.cpp
object apply_checkpoint_uris(handle self, object orchestration, Dict checkpoint_uris);
object reset_per_agent_state(handle self);
Task<object> activate_agent(object self, Text agent_name, Dict checkpoint_uris);
Task<object> handle_skill_training_started_request(object self, Dict request_data, object message);
// registry.cpp
Task<object> get_or_create_agent_processor_impl(object self, Text unique_id);
Task<object> get_or_create_agent_processor(object self, Text unique_id);
// dispatch.cpp
Task<object> process_message(object self, object message);
Task<object> handle_reset_request(object self, Dict request_data, object message, object agent_processor,
                                  Text unique_id);
Task<object> handle_step_request(object self, Dict request_data, object message, object agent_processor,
                                 Text unique_id);
// schema.cpp
object flat_shape(handle self, object space);
object schema_is_complete(handle self);
object lock_schema(handle self, Dict bundle);
Task<object> set_discovered_vantorium_sensor_space(object self, object vantorium_sensor_space);
Task<object> remote_filter_keys(object self);
Task<object> declared_keys_from(object self, object processor);
Task<object> rebuild_shared_observation_schema_bundle(object self);
Task<object> sync_shared_observation_schema_bundle(object self);
Task<object> handle_set_action_space_request(object self, Dict request_data, object message);
Task<object> handle_set_sensor_space_request(object self, Dict request_data, object message);
Task<object> handle_set_sensors_request(object self, Dict request_data, object message);
Task<object> handle_sensor_space_info_response(object self, Dict request_data, object message);
Task<object> handle_training_observation_space_info_request(object self, Dict request_data, object message);
Task<object> respond_training_observation_space_info(object self, Dict request_data, object message);
Task<object> handle_training_observation_space_broadcast(object self, Dict request_data, object message);
Task<object> stop(object self);
}  // namespace ops

}  // namespace policyrelay
