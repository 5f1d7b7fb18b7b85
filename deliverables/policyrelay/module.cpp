// korva_core.networking.remote_agent.v2.policyrelay: the agent node. This
// file binds the module's names in their load order and defines the class;
// its attribute table and constructor are in construction.cpp, the shared
// helpers in helpers.cpp, the operations in lifecycle.cpp, barrier.cpp,
// registry.cpp, dispatch.cpp, switch.cpp and schema.cpp.
#include "policyrelay.hpp"

namespace policyrelay {

// The one logger for the whole module, declared extern in the header. It is bound to the library
// logger for kModule in the module init below.
Logger logger;

namespace {

// Builds PolicyRelay with StreamHub as its only base and the ABC metaclass. The global StreamHub
// must already be bound, so this runs only after the imports in the module init.
object define_policy_relay() {
    using namespace ops;
    ClassBuilder b(kModule, "PolicyRelay", {global("StreamHub"_id)}, Meta::ABC);
    b.doc("The agent node: one agent component per unique id; answers step requests with actions, resets a "
          "unique id's component on a reset request, routes model updates to every component behind a barrier, "
          "negotiates and locks the training observation schema, and follows the trainer across training "
          "boundaries.");
    // The class carries the described attribute table so the per-agent reset can find out what to
    // do with each instance attribute.
    b.attr("_attribute_table", policy_relay_attributes().described());
    // Arguments given as nullptr default to None, and the other defaults are the literal values
    // shown.
    b.def<&construct>("__init__", arg("context"), arg("agent_processor_component_cls"),
                      arg("redis_url", "redis://localhost:6379"), arg("input_topic", "korva.agent.input"),
                      arg("output_topic", "korva.agent.output"), arg("consumer_group", "korva-agent-consumer-group"),
                      arg("consumer_name", nullptr), arg("processor_idle_timeout", 300),
                      arg("max_in_flight_messages", 256), arg("assigned_sim_id", nullptr),
                      arg("context_factory", nullptr))
        // The numbers are checked first, then the texts.
        .check_order({"processor_idle_timeout", "max_in_flight_messages", "redis_url", "input_topic", "output_topic",
                      "consumer_group", "consumer_name", "assigned_sim_id"});
    // Named arguments shared by the handler definitions, so every handler takes request_data,
    // message, agent_processor and unique_id under the same keywords.
    const arg data("request_data"), message("message"), component("agent_processor"), uid("unique_id");
    // Each private name binds an operation that other operations call through the instance (invoke
    // or invoke_async), so a subclass override of that name is what they reach. The public
    // get_or_create_agent_processor, for example, calls _get_or_create_agent_processor this way.
    b.def<&get_processing_lock>("_get_processing_lock", uid)
        .def<&try_begin_processing>("_try_begin_processing")
        .def<&wait_for_model_update>("_wait_for_model_update", arg("timeout_s", 120.0))
        .def<&end_processing>("_end_processing")
        .def<&note_policy_less_step>("_note_policy_less_step", uid)
        .def<&flat_shape>("_flat_shape", arg("space"))
        .def<&schema_is_complete>("_schema_is_complete")
        .def<&lock_schema>("_lock_schema", arg("bundle"))
        .def<&init>("init")
        .def<&get_or_create_agent_processor_impl>("_get_or_create_agent_processor", uid)
        .def<&get_or_create_agent_processor>("get_or_create_agent_processor", uid)
        .def<&set_discovered_vantorium_sensor_space>("set_discovered_vantorium_sensor_space",
                                                     arg("vantorium_sensor_space"))
        .attr("_SCHEMA_PROBE_UNIQUE_ID", py("__schema_probe__"))
        .def<&remote_filter_keys>("_remote_filter_keys")
        .def<&declared_keys_from>("_declared_keys_from", arg("processor"))
        .def<&rebuild_shared_observation_schema_bundle>("_rebuild_shared_observation_schema_bundle")
        .def<&sync_shared_observation_schema_bundle>("_sync_shared_observation_schema_bundle")
        .def<&process_message>("process_message", message)
        .def<&handle_reset_request>("_handle_reset_request", data, message, component, uid)
        .def<&handle_step_request>("_handle_step_request", data, message, component, uid)
        .def<&handle_update_model_request>("_handle_update_model_request", data, message)
        .def<&apply_checkpoint_uris>("_apply_checkpoint_uris", arg("orchestration"), arg("checkpoint_uris"))
        .def<&reset_per_agent_state>("_reset_per_agent_state")
        .def<&activate_agent>("_activate_agent", arg("agent_name"), arg("checkpoint_uris"))
        .def<&handle_skill_training_started_request>("_handle_skill_training_started_request", data, message)
        .def<&handle_set_action_space_request>("_handle_set_action_space_request", data, message)
        .def<&handle_set_sensor_space_request>("_handle_set_sensor_space_request", data, message)
        .def<&handle_set_sensors_request>("_handle_set_sensors_request", data, message)
        .def<&handle_sensor_space_info_response>("_handle_sensor_space_info_response", data, message)
        .def<&handle_training_observation_space_info_request>("_handle_training_observation_space_info_request", data,
                                                              message)
        .def<&respond_training_observation_space_info>("_respond_training_observation_space_info", data, message)
        .def<&handle_training_observation_space_broadcast>("_handle_training_observation_space_broadcast", data,
                                                           message)
        .def<&update_all_agent_processors_model>("_update_all_agent_processors_model", arg("model_uri"))
        .def<&stop>("stop")
        .def<&reset>("reset")
        .def<&is_compute_done>("is_compute_done")
        .def<&get_name>("get_name")
        .def<&get_agent_name>("get_agent_name")
        .def<&get_action_space>("get_action_space")
        .def<&get_agent_sensor_space>("get_agent_sensor_space")
        .def<&get_vantorium_sensor_space>("get_vantorium_sensor_space")
        .def<&get_teacher>("get_teacher")
        .def<&get_agent>("get_agent")
        .def<&is_done>("is_done")
        .def<&get_agent_processor_for_unique_id>("get_agent_processor_for_unique_id", uid)
        .def<&get_all_agent_processors>("get_all_agent_processors");
    // Produces the class object, which the module init wraps before binding it.
    return b.build();
}

}  // namespace

}  // namespace policyrelay

using namespace policyrelay;

// The order matters. The module is set up first. The imports are bound as globals before the
// logger (which needs logger_util) and before the class is defined (its base is the StreamHub
// global).
NB_MODULE(policyrelay, m) {
    init_module(m);
    bind_import("asyncio", "asyncio");
    bind_import("vantorium_spaces", "korva_core.spaces");
    bind_import("logger_util", "korva_core.utils.logger");
    bind_import_attr("ensure_cls_is_initialized", "korva_core.decorators.ensure_is_initialized",
                     "ensure_cls_is_initialized");
    bind_import_attr("AgentProcessorContext", "korva_core.networking.config.agent_processor_context",
                     "AgentProcessorContext");
    bind_import_attr("StreamHub", "korva_core.networking.streamhub", "StreamHub");
    bind_import_attr("EventMessage", "korva_core.networking.streamhub", "EventMessage");
    bind_import_attr("SensorSchema", "korva_core.orchestration.sensors.sensor", "SensorSchema");
    // The logger is named after this module's full dotted name, kModule.
    logger.bind(call(getattr(global("logger_util"_id), "get_logger"_id), kModule));
    // The class is published under the name PolicyRelay only after ensure_cls_is_initialized has
    // wrapped it.
    bind("PolicyRelay", call(global("ensure_cls_is_initialized"_id), define_policy_relay()));
}
