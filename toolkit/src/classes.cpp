/*
 * Defines korva_function, a Python callable that fronts a native FuncDef: a signature plus either
 * a plain or a coroutine implementation. ClassBuilder gathers such functions and other attributes
 * into a namespace dict and creates the class through type or abc.ABCMeta. The function type binds
 * to instances through its descriptor slot and is called by vectorcall. It also exposes __code__,
 * __defaults__ and __annotations__, so inspect treats it like a Python function.
 * init_function_type must run before any function is made, because allocation uses func_type.
 * native_method and invoke_async_raw let native callers run an async operation directly when the
 * instance's class resolves it to one of these functions.
 */
#include "korva/classes.hpp"
#include "korva/values.hpp"

#include <structmember.h>

namespace korva {

namespace {

// Instance layout of korva_function; func_members publishes the offsets of vectorcall, dict and
// weakrefs. def is only pointed to: dealloc leaves it, and the def outlives every function made
// from it.
struct FuncObject {
    PyObject_HEAD vectorcallfunc vectorcall;
    FuncDef* def;
    PyObject* dict;
    PyObject* module;
    PyObject* doc;
    PyObject* weakrefs;
    PyObject* annotations;  // made on first use, as a Python function's are
};

// Null until init_function_type has created the heap type.
PyTypeObject* func_type = nullptr;

// When free is false, args[0] is self and binding starts after it. When free is true, every
// argument is bound and the implementation sees None as self. An async def returns a new korva
// coroutine wrapping the Task, not the Task's result. Any C++ exception becomes the pending Python
// error, plus a traceback entry at the def's site.
PyObject* func_vectorcall(PyObject* callable, PyObject* const* args, std::size_t nargsf, PyObject* kwnames) {
    auto* f = reinterpret_cast<FuncObject*>(callable);
    Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    const FuncDef* def = f->def;
    // A method called with no arguments at all has no self to pass, so it fails before binding.
    if (nargs < 1 && !def->free) {
        PyErr_Format(PyExc_TypeError, "%U() needs an argument", def->qualname);
        return nullptr;
    }
    try {
        Args a;
        // kwnames is passed through unchanged; only the positional count excludes self.
        if (def->free) {
            def->sig.bind(a, args, static_cast<std::size_t>(nargs), kwnames);
            if (def->async)
                return wrap(def->async(none(), std::move(a)), def->name, def->qualname, &def->site).release().ptr();
            return def->plain(Py_None, a).release().ptr();
        }
        def->sig.bind(a, args + 1, static_cast<std::size_t>(nargs - 1), kwnames);
        if (def->async)
            return wrap(def->async(borrow(args[0]), std::move(a)), def->name, def->qualname, &def->site)
                .release()
                .ptr();
        return def->plain(args[0], a).release().ptr();
    } catch (...) {
        restore_exception(current_error());
        add_traceback_entry(def->site.name.c_str(), def->site.file, def->site.line);
        return nullptr;
    }
}

// Looked up on the class (obj null or None), the function itself is returned. Looked up on an
// instance, it becomes a bound method. Py_TPFLAGS_METHOD_DESCRIPTOR lets the interpreter skip
// building that bound method for obj.name(...) calls.
PyObject* func_descr_get(PyObject* self, PyObject* obj, PyObject*) {
    if (obj == nullptr || obj == Py_None) {
        Py_INCREF(self);
        return self;
    }
    return PyMethod_New(self, obj);
}

// Neither the def nor its cached code is released here, since both outlive the function.
void func_dealloc(PyObject* self) {
    auto* f = reinterpret_cast<FuncObject*>(self);
    PyTypeObject* tp = Py_TYPE(self);
    if (f->weakrefs) PyObject_ClearWeakRefs(self);
    Py_CLEAR(f->dict);
    Py_CLEAR(f->module);
    Py_CLEAR(f->doc);
    Py_CLEAR(f->annotations);
    tp->tp_free(self);
    // The type is a heap type, so each instance holds a reference to it, dropped last after the
    // memory is freed.
    Py_DECREF(tp);
}

PyObject* func_repr(PyObject* self) {
    auto* f = reinterpret_cast<FuncObject*>(self);
    return PyUnicode_FromFormat("<korva_function %U at %p>", f->def->qualname, self);
}

PyObject* get_name(PyObject* self, void*) {
    PyObject* n = reinterpret_cast<FuncObject*>(self)->def->name;
    Py_INCREF(n);
    return n;
}
PyObject* get_qualname(PyObject* self, void*) {
    PyObject* n = reinterpret_cast<FuncObject*>(self)->def->qualname;
    Py_INCREF(n);
    return n;
}
PyObject* get_abstract(PyObject* self, void*) {
    return PyBool_FromLong(reinterpret_cast<FuncObject*>(self)->def->abstract);
}

// What inspect reads of a Python function, so that inspect.signature() gives
// the parameters with their defaults and annotations and
// inspect.iscoroutinefunction() recognises a coroutine operation under every
// supported Python: a code object of the same parameters (made once from an
// empty `def` or `async def`), the defaults and the annotations.
PyObject* get_code(PyObject* self, void*) {
    FuncDef* def = reinterpret_cast<FuncObject*>(self)->def;
    try {
        // The code object is built on first access and cached on the def, so later reads return
        // the same object.
        if (!def->code) {
            const Signature& sig = def->sig;
            std::string source = def->async ? "async def " : "def ";
            source += utf8(def->name);
            source += def->free ? "(" : "(self";  // a module function without self declares every argument
            for (std::size_t i = 0; i < sig.size(); ++i) {
                const Param& p = sig.param(i);
                if (i > 0 || !def->free) source += ", ";
                source += p.kind == Kind::VarArgs ? "*" : p.kind == Kind::VarKwargs ? "**" : "";
                source += p.name;
                // Only whether a parameter has a default matters here; the real values come from
                // __defaults__.
                if (sig.default_value(i).is_valid() && p.kind != Kind::VarArgs && p.kind != Kind::VarKwargs)
                    source += "=None";
            }
            source += "): pass\n";
            // compile's second argument is the filename, so co_filename of the generated code is
            // the module name.
            object code = call(import_attr("builtins", "compile"), source, reinterpret_cast<FuncObject*>(self)->module,
                               "exec");
            object scope = new_dict();
            call(import_attr("builtins", "exec"), code, scope);
            object fn = get(scope, def->name);
            def->code = getattr(fn, "__code__"_id).release().ptr();  // kept for the process, as the def is
        }
        Py_INCREF(def->code);
        return def->code;
    } catch (...) {
        restore_exception(current_error());
        return nullptr;
    }
}
// Gathers, in order, the defaults of every non-variadic parameter. These pair one-to-one with the
// "=None" placeholders in the generated code, so inspect matches them to the same trailing
// parameters.
PyObject* get_defaults(PyObject* self, void*) {
    const Signature& sig = reinterpret_cast<FuncObject*>(self)->def->sig;
    try {
        object defaults = new_list();
        for (std::size_t i = 0; i < sig.size(); ++i) {
            Kind kind = sig.param(i).kind;
            if (kind != Kind::VarArgs && kind != Kind::VarKwargs && sig.default_value(i).is_valid())
                append(defaults, sig.default_value(i));
        }
        // A Python function with no defaults reports None, not an empty tuple.
        if (length(defaults) == 0) return none().release().ptr();
        return checked(PyList_AsTuple(defaults.ptr())).release().ptr();
    } catch (...) {
        restore_exception(current_error());
        return nullptr;
    }
}
// Keyword-only defaults are never reported separately.
PyObject* get_kwdefaults(PyObject*, void*) { Py_RETURN_NONE; }
PyObject* get_annotations(PyObject* self, void*) {
    auto* f = reinterpret_cast<FuncObject*>(self);
    // The dict is made lazily. If allocation fails, null is returned with the error set.
    if (!f->annotations && !(f->annotations = PyDict_New())) return nullptr;
    Py_INCREF(f->annotations);
    return f->annotations;
}
// Deleting (value null) or assigning None drops the dict, and the next read makes a fresh empty
// one.
int set_annotations(PyObject* self, PyObject* value, void*) {
    auto* f = reinterpret_cast<FuncObject*>(self);
    if (value == Py_None) value = nullptr;
    if (value && !PyDict_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__annotations__ must be set to a dict object");
        return -1;
    }
    Py_XINCREF(value);
    Py_XSETREF(f->annotations, value);
    return 0;
}

PyGetSetDef func_getset[] = {
    {"__code__", get_code, nullptr, nullptr, nullptr},
    {"__defaults__", get_defaults, nullptr, nullptr, nullptr},
    {"__kwdefaults__", get_kwdefaults, nullptr, nullptr, nullptr},
    {"__annotations__", get_annotations, set_annotations, nullptr, nullptr},
    {"__name__", get_name, nullptr, nullptr, nullptr},
    {"__qualname__", get_qualname, nullptr, nullptr, nullptr},
    {"__isabstractmethod__", get_abstract, nullptr, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// A type made from a spec learns where each instance keeps its vectorcall pointer, dict and
// weak-reference list only through these read-only offset members.
PyMemberDef func_members[] = {
    {"__module__", T_OBJECT, offsetof(FuncObject, module), 0, nullptr},
    {"__doc__", T_OBJECT, offsetof(FuncObject, doc), 0, nullptr},
    {"__vectorcalloffset__", T_PYSSIZET, offsetof(FuncObject, vectorcall), READONLY, nullptr},
    {"__dictoffset__", T_PYSSIZET, offsetof(FuncObject, dict), READONLY, nullptr},
    {"__weaklistoffset__", T_PYSSIZET, offsetof(FuncObject, weakrefs), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

// The object is created without GC tracking. For an async def, the markers set below make
// asyncio.iscoroutinefunction and inspect.iscoroutinefunction report true. Each marker is applied
// only when the running Python provides it.
object make_function(FuncDef* def, const std::string& module, const char* doc) {
    auto* f = PyObject_New(FuncObject, func_type);
    if (!f) throw_current();
    f->vectorcall = func_vectorcall;
    f->def = def;
    f->dict = nullptr;
    f->weakrefs = nullptr;
    f->annotations = nullptr;
    f->module = py(module).release().ptr();
    f->doc = doc ? py(doc).release().ptr() : none().release().ptr();
    // Owned from here on, so an exception in the marker steps releases the new function.
    object fn = steal(reinterpret_cast<PyObject*>(f));
    if (def->async) {
        // The marker asyncio.iscoroutinefunction looks for on non-Python functions.
        object coroutines = import("asyncio.coroutines");
        if (object marker = getattr_opt(coroutines, "_is_coroutine"_id); marker.is_valid())
            setattr(fn, "_is_coroutine"_id, marker);
        object inspect = import("inspect");
        if (object mark = getattr_opt(inspect, "markcoroutinefunction"_id); mark.is_valid()) call(mark, fn);
    }
    return fn;
}

}  // namespace

// Must run before any function is made. type_name and the slot and spec tables are static because
// the created type keeps pointers into them.
void init_function_type(handle module) {
    PyObject* modname = PyModule_GetNameObject(module.ptr());
    if (!modname) throw_current();
    static std::string type_name;
    type_name = str(modname) + ".korva_function";
    Py_DECREF(modname);
    // tp_call forwards to the vectorcall slot, so calls made with a tuple and dict reach
    // func_vectorcall too.
    static PyType_Slot slots[] = {
        {Py_tp_dealloc, reinterpret_cast<void*>(func_dealloc)},
        {Py_tp_repr, reinterpret_cast<void*>(func_repr)},
        {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
        {Py_tp_descr_get, reinterpret_cast<void*>(func_descr_get)},
        {Py_tp_getset, func_getset},
        {Py_tp_members, func_members},
        {0, nullptr},
    };
    static PyType_Spec spec = {
        type_name.c_str(),
        sizeof(FuncObject),
        0,
        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR,
        slots,
    };
    PyObject* t = PyType_FromSpec(&spec);
    if (!t) throw_current();
    func_type = reinterpret_cast<PyTypeObject*>(t);
}

// ------------------------------------------------------------ builder --

ClassBuilder::ClassBuilder(const char* module, const char* name, std::vector<object> bases, Meta meta)
    : module_(module), name_(name), bases_(std::move(bases)), meta_(meta) {
    // Seeds the namespace with __module__ and __qualname__, as a class body would. The qualname is
    // the bare name.
    PyObject* d = PyDict_New();
    if (!d) throw_current();
    ns_ = steal(d);
    PyDict_SetItemString(d, "__module__", py(module_).ptr());
    PyDict_SetItemString(d, "__qualname__", py(name_).ptr());
}

namespace detail {
object make_function(const char* module, const OpName& op, const std::string& qualname, std::vector<Param> params,
                     PlainImpl plain, AsyncImpl async, bool abstract, const char* doc, bool free) {
    // Each FuncDef is heap-allocated and never freed, as are its name and qualname references, so
    // raw pointers to it stay valid for the process.
    auto* def = new FuncDef{Signature(qualname, std::move(params)), plain, async, abstract,
                            free};  // kept for the process
    def->name = intern(op.name);
    def->qualname = py(qualname).release().ptr();
    def->site = Site{qualname, op.at.file_name(), static_cast<int>(op.at.line())};
    return korva::make_function(def, module, doc);
}
}  // namespace detail

// Only meaningful for korva_function objects; this cast does not check the type.
FuncDef* detail::function_def(handle fn) { return reinterpret_cast<FuncObject*>(fn.ptr())->def; }

// The qualname becomes "Class.op". A repeated name replaces the earlier entry. last_ and
// last_name_ record this def so that class_method and check_order act on it.
ClassBuilder& ClassBuilder::add_def(const OpName& op, std::vector<Param> params, PlainImpl plain, AsyncImpl async,
                                    bool abstract, const char* doc) {
    object fn = detail::make_function(module_.c_str(), op, name_ + "." + op.name, std::move(params), plain, async,
                                      abstract, doc);
    if (PyDict_SetItemString(ns_.ptr(), op.name, fn.ptr()) != 0) throw_current();
    last_ = detail::function_def(fn);
    last_name_ = op.name;
    return *this;
}

// Replaces the latest def's namespace entry with a classmethod wrapping it. Its first argument,
// bound as self in func_vectorcall, is then the class. After this, annotate on that name fails,
// because the entry is no longer a korva_function.
ClassBuilder& ClassBuilder::class_method() {
    PyObject* fn = PyDict_GetItemString(ns_.ptr(), last_name_.c_str());
    if (!fn) raise_value_error("class_method: no operation defined yet");
    object method = checked(PyClassMethod_New(fn));
    if (PyDict_SetItemString(ns_.ptr(), last_name_.c_str(), method.ptr()) != 0) throw_current();
    return *this;
}

ClassBuilder& ClassBuilder::check_order(std::initializer_list<const char*> names) {
    last_->sig.set_check_order(names);
    return *this;
}

ClassBuilder& ClassBuilder::def(OpName name, std::initializer_list<Param> params, PlainImpl impl, const char* doc) {
    return add_def(name, params, impl, nullptr, false, doc);
}

ClassBuilder& ClassBuilder::def_async(OpName name, std::initializer_list<Param> params, AsyncImpl impl,
                                      const char* doc) {
    return add_def(name, params, nullptr, impl, false, doc);
}

ClassBuilder& ClassBuilder::def_abstract_async(OpName name, std::initializer_list<Param> params, AsyncImpl impl,
                                               const char* doc) {
    return add_def(name, params, nullptr, impl, true, doc);
}

// Replaces any entry of the same name, an operation included.
ClassBuilder& ClassBuilder::attr(const char* name, object value) {
    if (PyDict_SetItemString(ns_.ptr(), name, value.ptr()) != 0) throw_current();
    return *this;
}

ClassBuilder& ClassBuilder::doc(const char* text) { return attr("__doc__", py(text)); }

// Only a korva_function entry takes annotations; a classmethod or a plain attribute raises
// ValueError.
ClassBuilder& ClassBuilder::annotate(const char* name, object annotations) {
    PyObject* fn = PyDict_GetItemString(ns_.ptr(), name);
    if (!fn || Py_TYPE(fn) != func_type) raise_value_error(cat("annotate: no operation ", name, " defined yet"));
    setattr(borrow(fn), "__annotations__"_id, annotations);
    return *this;
}

// Calls the metaclass with (name, bases, namespace), as a class statement does. Each base gets a
// new reference, because PyTuple_SET_ITEM steals the one it is given.
object ClassBuilder::build() {
    object meta = meta_ == Meta::ABC ? import_attr("abc", "ABCMeta") : borrow((PyObject*)&PyType_Type);
    PyObject* t = PyTuple_New(static_cast<Py_ssize_t>(bases_.size()));
    if (!t) throw_current();
    object bases = steal(t);
    for (std::size_t i = 0; i < bases_.size(); ++i)
        PyTuple_SET_ITEM(t, static_cast<Py_ssize_t>(i), bases_[i].inc_ref().ptr());
    return call(meta, py(name_), bases, ns_);
}

// ----------------------------------------------------------- invoking --

const FuncDef* native_method(handle self, PyObject* name) {
    // Returns the FuncDef only when ordinary attribute lookup must find the class's
    // korva_function. A custom tp_getattro, an attribute that is not this function type, or a
    // same-named entry in the instance dict each yield null, so the caller takes the ordinary
    // Python path.
    PyTypeObject* tp = Py_TYPE(self.ptr());
    if (tp->tp_getattro != PyObject_GenericGetAttr) return nullptr;
    PyObject* descr = _PyType_Lookup(tp, name);
    if (!descr || Py_TYPE(descr) != func_type) return nullptr;
    // The function type defines no setter, so an instance-dict entry of the same name would win
    // over it in a normal lookup.
    PyObject** dictptr = _PyObject_GetDictPtr(self.ptr());
    if (dictptr && *dictptr) {
        PyObject* shadow = PyDict_GetItemWithError(*dictptr, name);
        if (shadow) return nullptr;
        if (PyErr_Occurred()) throw_current();
    }
    return reinterpret_cast<FuncObject*>(descr)->def;
}

object call_native_plain(const FuncDef* def, handle self, PyObject* const* args, std::size_t nargs, PyObject* kwnames) {
    Args a;
    def->sig.bind(a, args, nargs, kwnames);
    return def->plain(self, a);
}

Task<object> call_native_async(const FuncDef* def, handle self, PyObject* const* args, std::size_t nargs,
                               PyObject* kwnames) {
    Args a;
    def->sig.bind(a, args, nargs, kwnames);
    return def->async(borrow(self), std::move(a));
}

namespace detail {

Task<object> await_object(object awaitable) { co_return co_await std::move(awaitable); }

namespace {
// A Task that raises the stored error only when awaited, so the failure appears at the await
// rather than at the call.
Task<object> rethrowing(std::exception_ptr error) {
    std::rethrow_exception(error);
    co_return none();
}
}  // namespace

Task<object> invoke_async_raw(object self, PyObject* name, PyObject* const* args, std::size_t nargs,
                              PyObject* kwnames) {
    // An error of the call itself (its arguments refused, a missing
    // operation) comes out of the await, as an `await self.name(...)` would
    // raise it where it stands, so attempt() and settle() see it too.
    try {
        // A native async operation runs as its Task directly, with no Python call and no korva
        // coroutine object. args[0] is self and is dropped before binding.
        if (const FuncDef* def = native_method(self, name); def && def->async)
            return call_native_async(def, self, args + 1, nargs - 1, kwnames);
        // Otherwise the method is called by name through Python, with args[0] as self, and
        // whatever it returns is awaited.
        return await_object(vectorcall_method(name, args, nargs, kwnames));
    } catch (...) {
        return rethrowing(current_error());
    }
}

}  // namespace detail

}  // namespace korva
