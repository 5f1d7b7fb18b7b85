// korva_core.networking.podbroker: container spawning. PodBroker asks the
// compute broker for remote agent, perceptor and controller containers,
// connects a client to each once its server accepts, and keeps a process-wide
// registry of what it spawned so that host code can release the containers
// one by one or all at once. The module level holds the container types'
// tables, the job id and the deterministic broker container ids.
#include <korva/toolkit.hpp>

#include <algorithm>
#include <cctype>
#include <string>
#include <string_view>

namespace {

using namespace korva;

constexpr const char* kModule = "korva_core.networking.podbroker";

Logger logger;

// ------------------------------------------------------------ ids and images --

// A DNS label as container names need it: 1 to 63 characters of a-z, 0-9 and
// "-", beginning and ending with a letter or digit.
bool is_dns_label(std::string_view text) {
    if (text.empty() || text.size() > 63) return false;
    for (char c : text)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
    return text.front() != '-' && text.back() != '-';
}

void require_dns_label(handle value, const char* what) {
    if (!is_dns_label(utf8(value)))
        raise_value_error(cat(what, " ", korva::repr(value),
                              " is not a valid DNS label (1 to 63 characters of a-z, 0-9 and '-', beginning and "
                              "ending with a letter or digit)"));
}

long long constant(PyObject* name) { return as_int(global(name)); }

object environ() { return getattr(global("os"_id), "environ"_id); }

// The image of a container type: its override variable when the environment
// has it (also when empty), else the default image.
object get_image(Text container_type) {
    object variable = get_or(global("_IMAGE_ENV_VARS"_id), container_type, py(""));
    object image = get(global("_DEFAULT_IMAGES"_id), container_type);
    if (!image.is_valid()) raise(PyExc_KeyError, utf8(container_type));
    object override_image = get(environ(), variable);
    return override_image.is_valid() ? override_image : image;
}

object get_job_id() {
    object job_id = get_or(environ(), py("KORVA_JOB_ID"), py(""));
    if (!truthy(job_id)) raise_runtime_error("KORVA_JOB_ID must be set to spawn remote containers via the broker");
    return job_id;
}

// The lower-cased name with every run of characters outside a-z, 0-9 and "-"
// made one "-", cut to `budget` characters, trailing "-" stripped; "x" when
// nothing is left. Only DNS-label characters remain.
std::string slug_of(handle full_name, long long budget) {
    std::string lowered = utf8(call_method(full_name, "lower"_id));
    std::string slug;
    bool in_run = false;
    for (char c : lowered) {
        if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-') {
            slug.push_back(c);
            in_run = false;
        } else if (!in_run) {
            slug.push_back('-');
            in_run = true;
        }
    }
    if (static_cast<long long>(slug.size()) > budget) slug.resize(static_cast<std::size_t>(budget));
    while (!slug.empty() && slug.back() == '-') slug.pop_back();
    return slug.empty() ? "x" : slug;
}

// prefix-slug-hash8, sized so that the broker's container name (name prefix,
// job id, "-", this id) fits in one DNS label. When even a one-character slug
// does not fit, the prefix is shortened; a job id that leaves no room for a
// one-character prefix is refused.
object broker_container_id(Text prefix, Text full_name, OptText job_id) {
    require_dns_label(prefix, "container id prefix");
    // The digest of the name's UTF-8 bytes; a lone surrogate (a file name's
    // undecodable byte as Python shows it), which UTF-8 has no form for, is
    // taken in its 3-byte form, so that every text has an id and two texts
    // never share their bytes.
    object digest = call(getattr(global("hashlib"_id), "sha256"_id), py_bytes(utf8(full_name)));
    std::string hash =
        utf8(call_method(digest, "hexdigest"_id)).substr(0, static_cast<std::size_t>(constant("_HASH_LEN"_id)));

