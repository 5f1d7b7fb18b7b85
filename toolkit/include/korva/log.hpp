// Module loggers from Python's logging.
//
//   log.debug("[StreamHub] Received %d message(s)", n);     printf-style: the
//       values become record.args and logging formats them;
//   log.debug_text([&] { return cat("Published message ", id); });
//       a line formatted before the call, built only when the level is on.
//
// Nothing is built or called into Python when the level is disabled.
//
// The logger object is the module's global "logger" (see module.hpp), looked
// up when a line is logged, so a host test that patches the module's logger
// sees every line.
#pragma once

#include "korva/py.hpp"

#include <string>
#include <string_view>

namespace korva {

enum class Level : int { Debug = 10, Info = 20, Warning = 30, Error = 40 };

// A module's tagged log lines begin with its Tag (py.hpp), declared once:
//     inline constexpr Tag kTag{"[WorldRelay] "};
//     logger.warning(kTag, "Ignoring duplicate reset for sim_id=%s", sim_id);   // printf-style
//     logger.debug_text([&] { return cat(kTag, "Reset completed for sim_id: ", sim_id); });

class Logger {
  public:
    Logger() = default;
    // Binds the module's global "logger" to a logging.Logger-like object.
    void bind(handle logger);
    bool bound() const { return bound_; }
    // The logger as it is now bound in the module.
    object get() const;

    bool enabled(Level level) const;

    // printf-style: msg is the format, args become record.args.
    template <class... A>
    void log(Level level, const char* msg, A&&... args) const {
        if (!enabled(level)) return;
        emit(level, py(msg), {py(std::forward<A>(args))...}, nullptr);
    }
    // printf-style, the line beginning with the tag.
    template <class... A>
    void log(Level level, Tag tag, const char* msg, A&&... args) const {
        if (!enabled(level)) return;
        emit(level, py(cat(tag, msg)), {py(std::forward<A>(args))...}, nullptr);
    }
    template <class... A>
    void debug(Tag tag, const char* msg, A&&... args) const {
        log(Level::Debug, tag, msg, std::forward<A>(args)...);
    }
    template <class... A>
    void info(Tag tag, const char* msg, A&&... args) const {
        log(Level::Info, tag, msg, std::forward<A>(args)...);
    }
    template <class... A>
    void warning(Tag tag, const char* msg, A&&... args) const {
        log(Level::Warning, tag, msg, std::forward<A>(args)...);
    }
    template <class... A>
    void error(Tag tag, const char* msg, A&&... args) const {
        log(Level::Error, tag, msg, std::forward<A>(args)...);
    }
    template <class... A>
    void debug(const char* msg, A&&... args) const {
        log(Level::Debug, msg, std::forward<A>(args)...);
    }
    template <class... A>
    void info(const char* msg, A&&... args) const {
        log(Level::Info, msg, std::forward<A>(args)...);
    }
    template <class... A>
    void warning(const char* msg, A&&... args) const {
        log(Level::Warning, msg, std::forward<A>(args)...);
    }
    template <class... A>
    void error(const char* msg, A&&... args) const {
        log(Level::Error, msg, std::forward<A>(args)...);
    }

    // A pre-formatted line: `make` returns the text (std::string or object).
    template <class F>
    void text(Level level, F&& make) const {
        if (!enabled(level)) return;
        emit(level, py(make()), {}, nullptr);
    }
    template <class F>
    void debug_text(F&& make) const {
        text(Level::Debug, std::forward<F>(make));
    }
    template <class F>
    void info_text(F&& make) const {
        text(Level::Info, std::forward<F>(make));
    }
    template <class F>
    void warning_text(F&& make) const {
        text(Level::Warning, std::forward<F>(make));
    }
    template <class F>
    void error_text(F&& make) const {
        text(Level::Error, std::forward<F>(make));
    }

    // With exc_info: the exception (and its traceback) is attached to the record.
    template <class... A>
    void log_exc(Level level, handle exc, const char* msg, A&&... args) const {
        if (!enabled(level)) return;
        emit(level, py(msg), {py(std::forward<A>(args))...}, exc);
    }

    template <class... A>
    void log_exc(Level level, handle exc, Tag tag, const char* msg, A&&... args) const {
        if (!enabled(level)) return;
        emit(level, py(cat(tag, msg)), {py(std::forward<A>(args))...}, exc);
    }

    // With extra=: the mapping's entries become attributes of the record.
    template <class... A>
    void log_extra(Level level, handle extra, const char* msg, A&&... args) const {
        if (!enabled(level)) return;
        emit(level, py(msg), {py(std::forward<A>(args))...}, handle(), extra);
    }

  private:
    void emit(Level level, object msg, std::initializer_list<object> args, handle exc_info,
              handle extra = handle()) const;
    bool bound_ = false;
};

}  // namespace korva
