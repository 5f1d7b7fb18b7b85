// korva_core.networking.sim.v2.worldrelay: the simulator node. This file binds
// the module's names, defines the class and holds the shared helpers; the
// operations are in registry.cpp, dispatch.cpp, episodes.cpp and requests.cpp.
#include "worldrelay.hpp"

namespace worldrelay {

Facilities F{};
Logger logger;

// ------------------------------------------------------------ payloads --

object item(handle mapping, PyObject* key) {
    if (PyDict_Check(mapping.ptr())) {
        PyObject* v = PyDict_GetItemWithError(mapping.ptr(), key);
        if (!v) {
            if (PyErr_Occurred()) throw_current();
            return object();
        }
        return nb::borrow(v);
    }
    PyObject* v = PyObject_GetItem(mapping.ptr(), key);
    if (v) return nb::steal(v);
    if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw_current();
    PyErr_Clear();
    return object();
}

object item_or(handle mapping, PyObject* key, handle fallback) {
    object v = item(mapping, key);
    return v.is_valid() ? v : nb::borrow(fallback);
}

void set_item(handle mapping, handle key, handle value) {
    if (PyObject_SetItem(mapping.ptr(), key.ptr(), value.ptr()) != 0) throw_current();
}

Reply::Reply() : d_(nb::steal(PyDict_New())) {
    if (!d_.is_valid()) throw_current();
}

Reply& Reply::set(PyObject* key, handle value) {
    if (PyDict_SetItem(d_.ptr(), key, value.ptr()) != 0) throw_current();
    return *this;
}

object error_reply(handle error_text, handle message) {
    return Reply()
        .set("type"_id, "error")
        .set("error"_id, error_text)
        .set("message_id"_id, getattr(message, "message_id"_id))
        .done();
}

void unpack(handle value, std::size_t n, object* out) {
    object iter = nb::steal(PyObject_GetIter(value.ptr()));
    if (!iter.is_valid()) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw_current();
        PyErr_Clear();
        raise_type_error(cat("cannot unpack non-iterable ", Py_TYPE(value.ptr())->tp_name, " object"));
    }
    for (std::size_t i = 0; i < n; ++i) {
        PyObject* v = PyIter_Next(iter.ptr());
        if (!v) {
            if (PyErr_Occurred()) throw_current();
            raise_value_error(cat("not enough values to unpack (expected ", static_cast<long long>(n), ", got ",
                                  static_cast<long long>(i), ")"));
        }
        out[i] = nb::steal(v);
    }
    PyObject* extra = PyIter_Next(iter.ptr());
    if (extra) {
        Py_DECREF(extra);
        raise_value_error(cat("too many values to unpack (expected ", static_cast<long long>(n), ")"));
    }
    if (PyErr_Occurred()) throw_current();
}

object routing_sim_id(handle data, handle message) {
    object sim_id = item(data, "sim_id"_id);
    if (sim_id.is_valid() && truthy(sim_id)) return sim_id;
    object unique_id = getattr_or(message, "unique_id"_id, Py_None);
    if (!unique_id.is_none() && truthy(unique_id)) return unique_id;
    return py("default");
}

namespace {

void define_world_relay(nb::module_& m) {
    using namespace ops;
    ClassBuilder b(kModule, "WorldRelay", {nb::borrow(F.stream_hub)}, Meta::ABC);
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
    object decorated = call(m.attr("ensure_cls_is_initialized"), cls);
    m.attr("WorldRelay") = decorated;
}

PyObject* leak(object o) { return o.release().ptr(); }

}  // namespace

}  // namespace worldrelay

using namespace worldrelay;

NB_MODULE(worldrelay, m) {
    init_module(m);
    F.module = m.inc_ref().ptr();
    F.asyncio = leak(import("asyncio"));
    object logger_module = import("korva_core.utils.logger");
    object decorator = import_attr("korva_core.decorators.ensure_is_initialized", "ensure_cls_is_initialized");
    object streamhub = import("korva_core.networking.streamhub");
    F.stream_hub = leak(getattr(streamhub, "StreamHub"_id));
    object event_message = getattr(streamhub, "EventMessage"_id);
    object sim_component = import_attr("korva_core.networking.sim.v2.sim_component", "SimComponent");

    m.attr("asyncio") = nb::borrow(F.asyncio);
    m.attr("ensure_cls_is_initialized") = decorator;
    m.attr("StreamHub") = nb::borrow(F.stream_hub);
    m.attr("EventMessage") = event_message;
    m.attr("SimComponent") = sim_component;

    logger.bind(call(getattr(logger_module, "get_logger"_id), kModule));
    m.attr("logger") = nb::borrow(logger.get());

    define_world_relay(m);
}
