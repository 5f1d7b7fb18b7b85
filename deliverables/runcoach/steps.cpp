// RunCoach: the start-up sequence and its orchestration,
// historian and trainer steps, remote job submission, and the base bodies of
// the abstract operations.
#include "runcoach.hpp"

namespace runcoach::ops {

namespace {

// Reads the named TrainerTargetEnum member through the module binding on each call.
object target_member(PyObject* name) { return getattr(global("TrainerTargetEnum"_id), name); }

// KUBERNETES, KUBERNETES_JOB and KORVA count as remote, and remote targets skip local
// run-directory formation in init_orchestration; handle_kubernetes submits only KUBERNETES and
// KORVA, so KUBERNETES_JOB returns False there.
bool is_remote_target(handle type) {
    return equal(type, target_member("KUBERNETES"_id)) || equal(type, target_member("KUBERNETES_JOB"_id)) ||
           equal(type, target_member("KORVA"_id));
}

// The last component of a local run's directory: the orchestration's id as
// text. It must name one directory inside the working directory.
object run_directory_name(handle orchestration) {
    // A non-text id is turned into text with str(), so an id of 42 names the directory "42".
    object id = call_method(orchestration, "get_id"_id);
    object text = is_str(id) ? id : py(str(id));
    // Rejects the empty text, ".", "..", either path separator and NUL; an id such as "a/b" raises
    // ValueError, so the run directory is always exactly one level below its base.
    if (is_text(text, "") || is_text(text, ".") || is_text(text, "..") || contains(text, py("/")) ||
        contains(text, py("\\")) || contains(text, py(std::string_view("\0", 1))))
        raise_value_error(cat("Orchestration id ", korva::repr(text),
                              " cannot name a run directory: it must be a single path component"));
    return text;
}

// The working directory a local run's directory is formed in: the configured
// one. A directory this trainer formed earlier (still in place) is not
// configured, so a repeated step forms the same run directory again.
object configured_working_directory(handle self, handle current) {
    // The attribute is read optionally because it does not exist until a first local
    // init_orchestration has set it.
    object formed = getattr_opt(self, "_run_directory"_id);
    // With base "/w" and id "7", the first call forms "/w/7" and stores it as the active
    // directory; a repeated call sees "/w/7" equal to _run_directory, goes back to "/w" and forms
    // "/w/7" again instead of "/w/7/7".
    if (formed.is_valid() && !formed.is_none() && equal(current, formed)) return getattr(self, "_working_directory"_id);
    return borrow(current);
}

// A new APINoCode client is built on each call, using settings.URL_API read at that moment with
// "/v1" appended.
object platform_jobs() {
    object base_url = py(cat(setting("URL_API"_id), "/v1"));
    object client = call(global("APINoCode"_id), base_url);
    return getattr(client, "jobs"_id);
}

}  // namespace

// ------------------------------------------------------------ start-up --

Task<object> init(object self, object orchestration, Int train_cycles) {
    // The flag is set only after every step has succeeded, so a start-up that raised part way can
    // be called again.
    if (truthy(getattr(self, "_is_initialized"_id))) raise_runtime_error("Trainer already initialized");
    // Each step is called through self by name, so a subclass override of any step or of
    // print_log_line is the one that runs.
    invoke(self, "print_log_line"_id, "Init System");
    co_await invoke_async(self, "init_system"_id);
    invoke(self, "print_log_line"_id, "Init Orchestration");
    co_await invoke_async(self, "init_orchestration"_id, orchestration);
    // A dry run has written its job configuration and closed the trainer:
    // nothing is left to start.
    if (truthy(config_value(self, "flags"_id, "dry_run_enabled"_id))) co_return none();
    invoke(self, "print_log_line"_id, "Init Distributed Cluster");
    // The remote modules are read again before init_trainer rather than this value being reused.
    object modules = call_method(orchestration, "get_remote_loaded_modules"_id);
    object dependencies = call_method(orchestration, "get_remote_dependencies"_id);
    co_await invoke_async(self, "init_cluster"_id, modules, dependencies);
    invoke(self, "print_log_line"_id, "Init Simulator");
    co_await invoke_async(self, "init_simulator"_id);
    invoke(self, "print_log_line"_id, "Init Historian");
    co_await invoke_async(self, "init_historian"_id);
    invoke(self, "print_log_line"_id, "Init Trainer");
    modules = call_method(orchestration, "get_remote_loaded_modules"_id);
    co_await invoke_async(self, "init_trainer"_id, modules, train_cycles);
    // Set only after init_trainer returns, so init_trainer's own already-initialized guard passes
    // during init.
    setattr(self, "_is_initialized"_id, true);
    co_return none();
}

// The co_return is never reached; not_implemented always raises.
Task<object> init_simulator(object) {
    not_implemented("init_simulator");
    co_return none();
}

// The historian is switched on in settings before RUN_ID, the moniker and the topic are read from
// it; the source is always "sdk-trainer".
Task<object> init_historian(object) {
    object settings = global("settings"_id);
    call_method(settings, "_enable_historian"_id);
    // These keyword names pair in order with the four values passed at the enable call.
    static const KwNames kw{"run_id", "moniker_mqtt", "topic", "source"};
    object run_id = getattr(settings, "RUN_ID"_id);
    object moniker = getattr(settings, "KORVA_HISTORIAN_MONIKER"_id);
    object topic = getattr(settings, "KORVA_HISTORIAN_TOPIC"_id);
    call_method_kw(global("telemetry_historian"_id), "enable"_id, kw, run_id, moniker, topic, "sdk-trainer");
    co_return none();
}

// The custom-modules argument is accepted but not used here.
Task<object> init_trainer(object self, OptList, Int train_cycles) {
    if (truthy(getattr(self, "_is_initialized"_id))) raise_runtime_error("Trainer already initialized");
    logger.info_text([] { return "Trainer: Initializing"; });
    logger.info_text([] { return "- Performing PreChecks"; });
    // A count below one trains nothing: zero, and a negative count too.
    if (train_cycles.value() <= 0) {
        logger.info_text([] { return "    - Train Iters > 0: NOK"; });
        // The count as given: one beyond 64 bits is not shown clamped.
        raise(PyExc_Exception, cat("Not training any agents as the number of training cycles is ", train_cycles, "."));
    }
    logger.info_text([] { return "    - Train Iters > 0: OK"; });
    logger.info_text([] { return "- Loading Trainer System"; });
    object type = config_value(self, "target"_id, "type"_id);
    logger.info_text([&] { return cat("    - Core Trainer: OK (target: '", type, "')"); });
    // _init_env_mgr receives self.network_mgr, which the attribute table starts as None.
    object env_mgr = invoke(self, "_init_env_mgr"_id, getattr(self, "network_mgr"_id));
    setattr(self, "env_mgr"_id, env_mgr);
    logger.info_text([] { return "    - Env Manager: OK"; });
    object debug = call_method(global("debug_util"_id), "get_debug_info"_id);
    object payload = DictBuilder().set("target"_id, type).set("debug"_id, debug).done();
    // Telemetry gets the target type together with the debug information from debug_util.
    call_method(global("telemetry"_id), "track"_id, "trainer_initialized", payload);
    static const KwNames kw{"category", "category_sub", "data"};
    call_method_kw(global("telemetry_historian"_id), "sink"_id, kw, "trainer", "initialized",
                   DictBuilder().set("target"_id, config_value(self, "target"_id, "type"_id)).done());
    logger.info_text([] { return "Trainer: initialized"; });
    co_return none();
}

// ---------------------------------------------------------- orchestration --

Task<object> init_orchestration(object self, object orchestration) {
    logger.info_text([] { return "Orchestration - Initializing..."; });
    // The orchestration's own init is awaited before any directory is set or any validation is
    // done.
    co_await call_method(orchestration, "init"_id);
    object config = getattr(self, "config"_id);
    // For a local target the active working directory becomes a per-run directory; for a remote
    // target it stays as configured.
    if (!is_remote_target(config_value(self, "target"_id, "type"_id))) {
        object base = configured_working_directory(self, getattr(config, "active_working_directory"_id));
        // For example, base "/data" and id "run1" give "/data/run1".
        std::string prefix = cat(base, "/");
        object run_directory = py(cat(prefix, run_directory_name(orchestration)));
        // Both paths are stored so that a later call can recognise its own run directory in
        // configured_working_directory.
        setattr(self, "_working_directory"_id, base);
        setattr(self, "_run_directory"_id, run_directory);
        setattr(config, "active_working_directory"_id, run_directory);
    }
    call_method(orchestration, "set_active_directory"_id, getattr(config, "active_working_directory"_id));

    // The validator yields a two-item (is_valid, errors) pair.
    object result = co_await call_method(global("validate_util"_id), "validate_orchestration"_id, orchestration);
    auto [is_valid, errors] = unpack<2>(result);
    if (!truthy(is_valid)) {
        logger.error_text([] { return "Orchestration is not valid, cannot train, received the following errors: "; });
        std::string listed;
        for (const object& error : iterate(errors)) {
            std::string text = str(error);
            logger.error_text([&] { return cat("- ", text); });
            // Errors are joined with "; ", so ["a", "b"] becomes "a; b"; an empty list is reported
            // as "no errors given".
            listed += cat(listed.empty() ? "" : "; ", text);
        }
        raise_value_error(
            cat("Orchestration is not valid, cannot train: ", listed.empty() ? "no errors given" : listed));
    }

    logger.info_text([] { return "Orchestration - Running PreChecks"; });
    logger.info_text([] { return "- Validate Orchestration: OK"; });
    logger.info_text([] { return "- Orchestration Dependency Graph: OK"; });
    // The graph is built before the training order is asked for.
    call_method(orchestration, "build_graph"_id);
    // Any exception from get_training_order is captured here and re-raised below, chained from the
    // original.
    auto order = attempt_now([&] { return call_method(orchestration, "get_training_order"_id); });
    if (!order) {
        const CaughtError& error = order.error();
        // Logged with its trace: standard output may be silenced by now.
        logger.log_exc(Level::Error, error.python(), "%s", cat("- Training Order: NOK (", error.text(), ")"));
        raise_from(PyExc_Exception, cat("Could not get the training order: ", error.text()), error.python());
    }
    logger.info_text([] { return "- Training Order: OK"; });

    // A dry run writes the generated job configuration as JSON to
    // dry_run_output_dir/dry_run_output_file, then closes the trainer.
    if (truthy(config_value(self, "flags"_id, "dry_run_enabled"_id))) {
        object out_dir = config_value(self, "flags"_id, "dry_run_output_dir"_id);
        object path = py(cat(out_dir, "/", config_value(self, "flags"_id, "dry_run_output_file"_id)));
        logger.info_text([&] { return cat("- Dry Run Enabled, Skipping Training, sinking it to ", path); });
        object job = call_method(global("kubernetes_direct_mode_util"_id), "_generate_job_config"_id, config,
                                 orchestration);
        static const KwNames exist_ok{"exist_ok"};
        // exist_ok=True lets an existing output directory pass.
        call_method_kw(global("os"_id), "makedirs"_id, exist_ok, out_dir, true);
        object file = call_method(global("io"_id), "open"_id, path, "w");
        // The write is captured so that the file is closed even when it fails; the captured error
        // is raised again after the close.
        auto written = attempt_now([&] { call_method(file, "write"_id, call_method(job, "model_dump_json"_id)); });
        call_method(file, "close"_id);
        written.rethrow_error();
        co_return co_await invoke_async(self, "_close"_id);
    }
    logger.info_text([] { return "Orchestration Loaded"; });
    logger.info_text([&] { return orchestration; });
    co_return none();
}

// --------------------------------------------------------- job submission --

Task<object> handle_kubernetes(object self, object orchestration, Int train_cycles) {
    // Returns True once a job has been submitted, and False for targets this method does not
    // submit.
    object config = getattr(self, "config"_id);
    if (equal(config_value(self, "target"_id, "type"_id), target_member("KUBERNETES"_id))) {
        // In development mode the job goes to the cluster directly; otherwise it goes through the
        // platform jobs API.
        if (truthy(getattr(config_value(self, "target"_id, "kubernetes"_id), "is_dev"_id))) {
            logger.info_text([] {
                return "Development mode enabled. Submitting the job directly - logs will only be available inside "
                       "the cluster.";
            });
            co_await call_method(global("kubernetes_direct_mode_util"_id), "submit_job"_id, config, orchestration,
                                 train_cycles);
        } else {
            logger.info_text([] {
                return "Submitting the orchestration to remote Kubernetes cluster. Logs will be streamed to the "
                       "no-code app.";
            });
            co_await call_method(platform_jobs(), "submit_kubernetes"_id, config, orchestration, train_cycles);
        }
        co_return py(true);
    }
    if (equal(config_value(self, "target"_id, "type"_id), target_member("KORVA"_id))) {
        logger.info_text([] { return "Submitting job to Korva"; });
        co_await call_method(platform_jobs(), "submit_korva"_id, config, orchestration, train_cycles);
        co_return py(true);
    }
    co_return py(false);
}

// RUN_ID is read from settings on every call, not stored on the trainer.
object get_run_id(handle) { return setting("RUN_ID"_id); }

// ------------------------------------------------ abstract operations --

object train(handle, object, Int) { not_implemented("train"); }
// Each base body raises NotImplementedError naming its Python method, for example "_train not
// implemented but is required"; the coroutine bodies need their unreachable co_return.
Task<object> train_async(object, object, Int) {
    not_implemented("_train");
    co_return none();
}
Task<object> init_cluster(object, OptList, OptList) {
    not_implemented("init_cluster");
    co_return none();
}
object init_network_mgr(handle, object) { not_implemented("_init_network_mgr"); }
object init_env_mgr(handle, object) { not_implemented("_init_env_mgr"); }
Task<object> create_executable_orchestration(object, object, object) {
    not_implemented("_create_executable_orchestration");
    co_return none();
}
object is_running(handle) { not_implemented("is_running"); }
object close(handle) { not_implemented("close"); }
object handle_signal_interrupt(handle, object, object) { not_implemented("_handle_signal_interrupt"); }
object postprocess(handle, object, object) { not_implemented("postprocess"); }

}  // namespace runcoach::ops
