// korva_core.runcoach: the abstract base class of every trainer. This file
// binds the module's names, applies the warning filters and defines the class;
// the attribute table and the constructor are in construction.cpp, the shared
// helpers in helpers.cpp, the operations in steps.cpp and console.cpp.
#include "runcoach.hpp"

namespace runcoach {

// The module-wide logger, declared extern in the header so every runcoach source shares it; it is
// bound during module load from logger_util.get_logger with the module name "korva_core.runcoach".
Logger logger;

namespace {

// Builds the RunCoach class and binds it into the module dictionary; it reads ABC through
// global(), so it must run after that name is bound at module load.
void define_run_coach() {
    using namespace ops;
    // The class takes ABC as its base; every def_abstract entry below is backed by a body in
    // steps.cpp that raises NotImplementedError naming its Python method.
    ClassBuilder b(kModule, "RunCoach", {global("ABC"_id)}, Meta::ABC);
    b.doc("The abstract base class of every trainer: the ordered start-up of a training run (system, "
          "orchestration, distributed cluster, simulator, historian, trainer), the orchestration checks and "
          "dry run, the console output of a run and the hand-over of remote targets to job submission.");
    // Exposes the described instance-attribute table (config, _is_initialized, network_mgr) on the
    // class itself.
    b.attr("_attribute_table", run_coach_attributes().described());
    // __init__ defaults config to a shared empty dict, from which construct builds the
    // TrainerConfig; init_trainer defaults to no custom modules and one train cycle, and both
    // print methods default to a width of 80.
    b.def<&construct>("__init__", arg("config", shared_empty_dict))
        .def<&handle_kubernetes>("handle_kubernetes", arg("orchestration"), arg("train_cycles"))
        .def<&init>("init", arg("orchestration"), arg("train_cycles"))
        .def<&init_system>("init_system")
        .def<&init_simulator>("init_simulator")
        .def<&init_trainer>("init_trainer", arg("trainer_custom_modules", nullptr), arg("train_cycles", 1))
        .def<&init_orchestration>("init_orchestration", arg("orchestration"))
        .def<&init_historian>("init_historian")
        .def_abstract<&train>("train", arg("orchestration"), arg("train_cycles"))
        .def_abstract<&train_async>("_train", arg("orchestration"), arg("train_cycles"))
        .def_abstract<&init_cluster>("init_cluster", arg("trainer_custom_modules", nullptr),
                                     arg("trainer_custom_dependencies", nullptr))
        .def_abstract<&init_network_mgr>("_init_network_mgr", arg("config"))
        .def_abstract<&init_env_mgr>("_init_env_mgr", arg("actor_network_mgr"))
        .def<&get_run_id>("get_run_id")
        .def<&print_log_line>("print_log_line", arg("header", nullptr), arg("length", 80))
        .def<&print_run_info>("_print_run_info")
        .def<&print_header>("_print_header", arg("length", 80))
        .def<&print_debug_info>("_print_debug_info")
        .def_abstract<&create_executable_orchestration>("_create_executable_orchestration", arg("orchestration"),
                                                        arg("top_agent"))
        .def_abstract<&is_running>("is_running")
        .def_abstract<&close>("close")
        .def_abstract<&handle_signal_interrupt>("_handle_signal_interrupt", arg("signal"), arg("frame"))
        .def_abstract<&postprocess>("postprocess", arg("orchestration"), arg("postprocess_config"));
    // The declared field types, as a Python class declares them.
    object any = import_attr("typing", "Any");
    // env_mgr is annotated here but is not in the attribute table: it exists only after
    // init_trainer sets it from _init_env_mgr.
    b.attr("__annotations__", DictBuilder()
                                  .set("_is_initialized"_id, import_attr("builtins", "bool"))
                                  .set("env_mgr"_id, any)
                                  .set("network_mgr"_id, any)
                                  .done());
    // Binds the built class under the name RunCoach in the module dictionary.
    bind("RunCoach", b.build());
}

}  // namespace

}  // namespace runcoach

using namespace runcoach;

// Module initialisation runs in a fixed order: the module itself, then every imported name, then
// the logger, the warning filters and finally the class, whose definition depends on names bound
// earlier.
NB_MODULE(runcoach, m) {
    init_module(m);
    // Each name bound here is looked up by name at use through global(), so all of them must be
    // bound before any RunCoach method runs.
    bind_import_attr("ABC", "abc", "ABC");
    bind_import("os", "os");
    bind_import("io", "io");
    bind_import("sys", "sys");
    bind_import("signal", "signal");
    object logger_util = bind_import("logger_util", "korva_core.utils.logger");
    object warnings_util = bind_import("warnings_util", "korva_core.utils.warnings_util");
    bind_import_attr("TrainerConfig", "korva_core.config.trainer_config", "TrainerConfig");
    bind_import_attr("PostProcessingConfig", "korva_core.config.trainer_config", "PostProcessingConfig");
    bind_import_attr("TrainerTargetEnum", "korva_core.trainer_target_enum", "TrainerTargetEnum");
    bind_import_attr("settings", "korva_core.settings", "settings");
    bind_import_attr("telemetry", "korva_core.singletons.telemetry", "telemetry");
    bind_import_attr("telemetry_historian", "korva_core.singletons.telemetry_historian", "telemetry_historian");
    bind_import("debug_util", "korva_core.utils.debug");
    bind_import("validate_util", "korva_core.utils.validate_util");
    bind_import("kubernetes_direct_mode_util", "korva_core.networking.kubernetes_direct_mode_util");
    bind_import_attr("APINoCode", "korva_api.nocode.main", "APINoCode");
    bind_import_attr("Orchestration", "korva_core.orchestration.orchestration", "Orchestration");
    bind_import_attr("Agent", "korva_core.orchestration", "Agent");
    bind_import_attr("NetworkMgr", "korva_core.networking.network_mgr", "NetworkMgr");
    // The stream that silences direct prints while a run has them switched off.
    bind("_null_stdout", none());

    // The logger is bound only after logger_util has been imported and bound above.
    logger.bind(call(getattr(logger_util, "get_logger"_id), kModule));
    // The warning filters are applied once at module load, before the class is defined.
    call_method(warnings_util, "apply"_id);
    define_run_coach();
}
