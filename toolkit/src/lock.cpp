// The shared lock: see korva/lock.hpp.
//
// `held` and the count of blocked threads live under a std::mutex that is
// taken only for a few instructions and never while the GIL is being
// acquired, so a thread that waits without the GIL and a thread that holds
// the GIL never wait for each other. The waiting coroutines' (loop, future)
// pairs are changed only with the GIL held. A release wakes every waiting
// coroutine (each tries again; one wins) and the blocked threads.
#include "korva/toolkit.hpp"

#include <structmember.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <vector>

namespace korva {

namespace {

struct Waiter {
    PyObject* loop;    // owned
    PyObject* future;  // owned
};

struct LockState {
    std::mutex m;
    std::condition_variable cv;
    bool held = false;
    std::vector<Waiter> waiters;  // changed with the GIL held
};

struct LockObject {
    PyObject_HEAD LockState* state;
    PyObject* weakrefs;
};

PyTypeObject* lock_type = nullptr;
PyObject* wake_function = nullptr;  // kept for the module's life

LockState& state_of(handle o) {
    if (!is_shared_lock(o)) raise_type_error(cat("expected a shared lock, not ", Py_TYPE(o.ptr())->tp_name));
    return *reinterpret_cast<LockObject*>(o.ptr())->state;
}

bool try_take(LockState& s) {
    std::lock_guard<std::mutex> guard(s.m);
    if (s.held) return false;
    s.held = true;
    return true;
}

// Takes the lock, or registers the waiter: both under the mutex, so a
// release between a failed try and the registration is never missed.
bool take_or_register(LockState& s, const object& loop, const object& future) {
    {
        std::lock_guard<std::mutex> guard(s.m);
        if (!s.held) {
            s.held = true;
            return true;
        }
    }
    s.waiters.push_back({loop.inc_ref().ptr(), future.inc_ref().ptr()});
    return false;
}

// Removes a waiter that gave up (cancelled, or its frame destroyed) when a
// release has not taken it already.
void forget(LockState& s, PyObject* future) noexcept {
    auto it = std::find_if(s.waiters.begin(), s.waiters.end(), [&](const Waiter& w) { return w.future == future; });
    if (it == s.waiters.end()) return;
    Waiter w = *it;
    s.waiters.erase(it);
    Py_DECREF(w.loop);
    Py_DECREF(w.future);
}

void release_state(LockState& s) {
    {
        std::lock_guard<std::mutex> guard(s.m);
        if (!s.held) raise_runtime_error("release unlocked lock");
        s.held = false;
    }
    s.cv.notify_all();
    std::vector<Waiter> woken;
    woken.swap(s.waiters);
    for (const Waiter& w : woken) {
        // Each waiter is woken on its own loop, whichever thread releases.
        PyObject* r = PyObject_CallMethodObjArgs(w.loop, "call_soon_threadsafe"_id, wake_function, w.future, nullptr);
        if (r) {
            Py_DECREF(r);
        } else {
            PyErr_Clear();  // a closed loop: its waiter went with it
        }
        Py_DECREF(w.loop);
        Py_DECREF(w.future);
    }
}

// Scheduled on a waiter's loop: wakes it unless it gave up meanwhile.
PyObject* wake(PyObject*, PyObject* future) {
    PyObject* done = PyObject_CallMethodNoArgs(future, "done"_id);
    if (!done) return nullptr;
    int is_done = PyObject_IsTrue(done);
    Py_DECREF(done);
    if (is_done < 0) return nullptr;
    if (!is_done) return PyObject_CallMethodOneArg(future, "set_result"_id, Py_True);
    Py_RETURN_NONE;
}

PyMethodDef wake_def = {"_wake_lock_waiter", wake, METH_O, nullptr};

// Blocks this thread, without the GIL, until the lock is free or the deadline
// passes; checks for signals between slices, as threading's locks do.
PyObject* acquire_blocking(LockState& s, double timeout) {
    using clock = std::chrono::steady_clock;
    const bool forever = timeout < 0;
    const auto deadline = clock::now() + std::chrono::duration_cast<clock::duration>(
                                             std::chrono::duration<double>(forever ? 0.0 : timeout));
    while (true) {
        bool taken = false;
        bool expired = false;
        Py_BEGIN_ALLOW_THREADS {
            std::unique_lock<std::mutex> guard(s.m);
            auto slice = clock::now() + std::chrono::milliseconds(50);
            auto until = forever ? slice : std::min(slice, deadline);
            if (s.cv.wait_until(guard, until, [&] { return !s.held; })) {
                s.held = true;
                taken = true;
            } else if (!forever && clock::now() >= deadline) {
                expired = true;
            }
        }  // the mutex is free before the GIL is taken back
        Py_END_ALLOW_THREADS;
        if (taken) Py_RETURN_TRUE;
        if (expired) Py_RETURN_FALSE;
        if (PyErr_CheckSignals() < 0) return nullptr;
    }
}

PyObject* acquire(PyObject* self, bool blocking, double timeout) {
    LockState& s = *reinterpret_cast<LockObject*>(self)->state;
    if (try_take(s)) Py_RETURN_TRUE;
    if (!blocking || timeout == 0) Py_RETURN_FALSE;
    return acquire_blocking(s, timeout);
}

PyObject* lock_acquire(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* names[] = {"blocking", "timeout", nullptr};
    int blocking = 1;
    double timeout = -1;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|pd:acquire", const_cast<char**>(names), &blocking, &timeout))
        return nullptr;
    if (!blocking && timeout != -1) {
        PyErr_SetString(PyExc_ValueError, "can't specify a timeout for a non-blocking call");
        return nullptr;
    }
    if (timeout < 0 && timeout != -1) {
        PyErr_SetString(PyExc_ValueError, "timeout value must be a non-negative number");
        return nullptr;
    }
    return acquire(self, blocking != 0, timeout);
}

PyObject* lock_release(PyObject* self, PyObject*) {
    try {
        release_state(*reinterpret_cast<LockObject*>(self)->state);
    } catch (...) {
        restore_exception(std::current_exception());
        return nullptr;
    }
    Py_RETURN_NONE;
}

PyObject* lock_locked(PyObject* self, PyObject*) {
    LockState& s = *reinterpret_cast<LockObject*>(self)->state;
    std::lock_guard<std::mutex> guard(s.m);
    return PyBool_FromLong(s.held);
}

PyObject* lock_enter(PyObject* self, PyObject*) { return acquire(self, true, -1); }

PyObject* lock_exit(PyObject* self, PyObject*) { return lock_release(self, nullptr); }

Task<object> acquire_async_body(object self) {
    co_await lock_async(self);
    co_return py(true);
}

PyObject* lock_acquire_async(PyObject* self, PyObject*) {
    try {
        return wrap(acquire_async_body(borrow(self)), "acquire_async"_id, "korva_lock.acquire_async"_id)
            .release()
            .ptr();
    } catch (...) {
        restore_exception(std::current_exception());
        return nullptr;
    }
}

PyObject* lock_repr(PyObject* self) {
    LockState& s = *reinterpret_cast<LockObject*>(self)->state;
    bool held;
    {
        std::lock_guard<std::mutex> guard(s.m);
        held = s.held;
    }
    return PyUnicode_FromFormat("<%s korva_lock object at %p>", held ? "locked" : "unlocked", self);
}

PyObject* lock_new(PyTypeObject* type, PyObject*, PyObject*) {
    auto* o = reinterpret_cast<LockObject*>(PyType_GenericAlloc(type, 0));
    if (!o) return nullptr;
    o->state = new (std::nothrow) LockState();
    o->weakrefs = nullptr;
    if (!o->state) {
        Py_DECREF(o);
        return PyErr_NoMemory();
    }
    return reinterpret_cast<PyObject*>(o);
}

int lock_traverse(PyObject* self, visitproc visit, void* arg) {
    auto* o = reinterpret_cast<LockObject*>(self);
    Py_VISIT(Py_TYPE(self));
    if (o->state) {
        for (const Waiter& w : o->state->waiters) {
            Py_VISIT(w.loop);
            Py_VISIT(w.future);
        }
    }
    return 0;
}

int lock_clear(PyObject* self) {
    auto* o = reinterpret_cast<LockObject*>(self);
    if (o->state) {
        std::vector<Waiter> gone;
        gone.swap(o->state->waiters);
        for (const Waiter& w : gone) {
            Py_DECREF(w.loop);
            Py_DECREF(w.future);
        }
    }
    return 0;
}

void lock_dealloc(PyObject* self) {
    auto* o = reinterpret_cast<LockObject*>(self);
    PyTypeObject* tp = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    if (o->weakrefs) PyObject_ClearWeakRefs(self);
    lock_clear(self);
    delete o->state;  // no thread waits on it: a waiting acquire() holds a reference
    o->state = nullptr;
    tp->tp_free(self);
    Py_DECREF(tp);
}

PyMethodDef lock_methods[] = {
    {"acquire", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(lock_acquire)), METH_VARARGS | METH_KEYWORDS,
     "acquire(blocking=True, timeout=-1) -> bool: take the lock, blocking this thread (not the GIL) while waiting."},
    {"acquire_async", lock_acquire_async, METH_NOARGS,
     "Take the lock from a coroutine: waits without blocking the event loop."},
    {"release", lock_release, METH_NOARGS, "Release the lock."},
    {"locked", lock_locked, METH_NOARGS, "Whether the lock is held."},
    {"__enter__", lock_enter, METH_NOARGS, nullptr},
    {"__exit__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(lock_exit)), METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyMemberDef lock_members[] = {
    {"__weaklistoffset__", T_PYSSIZET, offsetof(LockObject, weakrefs), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

// A waiter's registration for the scope of one wait; it goes on every way out
// (a cancellation, a destroyed frame). It holds no reference, so the GC sees
// a waiting coroutine's cycle through the lock whole.
class Registration {
  public:
    Registration(LockState& s, PyObject* future) noexcept : s_(s), future_(future) {}
    Registration(const Registration&) = delete;
    ~Registration() { forget(s_, future_); }

  private:
    LockState& s_;
    PyObject* future_;  // compared only: the lock's list holds it while it is registered
};

Task<void> acquire_foreign(object lock) {
    object acquire = getattr(lock, "acquire"_id);
    if (truthy(call(import_attr("inspect", "iscoroutinefunction"), acquire))) {
        co_await call(acquire);  // an asyncio lock waits on its own loop
        co_return;
    }
    // A threading lock: tried without blocking, the loop free between tries.
    object sleep = import_attr("asyncio", "sleep");
    static const KwNames kw{"blocking"};
    while (!truthy(call_kw(acquire, kw, false))) co_await call(sleep, 0.005);
}

}  // namespace

object new_shared_lock() {
    if (!lock_type) raise_runtime_error("the shared lock type is not initialised");
    PyObject* o = lock_new(lock_type, nullptr, nullptr);
    if (!o) throw_current();
    return steal(o);
}

bool is_shared_lock(handle o) { return lock_type && Py_TYPE(o.ptr()) == lock_type; }

Task<void> lock_async(object lock) {
    if (!is_shared_lock(lock)) {
        co_await acquire_foreign(std::move(lock));
        co_return;
    }
    LockState& s = state_of(lock);  // stable: `lock` keeps the object alive
    while (true) {
        if (try_take(s)) co_return;
        object future;
        {
            object loop = call(import_attr("asyncio", "get_running_loop"));
            future = call_method(loop, "create_future"_id);
            if (take_or_register(s, loop, future)) co_return;
        }
        Registration registered(s, future.ptr());
        co_await std::move(future);  // set by a release; then try again
    }
}

void init_lock_type(handle module) {
    PyObject* modname = PyModule_GetNameObject(module.ptr());
    if (!modname) throw_current();
    std::string qual = str(modname) + ".korva_lock";
    Py_DECREF(modname);
    static std::string type_name;  // PyType_Spec keeps the pointer
    type_name = qual;
    static PyType_Slot slots[] = {
        {Py_tp_new, reinterpret_cast<void*>(lock_new)},
        {Py_tp_dealloc, reinterpret_cast<void*>(lock_dealloc)},
        {Py_tp_traverse, reinterpret_cast<void*>(lock_traverse)},
        {Py_tp_clear, reinterpret_cast<void*>(lock_clear)},
        {Py_tp_repr, reinterpret_cast<void*>(lock_repr)},
        {Py_tp_methods, lock_methods},
        {Py_tp_members, lock_members},
        {Py_tp_doc, const_cast<char*>("A lock shared by coroutines on any event loop and by threads.")},
        {0, nullptr},
    };
    static PyType_Spec spec = {
        type_name.c_str(), sizeof(LockObject), 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC, slots,
    };
    PyObject* t = PyType_FromSpec(&spec);
    if (!t) throw_current();
    lock_type = reinterpret_cast<PyTypeObject*>(t);  // kept for the module's life
    if (!wake_function) {
        wake_function = PyCFunction_New(&wake_def, nullptr);
        if (!wake_function) throw_current();
    }
}

}  // namespace korva
