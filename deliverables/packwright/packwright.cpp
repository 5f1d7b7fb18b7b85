// korva_core.orchestration.packwright: turns a finished job directory into an
// offline inference bundle. For every trainable entity of the job's
// orchestration definition it stages the newest per-cycle policy checkpoint
// holding the entity's ONNX file into the bundle, points the entity's
// config.model.checkpoint_uri at the copy, then lets the orchestration model
// write the bundle's manifest.
//
// Filesystem work goes through the host's os, shutil and io modules, so paths
// keep exactly the text (and the undecodable bytes) the host gives them.
//
// Each staged file replaces its destination whole: it is written beside it
// under a temporary name, synced, then renamed into place, so that a bundle's
// file is always the old one or the new one, whether an export is killed
// while it copies or two exports write one bundle at once.
#include <korva/toolkit.hpp>

#include <algorithm>
#include <array>
#include <string_view>
#include <utility>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace packwright {

using namespace korva;

constexpr const char* kModule = "korva_core.orchestration.packwright";

Logger logger;

namespace {

// The keys of the definition that hold trainable entities, in staging order,
// with the kind shown in log lines and the bundle sub-directory.
struct EntityKey {
    const char* kind;
    const char* subdir;
};
constexpr std::array<EntityKey, 4> kEntityKeys = {{
    {"agent", "agents"},                   // "agents"
    {"orchestrator", "orchestrators"},     // "agent_orchestrators"
    {"coordinated agent", "coordinated"},  // "agents_coordinated"
    {"grouped agent", "agents"},           // "agent_groups": groups of agents, one level deeper
}};
constexpr std::size_t kGroups = 3;

PyObject* key_name(std::size_t index) {
    switch (index) {
        case 0: return "agents"_id;
        case 1: return "agent_orchestrators"_id;
        case 2: return "agents_coordinated"_id;
        default: return "agent_groups"_id;
    }
}

object os_path() { return getattr(global("os"_id), "path"_id); }

template <class... A>
object join(A&&... parts) {
    return call_method(os_path(), "join"_id, std::forward<A>(parts)...);
}

bool is_file(handle path) { return truthy(call_method(os_path(), "isfile"_id, path)); }

// True when `path` is a regular file (links followed); false when it, or a
// folder on its way, is absent or no folder, or when its name is too long for
// the file system (no such file can be there: an entity name of 300
// characters is one without a checkpoint). Any other failure to look (a link
// loop, no permission) is the caller's to see: a checkpoint that cannot be
// read is not one that holds no policy.
bool is_regular_file(handle path) {
    auto found = attempt_now([&] { return call_method(global("os"_id), "stat"_id, path); });
    if (!found) {
        const CaughtError& error = found.error();
        if (error.matches(PyExc_FileNotFoundError) || error.matches(PyExc_NotADirectoryError)) return false;
        if (error.matches(PyExc_OSError) &&
            equal(getattr(error.python(), "errno"_id), getattr(global("errno"_id), "ENAMETOOLONG"_id)))
            return false;
        error.rethrow();
    }
    return S_ISREG(static_cast<mode_t>(as_int(getattr(found.value(), "st_mode"_id))));
}

object job_extra(handle job_dir) { return DictBuilder().set("job_dir"_id, job_dir).done(); }
object entity_extra(handle kind, handle name) {
    return DictBuilder().set("kind"_id, kind).set("entity_name"_id, name).done();
}

void require_entity(handle item) {
    if (!is_dict(item)) raise_type_error(cat("an orchestration entity is a JSON object, not ", type_name_of(item)));
}

// ------------------------------------------------------ trainable entities --
//
// The lazy sequence of (entity, kind, bundle sub-directory) triples: an
// iterator whose position lives in its attributes.

const Attributes& trainable_entities_attributes() {
    static const Attributes table{
        {"_definition"_name, Start::Given, "the orchestration definition walked"},
        {"_key"_name, Start::Zero, "index into kEntityKeys of the key being walked"},
        {"_items"_name, Start::None, "iterator over the current key's array or group"},
        {"_groups"_name, Start::None, "iterator over the groups"},
    };
    return table;
}

object construct_trainable_entities(handle self, Dict definition) {
    trainable_entities_attributes().set_up(self, {definition});
    return none();
}

object entities_next(handle self) {
    object definition = getattr(self, "_definition"_id);
    for (;;) {
        long long key = as_int(getattr(self, "_key"_id));
        if (key >= static_cast<long long>(kEntityKeys.size())) raise(PyExc_StopIteration, "");
        const EntityKey& k = kEntityKeys[static_cast<std::size_t>(key)];
        const bool groups = key == static_cast<long long>(kGroups);
        object items = getattr(self, "_items"_id);
        if (!items.is_none()) {
            object item = next_item(items);
            if (item.is_valid()) {
                require_entity(item);
                return tuple(item, k.kind, k.subdir);
            }
            setattr(self, "_items"_id, none());
            if (!groups) setattr(self, "_key"_id, key + 1);
            continue;
        }
        if (groups) {
            object group_iter = getattr(self, "_groups"_id);
            if (!group_iter.is_none()) {
                object group = next_item(group_iter);
                if (group.is_valid()) {
                    setattr(self, "_items"_id, iterator_of(group));
                } else {
                    setattr(self, "_groups"_id, none());
                    setattr(self, "_key"_id, key + 1);
                }
                continue;
            }
        }
        // The key's value, not begun yet: absent, null, false, zero or empty yields nothing.
        object value = get(definition, key_name(static_cast<std::size_t>(key)));
        if (!value.is_valid() || !truthy(value)) {
            setattr(self, "_key"_id, key + 1);
            continue;
        }
        setattr(self, groups ? "_groups"_id : "_items"_id, iterator_of(value));
    }
}

object entities_iter(handle self) { return borrow(self); }

object iter_trainable_entities(Dict orchestration_json) {
    return call(global("_TrainableEntities"_id), orchestration_json);
}

// ------------------------------------------------------------ checkpoints --

// The number after the last "_" of a checkpoint directory's name, as int()
// reads it; 0 when it is no integer.
object checkpoint_timestamp(handle entry_name) {
    object text = call_method(entry_name, "rpartition"_id, "_");
    object suffix = item_at(text, 2);
    auto number = attempt_now([&] { return call(import_attr("builtins", "int"), suffix); });
    if (!number) {
        if (!number.error().matches(PyExc_ValueError)) number.rethrow_error();
        return py(0);
    }
    return number.value();
}

object find_latest_checkpoint_with_onnx(Text checkpoints_dir, Text name) {
    // A missing checkpoints directory lists nothing; any other failure to list
    // it (a link loop, no permission) is the caller's to see, not a bundle
    // without policies.
    auto listed = attempt_now([&] { return call_method(global("os"_id), "listdir"_id, checkpoints_dir); });
    if (!listed) {
        if (!listed.error().matches(PyExc_FileNotFoundError)) listed.rethrow_error();
        return none();
    }
    object onnx_name = py(cat(name, ".onnx"));
    object best, best_timestamp;
    for (const object& entry_name : iterate(listed.value())) {
        if (!truthy(call_method(entry_name, "startswith"_id, "policy_checkpoint_"))) continue;
        object entry = join(checkpoints_dir, entry_name);
        if (!is_regular_file(join(entry, onnx_name))) continue;
        object timestamp = checkpoint_timestamp(entry_name);
        // The highest number wins; among equals the one listed last.
        if (!best.is_valid() || truthy(call_method(timestamp, "__ge__"_id, best_timestamp))) {
            best = entry;
            best_timestamp = timestamp;
        }
    }
    return best.is_valid() ? best : none();
}

// ------------------------------------------------- whole-file replacement --
//
// Every temporary of an export (a copy's, and the manifest the orchestration
// model writes, which names its own the same way) is
// ".packwright-<32 hex digits>.tmp" in its file's folder, and its writer holds
// an exclusive flock on it while it lives (the lock goes with the process
// however it ends). So a temporary that can be locked is one an export left
// behind when it died, and the next export into that folder removes it; one
// still locked is a live export's, left alone, and a name of any other shape
// is never ours.

constexpr std::string_view kTempPrefix = ".packwright-";
constexpr std::string_view kTempSuffix = ".tmp";
constexpr std::size_t kTempTokenLength = 32;

object os_module() { return global("os"_id); }

// A descriptor from os.open, closed however the scope is left.
class Descriptor {
  public:
    explicit Descriptor(handle fd) : fd_(static_cast<int>(as_int(fd))) {}
    Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    Descriptor& operator=(Descriptor&&) = delete;
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    int fd() const { return fd_; }

