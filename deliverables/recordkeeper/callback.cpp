// The metrics POSTs of the historian: libcurl, 5 s at most each, one at a
// time on a thread of their own, from a queue in cycle order.
#include "recordkeeper.hpp"

#include <curl/curl.h>
#include <dlfcn.h>

namespace recordkeeper {

namespace {

// The libcurl functions in use, from the library opened by load_http_client().
struct Curl {
    CURLcode (*global_init)(long);
    CURL* (*easy_init)();
    CURLcode (*easy_setopt)(CURL*, CURLoption, ...);
    CURLcode (*easy_perform)(CURL*);
    CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...);
    const char* (*easy_strerror)(CURLcode);
    void (*easy_cleanup)(CURL*);
    curl_slist* (*slist_append)(curl_slist*, const char*);
    void (*slist_free_all)(curl_slist*);
} curl_api{};

struct Reply {
    long status = 0;
    std::string error;
    std::string body;  // the first bytes of the answer, for the log
};

std::size_t keep_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* out = static_cast<std::string*>(user);
    std::size_t n = size * count;
    if (out->size() < 200) out->append(data, std::min(n, 200 - out->size()));
    return n;
}

// One JSON POST; runs without the GIL.
Reply post(const std::string& url, const std::string& body, long timeout_ms) {
    Reply reply;
    // libcurl reads the URL up to its first NUL: the request would go elsewhere.
    if (url.find('\0') != std::string::npos) {
        reply.error = "the callback URL holds a NUL character";
        return reply;
    }
    CURL* curl = curl_api.easy_init();
    if (!curl) {
        reply.error = "libcurl could not start a request";
        return reply;
    }
    char error[CURL_ERROR_SIZE] = {0};
    curl_slist* headers = curl_api.slist_append(nullptr, "Content-Type: application/json");
    curl_api.easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_api.easy_setopt(curl, CURLOPT_POST, 1L);
    curl_api.easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
    curl_api.easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_api.easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_api.easy_setopt(curl, CURLOPT_TIMEOUT_MS, timeout_ms);
    curl_api.easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);  // worker threads: no SIGALRM for time-outs
    curl_api.easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_api.easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
    curl_api.easy_setopt(curl, CURLOPT_WRITEFUNCTION, &keep_body);
    curl_api.easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
    CURLcode rc = curl_api.easy_perform(curl);
    if (rc != CURLE_OK)
        reply.error = error[0] ? std::string(error) : std::string(curl_api.easy_strerror(rc));
    else
        curl_api.easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
    curl_api.slist_free_all(headers);
    curl_api.easy_cleanup(curl);
    return reply;
}

}  // namespace

std::string load_http_client() {
    void* lib = dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    if (!lib) return std::string("cannot load libcurl: ") + dlerror();
    auto sym = [&](const char* name, auto& out) {
        out = reinterpret_cast<std::remove_reference_t<decltype(out)>>(dlsym(lib, name));
        return out != nullptr;
    };
    if (!sym("curl_global_init", curl_api.global_init) || !sym("curl_easy_init", curl_api.easy_init) ||
        !sym("curl_easy_setopt", curl_api.easy_setopt) || !sym("curl_easy_perform", curl_api.easy_perform) ||
        !sym("curl_easy_getinfo", curl_api.easy_getinfo) || !sym("curl_easy_strerror", curl_api.easy_strerror) ||
        !sym("curl_easy_cleanup", curl_api.easy_cleanup) || !sym("curl_slist_append", curl_api.slist_append) ||
        !sym("curl_slist_free_all", curl_api.slist_free_all))
        return "libcurl lacks a function the historian needs";
    if (curl_api.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return "libcurl failed to initialise";
    return {};
}

std::string percent_encode(std::string_view text) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                          c == '.' || c == '_' || c == '~';
        if (unreserved) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
    }
    return out;
}

