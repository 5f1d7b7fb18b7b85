/*
 * Runs C++ coroutine Tasks as Python coroutine objects. Task frames come from per-size free lists.
 * When a frame awaits a Python awaitable, PyAwaiter either resolves it at once or parks its
 * iterator in the shared Driver as the delegate and suspends. korva_coroutine's send, throw and
 * close then forward to that delegate until it returns or fails. The outcome is then handed to the
 * waiting PyAwaiter, and run() resumes the C++ chain. wrap turns a Task into such an object, and
 * init_coroutine_type must run first.
 */
#include "korva/coro.hpp"

#include <structmember.h>

#include <cstdlib>
#include <new>

namespace korva {

// ------------------------------------------------------------- frames --

namespace detail {

namespace {
// A frame of n bytes falls in class ceil(n/64). For example, n=100 gives class 2, a 128-byte
// block.
constexpr std::size_t kClass = 64;    // bytes per size class
constexpr std::size_t kClasses = 32;  // frames up to 2 KiB are pooled
constexpr std::size_t kKeep = 256;    // free blocks kept per class

struct FreeBlock {
    FreeBlock* next;
};
struct Pool {
    FreeBlock* head = nullptr;
    std::size_t count = 0;
};
// Indexed by class number, 1 to 32, so the array has 33 slots and index 32 (2048-byte blocks)
// fits.
[[maybe_unused]] Pool pools[kClasses + 1];  // unused in sanitizer builds, which pool nothing
}  // namespace

// A block is taken from its class's free list when one is waiting, otherwise a block of the full
// class size is allocated. Frames above 2048 bytes, and every frame in sanitizer builds, use plain
// operator new of n. The pools are unsynchronized globals.
void* frame_alloc(std::size_t n) {
#ifndef KORVA_SANITIZE
    std::size_t c = (n + kClass - 1) / kClass;
    if (c <= kClasses) {
        Pool& pool = pools[c];
        if (FreeBlock* b = pool.head) {
            pool.head = b->next;
            --pool.count;
            return b;
        }
        return ::operator new(c * kClass);
    }
#endif
    return ::operator new(n);
}

// n must be the size given at allocation, so the block maps back to the same class. A block is
// kept only while its class holds fewer than 256 free blocks; otherwise it is released. The
// block's first bytes are reused as the list link.
void frame_free(void* p, [[maybe_unused]] std::size_t n) noexcept {
#ifndef KORVA_SANITIZE
    std::size_t c = (n + kClass - 1) / kClass;
    if (c <= kClasses) {
        Pool& pool = pools[c];
        if (pool.count < kKeep) {
            auto* b = static_cast<FreeBlock*>(p);
            b->next = pool.head;
            pool.head = b;
            ++pool.count;
            return;
        }
    }
#endif
    ::operator delete(p);
}

// ----------------------------------------------------------- awaiting --

namespace {

// Returns a generator's code flags, so that a generator marked as an iterable coroutine can be
// awaited. On 3.11 a failed gi_code lookup gives 0 with the error cleared.
int generator_flags(PyObject* gen) {
#if PY_VERSION_HEX >= 0x030C0000
    PyCodeObject* code = PyGen_GetCode(reinterpret_cast<PyGenObject*>(gen));
    int flags = code->co_flags;
    Py_DECREF(code);
    return flags;
#elif PY_VERSION_HEX >= 0x030B0000
    PyObject* code = PyObject_GetAttrString(gen, "gi_code");
    if (!code) {
        PyErr_Clear();
        return 0;
    }
    int flags = reinterpret_cast<PyCodeObject*>(code)->co_flags;
    Py_DECREF(code);
    return flags;
#else
    return reinterpret_cast<PyCodeObject*>(reinterpret_cast<PyGenObject*>(gen)->gi_code)->co_flags;
#endif
}

// The iterator that `await o` drives, as the interpreter finds it.
PyObject* awaitable_iter(PyObject* o) {
    if (PyCoro_CheckExact(o)) {
        Py_INCREF(o);
        return o;
    }
    // A generator-based coroutine is driven as it stands, like a native coroutine.
    if (PyGen_CheckExact(o) && (generator_flags(o) & CO_ITERABLE_COROUTINE)) {
        Py_INCREF(o);
        return o;
    }
    PyTypeObject* t = Py_TYPE(o);
    // Anything else needs an __await__ slot, whose result must be an iterator and not a coroutine,
    // matching what the interpreter accepts.
    unaryfunc getter = t->tp_as_async ? t->tp_as_async->am_await : nullptr;
    if (!getter) {
        PyErr_Format(PyExc_TypeError, "object %.100s can't be used in 'await' expression", t->tp_name);
        return nullptr;
    }
    PyObject* res = getter(o);
    if (!res) return nullptr;
    if (PyCoro_CheckExact(res)) {
        Py_DECREF(res);
        PyErr_SetString(PyExc_TypeError, "__await__() returned a coroutine");
        return nullptr;
    }
    if (!PyIter_Check(res)) {
        PyErr_Format(PyExc_TypeError, "__await__() returned non-iterator of type '%.100s'", Py_TYPE(res)->tp_name);
        Py_DECREF(res);
        return nullptr;
    }
    return res;
}

}  // namespace

// Captures the Python error currently set (nanobind's python_error fetches it) so await_resume can
// rethrow it in the frame.
void PyAwaiter::deliver_error() noexcept { error_.emplace(); }

// Sends None once, immediately. An awaitable that returns or fails without yielding is settled
// here, and the frame continues without suspending. On a yield, the iterator and the first yielded
// value move to the driver, for the Python coroutine object to pass up to its caller.
bool PyAwaiter::await_ready() {
    PyObject* iter = awaitable_iter(awaitable_.ptr());
    if (!iter) {
        deliver_error();
        return true;
    }
    PyObject* r = nullptr;
    switch (PyIter_Send(iter, Py_None, &r)) {
        case PYGEN_RETURN:
            Py_DECREF(iter);
            result_ = r;
            return true;
        case PYGEN_ERROR:
            Py_DECREF(iter);
            deliver_error();
            return true;
        case PYGEN_NEXT:
        default: {
            Driver* d = promise_->driver;
            d->delegate = iter;
            d->yielded = r;
            // The delegate keeps the awaitable alive where the GC sees it; a
            // second, hidden reference here would make a cycle through it
            // (a future whose callback holds the awaiting task) look alive.
            awaitable_.reset();
            return false;
        }
    }
}

// Records where run() resumes, the innermost frame for GC traversal, and which awaiter receives
// the delegate's outcome.
void PyAwaiter::await_suspend(std::coroutine_handle<> h) noexcept {
    Driver* d = promise_->driver;
    d->resume_point = h;
    d->innermost = promise_;
    d->waiter = this;
}

// Used by coro_traverse for each frame, from the innermost up through its parents.
int PromiseBase::traverse(visitproc visit, void* arg) const {
    for (int i = 0; i < nroots_; ++i) Py_VISIT(roots_[i]->ptr());
    if (args_) {
        PyObject* const* v = args_->data();
        for (std::size_t i = 0; i < args_->size(); ++i) Py_VISIT(v[i]);
    }
    return 0;
}

// Wraps any Python awaitable as a Task whose result is the awaited value.
Task<object> await_any(object awaitable) { co_return co_await std::move(awaitable); }

// A Task that raises the stored error once it runs.
Task<object> failed(std::exception_ptr error) {
    std::rethrow_exception(error);
    co_return none();
}

// Rethrows a captured Python error into the awaiting frame. Otherwise it hands over ownership of
// the result and leaves result_ null.
object PyAwaiter::await_resume() {
    if (error_) {
        nb::python_error e = std::move(*error_);
        error_.reset();
        throw e;
    }
    return steal(std::exchange(result_, nullptr));
}

}  // namespace detail

// ----------------------------------------------- the coroutine object --

namespace {

using TopHandle = Task<object>::handle_type;

// A new coroutine is Created. It is Running only inside a send, throw or resume, Suspended while a
// delegate is pending, and Finished once its frames are gone.
enum class State : unsigned char { Created, Suspended, Running, Finished };

// driver and top are C++ objects, placement-constructed in wrap and destroyed by hand in
// coro_dealloc. site is only pointed to and belongs to the FuncDef.
struct CoroObject {
    PyObject_HEAD detail::Driver driver;
    TopHandle top;
    State state;
    PyObject* name;
    PyObject* qualname;
    PyObject* weakrefs;
    const Site* site;
};

PyTypeObject* coro_type = nullptr;

// Returning the tuple (1, 2) directly would become StopIteration(1, 2), whose value is 1. Building
// StopIteration((1, 2)) first keeps value equal to (1, 2).
void set_stop_iteration(PyObject* value) {
    if (!PyTuple_Check(value) && !PyExceptionInstance_Check(value)) {
        // Instantiation is deferred; the value arrives as StopIteration.value.
        PyErr_SetObject(PyExc_StopIteration, value);
        return;
    }
    // A tuple or an exception would be taken apart as constructor arguments:
    // build the instance explicitly so the value arrives whole.
    PyObject* e = PyObject_CallOneArg(PyExc_StopIteration, value);
    if (e) {
        PyErr_SetObject(PyExc_StopIteration, e);
        Py_DECREF(e);
    }
}

// Destroys the frames (their destructors release what they hold) and drops
// the delegate. The coroutine is finished afterwards.
void drop_frames(CoroObject* c) {
    c->state = State::Finished;
    // Everything is taken out of the object before anything is destroyed, so destructors or
    // decrefs that re-enter see a finished coroutine with nothing left to release twice.
    TopHandle top = std::exchange(c->top, {});
    PyObject* delegate = std::exchange(c->driver.delegate, nullptr);
    PyObject* yielded = std::exchange(c->driver.yielded, nullptr);
    c->driver.waiter = nullptr;
    c->driver.resume_point = {};
    c->driver.innermost = nullptr;
    if (top) top.destroy();
    Py_XDECREF(delegate);
    Py_XDECREF(yielded);
}

// Runs the frames from the resume point until they suspend on a Python
// awaitable or the top frame finishes.
PySendResult run(CoroObject* c, PyObject** presult) {
    // resume_point is the innermost suspended frame, or the top frame on the first send. It is
    // cleared before resuming, so a stale handle is never reused.
    std::coroutine_handle<> h = std::exchange(c->driver.resume_point, {});
    c->state = State::Running;
    h.resume();
    // Not done means some frame suspended in PyAwaiter, which left the yielded value in the
    // driver.
    if (!c->top.done()) {
        c->state = State::Suspended;
        *presult = std::exchange(c->driver.yielded, nullptr);
        return PYGEN_NEXT;
    }
    auto& promise = c->top.promise();
    // The frames are dropped before the error is restored, so their destructors run without a
    // pending error set.
    if (promise.exception) {
        std::exception_ptr e = std::move(promise.exception);
        drop_frames(c);
        restore_exception(std::move(e));
        if (c->site) add_traceback_entry(c->site->name.c_str(), c->site->file, c->site->line);
        if (PyErr_ExceptionMatches(PyExc_StopIteration)) {
            // A StopIteration escaping a coroutine would read as its return.
            PyObject *type, *value, *tb;
            PyErr_Fetch(&type, &value, &tb);
            PyErr_NormalizeException(&type, &value, &tb);
            PyErr_SetString(PyExc_RuntimeError, "coroutine raised StopIteration");
            PyObject *t2, *v2, *tb2;
            PyErr_Fetch(&t2, &v2, &tb2);
            PyErr_NormalizeException(&t2, &v2, &tb2);
            // The RuntimeError takes the StopIteration as both __cause__ and __context__.
            PyException_SetCause(v2, value);  // steals value
            // SetCause stole the only reference, so SetContext, which also steals, needs one more.
            Py_INCREF(value);
            PyException_SetContext(v2, value);
            PyErr_Restore(t2, v2, tb2);
            Py_XDECREF(type);
            Py_XDECREF(tb);
        }
        *presult = nullptr;
        return PYGEN_ERROR;
    }
    // A top frame that finished without a stored value returns None.
    object value = promise.value ? std::move(*promise.value) : none();
    drop_frames(c);
    *presult = value.release().ptr();
    return PYGEN_RETURN;
}

// Hands the outcome of the delegate to the awaiting frame and resumes it.
PySendResult resume_with(CoroObject* c, PySendResult delegate_status, PyObject* value, PyObject** presult) {
    // The delegate yielded again: the value goes up to the caller and the frames stay suspended.
    if (delegate_status == PYGEN_NEXT) {
        c->state = State::Suspended;
        *presult = value;
        return PYGEN_NEXT;
    }
    // The delegate is done: it is released first, then its return value or the pending error is
    // given to the waiting awaiter, and the frames resume from there.
    Py_CLEAR(c->driver.delegate);
    detail::PyAwaiter* w = std::exchange(c->driver.waiter, nullptr);
    if (delegate_status == PYGEN_RETURN)
        w->deliver(value);
    else
        w->deliver_error();
    return run(c, presult);
}

// Mirrors a Python coroutine's send: a finished or running coroutine refuses, and the first send
// must carry None.
PySendResult coro_am_send(PyObject* self, PyObject* arg, PyObject** presult) {
    auto* c = reinterpret_cast<CoroObject*>(self);
    switch (c->state) {
        case State::Finished:
            PyErr_SetString(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
            *presult = nullptr;
            return PYGEN_ERROR;
        case State::Running:
            PyErr_SetString(PyExc_ValueError, "coroutine already executing");
            *presult = nullptr;
            return PYGEN_ERROR;
        case State::Created:
            if (arg && arg != Py_None) {
                PyErr_SetString(PyExc_TypeError, "can't send non-None value to a just-started coroutine");
                *presult = nullptr;
                return PYGEN_ERROR;
            }
            c->driver.resume_point = c->top;
            return run(c, presult);
        case State::Suspended: {
            c->state = State::Running;
            PyObject* r = nullptr;
            // A null arg is sent as None, as tp_iternext passes.
            PySendResult st = PyIter_Send(c->driver.delegate, arg ? arg : Py_None, &r);
            return resume_with(c, st, r, presult);
        }
    }
    return PYGEN_ERROR;
}

// Throws the pending Python error into the coroutine; yield-from semantics.
PySendResult throw_pending(CoroObject* c, PyObject** presult) {
    *presult = nullptr;
    switch (c->state) {
        case State::Running: PyErr_SetString(PyExc_ValueError, "coroutine already executing"); return PYGEN_ERROR;
        // The thrown error stays set, so throwing into a finished coroutine raises that same
        // error.
        case State::Finished: return PYGEN_ERROR;  // the error stays set
        case State::Created: {
            // Raised before the first instruction: the coroutine ends with it.
            PyObject *t, *v, *tb;
            PyErr_Fetch(&t, &v, &tb);
            drop_frames(c);
            PyErr_Restore(t, v, tb);
            return PYGEN_ERROR;
        }
        case State::Suspended: break;
    }
    c->state = State::Running;
    PyObject* delegate = c->driver.delegate;
    if (PyErr_ExceptionMatches(PyExc_GeneratorExit)) {
        // Close the delegate, then raise GeneratorExit (or its close error) here.
        PyObject *t, *v, *tb;
        PyErr_Fetch(&t, &v, &tb);
        PyObject* close = nullptr;
        // A failed lookup of close drops GeneratorExit and leaves the lookup error. A failed
        // close() leaves its own error. A delegate with no close keeps GeneratorExit. Whichever is
        // pending then goes to the awaiting frame.
        if (lookup_attr(delegate, "close"_id, &close) < 0) {
            Py_XDECREF(t), Py_XDECREF(v), Py_XDECREF(tb);
        } else if (close) {
            PyObject* r = PyObject_CallNoArgs(close);
            Py_DECREF(close);
            if (r) {
                Py_DECREF(r);
                PyErr_Restore(t, v, tb);
            } else {
                Py_XDECREF(t), Py_XDECREF(v), Py_XDECREF(tb);
            }
        } else {
            PyErr_Restore(t, v, tb);
        }
        return resume_with(c, PYGEN_ERROR, nullptr, presult);
    }
    PyObject* meth = nullptr;
    {
        PyObject *t, *v, *tb;
        PyErr_Fetch(&t, &v, &tb);
        // If the delegate has no throw method, the error goes straight to the awaiting frame, as
        // if the delegate had raised it.
        int found = lookup_attr(delegate, "throw"_id, &meth);
        if (found <= 0) {
            if (found < 0) {
                Py_XDECREF(t), Py_XDECREF(v), Py_XDECREF(tb);
            } else {
                PyErr_Restore(t, v, tb);
            }
            return resume_with(c, PYGEN_ERROR, nullptr, presult);
        }
        PyErr_NormalizeException(&t, &v, &tb);
        if (tb) PyException_SetTraceback(v, tb);
        // A value yielded back means the delegate handled the error and is still running, so the
        // frames stay suspended.
        PyObject* r = PyObject_CallOneArg(meth, v);
        Py_DECREF(meth);
        Py_XDECREF(t), Py_XDECREF(v), Py_XDECREF(tb);
        if (r) return resume_with(c, PYGEN_NEXT, r, presult);
    }
    // A StopIteration out of the delegate's throw means it returned, and its value becomes the
    // result of the await.
    if (PyErr_ExceptionMatches(PyExc_StopIteration)) {
        PyObject *t, *v, *tb;
        PyErr_Fetch(&t, &v, &tb);
        PyErr_NormalizeException(&t, &v, &tb);
        PyObject* value = nullptr;
        if (v) value = PyObject_GetAttrString(v, "value");
        Py_XDECREF(t), Py_XDECREF(v), Py_XDECREF(tb);
        // If .value cannot be read, that new error goes to the frame instead.
        if (!value) return resume_with(c, PYGEN_ERROR, nullptr, presult);
        return resume_with(c, PYGEN_RETURN, value, presult);
    }
    return resume_with(c, PYGEN_ERROR, nullptr, presult);
}

// Converts an am_send outcome to the send/throw protocol. A yield returns the value. A return
// raises StopIteration carrying the value and gives null. An error gives null with the error still
// set.
PyObject* sendresult_to_value(PySendResult st, PyObject* r) {
    if (st == PYGEN_NEXT) return r;
    if (st == PYGEN_RETURN) {
        set_stop_iteration(r);
        Py_DECREF(r);
    }
    return nullptr;
}

PyObject* coro_send(PyObject* self, PyObject* arg) {
    PyObject* r = nullptr;
    PySendResult st = coro_am_send(self, arg, &r);
    return sendresult_to_value(st, r);
}

// Null with no error set tells the iterator protocol the coroutine is exhausted, so a None return
// needs no StopIteration.
PyObject* coro_iternext(PyObject* self) {
    PyObject* r = nullptr;
    PySendResult st = coro_am_send(self, Py_None, &r);
    if (st == PYGEN_RETURN) {
        if (r != Py_None) set_stop_iteration(r);
        Py_DECREF(r);
        return nullptr;
    }
    return st == PYGEN_NEXT ? r : nullptr;
}

// Accepts an exception class with an optional value and traceback, or an exception instance with
// an optional traceback. It sets that as the pending error, then throws it in.
PyObject* coro_throw(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
    if (nargs < 1 || nargs > 3) {
        PyErr_SetString(PyExc_TypeError, "throw expected 1 to 3 arguments");
        return nullptr;
    }
    PyObject* typ = args[0];
    PyObject* val = nargs > 1 ? args[1] : nullptr;
    PyObject* tb = nargs > 2 ? args[2] : nullptr;
    // A traceback of None counts as no traceback.
    if (tb == Py_None) tb = nullptr;
    if (tb && !PyTraceBack_Check(tb)) {
        PyErr_SetString(PyExc_TypeError, "throw() third argument must be a traceback object");
        return nullptr;
    }
    // The class is instantiated with the value by normalizing, and the traceback is attached to
    // the instance.
    if (PyExceptionClass_Check(typ)) {
        PyObject* t = typ;
        PyObject* v = val;
        PyObject* trace = tb;
        Py_INCREF(t);
        Py_XINCREF(v);
        Py_XINCREF(trace);
        PyErr_NormalizeException(&t, &v, &trace);
        if (!v) {
            Py_XDECREF(t);
            Py_XDECREF(trace);
            return nullptr;
        }
        if (trace) PyException_SetTraceback(v, trace);
        PyErr_Restore(t, v, trace);
    } else if (PyExceptionInstance_Check(typ)) {
        if (val && val != Py_None) {
            PyErr_SetString(PyExc_TypeError, "instance exception may not have a separate value");
            return nullptr;
        }
        if (tb) PyException_SetTraceback(typ, tb);
        Py_INCREF(typ);
        PyObject* t = reinterpret_cast<PyObject*>(Py_TYPE(typ));
        Py_INCREF(t);
        PyObject* trace = PyException_GetTraceback(typ);
        PyErr_Restore(t, typ, trace);
    } else {
        PyErr_Format(PyExc_TypeError, "exceptions must be classes or instances deriving from BaseException, not %s",
                     Py_TYPE(typ)->tp_name);
        return nullptr;
    }
    PyObject* r = nullptr;
    PySendResult st = throw_pending(reinterpret_cast<CoroObject*>(self), &r);
    return sendresult_to_value(st, r);
}

// GeneratorExit is not raised inside the frames: they are destroyed (their destructors run), and
// only then is the delegate, if any, closed. A running coroutine refuses.
PyObject* coro_close(PyObject* self, PyObject*) {
    auto* c = reinterpret_cast<CoroObject*>(self);
    if (c->state == State::Running) {
        PyErr_SetString(PyExc_ValueError, "coroutine already executing");
        return nullptr;
    }
    // Taken out first so drop_frames leaves it alive to be closed here.
    PyObject* delegate = std::exchange(c->driver.delegate, nullptr);
    drop_frames(c);
    if (delegate) {
        PyObject* close = nullptr;
        int found = lookup_attr(delegate, "close"_id, &close);
        Py_DECREF(delegate);
        if (found < 0) return nullptr;
        if (close) {
            PyObject* r = PyObject_CallNoArgs(close);
            Py_DECREF(close);
            if (!r) return nullptr;
            Py_DECREF(r);
        }
    }
    Py_RETURN_NONE;
}

// The object is its own iterator for await, driven through am_send or tp_iternext.
PyObject* coro_await(PyObject* self) {
    Py_INCREF(self);
    return self;
}

// The site is not visited, because it is not a Python object.
int coro_traverse(PyObject* self, visitproc visit, void* arg) {
    auto* c = reinterpret_cast<CoroObject*>(self);
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(c->driver.delegate);
    Py_VISIT(c->driver.yielded);
    // What the suspended frames' parameters hold (a running coroutine is
    // reachable from the stack that runs it, so nothing is visited then).
    if (c->state == State::Suspended || c->state == State::Created)
        for (const detail::PromiseBase* p = c->driver.innermost; p; p = p->parent)
            if (int r = p->traverse(visit, arg)) return r;
    Py_VISIT(c->name);
    Py_VISIT(c->qualname);
    return 0;
}

// Breaks reference cycles by dropping the frames and delegate, except while running, when the
// frames are still on the C++ stack.
int coro_clear(PyObject* self) {
    auto* c = reinterpret_cast<CoroObject*>(self);
    if (c->state != State::Running) drop_frames(c);
    Py_CLEAR(c->name);
    Py_CLEAR(c->qualname);
    return 0;
}

void coro_dealloc(PyObject* self) {
    auto* c = reinterpret_cast<CoroObject*>(self);
    PyTypeObject* tp = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    if (c->weakrefs) PyObject_ClearWeakRefs(self);
    // A finished coroutine holds no frame and no delegate: nothing of the
    // teardown below can run Python code, so there is no error to keep.
    if (c->top || c->driver.delegate || c->driver.yielded) {
        PyObject *t, *v, *tb;
        PyErr_Fetch(&t, &v, &tb);
        // A coroutine destroyed before its first send warns, as an unawaited Python coroutine
        // does. A failing warning is reported as unraisable.
        if (c->state == State::Created && c->top) {
            if (PyErr_WarnFormat(PyExc_RuntimeWarning, 1, "coroutine '%S' was never awaited",
                                 c->qualname ? c->qualname : Py_None) < 0)
                PyErr_WriteUnraisable(self);
        }
        drop_frames(c);
        PyErr_Restore(t, v, tb);
    }
    Py_CLEAR(c->name);
    Py_CLEAR(c->qualname);
    // Matches the placement constructions in wrap; tp_free does not run C++ destructors.
    c->driver.~Driver();
    c->top.~TopHandle();
    tp->tp_free(self);
    Py_DECREF(tp);
}

PyObject* coro_repr(PyObject* self) {
    auto* c = reinterpret_cast<CoroObject*>(self);
    return PyUnicode_FromFormat("<korva_coroutine object %S at %p>", c->qualname ? c->qualname : Py_None, self);
}

PyObject* get_name(PyObject* self, void*) {
    auto* c = reinterpret_cast<CoroObject*>(self);
    PyObject* n = c->name ? c->name : Py_None;
    Py_INCREF(n);
    return n;
}
PyObject* get_qualname(PyObject* self, void*) {
    auto* c = reinterpret_cast<CoroObject*>(self);
    PyObject* n = c->qualname ? c->qualname : Py_None;
    Py_INCREF(n);
    return n;
}
PyObject* get_running(PyObject* self, void*) {
    return PyBool_FromLong(reinterpret_cast<CoroObject*>(self)->state == State::Running);
}
// Exposes the Python awaitable the coroutine is suspended on, or None.
PyObject* get_await(PyObject* self, void*) {
    PyObject* d = reinterpret_cast<CoroObject*>(self)->driver.delegate;
    if (!d) d = Py_None;
    Py_INCREF(d);
    return d;
}
// The frames are C++, so cr_frame and cr_code have no Python object to expose.
PyObject* get_none(PyObject*, void*) { Py_RETURN_NONE; }

// coro_throw takes the fastcall signature, so it is cast to PyCFunction, as METH_FASTCALL entries
// require.
PyMethodDef coro_methods[] = {
    {"send", coro_send, METH_O, "send(value) -> next yielded value or raise StopIteration."},
    {"throw", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(coro_throw)), METH_FASTCALL,
     "throw(value) -> raise exception in coroutine."},
    {"close", coro_close, METH_NOARGS, "close() -> raise GeneratorExit inside coroutine."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef coro_getset[] = {
    {"__name__", get_name, nullptr, nullptr, nullptr},      {"__qualname__", get_qualname, nullptr, nullptr, nullptr},
    {"cr_running", get_running, nullptr, nullptr, nullptr}, {"cr_await", get_await, nullptr, nullptr, nullptr},
    {"cr_frame", get_none, nullptr, nullptr, nullptr},      {"cr_code", get_none, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMemberDef coro_members[] = {
    {"__weaklistoffset__", T_PYSSIZET, offsetof(CoroObject, weakrefs), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

}  // namespace

// Takes ownership of the Task's frame. The promise's driver pointer points into this object, so
// the frames must be dropped before it is freed. name and qualname gain references; site stays
// borrowed.
object wrap(Task<object> task, PyObject* name, PyObject* qualname, const Site* site) {
    auto* c = PyObject_GC_New(CoroObject, coro_type);
    if (!c) throw_current();
    new (&c->driver) detail::Driver();
    new (&c->top) TopHandle(task.release());
    c->top.promise().driver = &c->driver;
    // Starting innermost at the top promise lets GC traversal reach the arguments of a coroutine
    // that has not yet run.
    c->driver.innermost = &c->top.promise();
    c->state = State::Created;
    Py_XINCREF(name);
    Py_XINCREF(qualname);
    c->name = name;
    c->qualname = qualname;
    c->weakrefs = nullptr;
    c->site = site;
    PyObject_GC_Track(c);
    return steal(reinterpret_cast<PyObject*>(c));
}

// Always false before init_coroutine_type has run.
bool is_toolkit_coroutine(handle o) { return coro_type && Py_TYPE(o.ptr()) == coro_type; }

void init_coroutine_type(handle module) {
    PyObject* modname = PyModule_GetNameObject(module.ptr());
    if (!modname) throw_current();
    std::string qual = str(modname) + ".korva_coroutine";
    Py_DECREF(modname);
    static std::string type_name;  // PyType_Spec keeps the pointer
    type_name = qual;

    // Static because the created type keeps pointers into the spec's slot table.
    static PyType_Slot slots[] = {
        {Py_tp_dealloc, reinterpret_cast<void*>(coro_dealloc)},
        {Py_tp_traverse, reinterpret_cast<void*>(coro_traverse)},
        {Py_tp_clear, reinterpret_cast<void*>(coro_clear)},
        {Py_tp_repr, reinterpret_cast<void*>(coro_repr)},
        {Py_tp_iternext, reinterpret_cast<void*>(coro_iternext)},
        {Py_tp_methods, coro_methods},
        {Py_tp_getset, coro_getset},
        {Py_tp_members, coro_members},
        {Py_am_await, reinterpret_cast<void*>(coro_await)},
        {Py_am_send, reinterpret_cast<void*>(coro_am_send)},
        {0, nullptr},
    };
    static PyType_Spec spec = {
        type_name.c_str(), sizeof(CoroObject), 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC, slots,
    };
    // The name string is static too, since the type keeps pointing to it.
    PyObject* t = PyType_FromSpec(&spec);
    if (!t) throw_current();
    coro_type = reinterpret_cast<PyTypeObject*>(t);  // kept for the module's life
    // Known to asyncio and inspect as a coroutine type.
    object abc_coroutine = import_attr("collections.abc", "Coroutine");
    call_method(abc_coroutine, "register"_id, handle(t));
}

}  // namespace korva
