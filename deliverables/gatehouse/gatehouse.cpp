// korva_core.networking.remote_agent.gatehouse: Gatehouse, the interface of a
// teacher server. `make` loads the teacher a remote caller names; the eight
// hooks of the teacher contract answer with it. It holds no state and logs
// nothing; its abstract bodies are reached only through super().
#include <korva/toolkit.hpp>

namespace {

using namespace korva;

constexpr const char* kModule = "korva_core.networking.remote_agent.gatehouse";

Task<object> make(object, Text) {
    raise(PyExc_NotImplementedError);
    co_return none();
}

// Kept apart from the shared body below because compute_reward takes a third argument, sim_reward,
// after the sensors and the action.
Task<object> compute_reward(object, Dict, object, object) {
    raise(PyExc_NotImplementedError);
    co_return none();
}

// The hooks that take the (transformed) sensors and the action.
Task<object> with_sensors(object, Dict, object) {
    // One body serves five abstract hooks: compute_action_mask, compute_success_criteria,
    // compute_termination, transform_sensors and transform_action.
    raise(PyExc_NotImplementedError);
    co_return none();
}

Task<object> filtered_sensor_space(object) {
    raise(PyExc_NotImplementedError);
    co_return none();
}

// Registered with def rather than def_abstract, so a subclass may leave it out and callers then
// get None.
Task<object> get_custom_action_space(object) { co_return none(); }

void define_gatehouse() {
    // Any and Dict come from the module globals that NB_MODULE binds, so define_gatehouse must run
    // after those binds.
    object any = global("Any"_id);
    object dict = global("Dict"_id);
    object bool_type = import_attr("builtins", "bool");
    object str_type = import_attr("builtins", "str");
    // Maps the sensors argument to Dict and action to Any, and adds "return" only for a valid
    // result: compute_termination gets {transformed_sensors: Dict, action: Any, return: bool},
    // while compute_reward, passed object(), gets no return hint.
    auto hints = [&](PyObject* sensors, object result) {
        DictBuilder d;
        d.set(sensors, dict).set("action"_id, any);
        if (result.is_valid()) d.set("return"_id, result);
        return d.done();
    };

    // ABC as base and metaclass makes any subclass that does not override every def_abstract hook
    // fail to instantiate.
    ClassBuilder b(kModule, "Gatehouse", {global("ABC"_id)}, Meta::ABC);
    b.doc("The interface of a teacher server: make(remote_url) loads a teacher, and the eight teacher hooks answer "
          "with it. get_custom_action_space is optional (None by default); the others are abstract.");
    b.def_abstract<&make>("make", arg("remote_url"))
        .def_abstract<&compute_reward>("compute_reward", arg("transformed_sensors"), arg("action"), arg("sim_reward"))
        .def_abstract<&with_sensors>("compute_action_mask", arg("transformed_sensors"), arg("action"))
        .def_abstract<&with_sensors>("compute_success_criteria", arg("transformed_sensors"), arg("action"))
        .def_abstract<&with_sensors>("compute_termination", arg("transformed_sensors"), arg("action"))
        .def_abstract<&with_sensors>("transform_sensors", arg("sensors"), arg("action"))
        .def_abstract<&with_sensors>("transform_action", arg("transformed_sensors"), arg("action"))
        .def_abstract<&filtered_sensor_space>("filtered_sensor_space")
        .def<&get_custom_action_space>("get_custom_action_space");
    b.annotate("make", DictBuilder().set("remote_url"_id, str_type).set("return"_id, none()).done())
        .annotate("compute_reward", hints("transformed_sensors"_id, object()))
        .annotate("compute_action_mask", hints("transformed_sensors"_id, object()))
        .annotate("compute_success_criteria", hints("transformed_sensors"_id, bool_type))
        .annotate("compute_termination", hints("transformed_sensors"_id, bool_type))
        .annotate("transform_sensors", hints("sensors"_id, dict))
        .annotate("transform_action", hints("transformed_sensors"_id, any))
        .annotate("filtered_sensor_space",
                  DictBuilder().set("return"_id, call_method(global("List"_id), "__getitem__"_id, str_type)).done());
    bind("Gatehouse", b.build());
}

}  // namespace

NB_MODULE(gatehouse, m) {
    init_module(m);
    object abc = import("abc");
    // ABC must be bound before define_gatehouse reads it as the class base.
    bind("ABC", getattr(abc, "ABC"_id));
    bind("abstractmethod", getattr(abc, "abstractmethod"_id));
    object typing = import("typing");
    bind("Any", getattr(typing, "Any"_id));
    bind("Dict", getattr(typing, "Dict"_id));
    bind("List", getattr(typing, "List"_id));
    // Runs last because it reads the ABC, Any, Dict and List globals bound above.
    define_gatehouse();
}
