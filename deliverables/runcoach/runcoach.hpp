// What the runcoach sources share: the module's names, the attribute table,
// the shared helpers and the operations by source file.
#pragma once

#include <korva/toolkit.hpp>

namespace runcoach {

using namespace korva;

inline constexpr const char* kModule = "korva_core.runcoach";

// Names bound when the module loads (looked up in its dictionary when used):
// ABC, os, io, sys, signal, logger_util, warnings_util, TrainerConfig,
// PostProcessingConfig, TrainerTargetEnum, settings, telemetry,
// telemetry_historian, debug_util, validate_util, kubernetes_direct_mode_util,
// APINoCode, Orchestration, Agent, NetworkMgr, _null_stdout, logger and the
// class RunCoach. Its log lines carry no tag.
extern Logger logger;

// The instance attributes of RunCoach (construction.cpp).
const Attributes& run_coach_attributes();

// helpers.cpp: self.config.<section>.<name> (or self.config.<name> when
// section is null), read at the moment of use.
object config_value(handle self, PyObject* section, PyObject* name);
// The settings object's attribute `name`, read through the module's
// `settings` at each use.
object setting(PyObject* name);
// Raises the not-implemented error of a required operation.
[[noreturn]] void not_implemented(const char* operation);

namespace ops {
// construction.cpp
object construct(handle self, Dict config);
// steps.cpp
Task<object> handle_kubernetes(object self, object orchestration, Int train_cycles);
Task<object> init(object self, object orchestration, Int train_cycles);
Task<object> init_simulator(object self);
Task<object> init_trainer(object self, OptList trainer_custom_modules, Int train_cycles);
Task<object> init_orchestration(object self, object orchestration);
Task<object> init_historian(object self);
object get_run_id(handle self);
// the base bodies of the abstract operations
object train(handle self, object orchestration, Int train_cycles);
Task<object> train_async(object self, object orchestration, Int train_cycles);
Task<object> init_cluster(object self, OptList modules, OptList dependencies);
object init_network_mgr(handle self, object config);
object init_env_mgr(handle self, object actor_network_mgr);
Task<object> create_executable_orchestration(object self, object orchestration, object top_agent);
object is_running(handle self);
object close(handle self);
object handle_signal_interrupt(handle self, object signal, object frame);
object postprocess(handle self, object orchestration, object postprocess_config);
// console.cpp
Task<object> init_system(object self);
object print_log_line(handle self, OptText header, Int length);
object print_run_info(handle self);
object print_header(handle self, Int length);
object print_debug_info(handle self);
}  // namespace ops

}  // namespace runcoach
