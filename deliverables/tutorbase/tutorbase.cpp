// korva_core.orchestration.agent.tutorbase: TutorBase, the base class that
// users subclass to write a teacher. All its behaviour is in the defaults of
// the eight hooks, the completion check, its name and text form, and how it
// takes part in copying and pickling.
#include <korva/toolkit.hpp>

namespace {

using namespace korva;

constexpr const char* kModule = "korva_core.orchestration.agent.tutorbase";

Logger logger;  // bound for subclasses' sake; the class itself logs nothing

// ------------------------------------------------------------ construction --

const Attributes& tutor_base_attributes() {
    static const Attributes table{
        {"action_space"_name, Start::None, "the action space the teacher was given, if any"},
        {"sensor_space"_name, Start::None, "the sensor space the teacher was given, if any"},
        {"scenario"_name, Start::None, "the scenario add_scenario() gave last"},
    };
    return table;
}

object construct(handle self, VarArgs, VarKwargs) {
    tutor_base_attributes().set_up(self, {});
    return none();
}

// ------------------------------------------------------------------ hooks --

// The bodies of the abstract hooks, reached only through super(): the error
// is raised when the coroutine runs, not when it is made.
Task<object> compute_reward(object, Dict, object, object) {
    raise(PyExc_NotImplementedError, "`compute_reward` method is not implemented");
    co_return none();
}

Task<object> compute_action_mask(object, Dict, object) { co_return none(); }

Task<object> compute_success_criteria(object, Dict, object) {
    raise(PyExc_NotImplementedError, "`compute_success_criteria` method is not implemented");
    co_return none();
}

Task<object> compute_termination(object, Dict, object) { co_return py(false); }

Task<object> transform_sensors(object, object sensors, object) { co_return sensors; }

Task<object> transform_action(object, Dict, object) {
    raise(PyExc_NotImplementedError, "`transform_action` method is not implemented");
    co_return none();
}

Task<object> filtered_sensor_space(object) {
    raise(PyExc_NotImplementedError, "`filtered_sensor_space` method is not implemented");
    co_return none();
}

Task<object> get_custom_action_space(object) { co_return none(); }

Task<object> reset(object) { co_return none(); }

// Success first; termination only when success holds. Neither result is
// converted: a falsy success comes back as it is.
Task<object> is_compute_done(object self, object transformed_sensors, object action) {
    object success = co_await invoke_async(self, "compute_success_criteria"_id, transformed_sensors, action);
    if (!truthy(success)) co_return success;
    co_return co_await invoke_async(self, "compute_termination"_id, transformed_sensors, action);
}

object add_scenario(handle self, object scenario) {
    setattr(self, "scenario"_id, scenario);
    return none();
}

// The `name` attribute (own or inherited), else the class's own name.
object get_name(handle self) {
    if (object name = getattr_opt(self, "name"_id); name.is_valid()) return name;
    return getattr(type_of(self), "__name__"_id);
}

// "Teacher: " and the name: a text as it is, anything else as an f-string
// writes it.
object text_form(handle self) {
    object name = invoke(self, "_get_name"_id);
    return py(cat("Teacher: ", utf8(is_str(name) ? name : format(name, ""))));
}

object getstate(handle self) { return dict_of(getattr(self, "__dict__"_id)); }

object setstate(handle self, object state) {
    call_method(getattr(self, "__dict__"_id), "update"_id, state);
    return none();
}

// A teacher is shared, never duplicated, by deep copies of what holds it.
object deepcopy(handle self, object) { return borrow(self); }

// typing.List[item]
object list_of_type(handle item) { return call_method(global("List"_id), "__getitem__"_id, item); }

void define_tutor_base() {
    object dict_type = import_attr("builtins", "dict");
    object bool_type = import_attr("builtins", "bool");
    object float_type = import_attr("builtins", "float");
    object str_type = import_attr("builtins", "str");
    object list_of_bool = list_of_type(bool_type);
    object list_of_str = list_of_type(str_type);
    auto sensors_and = [&](PyObject* result_key, object result) {
        DictBuilder d;
        d.set("transformed_sensors"_id, dict_type);
        if (result_key) d.set(result_key, result);
        return d.done();
    };

    ClassBuilder b(kModule, "TutorBase", {global("ABC"_id)}, Meta::ABC);
    b.doc("The base class of every teacher (published teacher API). A teacher transforms the raw sensor values, "
          "computes each step's reward from the simulator's, decides success and termination, may mask actions or "
          "give the policy an action space of its own and maps its actions back, and names the sensors it keeps. "
          "Subclasses override the four abstract hooks at least; every hook is a coroutine.");
    b.attr("_attribute_table", tutor_base_attributes().described());
    b.def<&construct>("__init__", arg("args"), arg("kwargs"))
        .def_abstract<&compute_reward>("compute_reward", arg("transformed_sensors"), arg("action"), arg("sim_reward"))
        .def<&compute_action_mask>("compute_action_mask", arg("transformed_sensors"), arg("action"))
        .def_abstract<&compute_success_criteria>("compute_success_criteria", arg("transformed_sensors"), arg("action"))
        .def<&compute_termination>("compute_termination", arg("transformed_sensors"), arg("action"))
        .def<&transform_sensors>("transform_sensors", arg("sensors"), arg("action"))
        .def_abstract<&transform_action>("transform_action", arg("transformed_sensors"), arg("action"))
        .def_abstract<&filtered_sensor_space>("filtered_sensor_space")
        .def<&get_custom_action_space>("get_custom_action_space")
        .def<&reset>("reset")
        .def<&is_compute_done>("is_compute_done", arg("transformed_sensors"), arg("action"))
        .def<&add_scenario>("add_scenario", arg("scenario"))
        .def<&get_name>("_get_name")
        .def<&text_form>("__str__")
        .def<&text_form>("__repr__")
        .def<&getstate>("__getstate__")
        .def<&setstate>("__setstate__", arg("state"))
        .def<&deepcopy>("__deepcopy__", arg("memo"));
    b.annotate("compute_reward", sensors_and("return"_id, float_type))
        .annotate("compute_action_mask", sensors_and("return"_id, list_of_bool))
        .annotate("compute_success_criteria", sensors_and("return"_id, bool_type))
        .annotate("compute_termination", sensors_and("return"_id, bool_type))
        .annotate("transform_action", sensors_and(nullptr, none()))
        .annotate("filtered_sensor_space", DictBuilder().set("return"_id, list_of_str).done())
        .annotate("is_compute_done", DictBuilder().set("return"_id, bool_type).done())
        .annotate("add_scenario", DictBuilder().set("scenario"_id, global("Scenario"_id)).done())
        .annotate("__str__", DictBuilder().set("return"_id, str_type).done())
        .annotate("__repr__", DictBuilder().set("return"_id, str_type).done());
    bind("TutorBase", b.build());
}

}  // namespace

NB_MODULE(tutorbase, m) {
    init_module(m);
    object abc = import("abc");
    bind("ABC", getattr(abc, "ABC"_id));
    bind("abstractmethod", getattr(abc, "abstractmethod"_id));
    bind_import_attr("List", "typing", "List");
    bind_import_attr("Scenario", "korva_core.orchestration.scenario.scenario", "Scenario");
    object logger_module = import("korva_core.utils.logger");
    logger.bind(call(getattr(logger_module, "get_logger"_id), kModule));
    define_tutor_base();
}
