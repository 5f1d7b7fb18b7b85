// korva_core.networking.remote_agent.v2.policyrelay: the agent node. This
// file binds the module's names in their load order and defines the class;
// the operations are in state.cpp, barrier.cpp, registry.cpp, dispatch.cpp,
// switch.cpp and schema.cpp.
#include "policyrelay.hpp"

namespace policyrelay {

Logger logger;

namespace {

object define_policy_relay() {
    using namespace ops;
    ClassBuilder b(kModule, "PolicyRelay", {global("StreamHub"_id)}, Meta::ABC);
    b.doc("The agent node: one agent component per unique id; answers step requests with actions, resets a "
          "unique id's component on a reset request, routes model updates to every component behind a barrier, "
          "negotiates and locks the training observation schema, and follows the trainer across training "
          "boundaries.");
    b.def("__init__",
          {{"context"},
           {"agent_processor_component_cls"},
           {"redis_url", Kind::Any, "redis://localhost:6379"},
           {"input_topic", Kind::Any, "korva.agent.input"},
           {"output_topic", Kind::Any, "korva.agent.output"},
           {"consumer_group", Kind::Any, "korva-agent-consumer-group"},
           {"consumer_name", Kind::Any, nullptr},
           {"processor_idle_timeout", Kind::Any, 300},
           {"max_in_flight_messages", Kind::Any, 256},
           {"assigned_sim_id", Kind::Any, nullptr},
           {"context_factory", Kind::Any, nullptr}},
          &init_relay)
        .def("_get_processing_lock", {{"unique_id", Kind::Text}}, &get_processing_lock)
        .def_async("_try_begin_processing", {}, &try_begin_processing)
        .def_async("_wait_for_model_update", {{"timeout_s", Kind::Double, 120.0}}, &wait_for_model_update)
        .def_async("_end_processing", {}, &end_processing)
        .def("_note_policy_less_step", {{"unique_id", Kind::Text}}, &note_policy_less_step)
        .def("_flat_shape", {{"space"}}, &flat_shape)
        .def("_schema_is_complete", {}, &schema_is_complete)
        .def("_lock_schema", {{"bundle", Kind::Dict}}, &lock_schema)
        .def_async("init", {}, &init)
        .def_async("_get_or_create_agent_processor", {{"unique_id", Kind::Text}}, &get_or_create_agent_processor_impl)
        .def_async("get_or_create_agent_processor", {{"unique_id", Kind::Text}}, &get_or_create_agent_processor)
        .def_async("set_discovered_vantorium_sensor_space", {{"vantorium_sensor_space"}},
                   &set_discovered_vantorium_sensor_space)
        .attr("_SCHEMA_PROBE_UNIQUE_ID", py("__schema_probe__"))
        .def_async("_remote_filter_keys", {}, &remote_filter_keys)
        .def_async("_declared_keys_from", {{"processor"}}, &declared_keys_from)
        .def_async("_rebuild_shared_observation_schema_bundle", {}, &rebuild_shared_observation_schema_bundle)
        .def_async("_sync_shared_observation_schema_bundle", {}, &sync_shared_observation_schema_bundle)
        .def_async("process_message", {{"message"}}, &process_message)
        .def_async("_handle_reset_request",
                   {{"request_data", Kind::Dict}, {"message"}, {"agent_processor"}, {"unique_id", Kind::Text}},
                   &handle_reset_request)
        .def_async("_handle_step_request",
                   {{"request_data", Kind::Dict}, {"message"}, {"agent_processor"}, {"unique_id", Kind::Text}},
                   &handle_step_request)
        .def_async("_handle_update_model_request", {{"request_data", Kind::Dict}, {"message"}},
                   &handle_update_model_request)
        .def("_apply_checkpoint_uris", {{"orchestration"}, {"checkpoint_uris", Kind::Dict}}, &apply_checkpoint_uris)
        .def("_reset_per_agent_state", {}, &reset_per_agent_state)
        .def_async("_activate_agent", {{"agent_name", Kind::Text}, {"checkpoint_uris", Kind::Dict}}, &activate_agent)
        .def_async("_handle_skill_training_started_request", {{"request_data", Kind::Dict}, {"message"}},
                   &handle_skill_training_started_request)
        .def_async("_handle_set_action_space_request", {{"request_data", Kind::Dict}, {"message"}},
                   &handle_set_action_space_request)
        .def_async("_handle_set_sensor_space_request", {{"request_data", Kind::Dict}, {"message"}},
                   &handle_set_sensor_space_request)
        .def_async("_handle_set_sensors_request", {{"request_data", Kind::Dict}, {"message"}},
                   &handle_set_sensors_request)
        .def_async("_handle_sensor_space_info_response", {{"request_data", Kind::Dict}, {"message"}},
                   &handle_sensor_space_info_response)
        .def_async("_handle_training_observation_space_info_request", {{"request_data", Kind::Dict}, {"message"}},
                   &handle_training_observation_space_info_request)
        .def_async("_respond_training_observation_space_info", {{"request_data", Kind::Dict}, {"message"}},
                   &respond_training_observation_space_info)
        .def_async("_handle_training_observation_space_broadcast", {{"request_data", Kind::Dict}, {"message"}},
                   &handle_training_observation_space_broadcast)
        .def_async("_update_all_agent_processors_model", {{"model_uri", Kind::Text}},
                   &update_all_agent_processors_model)
        .def_async("stop", {}, &stop)
        .def_async("reset", {}, &reset)
        .def_async("is_compute_done", {}, &is_compute_done)
        .def("get_name", {}, &get_name)
        .def("get_agent_name", {}, &get_agent_name)
        .def("get_action_space", {}, &get_action_space)
        .def("get_agent_sensor_space", {}, &get_agent_sensor_space)
        .def("get_vantorium_sensor_space", {}, &get_vantorium_sensor_space)
        .def("get_teacher", {}, &get_teacher)
        .def("get_agent", {}, &get_agent)
        .def("is_done", {}, &is_done)
        .def("get_agent_processor_for_unique_id", {{"unique_id", Kind::Text}}, &get_agent_processor_for_unique_id)
        .def("get_all_agent_processors", {}, &get_all_agent_processors);
    return b.build();
}

}  // namespace

}  // namespace policyrelay

using namespace policyrelay;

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
    logger.bind(call(getattr(global("logger_util"_id), "get_logger"_id), kModule));
    bind("PolicyRelay", call(global("ensure_cls_is_initialized"_id), define_policy_relay()));
}
