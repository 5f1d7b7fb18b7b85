// korva_core._toolkit_probe: a small module that exercises the toolkit from
// Python, for its tests and benchmarks. Not part of the product surface.
#include <korva/toolkit.hpp>

#include <stdexcept>

using namespace korva;

namespace {

constexpr const char* kModule = "korva_core._toolkit_probe";
Logger logger;

// ------------------------------------------------------------ awaiting --

Task<object> await_value(object, object awaitable) { co_return co_await awaitable; }

Task<object> await_all(object, List awaitables) {
    // Awaits each awaitable of a list in turn and returns their results as a tuple.
    object results = new_list();
    for (const object& awaitable : iterate(awaitables)) append(results, co_await awaitable);
    co_return checked(PyList_AsTuple(results.ptr()));
}

Task<object> nested(long long depth, object awaitable) {
    if (depth <= 0) co_return co_await awaitable;
    co_return co_await nested(depth - 1, std::move(awaitable));
}

Task<object> await_nested(object, Int depth, object awaitable) { co_return co_await nested(depth.value(), awaitable); }

// Awaits `awaitable`; on cancellation awaits cleanup() and re-raises.
Task<object> await_with_cleanup(object, object awaitable, object cleanup) {
    auto outcome = co_await settle(awaitable);
    if (outcome) co_return outcome.value();
    if (outcome.error().ordinary()) outcome.rethrow_error();
    co_await call(cleanup);
    outcome.rethrow_error();
    co_return none();
}

Task<object> raise_cpp(object, Text text) {
    co_await call(import_attr("asyncio", "sleep"), 0);
    throw std::runtime_error(text.text());
}

Task<object> raise_cpp_now(object, Text text) {
    throw std::runtime_error(text.text());
    co_return none();
}

// Returns ("ok", result) or ("error", type name, text) for an ordinary error;
// cancellations pass through.
Task<object> catch_ordinary(object, object awaitable) {
    auto outcome = co_await attempt(awaitable);
    if (outcome) co_return tuple("ok", outcome.value());
    const CaughtError& err = outcome.error();
    co_return tuple("error", type_name_of(err.python()), err.text());
}

// The same for fn() whose call itself may fail before anything is awaited,
// and for an operation of self called with arguments it refuses.
Task<object> catch_call(object, object fn) {
    auto outcome = co_await attempt([&] { return call(fn); });
    if (outcome) co_return tuple("ok", outcome.value());
    co_return tuple("error", type_name_of(outcome.error().python()), outcome.error().text());
}

Task<object> catch_refused(object self) {
    auto outcome = co_await attempt(invoke_async(self, "await_nested"_id, "deep", none()));
    if (outcome) co_return tuple("ok", outcome.value());
    co_return tuple("error", type_name_of(outcome.error().python()), outcome.error().text());
}

Task<object> noop(object) { co_return none(); }

// Calls fn() and awaits what it returns: the bridge's basic cost.
Task<object> call_and_await(object, object fn) { co_return co_await call(fn); }

Task<long long> add_one(long long v) { co_return v + 1; }

// n awaits of a trivial C++ coroutine from C++.
Task<object> cxx_awaits(object, Int n) {
    long long count = n.value(), v = 0;
    for (long long i = 0; i < count; ++i) v = co_await add_one(v);
    co_return py(v);
}

// Calls self.<name>(arg) through attribute lookup and awaits it.
Task<object> invoke_named(object self, Text name, object arg) {
    PyObject* interned = name.ptr();
    Py_INCREF(interned);
    PyUnicode_InternInPlace(&interned);
    object keep = steal(interned);
    co_return co_await invoke_async(self, interned, arg);
}

Task<object> abstract_op(object) { co_return none(); }

object shared_lock(handle) { return new_shared_lock(); }

// Holds a shared (or any) lock while it awaits `awaitable`.
Task<object> hold_lock(object lock, object awaitable) {
    co_await lock_async(lock);
    Held held(lock);
    co_return co_await awaitable;
}

// ------------------------------------------------------------- plain --

object kinds(handle, Text text, OptText text_or_none, Dict mapping, OptDict mapping_or_none, List items, Int count,
             Real ratio, object anything) {
    return tuple(text, text_or_none, mapping, mapping_or_none, items, count, ratio, anything);
}

// The same parameters, their kinds checked in an order of their own.
object ordered(handle, Text first, Int second, List third) { return tuple(first, second, third); }

object init(handle self, object value) {
    setattr(self, "value"_id, value);
    return none();
}

object get_value(handle self) { return getattr(self, "value"_id); }

// Calls self.get_value() through attribute lookup (override-aware).
object read_through(handle self) { return invoke(self, "get_value"_id); }

object log_lines(handle, object value) {
    logger.info("printf %s and %d", value, 7);
    logger.info_text([&] { return cat("formatted ", value); });
    return none();
}

// ------------------------------------------------------------- quoting --

object quote_shown(handle value, Int limit) { return py(shown(value, static_cast<std::size_t>(limit.value()))); }
object quote_quoted(handle value, Int limit) { return py(quoted(value, static_cast<std::size_t>(limit.value()))); }
object quote_shown_object(handle value, Int limit) {
    return shown_object(value, static_cast<std::size_t>(limit.value()));
}
// The text form, on UTF-8 bytes without the interpreter.
object quote_clipped(handle text, Int limit) {
    return py(clipped(std::string_view(utf8(text)), static_cast<std::size_t>(limit.value())));
}
// ----------------------------------------------------------------- paths --

object path_bytes(handle path) { return py_bytes(fs_path(path)); }
object path_text(handle path) { return py_path(fs_path(path)); }
object escaped_bytes(handle bytes) { return py(surrogate_escaped(fs_path(bytes))); }

// A printf-style line quoting a value: converted only when the line is written.
object log_shown(handle value) {
    logger.info("shown %s", Shown{value});
    return none();
}

// The keys "a", "b" and "c" of a mapping, read together: a dict of those found.
object pick_abc(handle mapping) {
    static const Keys keys{"a", "b", "c"};
    auto [a, b, c] = keys.pick(mapping);
    object found = new_dict();
    if (a.is_valid()) set_item(found, "a"_id, a);
    if (b.is_valid()) set_item(found, "b"_id, b);
    if (c.is_valid()) set_item(found, "c"_id, c);
    return found;
}

// The same, read into the members of a struct laid out in another order
// than the keys.
struct Cab {
    object c, a, b;
};
object pick_abc_members(handle mapping) {
    static const Keys keys{"a", "b", "c"};
    static constexpr std::array members{&Cab::a, &Cab::b, &Cab::c};
    Cab cab;
    keys.pick_into(mapping, cab, members);
    object found = new_dict();
    if (cab.a.is_valid()) set_item(found, "a"_id, cab.a);
    if (cab.b.is_valid()) set_item(found, "b"_id, cab.b);
    if (cab.c.is_valid()) set_item(found, "c"_id, cab.c);
    return found;
}

// The items of any iterable, as iterate() gives them.
object iterate_all(handle iterable) {
    object out = new_list();
    for (const object& item : iterate(iterable)) append(out, item);
    return out;
}

// Each item of an iterable read twice at its position: [[first, second], ...]
// (None for a read that gave nothing).
object iterate_read_twice(handle iterable) {
    object out = new_list();
    const Iterate items = iterate(iterable);
    for (auto it = items.begin(); it != items.end(); ++it) {
        object first = *it;
        object second = *it;
        object pair = new_list();
        append(pair, first.is_valid() ? first : none());
        append(pair, second.is_valid() ? second : none());
        append(out, pair);
    }
    return out;
}

object dumps(handle obj, object default_fn) { return json::dumps(obj, default_fn); }
object loads(handle text) { return json::loads(text); }
object encode(handle obj, object encoder_class) { return json::encode(obj, encoder_class); }

// Typed parameters with *args, **kwargs and a shared {} default.
object collect(handle, object first, Int second, Dict options, VarArgs rest, VarKwargs named) {
    return tuple(first, second, options, rest, named);
}

Task<object> collect_async(object, Text first, VarArgs rest) { co_return tuple(first, rest); }

Task<object> free_pair(object first, object second) { co_return tuple(first, second); }

// getattr(obj, name) through the toolkit's word, with the name interned as
// "name"_id names are.
object attribute(object obj, Text name) {
    PyObject* interned = name.ptr();
    Py_INCREF(interned);
    PyUnicode_InternInPlace(&interned);
    object keep = steal(interned);
    return getattr(obj, interned);
}

// A class operation: receives the class.
object class_name(handle cls, object suffix) { return py(cat(utf8(getattr(cls, "__name__"_id)), utf8(suffix))); }

Task<object> bare_error(object) {
    raise(PyExc_NotImplementedError);
    co_return none();
}

}  // namespace

