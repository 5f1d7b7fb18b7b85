// korva_core.networking.remote_agent.isolation_server.hostshim: HostShim, the
// teacher server implementation that serves a teacher chosen at run time: on
// make it loads the teacher class (a TutorBase) from a plug-in URL, makes one
// teacher, and forwards every hook to it as it is. It converts, catches and
// logs nothing.
#include <korva/toolkit.hpp>

namespace {

using namespace korva;

constexpr const char* kModule = "korva_core.networking.remote_agent.isolation_server.hostshim";

// ------------------------------------------------------------ construction --

const Attributes& host_shim_attributes() {
    static const Attributes table{
        {"remote_url"_name, Start::None, "the plug-in URL make() was given last"},
        {"impl_cls_module"_name, Start::None, "the plug-in module the loader gave"},
        {"impl_cls"_name, Start::None, "the teacher class (a TutorBase) the loader gave"},
        {"impl_cls_instance"_name, Start::None, "the teacher every hook is forwarded to"},
        {"deps"_name, Start::None, "the plug-in's dependencies the loader gave"},
    };
    return table;
}

object construct(handle self, VarArgs, VarKwargs) {
    host_shim_attributes().set_up(self, {});
    return none();
}

// ------------------------------------------------------------ the teacher --

// Only a class written against TutorBase is served: anything else the loader
// hands back (another class, a factory) is refused before it is called, as a
// URL that names no teacher (a TypeError the transport tells from the
// teacher's own).
void require_teacher_class(handle teacher_class) {
    auto derives = attempt_now([&] { return py(is_subclass(teacher_class, global("TutorBase"_id))); });
    if (!derives || !truthy(derives.value()))
        raise(global("NotATeacherClassError"_id).ptr(),
              cat("the plug-in's teacher class ", korva::repr(teacher_class), " does not derive from TutorBase"));
}

// The URL is kept before the loader runs; module, class, dependencies and the
// new teacher are stored together after it, without a suspension between
// them, and only once the loader gave exactly three values and a TutorBase.
Task<object> make(object self, Text remote_url) {
    setattr(self, "remote_url"_id, remote_url);
    object loader = getattr(global("plugin_util"_id), "load_from_url"_id);
    object loaded = co_await call(loader, remote_url);
    auto [module, teacher_class, deps] = unpack<3>(loaded);
    require_teacher_class(teacher_class);
    setattr(self, "impl_cls_module"_id, module);
    setattr(self, "impl_cls"_id, teacher_class);
    setattr(self, "deps"_id, deps);
    setattr(self, "impl_cls_instance"_id, call(teacher_class));
    co_return none();
}

// A new teacher of the held class in place of the previous one, whose own
// reset is not called: nothing it gathered carries over.
Task<object> reset(object self) {
    object teacher_class = getattr(self, "impl_cls"_id);
    if (teacher_class.is_none())
        raise(global("NoTeacherError"_id).ptr(), "HostShim has no teacher class: make one first");
    setattr(self, "impl_cls_instance"_id, call(teacher_class));
    co_return none();
}

Task<object> close(object self) {
    setattr(self, "impl_cls_instance"_id, none());
    co_return none();
}

// The teacher held when the hook starts; it answers even if make, reset or
// close replace it while the hook is suspended.
object teacher_of(handle self) {
    object teacher = getattr(self, "impl_cls_instance"_id);
    if (teacher.is_none())
        raise(global("NoTeacherError"_id).ptr(), "HostShim holds no teacher: make one (or reset after close) first");
    return teacher;
}

Task<object> filtered_sensor_space(object self) {
    co_return co_await call_method(teacher_of(self), "filtered_sensor_space"_id);
}

Task<object> compute_action_mask(object self, object transformed_sensors, object action) {
    co_return co_await call_method(teacher_of(self), "compute_action_mask"_id, transformed_sensors, action);
}

Task<object> compute_reward(object self, object transformed_sensors, object action, object sim_reward) {
    co_return co_await call_method(teacher_of(self), "compute_reward"_id, transformed_sensors, action, sim_reward);
}

Task<object> compute_success_criteria(object self, object transformed_sensors, object action) {
    co_return co_await call_method(teacher_of(self), "compute_success_criteria"_id, transformed_sensors, action);
}

Task<object> compute_termination(object self, object transformed_sensors, object action) {
    co_return co_await call_method(teacher_of(self), "compute_termination"_id, transformed_sensors, action);
}

Task<object> transform_sensors(object self, object sensors, object action) {
    co_return co_await call_method(teacher_of(self), "transform_sensors"_id, sensors, action);
}

Task<object> transform_action(object self, object transformed_sensors, object action) {
    co_return co_await call_method(teacher_of(self), "transform_action"_id, transformed_sensors, action);
}

// Optional on the teacher: a teacher without it (or no teacher at all) keeps
// the simulator's action space.
Task<object> get_custom_action_space(object self) {
    object hook = getattr_opt(getattr(self, "impl_cls_instance"_id), "get_custom_action_space"_id);
    if (!hook.is_valid()) co_return none();
    co_return co_await call(hook);
}

void define_host_shim() {
    ClassBuilder b(kModule, "HostShim", {global("RemoteAgentGatehouse"_id)}, Meta::ABC);
    b.doc("Serves a teacher loaded from a plug-in URL: make() loads the teacher class and makes one teacher, "
          "reset() makes a new one, close() drops it, and every hook is forwarded to the teacher unchanged.");
    b.attr("_attribute_table", host_shim_attributes().described());
    b.def<&construct>("__init__", arg("args"), arg("kwargs"))
        .def<&make>("make", arg("remote_url"))
        .def<&reset>("reset")
        .def<&close>("close")
        .def<&filtered_sensor_space>("filtered_sensor_space")
        .def<&compute_action_mask>("compute_action_mask", arg("transformed_sensors"), arg("action"))
        .def<&compute_reward>("compute_reward", arg("transformed_sensors"), arg("action"), arg("sim_reward"))
        .def<&compute_success_criteria>("compute_success_criteria", arg("transformed_sensors"), arg("action"))
        .def<&compute_termination>("compute_termination", arg("transformed_sensors"), arg("action"))
        .def<&transform_sensors>("transform_sensors", arg("sensors"), arg("action"))
        .def<&transform_action>("transform_action", arg("transformed_sensors"), arg("action"))
        .def<&get_custom_action_space>("get_custom_action_space");
    bind("HostShim", b.build());
}

}  // namespace

NB_MODULE(hostshim, m) {
    init_module(m);
    bind_import("plugin_util", "korva_core.utils.plugin_util");
    bind_import_attr("TutorBase", "korva_core.orchestration.agent.tutorbase", "TutorBase");
    bind_import_attr("RemoteAgentGatehouse", "korva_core.networking", "RemoteAgentGatehouse");
    // What a request that needs a teacher gets while none is held: the caller's
    // missing make, which a transport tells apart from the teacher's own errors.
    bind_import_attr("NoTeacherError", "korva_core.networking", "NoTeacherError");
    bind_import_attr("NotATeacherClassError", "korva_core.networking", "NotATeacherClassError");
    define_host_shim();
}
