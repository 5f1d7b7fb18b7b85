// The helpers the recordkeeper sources share: values, JSON text, what is
// still the module's own, and the Parquet objects the node's attributes hold.
#include "recordkeeper.hpp"

#include <vector>

namespace recordkeeper {

// ------------------------------------------------------------- values --

bool is_empty(handle value) { return is_null(value) || !truthy(value); }

// Encodes with the module's JsonEncoder class, takes ownership of the returned bytes, and copies
// them by length so embedded NUL bytes are kept.
std::string encode_json(handle value) {
    nb::bytes text = nb::steal<nb::bytes>(json::encode(value, global("JsonEncoder"_id)).release());
    return std::string(text.c_str(), text.size());
}

// The attribute must already exist; while it holds None, an asyncio.Lock is made and stored, so
// every later call returns that same lock.
object lock_of(handle self, PyObject* name) {
    object lock = getattr(self, name);
    if (lock.is_none()) {
        lock = call(getattr(global("asyncio"_id), "Lock"_id));
        setattr(self, name, lock);
    }
    return lock;
}

// Calls loop.run_in_executor(None, function, *args) on the running loop, so it runs in the default
// executor and gives back its awaitable.
object in_executor(handle function, std::initializer_list<handle> args) {
    object loop = call(getattr(global("asyncio"_id), "get_running_loop"_id));
    std::vector<PyObject*> raw = {loop.ptr(), Py_None, function.ptr()};
    for (handle a : args) raw.push_back(a.ptr());
    return vectorcall_method("run_in_executor"_id, raw.data(), raw.size());
}

void warn_unsynced(handle path, std::string_view warning) {
    // An empty warning means the directory was synced, so nothing is logged.
    if (warning.empty()) return;
    logger.warning(kTag, "%s is written, but its directory could not be synced: %s", path,
                   py(surrogate_escaped(warning)));
}

// ------------------------------------------------------------ own code --

bool is_own_native(handle self, PyObject* name) {
    // True only when the name resolves to a native method whose definition carries that same name.
    const FuncDef* def = native_method(self, name);
    return def && equal(def->name, name);
}

namespace {
struct OwnFunction {
    PyObject* name;
    PyObject* function;
};
std::vector<OwnFunction>& own_functions() {
    // Never freed, so the registry and the references it owns outlive static destruction.
    static auto* functions = new std::vector<OwnFunction>();  // kept for the process
    return *functions;
}
}  // namespace

void bind_own(const char* name, object function) {
    bind(name, function);
    // The registry takes over the reference. Names are interned because is_own_function compares
    // them by pointer.
    own_functions().push_back({intern(name), function.release().ptr()});
}

bool is_own_function(handle function, PyObject* name) {
    // The first entry with a matching name decides, so a second bind_own under the same name never
    // matches.
    for (const OwnFunction& own : own_functions())
        if (own.name == name) return own.function == function.ptr();
    return false;
}

// ---------------------------------------------------- Parquet objects --

namespace {

template <class T>
T* native_value(handle o) {
    T* out = nullptr;
    // Null, or an object of another type, gives nullptr instead of raising.
    if (!is_null(o) && nb::try_cast<T*>(o, out)) return out;
    return nullptr;
}

}  // namespace

object new_writer_object(std::unique_ptr<PartFile> part) { return nb::cast(WriterObject{std::move(part)}); }

PartFile* writer_part(handle o) {
    WriterObject* w = native_value<WriterObject>(o);
    return w ? w->part.get() : nullptr;
}

void mark_metadata(handle o) {
    // Does nothing for objects that are not writers.
    if (WriterObject* w = native_value<WriterObject>(o)) w->metadata = true;
}

bool holds_metadata(handle o) {
    WriterObject* w = native_value<WriterObject>(o);
    return w && w->metadata;
}

object new_schema_object(std::shared_ptr<arrow::Schema> schema, StepLayout layout) {
    return nb::cast(SchemaObject{std::move(schema), std::move(layout)});
}

std::shared_ptr<arrow::Schema> schema_of(handle o) {
    SchemaObject* s = native_value<SchemaObject>(o);
    return s ? s->schema : nullptr;
}

StepLayout layout_of(handle self) {
    SchemaObject* s = native_value<SchemaObject>(getattr(self, "_schema"_id));
    // Raises until `_schema` holds a SchemaObject. The layout is returned by value.
    if (!s) raise_runtime_error("Historian schema not initialized");
    return s->layout;
}

}  // namespace recordkeeper