NB_MODULE(_toolkit_probe, m) {
    init_module(m);
    logger.bind(call(import_attr("logging", "getLogger"), kModule));

    ClassBuilder probe(kModule, "Probe");
    probe.def<&init>("__init__", arg("value", nullptr))
        .def<&get_value>("get_value")
        .def<&read_through>("read_through")
        .def<&kinds>("kinds", arg("text", "t"), arg("text_or_none", nullptr), arg("mapping"),
                     arg("mapping_or_none", nullptr), arg("items"), arg("count", 1), arg("ratio", 1.0),
                     arg("anything", nullptr))
        .def<&ordered>("ordered", arg("first"), arg("second"), arg("third"))
        .check_order({"third", "first"})
        .def<&log_lines>("log_lines", arg("value"))
        .def<&await_value>("await_value", arg("awaitable"))
        .def<&await_all>("await_all", arg("awaitables"))
        .def<&await_nested>("await_nested", arg("depth"), arg("awaitable"))
        .def<&await_with_cleanup>("await_with_cleanup", arg("awaitable"), arg("cleanup"))
        .def<&raise_cpp>("raise_cpp", arg("text"))
        .def<&raise_cpp_now>("raise_cpp_now", arg("text"))
        .def<&catch_ordinary>("catch_ordinary", arg("awaitable"))
        .def<&catch_call>("catch_call", arg("fn"))
        .def<&catch_refused>("catch_refused")
        .def<&noop>("noop")
        .def<&call_and_await>("call_and_await", arg("fn"))
        .def<&cxx_awaits>("cxx_awaits", arg("n"))
        .def<&invoke_named>("invoke_by_name", arg("name"), arg("arg"))
        .def<&shared_lock>("shared_lock")
        .def<&collect>("collect", arg("first"), arg("second", 2), arg("options", shared_empty_dict), arg("rest"),
                       arg("named"))
        .def<&collect_async>("collect_async", arg("first"), arg("rest"))
        .def<&bare_error>("bare_error")
        .def<&class_name>("class_name", arg("suffix", ""))
        .class_method()
        .annotate("collect", DictBuilder()
                                 .set("first"_id, borrow(reinterpret_cast<PyObject*>(&PyUnicode_Type)))
                                 .set("return"_id, borrow(reinterpret_cast<PyObject*>(&PyTuple_Type)))
                                 .done());
    bind("Probe", probe.build());
    bind("free_pair", free_function<&free_pair>(kModule, "free_pair", arg("first"), arg("second", 1)));
    bind("attribute", free_function<&attribute>(kModule, "attribute", arg("obj"), arg("name")));

    ClassBuilder abstract(kModule, "AbstractProbe", {}, Meta::ABC);
    abstract.def_abstract<&abstract_op>("abstract_op");
    bind("AbstractProbe", abstract.build());

#ifdef KORVA_SANITIZE
    bind("SANITIZED", py(true));
#else
    bind("SANITIZED", py(false));
#endif
    // JSON writer and reader as module functions (their first argument is
    // the value, as a method's self would be).
    bind("dumps", function<&dumps>(kModule, "dumps", arg("default_fn", nullptr)));
    bind("loads", function<&loads>(kModule, "loads"));
    bind("encode", function<&encode>(kModule, "encode", arg("encoder_class")));
    bind("shown", function<&quote_shown>(kModule, "shown", arg("limit", 200)));
    bind("quoted", function<&quote_quoted>(kModule, "quoted", arg("limit", 200)));
    bind("shown_object", function<&quote_shown_object>(kModule, "shown_object", arg("limit", 200)));
    bind("clipped", function<&quote_clipped>(kModule, "clipped", arg("limit", 200)));
    bind("log_shown", function<&log_shown>(kModule, "log_shown"));
    bind("fs_path", function<&path_bytes>(kModule, "fs_path"));
    bind("py_path", function<&path_text>(kModule, "py_path"));
    bind("surrogate_escaped", function<&escaped_bytes>(kModule, "surrogate_escaped"));
    bind("pick_abc", function<&pick_abc>(kModule, "pick_abc"));
    bind("pick_abc_members", function<&pick_abc_members>(kModule, "pick_abc_members"));
    bind("iterate_all", function<&iterate_all>(kModule, "iterate_all"));
    bind("iterate_read_twice", function<&iterate_read_twice>(kModule, "iterate_read_twice"));
    // A holder of any lock, for the shared lock's tests (Probe().shared_lock() makes one).
    bind("hold_lock", function<&hold_lock>(kModule, "hold_lock", arg("awaitable")));
}