    object job = job_id.is_none() ? get_or(environ(), py("KORVA_JOB_ID"), py("")) : object(job_id);
    long long job_length = length(job) > 0 ? length(job) : constant("_WORST_CASE_JOB_ID_LEN"_id);
    long long budget = constant("_DNS_LABEL_MAX"_id) - length(global("_NAME_PREFIX"_id)) - job_length - 1;
    long long fixed_part = static_cast<long long>(hash.size()) + 2;  // the two "-"
    std::string head = utf8(prefix);
    long long slug_budget = budget - static_cast<long long>(head.size()) - fixed_part;
    if (slug_budget < 1) {
        long long room = budget - fixed_part - 1;
        if (room < 1)
            raise_value_error(cat("a job id of ", job_length, " characters leaves no room for a container id within ",
                                  constant("_DNS_LABEL_MAX"_id), " characters"));
        head.resize(static_cast<std::size_t>(room));
        slug_budget = 1;
    }
    return py(cat(head, "-", slug_of(full_name, slug_budget), "-", hash));
}

// ------------------------------------------------------------------ broker --

object get_broker(handle cls) {
    object client = getattr(cls, "_broker_client"_id);
    if (!client.is_none()) return client;
    object job_id = call(global("_get_job_id"_id));
    object broker_class = import_attr("korva_core.networking.container_broker_client", "ContainerBrokerClient");
    static const KwNames kw{"job_id"};
    client = call_kw(broker_class, kw, job_id);
    setattr(cls, "_broker_client"_id, client);
    return client;
}

object client_factory(handle container_type) {
    const char* module = is_text(container_type, "remote_agent")       ? "korva_core.networking.remote_agent.client"
                         : is_text(container_type, "remote_perceptor") ? "korva_core.networking.remote_perceptor.client"
                         : is_text(container_type, "remote_controller")
                             ? "korva_core.networking.remote_controller.client"
                             : nullptr;
    if (!module) raise_value_error(cat("Unknown container_type: ", utf8(container_type)));
    return import_attr(module, "make");
}

// One connection attempt, cut short when `bound` seconds pass: the
// container's server accepted once init() returned.
Task<object> connect_once(object client, object container_type, object address, long long attempts, double bound) {
    co_await call(getattr(global("asyncio"_id), "wait_for"_id), call_method(client, "init"_id), bound);
    logger.info("Connected to %s at %s (attempt %d)", container_type, address, attempts);
    co_return client;
}

// A failed client lets go of its connection: its aclose(), when it has one.
Task<object> drop_client(object client) {
    object close = getattr_opt(client, "aclose"_id);
    if (!close.is_valid()) co_return none();
    auto closed = co_await attempt(call(close));
    if (!closed)
        logger.debug_text([&] { return cat("Closing a client that did not connect failed: ", closed.error().text()); });
    co_return none();
}

// The gRPC status that a failed attempt's error carries: a grpc.StatusCode as
// its `code` (the teacher client's error), or what code() gives (gRPC's own
// call error); none for an error without one.
object status_of(handle error) {
    object code = getattr_opt(error, "code"_id);
    if (!code.is_valid()) return none();
    auto status_code = attempt_now([] { return import_attr("grpc", "StatusCode"); });
    if (!status_code) return none();  // no gRPC here: no error of its kind either
    if (is_instance(code, status_code.value())) return code;
    if (!is_callable(code) || !is_instance(error, import_attr("grpc", "RpcError"))) return none();
    auto called = attempt_now([&] { return call(code); });
    return called && is_instance(called.value(), status_code.value()) ? called.value() : none();
}

// Whether another attempt may succeed after `status`: the statuses that say
// "not now" (the server is not up yet, or busy, or did not answer in time),
// not those that say "never" (a refused plug-in, one that is not there, or
// whose code fails).
bool retried(handle status) {
    return status.is_none() || contains(global("_RETRIED_STATUSES"_id), getattr(status, "name"_id));
}

// What asyncio.wait_for raises when its time is up (not the builtin
// TimeoutError before Python 3.11).
object timeout_error() { return import_attr("asyncio", "TimeoutError"); }

// An error's text (bounded), or its type's name when that is empty (a
// time-out, say).
object failure_text(const CaughtError& error) {
    object text = error_text(error);
    return length(text) > 0 ? text : getattr(call(import_attr("builtins", "type"), error.python()), "__name__"_id);
}

