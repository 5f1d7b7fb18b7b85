// The coroutine bridge: C++20 coroutines that run on any asyncio event loop.
//
//   Task<T>     a lazily started C++ coroutine. Inside one, `co_await` takes
//               * any Python awaitable (an `object`): yield-from delegation,
//                 the awaitable's result comes back as an `object`, its
//                 exception is thrown as nb::python_error;
//               * another Task<U> (moved): a direct C++-to-C++ await.
//   wrap(task)  turns a Task<object> into a Python coroutine object (the
//               toolkit's own type, with send/throw/close and the am_await and
//               am_send slots), which asyncio accepts everywhere it accepts a
//               coroutine.
//
// Exceptions cross unchanged both ways. close() on a suspended coroutine
// destroys its C++ frames (destructors release every reference they hold);
// cleanup that must run on cancellation is written as a catch of the
// cancellation that rethrows. The frames never cache an event loop.
#pragma once

#include "korva/args.hpp"
#include "korva/py.hpp"

#include <coroutine>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

namespace korva {

template <class T = object>
class Task;

namespace detail {

class PromiseBase;

// Frame memory: a small free list per size class (the GIL serialises use).
void* frame_alloc(std::size_t n);
void frame_free(void* p, std::size_t n) noexcept;

// One await of a Python awaitable with yield-from semantics. The first send
// happens in await_ready, so an awaitable that finishes at once (an already
// finished coroutine) never suspends the C++ frame.
class PyAwaiter {
  public:
    PyAwaiter(PromiseBase* promise, object awaitable) noexcept : promise_(promise), awaitable_(std::move(awaitable)) {}
    PyAwaiter(PyAwaiter&& o) noexcept
        : promise_(o.promise_),
          awaitable_(std::move(o.awaitable_)),
          result_(std::exchange(o.result_, nullptr)),
          error_(std::move(o.error_)) {}
    PyAwaiter(const PyAwaiter&) = delete;
    ~PyAwaiter() { Py_XDECREF(result_); }

    // Not noexcept: it runs Python code, and a daemon thread ended at exit
    // unwinds from there (a noexcept frame would turn that into terminate).
    bool await_ready();
    void await_suspend(std::coroutine_handle<> h) noexcept;
    object await_resume();

    // Called by the driver when the delegate finished.
    void deliver(PyObject* value) noexcept { result_ = value; }
    void deliver_error() noexcept;  // takes the Python error that is set

  private:
    PromiseBase* promise_;
    object awaitable_;
    PyObject* result_ = nullptr;
    std::optional<nb::python_error> error_;
};

// State of the Python coroutine object that drives a tree of frames.
struct Driver {
    std::coroutine_handle<> resume_point;  // innermost suspended frame
    PromiseBase* innermost = nullptr;      // its promise (the GC walks up from it)
    PyObject* delegate = nullptr;          // owned: the iterator being awaited
    PyAwaiter* waiter = nullptr;           // the await that waits on it
    PyObject* yielded = nullptr;           // owned: value to yield to the caller
};

class PromiseBase {
  public:
    Driver* driver = nullptr;
    std::coroutine_handle<> continuation;
    PromiseBase* parent = nullptr;  // the frame awaiting this one
    std::exception_ptr exception;
    // True while the parent runs this coroutine from inside its own await
    // (see Task::Awaiter): finishing then hands control back by returning,
    // not by resuming the parent, so a loop of awaits of coroutines that
    // finish at once never deepens the stack (symmetric transfer is a tail
    // call only when the compiler optimises).
    bool parent_waits_inline = false;

    std::suspend_always initial_suspend() noexcept { return {}; }

    // The references the frame's parameters own (an operation's self and
    // arguments), so that the GC sees them through the coroutine object. The
    // promise is built with the parameters' frame copies, so these point
    // into the frame and follow every move made there.
    template <class... P>
    explicit PromiseBase(P&... params) noexcept {
        (note_root(params), ...);
    }
    PromiseBase() noexcept = default;
    int traverse(visitproc visit, void* arg) const;

    struct FinalAwaiter {
        bool await_ready() noexcept { return false; }
        template <class P>
        std::coroutine_handle<> await_suspend(std::coroutine_handle<P> h) noexcept {
            PromiseBase& p = h.promise();
            if (p.parent_waits_inline) return std::noop_coroutine();
            std::coroutine_handle<> c = p.continuation;
            return c ? c : std::noop_coroutine();
        }
        void await_resume() noexcept {}
    };
    FinalAwaiter final_suspend() noexcept { return {}; }
    // A thread unwound at exit passes through (current_error rethrows it).
    void unhandled_exception() { exception = current_error(); }

