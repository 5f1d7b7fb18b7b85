// The metrics POST of the historian: libcurl on a worker thread, 5 s at most.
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
Reply post(const std::string& url, const std::string& body) {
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
    curl_api.easy_setopt(curl, CURLOPT_TIMEOUT_MS, 5000L);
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

// (url, body bytes) -> (status, error text, start of the answer); the request
// runs without the GIL.
object post_json_fn(Text url, object body) {
    if (!nb::isinstance<nb::bytes>(body))
        raise_type_error(cat("the metrics body must be bytes, not ", type_name_of(body)));
    const nb::bytes data = nb::borrow<nb::bytes>(body);
    const std::string target = url.text(), text(data.c_str(), data.size());
    Reply reply;
    {
        nb::gil_scoped_release unlocked;
        reply = post(target, text);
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
        post_json_object = free_function<&post_json_fn>(kModule, "_post_json", arg("url"), arg("body")).release().ptr();
    return borrow(post_json_object);
}

}  // namespace recordkeeper
