// korva_core.networking.sim.v2.worldrelay: the simulator node. This file binds
// the module's names, defines the class and holds the shared helpers; the
// operations are in registry.cpp, dispatch.cpp, episodes.cpp and requests.cpp.
#include "worldrelay.hpp"

namespace worldrelay {

Logger logger;

// ------------------------------------------------------------ payloads --


object routing_sim_id(handle data, handle message) {
    object sim_id = get(data, "sim_id"_id);
    if (sim_id.is_valid() && truthy(sim_id)) return sim_id;
    object unique_id = getattr_or(message, "unique_id"_id, Py_None);
    if (!unique_id.is_none() && truthy(unique_id)) return unique_id;
    return py("default");
}

namespace {

void define_world_relay() {
    using namespace ops;
    ClassBuilder b(kModule, "WorldRelay", {borrow(global("StreamHub"_id))}, Meta::ABC);
    b.doc("The simulator node: drives one simulator component per sim id, answers reset and step requests with "
          "sim step messages and serves the make, space-information, sample, scenario, render and close requests.");
    b.def("__init__",
          {{"env_init", Kind::DictOrNone, nullptr},
           {"redis_url", Kind::Text, "redis://localhost:6379"},
           {"input_topic", Kind::Text, "korva.sim.input"},
           {"output_topic", Kind::Text, "korva.sim.output"},
           {"consumer_group", Kind::Text, "korva-sim-consumer-group"},
           {"consumer_name", Kind::TextOrNone, nullptr},
           {"processor_idle_timeout", Kind::Int, 300},
           {"assigned_sim_id", Kind::TextOrNone, nullptr},
           {"scale_via_cluster", Kind::Any, false},
           {"max_in_flight_messages", Kind::Int, 256}},
          &init)
        .def_async("init", {}, &initialize)
        .def_async("_get_or_create_sim_component", {{"sim_id", Kind::Text}}, &get_or_create_sim_component)
        .def_async("process_message", {{"message"}}, &process_message);
    const std::initializer_list<Param> handler = {{"request_data", Kind::Dict}, {"message"}, {"sim_component"}};
    b.def_async("_handle_make_request", handler, &handle_make_request)
        .def_async("_handle_reset_request", handler, &handle_reset_request)
        .def_async("_handle_step_request", handler, &handle_step_request)
        .def_async("_handle_sensor_space_info_request", handler, &handle_sensor_space_info_request)
        .def("_space_to_json", {{"space"}}, &space_to_json)
        .def_async("_handle_action_space_info_request", handler, &handle_action_space_info_request)
        .def_async("_handle_action_space_sample_request", handler, &handle_action_space_sample_request)
        .def_async("_handle_set_scenario_request", handler, &handle_set_scenario_request)
        .def_async("_handle_get_scenario_request", handler, &handle_get_scenario_request)
        .def_async("_handle_get_render_request", handler, &handle_get_render_request)
        .def_async("_handle_close_request", handler, &handle_close_request)
        .def_async("reset", {}, &reset)
        .def_async("is_compute_done", {}, &is_compute_done)
        .def("get_name", {}, &get_name)
        .def("get_sim_count", {}, &get_sim_count)
        .def("get_sim_ids", {}, &get_sim_ids)
        .def("get_sim_component_for_sim_id", {{"sim_id", Kind::Text}}, &get_sim_component_for_sim_id)
        .def("get_all_sim_components", {}, &get_all_sim_components)
        .def("is_initialized", {}, &is_initialized);
    object cls = b.build();
    bind("WorldRelay", call(global("ensure_cls_is_initialized"_id), cls));
}

}  // namespace

}  // namespace worldrelay

using namespace worldrelay;

NB_MODULE(worldrelay, m) {
    init_module(m);
    bind_import("asyncio", "asyncio");
    object logger_module = import("korva_core.utils.logger");
    bind_import_attr("ensure_cls_is_initialized", "korva_core.decorators.ensure_is_initialized",
                     "ensure_cls_is_initialized");
    object streamhub = import("korva_core.networking.streamhub");
    bind("StreamHub", getattr(streamhub, "StreamHub"_id));
    bind("EventMessage", getattr(streamhub, "EventMessage"_id));
    bind_import_attr("SimComponent", "korva_core.networking.sim.v2.sim_component", "SimComponent");
    logger.bind(call(getattr(logger_module, "get_logger"_id), kModule));
    define_world_relay();
}
