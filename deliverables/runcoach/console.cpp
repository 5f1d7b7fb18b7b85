// RunCoach: the console side of a start-up: the standard-output switch,
// section lines, the banner, the run information and the debug information.
// Every line is one info record of the module's logger.
#include "runcoach.hpp"

#include <unistd.h>

namespace runcoach::ops {

namespace {

// The product's name in large letters. Split at its line feeds: an empty
// line, five lines of art, a short line, a line of blanks.
constexpr const char* kBanner = "\n"
                                " __________________________________________________\n"
                                R"(__   __ ___   _  _ _____ ___  ___ ___ _   _ __  __  )"
                                "\n"
                                R"(\ \ / // _ \ | \| |_   _/ _ \| _ \_ _| | | |  \/  | )"
                                "\n"
                                R"( \ ' // /_\ \| .` | | || (_) |   /| || |_| | |\/| | )"
                                "\n"
                                R"(  \_//_/   \_\_|\_| |_| \___/|_|_\___|\___/|_|  |_| )"
                                "\n"
                                R"(                     '_')"
                                "\n"
                                "        ";

constexpr int kLabelWidth = 22;

void log_line(const object& text) {
    logger.info_text([&] { return text; });
}

// text centred in `width` with `fill`, as str.center places it.
object centred(const object& text, const object& width, const char* fill) {
    return call_method(text, "center"_id, width, fill);
}

// A row: the label left-aligned in its field, " : ", the value's text.
void log_row(const object& label, const object& value) {
    object padded = call_method(label, "ljust"_id, kLabelWidth);
    logger.info_text([&] { return cat(padded, " : ", value); });
}

}  // namespace

Task<object> init_system(object self) {
    object sys = global("sys"_id);
    if (truthy(setting("KORVA_PRINTS_ENABLED"_id))) {
        setattr(sys, "stdout"_id, getattr(sys, "__stdout__"_id));
    } else {
        // One null-device stream for the process, never closed: a log handler
        // made while prints were off holds it for good.
        object held = global("_null_stdout"_id);
        if (held.is_none() || truthy(getattr(held, "closed"_id))) {
            held = call_method(global("io"_id), "open"_id, getattr(global("os"_id), "devnull"_id), "w");
            bind("_null_stdout", held);
        }
        setattr(sys, "stdout"_id, held);
    }
    invoke(self, "_print_header"_id);
    invoke(self, "_print_run_info"_id);
    invoke(self, "_print_debug_info"_id);
    co_return none();
}

object print_log_line(handle, OptText header, Int length) {
    if (!header.empty()) {
        object upper = call_method(header, "upper"_id);
        log_line(centred(py(cat(" ", upper, " ")), length, "="));
    } else {
        log_line(call_method(py("="), "__mul__"_id, length));
    }
    return none();
}

object print_header(handle self, Int length) {
    std::string_view banner = kBanner;
    std::vector<std::string_view> lines;
    std::size_t widest = 0;
    for (std::size_t start = 0;;) {
        std::size_t end = banner.find('\n', start);
        lines.push_back(banner.substr(start, end == std::string_view::npos ? banner.npos : end - start));
        widest = std::max(widest, lines.back().size());
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    for (std::string_view line : lines) {
        std::string padded(line);
        padded.resize(widest, ' ');
        log_line(centred(py(padded), length, " "));
    }
    invoke(self, "print_log_line"_id);
    return none();
}

object print_run_info(handle self) {
    logger.info_text([] { return cat(std::string("Is Compiled?").append(kLabelWidth - 12, ' '), " : True"); });
    log_row(py("Run ID"), setting("RUN_ID"_id));
    log_row(py("PID"), py(static_cast<long long>(getpid())));
    log_row(py("Korva environment"), setting("KORVA_ENV"_id));
    object debug_util = global("debug_util"_id);
    object main = call_method(debug_util, "get_korva_version"_id);
    object core = call_method(debug_util, "get_korva_core_version"_id);
    object train = call_method(debug_util, "get_korva_train_version"_id);
    object cli = call_method(debug_util, "get_korva_cli_version"_id);
    log_row(py("Version"), py(cat("Main=", main, ", Core=", core, ", Train=", train, ", CLI=", cli)));
    log_row(py("Target"), config_value(self, "target"_id, "type"_id));
    log_row(py("Sim Info"), config_value(self, "target"_id, "sim_info"_id));
    log_row(py("Sim Protocol"), config_value(self, "target"_id, "protocol"_id));
    // Whether telemetry is on: the settings hold the opt-out switch.
    log_row(py("Telemetry Enabled"), py(!truthy(setting("KORVA_TELEMETRY_OPT_OUT"_id))));
    invoke(self, "print_log_line"_id);
    return none();
}

object print_debug_info(handle self) {
    if (!truthy(config_value(self, "flags"_id, "print_debug_info"_id))) return none();
    object info = call_method(global("debug_util"_id), "get_debug_info"_id);
    for (const object& key : iterate(info)) {
        object value = get(info, key);
        if (!value.is_valid()) raise(PyExc_KeyError, korva::repr(key));
        log_row(py(str(key)), value);
    }
    invoke(self, "print_log_line"_id);
    return none();
}

}  // namespace runcoach::ops