// An address whose port ("host:port", "[v6]:port", after a "dns:///") is a
// number outside 1-65535 is refused at once: gRPC wraps it into range
// (108335 reached port 42799, -1 port 65535) and would try that port until the
// time-out. An address without a numeric port is left to gRPC.
void refuse_port_out_of_range(const std::string& container_type, const std::string& address) {
    std::string_view rest = address;
    if (auto slash = rest.rfind('/'); slash != std::string_view::npos) rest = rest.substr(slash + 1);
    std::string_view port;
    if (!rest.empty() && rest.front() == '[') {
        auto close = rest.find("]:");
        if (close == std::string_view::npos) return;
        port = rest.substr(close + 2);
    } else {
        auto colon = rest.find(':');
        if (colon == std::string_view::npos || rest.find(':', colon + 1) != std::string_view::npos) return;
        port = rest.substr(colon + 1);
    }
    std::string_view digits = port;
    const bool negative = !digits.empty() && digits.front() == '-';
    if (!digits.empty() && (digits.front() == '-' || digits.front() == '+')) digits.remove_prefix(1);
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](unsigned char c) { return std::isdigit(c); }))
        return;
    while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
    const bool in_range = !negative && digits.size() <= 5 && std::stoi(std::string(digits)) >= 1 &&
                          std::stoi(std::string(digits)) <= 65535;
    if (!in_range)
        raise(PyExc_ValueError, cat("Cannot connect to ", container_type, " at ", address, ": its port ",
                                    std::string(port), " is out of range (a port is 1-65535)"));
}

// Each attempt is cut short at the deadline and the pause between two never
// passes it, so the whole wait ends within `timeout`. A status that says the
// server will not take this client ends the retries at once.
Task<object> connect_with_retry(object, Text container_type, Text address, Text plugin_url, Real timeout) {
    refuse_port_out_of_range(utf8(container_type), utf8(address));
    object make = client_factory(container_type);
    object asyncio = global("asyncio"_id);
    object loop = call(getattr(asyncio, "get_running_loop"_id));
    auto now = [&] { return as_double(call_method(loop, "time"_id)); };
    const double start = now();
    const double deadline = start + timeout.value();
    object last_error = none();
    long long attempts = 0;
    static const KwNames kw{"run_id", "sim_id", "env_id", "address", "remote_url", "protocol"};
    while (now() < deadline) {
        object client = call_kw(make, kw, "v2-broker", container_type, cat("v2-", utf8(container_type)), address,
                                plugin_url, "grpc");
        ++attempts;
        auto connected = co_await settle(
            connect_once(client, container_type, address, attempts, std::max(deadline - now(), 0.0)));
        if (connected) co_return connected.value();
        co_await drop_client(client);
        const CaughtError& error = connected.error();
        if (!error.ordinary()) error.rethrow();  // a cancellation ends the retries
        if (error.matches(timeout_error()) && now() >= deadline) {
            // Cut short: what the attempt before it met says more than that.
            last_error = py(cat("attempt ", attempts, " was still unanswered at the deadline",
                                last_error.is_none() ? std::string() : cat(" (before it: ", last_error, ")")));
            break;
        }
        last_error = failure_text(error);
        if (!retried(status_of(error.python())))
            raise_from(PyExc_RuntimeError,
                       cat("Refused connecting to ", utf8(container_type), " at ", utf8(address), " after ",
                           fixed(now() - start, 2), "s (", attempts, " attempts): ", last_error),
                       error.python());
        co_await call(getattr(asyncio, "sleep"_id), std::min(1.0, std::max(deadline - now(), 0.0)));
    }
    raise_runtime_error(cat("Timed out connecting to ", utf8(container_type), " at ", utf8(address), " after ",
                            float_repr(timeout.value()), "s (", attempts, " attempts): ", last_error));
    co_return none();
}

// The broker's spawn, given `SPAWN_TIMEOUT_S` (None: no bound) to answer; a
// spawn that does not answer in time is cancelled.
Task<object> spawn_within_bound(object broker, object container_type, object image, object port, object container_id,
                                object env) {
    static const KwNames spawn_kw{"container_type", "image", "internal_port", "container_id", "env"};
    object asyncio = global("asyncio"_id);
    object loop = call(getattr(asyncio, "get_running_loop"_id));
    object bound = global("SPAWN_TIMEOUT_S"_id);
    const double start = as_double(call_method(loop, "time"_id));
    auto spawned = co_await attempt(
        call(getattr(asyncio, "wait_for"_id),
             call_method_kw(broker, "spawn"_id, spawn_kw, container_type, image, port, container_id, env), bound));
    if (spawned) co_return spawned.value();
    if (spawned.error().matches(timeout_error()) && !bound.is_none() &&
        as_double(call_method(loop, "time"_id)) - start >= as_double(bound))
        raise_runtime_error(cat("Timed out spawning ", container_type, " (image ", image,
                                "): the broker did not answer within ", float_repr(as_double(bound)), "s"));
    spawned.rethrow_error();
    co_return none();
}