    PyAwaiter await_transform(object o) noexcept { return PyAwaiter(this, std::move(o)); }
    PyAwaiter await_transform(handle h) noexcept { return PyAwaiter(this, borrow(h)); }
    template <class T>
    auto await_transform(Task<T>&& t) noexcept;
    // Native awaiters of the toolkit pass through.
    template <class A>
        requires requires(A& a) { a.await_ready(); }
    A&& await_transform(A&& a) noexcept {
        return std::forward<A>(a);
    }

    static void* operator new(std::size_t n) { return frame_alloc(n); }
    static void operator delete(void* p, std::size_t n) noexcept { frame_free(p, n); }

  private:
    static constexpr int kMaxRoots = 6;
    template <class X>
    void note_root(X& x) noexcept {
        if constexpr (std::is_same_v<X, Args>) {
            args_ = &x;
        } else if constexpr (std::is_base_of_v<object, X>) {
            if (nroots_ < kMaxRoots) roots_[nroots_++] = &x;
        }
    }
    const object* roots_[kMaxRoots];
    int nroots_ = 0;
    const Args* args_ = nullptr;
};

template <class T>
struct ValuePromise : PromiseBase {
    using PromiseBase::PromiseBase;
    std::optional<T> value;
    template <class U>
    void return_value(U&& v) {
        value.emplace(std::forward<U>(v));
    }
    T take() { return std::move(*value); }
};

template <>
struct ValuePromise<void> : PromiseBase {
    using PromiseBase::PromiseBase;
    void return_void() noexcept {}
    void take() noexcept {}
};

}  // namespace detail

template <class T>
class [[nodiscard]] Task {
  public:
    struct promise_type : detail::ValuePromise<T> {
        using detail::ValuePromise<T>::ValuePromise;
        Task get_return_object() noexcept { return Task(std::coroutine_handle<promise_type>::from_promise(*this)); }
    };
    using handle_type = std::coroutine_handle<promise_type>;

    Task() noexcept = default;
    explicit Task(handle_type h) noexcept : h_(h) {}
    Task(Task&& o) noexcept : h_(std::exchange(o.h_, {})) {}
    Task& operator=(Task&& o) noexcept {
        if (this != &o) {
            if (h_) h_.destroy();
            h_ = std::exchange(o.h_, {});
        }
        return *this;
    }
    Task(const Task&) = delete;
    ~Task() {
        if (h_) h_.destroy();
    }

    handle_type handle() const noexcept { return h_; }
    handle_type release() noexcept { return std::exchange(h_, {}); }

    // Awaiting from another toolkit coroutine: the child runs at once; when
    // it finishes without suspending, the parent goes on without suspending;
    // when it suspends on a Python awaitable, the parent stays suspended and
    // the child resumes it when it finishes.
    struct Awaiter {
        Task task;
        detail::PromiseBase* parent;
        bool await_ready() noexcept { return false; }
        // Not noexcept: the child runs here (see PyAwaiter::await_ready).
        bool await_suspend(std::coroutine_handle<> h) {
            auto& p = task.h_.promise();
            p.driver = parent->driver;
            p.continuation = h;
            p.parent = parent;
            p.parent_waits_inline = true;
            task.h_.resume();
            p.parent_waits_inline = false;
            return !task.h_.done();
        }
        T await_resume() {
            auto& p = task.h_.promise();
            if (p.exception) std::rethrow_exception(p.exception);
            return p.take();
        }
    };

  private:
    handle_type h_;
};

template <class T>
auto detail::PromiseBase::await_transform(Task<T>&& t) noexcept {
    return typename Task<T>::Awaiter{std::move(t), this};
}

// ------------------------------------------------------------ attempt --

// The outcome of a step that may fail: its value, or the error it raised.
//
//     auto step = co_await attempt(invoke_async(self, "init"_id));
//     if (!step) {
//         logger.error_text([&] { return cat("init failed: ", step.error().text()); });
//         co_return error_reply(step.error().text_object(), message_id);
//     }
//     object value = step.value();
//
// attempt() catches ordinary errors only: a cancellation, an interrupt or an
// exit request passes straight through. settle() catches everything, for a
// clean-up that must be awaited before any error goes on (C++ allows no
// co_await inside a catch block):
//
//     auto run = co_await settle(loop(self));
//     co_await invoke_async(self, "disconnect"_id);
//     run.rethrow_error();
template <class T = object>
class Outcome {
  public:
    Outcome(T value) : value_(std::move(value)) {}
    Outcome(CaughtError error) : error_(std::move(error)) {}
    bool ok() const noexcept { return value_.has_value(); }
    explicit operator bool() const noexcept { return ok(); }
    // The value; the error again when the step failed.
    T& value() {
        if (!value_) error_->rethrow();
        return *value_;
    }
    const CaughtError& error() const { return *error_; }
    // Rethrows the error, if any.
    void rethrow_error() const {
        if (error_) error_->rethrow();
    }

