// korva_core.networking.remote_perceptor.v2.senserelay: the perceptor node.
// This file binds the module's names and defines the class; its attribute
// table and constructor are in construction.cpp, the shared helpers in
// helpers.cpp, the operations in registry.cpp, dispatch.cpp and handlers.cpp.
#include "senserelay.hpp"

namespace senserelay {

// This is the module's single logger. The module init binds it to get_logger(kModule), and every
// senserelay source logs through it.
Logger logger;

namespace {

// This wrapper exposes the shared safe_keys at module level as _safe_keys.
object safe_keys_function(handle value) { return safe_keys(value); }

void define_sense_relay() {
    using namespace ops;
    // global() reads StreamHub from the module dictionary, so this must run after NB_MODULE has
    // bound it with bind_import_attr. The class subclasses StreamHub with the ABC metaclass.
    ClassBuilder b(kModule, "SenseRelay", {global("StreamHub"_id)}, Meta::ABC);
    b.doc("The perceptor node: keeps one perceptor component per session, runs its perceptors on the observation of "
          "every step message, answers perceive and reset requests and adds its perceptors' outputs to the "
          "simulator's sensor-space reply.");
    b.attr("_attribute_table", sense_relay_attributes().described());
    // sensors, perceptor_impls, consumer_name, assigned_sim_id, connection_urls and
    // max_in_flight_messages default to None. The topic and group defaults differ from StreamHub's
    // own. get_or_create_perceptor_component forwards to the underscored name through
    // invoke_async. This class's stop_processor takes no argument and is a different name from
    // StreamHub's _stop_processor(unique_id), which it leaves in place.
    b.def<&construct>("__init__", arg("sensors", nullptr), arg("perceptor_impls", nullptr),
                      arg("redis_url", "redis://localhost:6379"), arg("input_topic", "korva.perceptor.input"),
                      arg("output_topic", "korva.perceptor.output"),
                      arg("consumer_group", "korva-perceptor-consumer-group"), arg("consumer_name", nullptr),
                      arg("processor_idle_timeout", 300), arg("assigned_sim_id", nullptr),
                      arg("connection_urls", nullptr), arg("scale_via_cluster", false),
                      arg("max_in_flight_messages", nullptr))
        .def<&initialize>("init")
        .def<&get_or_create_component>("_get_or_create_perceptor_component", arg("unique_id"))
        .def<&get_or_create_component_public>("get_or_create_perceptor_component", arg("unique_id"))
        .def<&process_message>("process_message", arg("message"))
        .def<&reply_name>("_reply_name", arg("data"), arg("message_id"))
        .def<&handle_sensor_space_info_response>("_handle_sensor_space_info_response", arg("request_data"),
                                                 arg("message"))
        .def<&handle_perceive_request>("_handle_perceive_request", arg("request_data"), arg("message"),
                                       arg("perceptor_component"))
        .def<&handle_reset_request>("_handle_reset_request", arg("request_data"), arg("message"),
                                    arg("perceptor_component"))
        .def<&reset>("reset")
        .def<&is_compute_done>("is_compute_done")
        .def<&get_name>("get_name")
        .def<&get_perceptor_count>("get_perceptor_count")
        .def<&get_perceptor_names>("get_perceptor_names")
        .def<&get_unique_perceptor_names>("get_unique_perceptor_names")
        .def<&get_perceptor_isolation_info>("get_perceptor_isolation_info")
        .def<&get_component_for_unique_id>("get_perceptor_component_for_unique_id", arg("unique_id"))
        .def<&cleanup_all_podbrokers>("cleanup_all_podbrokers")
        .def<&stop_processor>("stop_processor")
        .def<&get_all_perceptor_components>("get_all_perceptor_components")
        .def<&is_initialized>("is_initialized");
    // The class object is built only after every attribute and method has been added to the
    // builder.
    object cls = b.build();
    // The class bound as SenseRelay is whatever ensure_cls_is_initialized returns, not the raw
    // built class.
    bind("SenseRelay", call(global("ensure_cls_is_initialized"_id), cls));
}

}  // namespace

}  // namespace senserelay

using namespace senserelay;

// The order matters: the module is initialised first, then every name the class looks up is bound,
// then the logger, and only then is the class defined.
NB_MODULE(senserelay, m) {
    init_module(m);
    // asyncio is bound under its own name for the sources that look it up through global().
    bind_import("asyncio", "asyncio");
    // A failed import here raises during module load, so the module does not load at all.
    object logger_module = import("korva_core.utils.logger");
    bind_import_attr("ensure_cls_is_initialized", "korva_core.decorators.ensure_is_initialized",
                     "ensure_cls_is_initialized");
    bind_import_attr("StreamHub", "korva_core.networking.streamhub", "StreamHub");
    bind_import_attr("EventMessage", "korva_core.networking.streamhub", "EventMessage");
    bind_import_attr("PerceptorSchema", "korva_core.orchestration.perceptor", "PerceptorSchema");
    bind_import_attr("SensorSchema", "korva_core.orchestration.sensors.sensor", "SensorSchema");
    bind_import_attr("PerceptorComponent", "korva_core.networking.remote_perceptor.v2.perceptor_component",
                     "PerceptorComponent");
    logger.bind(call(getattr(logger_module, "get_logger"_id), kModule));
    bind("_safe_keys", function<&safe_keys_function>(kModule, "_safe_keys"));
    define_sense_relay();
}
