// korva_core.networking.sim.v2.worldrelay: the simulator node. This file binds
// the module's names and defines the class; its attribute table and
// constructor are in construction.cpp, the shared helpers in helpers.cpp, the
// operations in registry.cpp, dispatch.cpp, episodes.cpp and requests.cpp.
#include "worldrelay.hpp"

namespace worldrelay {

// Bound when the module loads (below) to the logger that korva_core.utils.logger's get_logger
// returns for kModule; the operations in the other sources log through this one object.
Logger logger;

namespace {

// Builds the class with StreamHub as its one base and the ABC metaclass, hands it to
// ensure_cls_is_initialized and binds what that returns as WorldRelay. StreamHub and
// ensure_cls_is_initialized are read from the module's dictionary, so the imports below must be
// bound before this runs.
void define_world_relay() {
    using namespace ops;
    ClassBuilder b(kModule, "WorldRelay", {global("StreamHub"_id)}, Meta::ABC);
    b.doc("The simulator node: drives one simulator component per sim id, answers reset and step requests with "
          "sim step messages and serves the make, space-information, sample, scenario, render and close requests.");
    // Each row of the attribute table as (name, start, meaning), exposed on the class so the
    // attributes can be checked against its stub.
    b.attr("_attribute_table", world_relay_attributes().described());
    // The parameter kinds come from construct's C++ parameter types, so the list's order and count
    // must match construct's. For example, env_init must be a dict or None, redis_url exactly a
    // str, and processor_idle_timeout any number, converted as int() converts it.
    b.def<&construct>("__init__", arg("env_init", nullptr), arg("redis_url", "redis://localhost:6379"),
                      arg("input_topic", "korva.sim.input"), arg("output_topic", "korva.sim.output"),
                      arg("consumer_group", "korva-sim-consumer-group"), arg("consumer_name", nullptr),
                      arg("processor_idle_timeout", 300), arg("assigned_sim_id", nullptr),
                      arg("scale_via_cluster", false), arg("max_in_flight_messages", 256))
        .def<&initialize>("init")
        .def<&get_or_create_sim_component>("_get_or_create_sim_component", arg("sim_id"))
        .def<&process_message>("process_message", arg("message"));
    // Names shared by every request handler below, so that all handlers take request_data, message
    // and sim_component.
    const arg data("request_data"), message("message"), component("sim_component");
    b.def<&handle_make_request>("_handle_make_request", data, message, component)
        .def<&handle_reset_request>("_handle_reset_request", data, message, component)
        .def<&handle_step_request>("_handle_step_request", data, message, component)
        .def<&handle_sensor_space_info_request>("_handle_sensor_space_info_request", data, message, component)
        .def<&space_to_json>("_space_to_json", arg("space"))
        .def<&handle_action_space_info_request>("_handle_action_space_info_request", data, message, component)
        .def<&handle_action_space_sample_request>("_handle_action_space_sample_request", data, message, component)
        .def<&handle_set_scenario_request>("_handle_set_scenario_request", data, message, component)
        .def<&handle_get_scenario_request>("_handle_get_scenario_request", data, message, component)
        .def<&handle_get_render_request>("_handle_get_render_request", data, message, component)
        .def<&handle_close_request>("_handle_close_request", data, message, component)
        .def<&reset>("reset")
        .def<&is_compute_done>("is_compute_done")
        .def<&get_name>("get_name")
        .def<&get_sim_count>("get_sim_count")
        .def<&get_sim_ids>("get_sim_ids")
        .def<&get_sim_component_for_sim_id>("get_sim_component_for_sim_id", arg("sim_id"))
        .def<&get_all_sim_components>("get_all_sim_components")
        .def<&is_initialized>("is_initialized");
    bind("WorldRelay", call(global("ensure_cls_is_initialized"_id), b.build()));
}

}  // namespace

}  // namespace worldrelay

using namespace worldrelay;

// Order matters here: the module is set up first, then the imports are bound, then the logger, and
// the class is defined last, because defining it looks up names that the earlier steps bind.
NB_MODULE(worldrelay, m) {
    init_module(m);
    bind_import("asyncio", "asyncio");
    // Imported only to fetch get_logger; it is not bound as a module name.
    object logger_module = import("korva_core.utils.logger");
    bind_import_attr("ensure_cls_is_initialized", "korva_core.decorators.ensure_is_initialized",
                     "ensure_cls_is_initialized");
    bind_import_attr("StreamHub", "korva_core.networking.streamhub", "StreamHub");
    bind_import_attr("EventMessage", "korva_core.networking.streamhub", "EventMessage");
    bind_import_attr("SimComponent", "korva_core.networking.sim.v2.sim_component", "SimComponent");
    logger.bind(call(getattr(logger_module, "get_logger"_id), kModule));
    define_world_relay();
}
