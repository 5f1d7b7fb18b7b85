// A lock that coroutines on any event loop and plain threads share.
//
// It is non-re-entrant and offers threading.Lock's Python interface
// (acquire(blocking=True, timeout=-1), release(), locked(), `with`), plus
// acquire_async() for coroutines. A coroutine that finds it held suspends on
// its own loop and is woken when it is released, so a holder that awaits on
// the same loop (an `init()` under the lock, say) can finish; a thread's
// blocking acquire() blocks only that thread, with the GIL released.
//
//   object lock = new_shared_lock();
//   co_await lock_async(lock);   // in a Task: waits as a coroutine
//   Held held(lock);             // released on every way out
#pragma once

#include "korva/coro.hpp"

namespace korva {

// A new, free lock of the calling module's lock type.
object new_shared_lock();
bool is_shared_lock(handle o);
// Acquires `lock` from a coroutine without blocking its loop. A shared lock
// is waited for natively; any other lock object is taken through its own
// acquire(): awaited when that returns an awaitable (an asyncio lock), else
// tried without blocking between short sleeps on the loop.
Task<void> lock_async(object lock);

void init_lock_type(handle module);

}  // namespace korva