namespace {

// libcurl takes 0 for no time-out at all: a POST always has one, from 1 ms to
// a day.
long timeout_ms(double seconds) {
    if (!(seconds >= 0.001)) return 1;
    return static_cast<long>(std::min(seconds, 86'400.0) * 1000.0);
}

// (url, body bytes, time-out in seconds) -> (status, error text, start of the
// answer); the request runs without the GIL.
object post_json_fn(Text url, object body, Real timeout) {
    if (!nb::isinstance<nb::bytes>(body))
        raise_type_error(cat("the metrics body must be bytes, not ", type_name_of(body)));
    const nb::bytes data = nb::borrow<nb::bytes>(body);
    const std::string target = url.text(), text(data.c_str(), data.size());
    Reply reply;
    {
        nb::gil_scoped_release unlocked;
        reply = post(target, text, timeout_ms(timeout.value()));
    }
    // The answer's first bytes may end inside a character, or be no UTF-8 at
    // all: they are only shown, so undecodable bytes are replaced.
    object answer = call_method(nb::bytes(reply.body.data(), reply.body.size()), "decode"_id, py("utf-8"),
                                py("replace"));
    return tuple(static_cast<long long>(reply.status), py(reply.error), answer);
}

PyObject* post_json_object = nullptr;  // made once, kept for the process

}  // namespace

object post_json_callable() {
    if (!post_json_object)
        post_json_object = free_function<&post_json_fn>(kModule, "_post_json", arg("url"), arg("body"), arg("timeout"))
                               .release()
                               .ptr();
    return borrow(post_json_object);
}

// ------------------------------------------------------------ the queue --

namespace {

bool done(handle future) { return truthy(call_method(future, "done"_id)); }

object running_loop() { return call(getattr(global("asyncio"_id), "get_running_loop"_id)); }

// The node's one thread for its POSTs, made by the first one.
object metrics_executor(handle self) {
    object executor = getattr(self, "_metrics_executor"_id);
    if (executor.is_none()) {
        static const KwNames kw{"max_workers", "thread_name_prefix"};
        executor = call_kw(import_attr("concurrent.futures", "ThreadPoolExecutor"), kw, py(1),
                           py("recordkeeper-metrics"));
        setattr(self, "_metrics_executor"_id, executor);
    }
    return executor;
}

// Whether the node's poster task runs on this loop (then the first queued
// POST is the one under way).
bool poster_runs(handle self, handle loop) {
    object poster = getattr(self, "_metrics_poster"_id);
    return !poster.is_none() && !done(poster) && call_method(poster, "get_loop"_id).ptr() == loop.ptr();
}

// "cycle 3 of skill 'A'" of a queued POST.
std::string post_name(handle post) {
    auto [cycle, skill, url, body, waiter] = unpack<5>(post);
    return cat("cycle ", as_int(cycle), " of skill '", shown(skill), "'");
}

// Tells a caller that awaits the POST (a direct _fire_cycle_callback) that it
// is sent or dropped.
void release_waiter(handle post) {
    object waiter = item_at(post, 4);
    if (!waiter.is_none() && !done(waiter)) call_method(waiter, "set_result"_id, none());
}

// Takes the queued POSTs from `first` on out of the queue, their waiters
// released: "N cycle metrics POST(s) not sent (cycle a to cycle b)", or ""
// when there were none.
std::string drop_posts(handle self, Py_ssize_t first) {
    object queue = getattr(self, "_metrics_posts"_id);
    const Py_ssize_t n = length(queue) - first;
    if (n <= 0) return {};
    const std::string from = post_name(item_at(queue, first)), to = post_name(item_at(queue, first + n - 1));
    for (Py_ssize_t i = 0; i < n; ++i) {
        release_waiter(item_at(queue, first));
        del_item(queue, py(first));
    }
    return cat(n, " cycle metrics POST(s) not sent (", n == 1 ? from : cat(from, " to ", to), ")");
}

void log_posted(Outcome<object>& posted, handle post) {
    auto [cycle, skill, url, body, waiter] = unpack<5>(post);
    std::string failure;
    if (!posted) {
        failure = posted.error().text();
    } else {
        auto [status, error, answer] = unpack<3>(posted.value());
        if (is_nonempty_text(error)) {
            failure = utf8(error);
        } else if (const long long code = as_int(status); code < 200 || code > 299) {
            logger.warning(kTag, "Cycle metrics callback for cycle %d of skill '%s' answered HTTP %d: %s",
                           as_int(cycle), Shown{skill}, code, answer);
        }
    }
    if (!failure.empty())
        logger.warning(kTag, "Cycle metrics callback failed for cycle %d of skill '%s': %s", as_int(cycle),
                       Shown{skill}, py(failure));
}

// Takes `post` out of the queue when it is still first there.
bool take_first(handle self, handle post) {
    object queue = getattr(self, "_metrics_posts"_id);
    if (length(queue) == 0 || item_at(queue, 0).ptr() != post.ptr()) return false;
    del_item(queue, py(0));
    return true;
}

// Sends the queued POSTs one at a time, each left first in the queue while
// it is under way, until none is left. Ended while a POST is under way on its
// thread (which goes on there), that POST leaves the queue and `under_way`
// names it.
Task<void> send_queued(object self, std::string* under_way) {
    for (;;) {
        object queue = getattr(self, "_metrics_posts"_id);
        if (length(queue) == 0) co_return;
        object post = item_at(queue, 0);
        object future = call_method(metrics_executor(self), "submit"_id, post_json_callable(), item_at(post, 2),
                                    item_at(post, 3), getattr(self, "callback_timeout"_id));
        object posting = call(getattr(global("asyncio"_id), "wrap_future"_id), future);
        auto posted = co_await settle(std::move(posting));
        if (!posted && !posted.error().ordinary()) {
            // A POST its thread has begun cannot be taken back (cancel() refuses it); one not begun is not sent.
            if (!truthy(call_method(future, "cancel"_id)) && take_first(self, post)) {
                *under_way = post_name(post);
                release_waiter(post);
            }
            posted.rethrow_error();
        }
        log_posted(posted, post);
        take_first(self, post);
        release_waiter(post);
    }
}

Task<object> send_metrics(object self) {
    std::string under_way;
    auto sent = co_await settle(send_queued(self, &under_way));
    // Cancelled (the event loop is closing): what is still queued is not sent,
    // and a POST under way ends on its thread.
    if (!sent) {
        std::string dropped = drop_posts(self, 0);
        if (!dropped.empty() || !under_way.empty())
            logger.warning_text([&] {
                const std::string why = sent.error().text();
                std::string text = cat(kTag, dropped.empty() ? std::string("The metrics sender ended") : dropped,
                                       dropped.empty() ? " (" : ": their sender ended (",
                                       why.empty() ? "cancelled" : why, ")");
                if (!under_way.empty())
                    text +=
                        cat(dropped.empty() ? " while " : "; ", "the POST of ", under_way,
                            " was under way: it ends on its thread, answered or by its time-out (callback_timeout, ",
                            getattr(self, "callback_timeout"_id), " s)");
                return text;
            });
    }
    sent.rethrow_error();
    co_return none();
}

}  // namespace

void queue_metrics_post(handle self, handle post, handle waiter) {
    auto [cycle, skill, url, body] = unpack<4>(post);
    object queue = getattr(self, "_metrics_posts"_id);
    append(queue, tuple(cycle, skill, url, body, waiter));
    object loop = running_loop();
    const bool running = poster_runs(self, loop);
    // A job service that falls this far behind loses its oldest queued
    // cycles, never the one under way: memory stays bounded, the newest
    // figures go out.
    if (length(queue) > kMostQueuedPosts) {
        const Py_ssize_t oldest = running ? 1 : 0;
        object dropped = item_at(queue, oldest);
        logger.warning_text([&] {
            return cat(kTag, "The job service is ", kMostQueuedPosts, " cycle metrics POSTs behind: the metrics of ",
                       post_name(dropped), " are dropped");
        });
        del_item(queue, py(oldest));
        release_waiter(dropped);
    }
    if (!running) {
        static PyObject* qualname = intern("RecordKeeper._send_metrics");
        setattr(self, "_metrics_poster"_id,
                call(getattr(global("asyncio"_id), "ensure_future"_id),
                     wrap(send_metrics(borrow(self)), qualname, qualname)));
    }
}

Task<void> finish_metrics_posts(object self, double deadline) {
    object loop = running_loop();
    if (poster_runs(self, loop)) {
        object poster = getattr(self, "_metrics_poster"_id);
        static const KwNames kw{"timeout"};
        object waiting = call_kw(getattr(global("asyncio"_id), "wait"_id), kw, list_of(tuple(poster)),
                                 py(std::max(0.0, deadline - monotonic_seconds())));
        co_await waiting;
        if (object queue = getattr(self, "_metrics_posts"_id); !done(poster) && length(queue) > 0) {
            const std::string under_way = post_name(item_at(queue, 0));
            const std::string dropped = drop_posts(self, 1);
            logger.warning_text([&] {
                return cat(kTag, "The job service took no more cycle metrics within ", kStopWaitForPosts,
                           " s of the stop: ", dropped.empty() ? std::string() : cat(dropped, "; "), "the POST of ",
                           under_way, " under way ends by its time-out (callback_timeout, ",
                           getattr(self, "callback_timeout"_id), " s)");
            });
            (void)drop_posts(self, 0);
        }
        if (!done(poster)) {
            call_method(poster, "cancel"_id);
            object ending = call(getattr(global("asyncio"_id), "wait"_id), list_of(tuple(poster)));
            co_await ending;
        }
    }
    if (object executor = getattr(self, "_metrics_executor"_id); !executor.is_none()) {
        // Its thread ends once a POST under way does.
        static const KwNames kw{"wait", "cancel_futures"};
        call_method_kw(executor, "shutdown"_id, kw, false, true);
        setattr(self, "_metrics_executor"_id, none());
    }
}

}  // namespace recordkeeper