Task<object> spawn_and_connect(object cls, Text container_type, Text plugin_url, OptText container_id, OptText image,
                               OptDict extra_env, Real connect_timeout) {
    if (!container_id.is_none()) require_dns_label(container_id, "container id");
    object broker = invoke(cls, "_get_broker"_id);
    object port = get(global("_DEFAULT_PORTS"_id), container_type);
    if (!port.is_valid()) raise(PyExc_KeyError, utf8(container_type));
    object resolved_image = !image.is_none() && length(image) > 0 ? object(image)
                                                                  : call(global("_get_image"_id), container_type);

    object env = DictBuilder().set("HOST"_id, "0.0.0.0").set("PORT"_id, py(str(port))).done();
    object caller_env = environ();
    for (const char* name : {"KORVA_PLATFORM_URL", "KORVA_ENV"}) {
        object value = get(caller_env, py(name));
        if (value.is_valid() && truthy(value)) set_item(env, py(name), value);
    }
    if (!contains(env, py("KORVA_ENV"))) {
        object setting = getattr(import_attr("korva_core.settings", "settings"), "KORVA_ENV"_id);
        object value = getattr_opt(setting, "value"_id);
        set_item(env, py("KORVA_ENV"), py(str(value.is_valid() ? value : setting)));
    }
    if (!extra_env.is_none() && length(extra_env) > 0) call_method(env, "update"_id, extra_env);

    object reply = co_await spawn_within_bound(broker, container_type, resolved_image, port, container_id, env);
    object spawned_id = call_method(reply, "__getitem__"_id, "container_id");
    object address = call_method(reply, "__getitem__"_id, "address");
    set_item(getattr(cls, "_spawned"_id), spawned_id, container_type);
    logger.info("Spawned %s container: id=%s address=%s", container_type, spawned_id, address);

    static const KwNames connect_kw{"container_type", "address", "plugin_url", "timeout"};
    co_return co_await invoke_async_kw(cls, "_connect_with_retry"_id, connect_kw, container_type, address, plugin_url,
                                       connect_timeout);
}

Task<object> spawn_typed(object cls, const char* container_type, Text plugin_url, OptText container_id, OptText image,
                         Real connect_timeout) {
    static const KwNames kw{"container_type", "plugin_url", "container_id", "image", "connect_timeout"};
    co_return co_await invoke_async_kw(cls, "_spawn_and_connect"_id, kw, container_type, plugin_url, container_id,
                                       image, connect_timeout);
}

Task<object> agent(object cls, Text plugin_url, OptText container_id, OptText image, Real connect_timeout) {
    co_return co_await spawn_typed(cls, "remote_agent", plugin_url, container_id, image, connect_timeout);
}

Task<object> perceptor(object cls, Text plugin_url, OptText container_id, OptText image, Real connect_timeout) {
    co_return co_await spawn_typed(cls, "remote_perceptor", plugin_url, container_id, image, connect_timeout);
}

Task<object> controller(object cls, Text plugin_url, OptText container_id, OptText image, Real connect_timeout) {
    co_return co_await spawn_typed(cls, "remote_controller", plugin_url, container_id, image, connect_timeout);
}

Task<object> release(object cls, Text container_id) {
    object broker = invoke(cls, "_get_broker"_id);
    co_await call_method(broker, "release"_id, container_id);
    del_item(getattr(cls, "_spawned"_id), container_id);
    co_return none();
}

// Releases every registered container; one whose release fails is logged and
// stays registered for a later attempt. The broker client is closed and
// dropped also when closing fails.
Task<object> release_all(object cls) {
    object spawned = getattr(cls, "_spawned"_id);
    if (length(spawned) == 0) co_return none();
    object broker = invoke(cls, "_get_broker"_id);
    for (object container_id : iterate(list_of(spawned))) {
        auto released = co_await attempt(call_method(broker, "release"_id, container_id));
        if (released) {
            del_item(spawned, container_id);
            continue;
        }
        logger.warning("Failed to release container %s: %s", container_id, released.error().text_object());
    }
    auto closed = co_await settle(call_method(broker, "close"_id));
    setattr(cls, "_broker_client"_id, none());
    closed.rethrow_error();
    co_return none();
}