  private:
    int fd_;
};

bool is_temporary_name(handle name) {
    const std::string text = utf8(name);
    if (text.size() != kTempPrefix.size() + kTempTokenLength + kTempSuffix.size() ||
        !std::string_view(text).starts_with(kTempPrefix) || !std::string_view(text).ends_with(kTempSuffix))
        return false;
    const std::string_view token = std::string_view(text).substr(kTempPrefix.size(), kTempTokenLength);
    return std::all_of(token.begin(), token.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// An exclusive lock without waiting; false when another holds it.
bool try_lock(const Descriptor& file) { return ::flock(file.fd(), LOCK_EX | LOCK_NB) == 0; }

// Whether the descriptor is still the file at `path` (not removed, or
// replaced, since).
bool same_file(const Descriptor& file, handle path) {
    struct stat held{};
    if (::fstat(file.fd(), &held) != 0) return false;
    auto now = attempt_now([&] { return call_method(os_module(), "stat"_id, path); });
    if (!now) {
        if (!now.error().matches(PyExc_OSError)) now.rethrow_error();
        return false;
    }
    return as_int(getattr(now.value(), "st_dev"_id)) == static_cast<long long>(held.st_dev) &&
           as_int(getattr(now.value(), "st_ino"_id)) == static_cast<long long>(held.st_ino);
}

void remove_quietly(handle path) {
    (void)attempt_now([&] { return call_method(os_module(), "unlink"_id, path); });
}

// Removes the temporaries in `folder` whose export is gone.
void remove_stale_temporaries(handle folder) {
    for (const object& name : iterate(call_method(os_module(), "listdir"_id, folder))) {
        if (!is_temporary_name(name)) continue;
        object path = join(folder, name);
        // Never through a link, and never waiting on a pipe: only a file of
        // this folder is one of ours.
        auto opened = attempt_now(
            [&] { return call_method(os_module(), "open"_id, path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC); });
        if (!opened) {
            if (!opened.error().matches(PyExc_OSError)) opened.rethrow_error();
            continue;
        }
        Descriptor file(opened.value());
        struct stat st{};
        if (::fstat(file.fd(), &st) == 0 && S_ISREG(st.st_mode) && try_lock(file) && same_file(file, path))
            remove_quietly(path);
    }
}

// A new temporary in `folder`, created and locked.
struct Temporary {
    Descriptor file;
    object path;
};

Temporary open_temporary(handle folder) {
    for (;;) {
        object token = call_method(call_method(os_module(), "urandom"_id, 16), "hex"_id);
        object path = join(folder, py(cat(kTempPrefix, utf8(token), kTempSuffix)));
        Descriptor file(call_method(os_module(), "open"_id, path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
        // Another export's clean-up may take it between the creation and the
        // lock: that one is removed, and a new name is taken.
        if (try_lock(file) && same_file(file, path)) return Temporary{std::move(file), path};
    }
}

// Copies `source` (links followed) with its metadata over `destination`,
// which is replaced whole: written beside, synced, renamed into place. The
// temporary is locked until it has its final name or is gone.
void replace_with_copy(handle source, handle destination) {
    Temporary temporary = open_temporary(call_method(os_path(), "dirname"_id, destination));
    try {
        object shutil = global("shutil"_id);
        call_method(shutil, "copyfile"_id, source, temporary.path);
        call_method(shutil, "copystat"_id, source, temporary.path);
        call_method(os_module(), "fsync"_id, temporary.file.fd());
        call_method(os_module(), "replace"_id, temporary.path, destination);
    } catch (...) {
        remove_quietly(temporary.path);
        throw;
    }
}

// Makes the names renamed into `folder` durable. A file system that cannot
// sync a folder (EINVAL) keeps its names as it can.
void sync_folder(handle folder) {
    Descriptor directory(call_method(os_module(), "open"_id, folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    auto synced = attempt_now([&] { return call_method(os_module(), "fsync"_id, directory.fd()); });
    if (!synced && !(synced.error().matches(PyExc_OSError) &&
                     equal(getattr(synced.error().python(), "errno"_id), getattr(global("errno"_id), "EINVAL"_id))))
        synced.rethrow_error();
}

// --------------------------------------------------------------- staging --

// Refuses a name that would leave the entity's bundle folder.
void require_plain_name(handle name) {
    if (!is_str(name)) raise_type_error(cat("an entity's name is text, not ", type_name_of(name)));
    if (is_text(name, ".") || is_text(name, "..") || contains(name, getattr(global("os"_id), "sep"_id)))
        raise_value_error(cat("entity name ", korva::repr(name), " is not a plain file name"));
}

object stage_local_checkpoint(Dict entity, Text kind, Text checkpoints_dir, Text bundle_subdir,
                              object full_checkpoint) {
    object name = get_or(entity, "name"_id, py(""));
    object type = get_or(entity, "type"_id, none());
    if (contains(global("_CONTROLLER_TYPES"_id), type)) {
        logger.log_extra(Level::Info, entity_extra(kind, name), "controller type (%s) — no checkpoint needed, skipping",
                         type);
        return none();
    }
    require_plain_name(name);
    object chosen = call(global("_find_latest_checkpoint_with_onnx"_id), checkpoints_dir, name);
    if (chosen.is_none()) {
        logger.log_extra(Level::Warning, entity_extra(kind, name),
                         "no ONNX checkpoint found under '%s'; leaving checkpoint_uri unset", checkpoints_dir);
        return none();
    }
    object destination = join(bundle_subdir, name, "checkpoint");
    static const KwNames exist_ok{"exist_ok"};
    call_method_kw(global("os"_id), "makedirs"_id, exist_ok, destination, true);
    remove_stale_temporaries(destination);
    if (truthy(full_checkpoint)) {
        for (const object& entry : iterate(call_method(global("os"_id), "listdir"_id, chosen)))
            replace_with_copy(join(chosen, entry), join(destination, entry));
    } else {
        object onnx_name = py(cat(name, ".onnx"));
        replace_with_copy(join(chosen, onnx_name), join(destination, onnx_name));
    }
    sync_folder(destination);
    object config = get(entity, "config"_id);
    if (!config.is_valid()) {
        config = new_dict();
        set_item(entity, "config"_id, config);
    }
    object model = get(config, "model"_id);
    if (!model.is_valid()) {
        model = new_dict();
        set_item(config, "model"_id, model);
    }
    set_item(model, "checkpoint_uri"_id, call_method(os_path(), "abspath"_id, destination));
    logger.log_extra(Level::Info, entity_extra(kind, name), "staged '%s' -> %s",
                     call_method(os_path(), "basename"_id, chosen), destination);
    return none();
}

// ---------------------------------------------------------------- export --

object read_definition(handle path) {
    object file = call_method(global("io"_id), "open"_id, path, "r");
    auto parsed = attempt_now([&] { return call_method(global("json"_id), "load"_id, file); });
    call_method(file, "close"_id);
    return call(global("normalize_v1_keys"_id), parsed.value());
}

Task<object> export_packwright(Text job_dir, Text out_dir, object full_checkpoint) {
    object definition_path = join(job_dir, "agent.json");
    if (!is_file(definition_path))
        raise(PyExc_FileNotFoundError,
              cat("No agent.json in '", job_dir,
                  "' — this job never reached an orchestration definition (check trainer.log; the job may have "
                  "failed or been cancelled before training started)"));
    object definition = read_definition(definition_path);
    object checkpoints_dir = join(job_dir, "output", "checkpoints");
    logger.log_extra(Level::Info, job_extra(job_dir), "Staging local job checkpoints from '%s'", checkpoints_dir);
    object stage = global("_stage_local_checkpoint"_id);
    for (const object& triple : iterate(call(global("_iter_trainable_entities"_id), definition))) {
        auto [entity, kind, subdir] = unpack<3>(triple);
        call(stage, entity, kind, checkpoints_dir, join(out_dir, subdir), full_checkpoint);
    }
    object model = call_method(global("Orchestration"_id), "from_json"_id, definition);
    // What a killed export left beside the manifest goes before a new one is written.
    if (truthy(call_method(os_path(), "isdir"_id, out_dir))) remove_stale_temporaries(out_dir);
    object manifest = co_await call_method(model, "export_local"_id, out_dir);
    logger.log_extra(Level::Info, job_extra(job_dir), "Exported inference bundle: %s", manifest);
    if (!manifest.is_none() && !is_str(manifest))
        raise_type_error(
            cat("the orchestration model's export gave ", type_name_of(manifest), ", not the manifest's path"));
    co_return manifest;
}

void define_trainable_entities() {
    ClassBuilder b(kModule, "_TrainableEntities");
    b.doc("The trainable entities of an orchestration definition as (entity, kind, bundle sub-directory) triples, "
          "produced one at a time.");
    b.attr("_attribute_table", trainable_entities_attributes().described());
    b.def<&construct_trainable_entities>("__init__", arg("orchestration_json"))
        .def<&entities_iter>("__iter__")
        .def<&entities_next>("__next__");
    bind("_TrainableEntities", b.build());
}

}  // namespace

}  // namespace packwright

using namespace packwright;

NB_MODULE(packwright, m) {
    init_module(m);
    bind_import("os", "os");
    bind_import("errno", "errno");
    bind_import("io", "io");
    bind_import("json", "json");
    bind_import("shutil", "shutil");
    bind_import_attr("normalize_v1_keys", "korva_core.utils.v1_compat", "normalize_v1_keys");
    bind_import_attr("Orchestration", "korva_core.orchestration.orchestration", "Orchestration");
    object logger_util = bind_import("logger_util", "korva_core.utils.logger");
    logger.bind(call(getattr(logger_util, "get_logger"_id), kModule));
    bind("_CONTROLLER_TYPES",
         call(import_attr("builtins", "frozenset"),
              tuple("AgentController", "AgentOrchestratorController", "SkillController", "SkillSelectorController")));
    define_trainable_entities();
    bind("_iter_trainable_entities",
         free_function<&iter_trainable_entities>(kModule, "_iter_trainable_entities", arg("orchestration_json")));
    bind("_find_latest_checkpoint_with_onnx",
         free_function<&find_latest_checkpoint_with_onnx>(kModule, "_find_latest_checkpoint_with_onnx",
                                                          arg("checkpoints_dir"), arg("name")));
    bind("_stage_local_checkpoint",
         free_function<&stage_local_checkpoint>(kModule, "_stage_local_checkpoint", arg("entity"), arg("kind"),
                                                arg("checkpoints_dir"), arg("bundle_subdir"), arg("full_checkpoint")));
    bind("export_packwright", free_function<&export_packwright>(kModule, "export_packwright", arg("job_dir"),
                                                                arg("out_dir"), arg("full_checkpoint", false)));
}