  private:
    std::optional<T> value_;
    std::optional<CaughtError> error_;
};

template <>
class Outcome<void> {
  public:
    Outcome() = default;
    Outcome(CaughtError error) : error_(std::move(error)) {}
    bool ok() const noexcept { return !error_.has_value(); }
    explicit operator bool() const noexcept { return ok(); }
    void value() const { rethrow_error(); }
    const CaughtError& error() const { return *error_; }
    void rethrow_error() const {
        if (error_) error_->rethrow();
    }

  private:
    std::optional<CaughtError> error_;
};

namespace detail {
template <class T>
Task<Outcome<T>> catch_into(Task<T> step, bool everything) {
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(step);
            co_return Outcome<void>();
        } else {
            co_return Outcome<T>(co_await std::move(step));
        }
    } catch (...) {
        CaughtError err = caught();
        if (!everything && !err.ordinary()) throw;
        co_return Outcome<T>(std::move(err));
    }
}
Task<object> await_any(object awaitable);
Task<object> failed(std::exception_ptr error);
}  // namespace detail

// co_await attempt(task) / attempt(python_awaitable): ordinary errors become
// the outcome; others pass through.
template <class T>
Task<Outcome<T>> attempt(Task<T>&& step) {
    return detail::catch_into(std::move(step), false);
}
inline Task<Outcome<object>> attempt(object awaitable) {
    return detail::catch_into(detail::await_any(std::move(awaitable)), false);
}
// co_await settle(...): every error becomes the outcome (cancellation too).
template <class T>
Task<Outcome<T>> settle(Task<T>&& step) {
    return detail::catch_into(std::move(step), true);
}
inline Task<Outcome<object>> settle(object awaitable) {
    return detail::catch_into(detail::await_any(std::move(awaitable)), true);
}

// The same for plain code: runs fn() now.
//     auto parsed = attempt_now([&] { return json::loads(text); });
template <class F>
auto attempt_now(F&& fn) -> Outcome<decltype(fn())> {
    using R = decltype(fn());
    try {
        if constexpr (std::is_void_v<R>) {
            fn();
            return Outcome<void>();
        } else {
            return Outcome<R>(fn());
        }
    } catch (...) {
        CaughtError err = caught();
        if (!err.ordinary()) throw;
        return Outcome<R>(std::move(err));
    }
}

// Where an operation is defined: named in the traceback entry an error gets
// when it leaves the operation.
struct Site {
    std::string name;  // "StreamHub.start"
    const char* file = nullptr;
    int line = 0;
};

// co_await attempt([&] { return call_method(component, "reset"_id); }): the
// call that makes the awaitable is part of the step too, so an error it
// raises at once (a plain function where a coroutine was expected) is the
// outcome as well. The call runs now.
template <class F>
    requires std::is_invocable_r_v<object, F&>
Task<Outcome<object>> attempt(F&& make) {
    auto made = attempt_now([&] { return object(make()); });
    if (!made) return detail::catch_into(detail::failed(made.error().ptr()), false);
    return attempt(std::move(made.value()));
}

// The same for settle(): every error of the call or of the await is the outcome.
template <class F>
    requires std::is_invocable_r_v<object, F&>
Task<Outcome<object>> settle(F&& make) {
    std::optional<CaughtError> failure;
    object made;
    try {
        made = make();
    } catch (...) {
        failure = caught();
    }
    if (failure) return detail::catch_into(detail::failed(failure->ptr()), true);
    return settle(std::move(made));
}

// Makes the Python coroutine object that runs `task`; `qualname` names it in
// reprs (e.g. "StreamHub.start"); an error leaving it gets an entry for `site`.
object wrap(Task<object> task, PyObject* name, PyObject* qualname, const Site* site = nullptr);

// True when `o` is a coroutine object of this module's toolkit.
bool is_toolkit_coroutine(handle o);

// Creates the coroutine type; called once by module initialisation.
void init_coroutine_type(handle module);

}  // namespace korva
