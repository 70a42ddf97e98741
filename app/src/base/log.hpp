#pragma once
// Logging: spdlog underneath, with log events that carry named fields.
#include <spdlog/common.h>

#include <functional>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace orvane::log {

struct Field {
    std::string_view name;
    std::string_view value;
};
using Fields = std::initializer_list<Field>;
// Fields gathered at run time.
using FieldSpan = std::span<const Field>;

// Sets up the process-wide logger: one line an event on standard output, in colour only when
// that is a terminal and NO_COLOR is unset or empty, levels from SPDLOG_LEVEL (default info; mesh
// loggers quieter).
void setup();

// Writes "message name=value ..." at the level; `target` names the logger.
void event(spdlog::level::level_enum level, std::string_view message, Fields fields = {},
           std::string_view target = {});
void event(spdlog::level::level_enum level, std::string_view message, FieldSpan fields, std::string_view target = {});

inline void debug(std::string_view m, Fields f = {}) { event(spdlog::level::debug, m, f); }
inline void info(std::string_view m, Fields f = {}) { event(spdlog::level::info, m, f); }
inline void warn(std::string_view m, Fields f = {}) { event(spdlog::level::warn, m, f); }
inline void error(std::string_view m, Fields f = {}) { event(spdlog::level::err, m, f); }

// What an ERROR event becomes for the error-report hook: the message, then " (" and every field
// but `error` as name=value joined by ", " and ")" (the message alone without such fields); the
// `error` field apart, none without one.
struct ErrorText {
    std::string text;
    std::optional<std::string> error;
};
ErrorText error_text(std::string_view message, Fields fields);
ErrorText error_text(std::string_view message, FieldSpan fields);

// Called with every ERROR event after its line is written, on the thread that logs it. It must
// not wait: an ERROR logged while it runs (on that thread) is not handed to it again.
using ErrorHook = std::function<void(const ErrorText&)>;
// Sets the hook once for the process; a later hook is dropped (false).
bool set_error_hook(ErrorHook hook);

// Called once the process is about to end on an error, after that error was logged: it may wait,
// within its own bound, for what the error hook began (the reports still queued) to go out.
using ExitHook = std::function<void()>;
// Sets the hook once for the process; a later hook is dropped (false).
bool set_exit_hook(ExitHook hook);
// Runs the exit hook, when there is one, on the calling thread; at most once a process.
void run_exit_hook();

// Formats the fields as they appear in a line: " name=value", quoted when the value has spaces.
std::string format_fields(Fields fields);
std::string format_fields(FieldSpan fields);

}  // namespace orvane::log
