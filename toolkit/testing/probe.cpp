// korva_core._toolkit_probe: a small module that exercises the toolkit from
// Python, for its tests and benchmarks. Not part of the product surface.
#include <korva/toolkit.hpp>

#include <stdexcept>

using namespace korva;

namespace {

constexpr const char* kModule = "korva_core._toolkit_probe";
Logger logger;

// ------------------------------------------------------------ awaiting --

Task<object> await_value(object, Args a) { co_return co_await a.obj(0); }

Task<object> await_all(object, Args a) {
    // Awaits each awaitable of a list in turn and returns their results as a tuple.
    object items = a.obj(0);
    Py_ssize_t n = PyList_GET_SIZE(items.ptr());
    object out = steal(PyTuple_New(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        object r = co_await borrow(PyList_GET_ITEM(items.ptr(), i));
        PyTuple_SET_ITEM(out.ptr(), i, r.release().ptr());
    }
    co_return out;
}

Task<object> nested(long long depth, object awaitable) {
    if (depth <= 0) co_return co_await awaitable;
    co_return co_await nested(depth - 1, std::move(awaitable));
}

Task<object> await_nested(object, Args a) { co_return co_await nested(a.i64(0), a.obj(1)); }

// Awaits `awaitable`; on cancellation awaits cleanup() and re-raises.
// (C++ forbids co_await inside a catch block, so the error is kept and the
// clean-up awaited after it.)
Task<object> await_with_cleanup(object, Args a) {
    object awaitable = a.obj(0);
    object cleanup = a.obj(1);
    std::exception_ptr pending;
    try {
        co_return co_await awaitable;
    } catch (...) {
        if (caught().ordinary()) throw;
        pending = current_error();
    }
    co_await call(cleanup);
    std::rethrow_exception(pending);
}

Task<object> raise_cpp(object, Args a) {
    std::string text(a.text(0));
    co_await call(import_attr("asyncio", "sleep"), 0);
    throw std::runtime_error(text);
}

Task<object> raise_cpp_now(object, Args a) {
    throw std::runtime_error(std::string(a.text(0)));
    co_return none();
}

// Returns ("ok", result) or ("error", type name, text) for an ordinary error;
// cancellations pass through.
Task<object> catch_ordinary(object, Args a) {
    try {
        object r = co_await a.obj(0);
        co_return tuple("ok", r);
    } catch (...) {
        CaughtError err = caught();
        if (!err.ordinary()) throw;
        co_return tuple("error", Py_TYPE(err.python().ptr())->tp_name, err.text());
    }
}

Task<object> noop(object, Args) { co_return none(); }

// Calls fn() and awaits what it returns: the bridge's basic cost.
Task<object> call_and_await(object, Args a) { co_return co_await call(a.obj(0)); }

Task<long long> add_one(long long v) { co_return v + 1; }

// n awaits of a trivial C++ coroutine from C++.
Task<object> cxx_awaits(object, Args a) {
    long long n = a.i64(0), v = 0;
    for (long long i = 0; i < n; ++i) v = co_await add_one(v);
    co_return py(v);
}

// Calls self.<name>(*args) through attribute lookup and awaits it.
Task<object> invoke_by_name(object self, Args a) {
    object name = a.obj(0);
    PyObject* interned = name.ptr();
    Py_INCREF(interned);
    PyUnicode_InternInPlace(&interned);
    object keep = steal(interned);
    co_return co_await invoke_async(self, interned, a.obj(1));
}

Task<object> abstract_op(object, Args) { co_return none(); }

// ------------------------------------------------------------- plain --

object kinds(handle, Args& a) {
    object out = steal(PyTuple_New(static_cast<Py_ssize_t>(a.size())));
    for (std::size_t i = 0; i < a.size(); ++i)
        PyTuple_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(i), a.obj(i).release().ptr());
    return out;
}

object init(handle self, Args& a) {
    setattr(self, "value"_id, a.obj(0));
    return none();
}

object get_value(handle self, Args&) { return getattr(self, "value"_id); }

// Calls self.get_value() through attribute lookup (override-aware).
object read_through(handle self, Args&) { return invoke(self, "get_value"_id); }

object log_lines(handle, Args& a) {
    logger.info("printf %s and %d", a.obj(0), 7);
    logger.info_text([&] { return cat("formatted ", a.obj(0)); });
    return none();
}

}  // namespace

NB_MODULE(_toolkit_probe, m) {
    init_module(m);
    logger.bind(call(import_attr("logging", "getLogger"), kModule));

    ClassBuilder probe(kModule, "Probe");
    probe.def("__init__", {{"value", Kind::Any, nullptr}}, &init)
        .def("get_value", {}, &get_value)
        .def("read_through", {}, &read_through)
        .def("kinds",
             {{"text", Kind::Text, "t"},
              {"text_or_none", Kind::TextOrNone, nullptr},
              {"mapping", Kind::Dict, required},
              {"mapping_or_none", Kind::DictOrNone, nullptr},
              {"items", Kind::List, required},
              {"count", Kind::Int, 1},
              {"ratio", Kind::Double, 1.0},
              {"anything", Kind::Any, nullptr}},
             &kinds)
        .def("log_lines", {{"value"}}, &log_lines)
        .def_async("await_value", {{"awaitable"}}, &await_value)
        .def_async("await_all", {{"awaitables", Kind::List}}, &await_all)
        .def_async("await_nested", {{"depth", Kind::Int}, {"awaitable"}}, &await_nested)
        .def_async("await_with_cleanup", {{"awaitable"}, {"cleanup"}}, &await_with_cleanup)
        .def_async("raise_cpp", {{"text", Kind::Text}}, &raise_cpp)
        .def_async("raise_cpp_now", {{"text", Kind::Text}}, &raise_cpp_now)
        .def_async("catch_ordinary", {{"awaitable"}}, &catch_ordinary)
        .def_async("noop", {}, &noop)
        .def_async("call_and_await", {{"fn"}}, &call_and_await)
        .def_async("cxx_awaits", {{"n", Kind::Int}}, &cxx_awaits)
        .def_async("invoke_by_name", {{"name", Kind::Text}, {"arg"}}, &invoke_by_name);
    bind("Probe", probe.build());

    ClassBuilder abstract(kModule, "AbstractProbe", {}, Meta::ABC);
    abstract.def_abstract_async("abstract_op", {}, &abstract_op);
    bind("AbstractProbe", abstract.build());

#ifdef KORVA_SANITIZE
    bind("SANITIZED", py(true));
#else
    bind("SANITIZED", py(false));
#endif
    m.def("dumps", [](nb::handle obj, nb::handle default_fn) { return json::dumps(obj, default_fn); },
          nb::arg("obj").none(), nb::arg("default_fn").none() = none());
    m.def("loads", [](nb::handle text) { return json::loads(text); }, nb::arg("text").none());
}