void define_pod_broker() {
    ClassBuilder b(kModule, "PodBroker");
    b.doc("Spawns remote agent, perceptor and controller containers through the compute broker, connects to them "
          "with retries and releases them; class-level state only (never instantiated).");
    b.attr("_spawned", new_dict()).attr("_broker_client", none());
    b.def<&get_broker>("_get_broker")
        .class_method()
        .def<&spawn_and_connect>("_spawn_and_connect", arg("container_type"), arg("plugin_url"),
                                 arg("container_id", nullptr), arg("image", nullptr), arg("extra_env", nullptr),
                                 arg("connect_timeout", 180.0))
        .class_method()
        .def<&connect_with_retry>("_connect_with_retry", arg("container_type"), arg("address"), arg("plugin_url"),
                                  arg("timeout"))
        .class_method()
        .def<&agent>("agent", arg("plugin_url"), arg("container_id", nullptr), arg("image", nullptr),
                     arg("connect_timeout", 30.0))
        .class_method()
        .def<&perceptor>("perceptor", arg("plugin_url"), arg("container_id", nullptr), arg("image", nullptr),
                         arg("connect_timeout", 30.0))
        .class_method()
        .def<&controller>("controller", arg("plugin_url"), arg("container_id", nullptr), arg("image", nullptr),
                          arg("connect_timeout", 30.0))
        .class_method()
        .def<&release>("release", arg("container_id"))
        .class_method()
        .def<&release_all>("release_all")
        .class_method();
    bind("PodBroker", b.build());
}

void define_tables() {
    const char* types[] = {"remote_agent", "remote_perceptor", "remote_controller"};
    const char* images[] = {"korvainc/remote-agent:latest", "korvainc/remote-perceptor:latest",
                            "korvainc/remote-controller:latest"};
    const int ports[] = {1337, 1337, 1440};
    const char* variables[] = {"KORVA_REMOTE_AGENT_IMAGE", "KORVA_REMOTE_PERCEPTOR_IMAGE",
                               "KORVA_REMOTE_CONTROLLER_IMAGE"};
    object image_table = new_dict(), port_table = new_dict(), variable_table = new_dict();
    for (int i = 0; i < 3; ++i) {
        set_item(image_table, py(types[i]), py(images[i]));
        set_item(port_table, py(types[i]), py(ports[i]));
        set_item(variable_table, py(types[i]), py(variables[i]));
    }
    bind("_DEFAULT_IMAGES", image_table);
    bind("_DEFAULT_PORTS", port_table);
    bind("_IMAGE_ENV_VARS", variable_table);
    bind("_DNS_LABEL_MAX", py(63));
    bind("_NAME_PREFIX", py("korva-job-"));
    bind("_WORST_CASE_JOB_ID_LEN", py(36));
    bind("_HASH_LEN", py(8));
    bind("_RETRIED_STATUSES", call(import_attr("builtins", "frozenset"),
                                   tuple("UNAVAILABLE", "DEADLINE_EXCEEDED", "RESOURCE_EXHAUSTED", "ABORTED")));
    bind("SPAWN_TIMEOUT_S", py(120.0));
}

}  // namespace

NB_MODULE(podbroker, m) {
    init_module(m);
    bind_import("asyncio", "asyncio");
    bind_import("hashlib", "hashlib");
    bind_import("os", "os");
    object logger_module = import("korva_core.utils.logger");
    logger.bind(call(getattr(logger_module, "get_logger"_id), kModule));
    define_tables();
    bind("_get_image", free_function<&get_image>(kModule, "_get_image", arg("container_type")));
    bind("_get_job_id", free_function<&get_job_id>(kModule, "_get_job_id"));
    bind("broker_container_id", free_function<&broker_container_id>(kModule, "broker_container_id", arg("prefix"),
                                                                    arg("full_name"), arg("job_id", nullptr)));
    define_pod_broker();
}
