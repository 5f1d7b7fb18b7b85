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
    PyAwaiter(PromiseBase* promise, object awaitable) noexcept
        : promise_(promise), awaitable_(std::move(awaitable)) {}
    PyAwaiter(PyAwaiter&& o) noexcept
        : promise_(o.promise_), awaitable_(std::move(o.awaitable_)), result_(std::exchange(o.result_, nullptr)),
          error_(std::move(o.error_)) {}
    PyAwaiter(const PyAwaiter&) = delete;
    ~PyAwaiter() { Py_XDECREF(result_); }

    bool await_ready() noexcept;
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
    PyObject* delegate = nullptr;          // owned: the iterator being awaited
    PyAwaiter* waiter = nullptr;           // the await that waits on it
    PyObject* yielded = nullptr;           // owned: value to yield to the caller
};

class PromiseBase {
  public:
    Driver* driver = nullptr;
    std::coroutine_handle<> continuation;
    std::exception_ptr exception;
    // True while the parent runs this coroutine from inside its own await
    // (see Task::Awaiter): finishing then hands control back by returning,
    // not by resuming the parent, so a loop of awaits of coroutines that
    // finish at once never deepens the stack (symmetric transfer is a tail
    // call only when the compiler optimises).
    bool parent_waits_inline = false;

    std::suspend_always initial_suspend() noexcept { return {}; }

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
    void unhandled_exception() noexcept { exception = std::current_exception(); }

    PyAwaiter await_transform(object o) noexcept { return PyAwaiter(this, std::move(o)); }
    PyAwaiter await_transform(handle h) noexcept { return PyAwaiter(this, nb::borrow(h)); }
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
};

template <class T>
struct ValuePromise : PromiseBase {
    std::optional<T> value;
    template <class U>
    void return_value(U&& v) {
        value.emplace(std::forward<U>(v));
    }
    T take() { return std::move(*value); }
};

template <>
struct ValuePromise<void> : PromiseBase {
    void return_void() noexcept {}
    void take() noexcept {}
};

}  // namespace detail

template <class T>
class [[nodiscard]] Task {
  public:
    struct promise_type : detail::ValuePromise<T> {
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
        bool await_suspend(std::coroutine_handle<> h) noexcept {
            auto& p = task.h_.promise();
            p.driver = parent->driver;
            p.continuation = h;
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

// Makes the Python coroutine object that runs `task`; `qualname` names it in
// reprs (e.g. "StreamHub.start").
object wrap(Task<object> task, PyObject* name, PyObject* qualname);

// True when `o` is a coroutine object of this module's toolkit.
bool is_toolkit_coroutine(handle o);

// Creates the coroutine type; called once by module initialisation.
void init_coroutine_type(handle module);

}  // namespace korva
