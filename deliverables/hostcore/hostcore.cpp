// korva_core.networking.remote_agent.hostcore: HostCore, the abstract base of
// every teacher server. A transport subclasses it, supplies init, start and
// stop, and answers each remote request through the request operation of the
// same name, whose body here decodes the protobuf request, awaits the
// implementation (normally HostShim) and builds the protobuf response.
#include <korva/toolkit.hpp>

namespace {

using namespace korva;

constexpr const char* kModule = "korva_core.networking.remote_agent.hostcore";

// ---------------------------------------------------------- construction --

const Attributes& host_core_attributes() {
    static const Attributes table{
        {"id"_name, Start::Given, "a new UUID (version 4) as text"},
        {"host"_name, Start::Given, "the address the transport serves on"},
        {"port"_name, Start::Given, "the port the transport serves on"},
        {"hostshim"_name, Start::Given, "the implementation, made from the class given with the extra arguments"},
        {"config"_name, Start::Given, "the configuration given (the same dict)"},
        {"_server"_name, Start::None, "the transport's server, kept by the transport"},
        {"sim_id"_name, Start::Given, "KORVA_SIM_ID, else \"sim-unknown\""},
        {"run_id"_name, Start::Given, "\"unknown\""},
        {"_historian"_name, Start::Given, "()"},
        {"_init_pending"_name, Start::None, "the transport's awaitable init() until it has run"},
    };
    return table;
}

// Walks the implementation's public attributes in name order: each callable
// must be a coroutine function by the package's test.
void require_async_operations(handle impl) {
    object names = call(import_attr("builtins", "dir"), impl);
    for (object name : iterate(names)) {
        if (is_str(name) && utf8(name).starts_with('_')) continue;
        object value = getattr(impl, name);
        if (!is_callable(value)) continue;
        value = getattr(impl, name);
        if (!truthy(call(global("is_coroutine"_id), value)))
            raise(PyExc_Exception, cat("Method '", str(name), "' in hostshim must be async"));
    }
}

// The transport's init() once: a plain one has run when it returns; an
// awaitable one is kept for _await_init(), and put on the running loop at once
// when there is one, so its body runs even if the transport never awaits it.
// From then on the instance's `init` is _await_init: a transport that awaits
// init() itself awaits that same run instead of running the body again.
void start_init(handle self) {
    object result = invoke(self, "init"_id);
    if (!truthy(call(getattr(global("inspect"_id), "isawaitable"_id), result))) {
        setattr(self, "_init_pending"_id, none());
        return;
    }
    object asyncio = global("asyncio"_id);
    object pending = call(getattr(asyncio, "_get_running_loop"_id)).is_none()
                         ? result
                         : call_method(asyncio, "ensure_future"_id, result);
    setattr(self, "_init_pending"_id, pending);
    setattr(self, "init"_id, getattr(self, "_await_init"_id));
}

object construct(handle self, object hostshim, Text host, Int port, Dict config, OptText historian_moniker_mqtt,
                 VarArgs args, VarKwargs kwargs) {
    // A subclass test on the class itself (a non-class fails in issubclass).
    if (hostshim.is_none() || !is_subclass(hostshim, global("Gatehouse"_id)))
        raise(PyExc_Exception, "hostshim must be an instance of Gatehouse");

    object id = py(str(call(getattr(global("uuid"_id), "uuid4"_id))));
    object impl = call_with(hostshim, args, kwargs);
    object environ = getattr(global("os"_id), "environ"_id);
    object sim_id = call_method(environ, "get"_id, "KORVA_SIM_ID", "sim-unknown");
    host_core_attributes().set_up(self, {id, host, port, impl, config, sim_id, py("unknown"), tuple()});

    bool enabled_here = false;
    if (!historian_moniker_mqtt.is_none()) {
        object historian = global("telemetry_historian"_id);
        object was_enabled = getattr_opt(historian, "enabled"_id);
        static const KwNames kw{"run_id", "moniker_mqtt", "source"};
        call_kw(getattr(historian, "enable"_id), kw, getattr(self, "run_id"_id), historian_moniker_mqtt,
                getattr(self, "sim_id"_id));
        enabled_here = !(was_enabled.is_valid() && truthy(was_enabled));
    }
    try {
        require_async_operations(impl);
        start_init(self);
    } catch (...) {
        // What this construction enabled does not outlive it.
        if (enabled_here) {
            std::exception_ptr failure = current_error();
            (void)attempt_now([] { return call(getattr(global("telemetry_historian"_id), "disable"_id)); });
            std::rethrow_exception(failure);
        }
        throw;
    }
    return none();
}

// Every awaiter shares one run of the pending init (a task once a loop runs
// it), and sees its result or its error.
Task<object> await_init(object self) {
    object pending = getattr_opt(self, "_init_pending"_id);
    if (!pending.is_valid() || pending.is_none()) co_return none();
    object asyncio = global("asyncio"_id);
    if (!truthy(call_method(asyncio, "isfuture"_id, pending))) {
        pending = call_method(asyncio, "ensure_future"_id, pending);
        setattr(self, "_init_pending"_id, pending);
    }
    co_return co_await pending;
}

// Hands one record to the historian, which queues it for its own thread.
Task<object> handle_log(object, Text category, Text category_sub, object obj) {
    static const KwNames kw{"category", "category_sub", "data"};
    call_kw(getattr(global("telemetry_historian"_id), "sink"_id), kw, category, category_sub, obj);
    co_return none();
}

Task<object> not_implemented(object) {
    raise(PyExc_NotImplementedError);
    co_return none();
}

// ------------------------------------------------------------- requests --

object response(PyObject* message) { return call(getattr(global("proto"_id), message)); }

template <class... V>
object response(PyObject* message, const KwNames& kw, V&&... values) {
    return call_kw(getattr(global("proto"_id), message), kw, std::forward<V>(values)...);
}

object deserializer() { return getattr(global("Deserializer"_id), "deserialize"_id); }

object serialize(handle value) { return call(getattr(global("Serializer"_id), "serialize"_id), value); }

Task<object> make(object self, object req) {
    object impl = getattr(self, "hostshim"_id);
    co_await call_method(impl, "make"_id, getattr(req, "remote_url"_id));
    co_return response("RemoteAgentMakeResponse"_id);
}

Task<object> reset(object self, object) {
    co_await call_method(getattr(self, "hostshim"_id), "reset"_id);
    co_return response("RemoteAgentResetResponse"_id);
}

Task<object> close(object self, object) {
    co_await call_method(getattr(self, "hostshim"_id), "close"_id);
    co_return response("RemoteAgentCloseResponse"_id);
}

Task<object> compute_reward(object self, object req) {
    object impl = getattr(self, "hostshim"_id);
    object decode = deserializer();
    object transformed_sensors = call(decode, getattr(req, "transformed_sensors"_id));
    object action = call(decode, getattr(req, "action"_id));
    object sim_reward = call(decode, getattr(req, "sim_reward"_id));
    object reward = co_await call_method(impl, "compute_reward"_id, std::move(transformed_sensors), std::move(action),
                                         std::move(sim_reward));
    static const KwNames kw{"reward"};
    co_return response("ComputeRewardResponse"_id, kw, serialize(reward));
}

// The hooks whose request carries the (transformed) sensors and the action:
// decode both, await the implementation's hook of the same name, and put the
// result, encoded or as it is, into the response's one field.
Task<object> sensors_and_action(object self, object req, PyObject* hook, PyObject* message, const KwNames& field,
                                bool encode) {
    object impl = getattr(self, "hostshim"_id);
    object decode = deserializer();
    object sensors = call(decode, getattr(req, "transformed_sensors"_id));
    object action = call(decode, getattr(req, "action"_id));
    object result = co_await call_method(impl, hook, std::move(sensors), std::move(action));
    co_return response(message, field, encode ? serialize(result) : result);
}

// These five hand their request to sensors_and_action's coroutine itself
// (no coroutine of their own around it).
Task<object> compute_action_mask(object self, object req) {
    static const KwNames kw{"action_mask"};
    return sensors_and_action(std::move(self), std::move(req), "compute_action_mask"_id, "ComputeActionMaskResponse"_id,
                              kw, true);
}

Task<object> compute_success_criteria(object self, object req) {
    static const KwNames kw{"success_criteria"};
    return sensors_and_action(std::move(self), std::move(req), "compute_success_criteria"_id,
                              "ComputeSuccessCriteriaResponse"_id, kw, false);
}

Task<object> compute_termination(object self, object req) {
    static const KwNames kw{"termination"};
    return sensors_and_action(std::move(self), std::move(req), "compute_termination"_id,
                              "ComputeTerminationResponse"_id, kw, false);
}

// The request's `transformed_sensors` field carries the raw sensors here.
Task<object> transform_sensors(object self, object req) {
    static const KwNames kw{"transformed_sensors"};
    return sensors_and_action(std::move(self), std::move(req), "transform_sensors"_id, "TransformSensorResponse"_id, kw,
                              true);
}

Task<object> transform_action(object self, object req) {
    static const KwNames kw{"transformed_action"};
    return sensors_and_action(std::move(self), std::move(req), "transform_action"_id, "TransformActionResponse"_id, kw,
                              true);
}

Task<object> filtered_sensor_space(object self, object) {
    object names = co_await call_method(getattr(self, "hostshim"_id), "filtered_sensor_space"_id);
    static const KwNames kw{"filtered_sensors"};
    co_return response("FilteredSensorSpaceResponse"_id, kw, serialize(names));
}

// None keeps the simulator's action space (a response without the field);
// anything else, whatever its truth, is sent.
Task<object> get_custom_action_space(object self, object) {
    object space = co_await call_method(getattr(self, "hostshim"_id), "get_custom_action_space"_id);
    if (space.is_none()) co_return response("GetCustomActionSpaceResponse"_id);
    object encoded = call(getattr(global("Serializer"_id), "serialize_gym_space_as_datatype"_id), space);
    static const KwNames kw{"action_space"};
    co_return response("GetCustomActionSpaceResponse"_id, kw, encoded);
}

void define_host_core() {
    ClassBuilder b(kModule, "HostCore", {global("ABC"_id)}, Meta::ABC);
    b.doc("The abstract base of every teacher server. A transport subclasses it, supplies init, start and stop, and "
          "answers each request through the operation of the same name, whose body here decodes the request, "
          "awaits the implementation it built from the class it was given, and encodes the response.");
    b.attr("_attribute_table", host_core_attributes().described());
    b.def<&construct>("__init__", arg("hostshim"), arg("host"), arg("port"), arg("config", shared_empty_dict),
                      arg("historian_moniker_mqtt", nullptr), arg("args"), arg("kwargs"))
        .check_order({"port", "host", "config", "historian_moniker_mqtt"})  // the adapter's own order
        .def<&handle_log>("_handle_log", arg("category"), arg("category_sub"), arg("obj"))
        .def_abstract<&not_implemented>("init")
        .def_abstract<&not_implemented>("start")
        .def_abstract<&not_implemented>("stop")
        .def_abstract<&make>("make", arg("req"))
        .def_abstract<&reset>("reset", arg("req", nullptr))
        .def_abstract<&close>("close", arg("req", nullptr))
        .def_abstract<&compute_reward>("compute_reward", arg("req", nullptr))
        .def_abstract<&compute_action_mask>("compute_action_mask", arg("req", nullptr))
        .def_abstract<&compute_success_criteria>("compute_success_criteria", arg("req", nullptr))
        .def_abstract<&compute_termination>("compute_termination", arg("req", nullptr))
        .def_abstract<&transform_sensors>("transform_sensors", arg("req", nullptr))
        .def_abstract<&transform_action>("transform_action", arg("req", nullptr))
        .def_abstract<&filtered_sensor_space>("filtered_sensor_space", arg("req", nullptr))
        .def_abstract<&get_custom_action_space>("get_custom_action_space", arg("req", nullptr))
        .def<&await_init>("_await_init");
    bind("HostCore", b.build());
}

}  // namespace

NB_MODULE(hostcore, m) {
    init_module(m);
    object abc = import("abc");
    bind("ABC", getattr(abc, "ABC"_id));
    bind("abstractmethod", getattr(abc, "abstractmethod"_id));
    bind_import("asyncio", "asyncio");
    bind_import("inspect", "inspect");
    bind_import("os", "os");
    bind_import("uuid", "uuid");
    bind_import("proto", "korva_core.proto.vantorium.v1.main_pb2");
    bind_import_attr("Gatehouse", "korva_core.networking.remote_agent.gatehouse", "Gatehouse");
    bind_import_attr("Serializer", "korva_core.networking.serializer", "Serializer");
    bind_import_attr("Deserializer", "korva_core.networking.deserializer", "Deserializer");
    bind_import_attr("telemetry_historian", "korva_core.singletons.telemetry_historian", "telemetry_historian");
    bind_import_attr("is_coroutine", "korva_core.utils.coroutine_util", "is_coroutine");
    define_host_core();
}
