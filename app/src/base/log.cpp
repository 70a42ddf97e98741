#include "base/log.hpp"

#include "base/json.hpp"

#include <spdlog/cfg/env.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include <unistd.h>

#include <atomic>
#include <cstdlib>

namespace orvane::log {

namespace {

bool needs_quotes(std::string_view v) {
    if (v.empty()) return true;
    for (char c : v)
        if (c == ' ' || c == '"' || c == '=' || static_cast<unsigned char>(c) < 0x20) return true;
    return false;
}

// Set once, never freed: the hook may be read from any thread until the process ends.
std::atomic<const ErrorHook*> error_hook{nullptr};
// Set while this thread runs the hook: an error in reporting must not report itself.
thread_local bool in_error_hook = false;

void hand_to_hook(std::string_view message, Fields fields) {
    const ErrorHook* hook = error_hook.load(std::memory_order_acquire);
    if (!hook || in_error_hook) return;
    in_error_hook = true;
    try {
        (*hook)(error_text(message, fields));
    } catch (...) {
        // A report never takes the logging call down with it.
    }
    in_error_hook = false;
}

}  // namespace

ErrorText error_text(std::string_view message, Fields fields) {
    ErrorText out{std::string(message), std::nullopt};
    bool first = true;
    for (const auto& f : fields) {
        if (f.name == "error") {
            if (!out.error) out.error = std::string(f.value);
            continue;
        }
        out.text += first ? " (" : ", ";
        first = false;
        out.text += f.name;
        out.text += '=';
        out.text += f.value;
    }
    if (!first) out.text += ')';
    return out;
}

bool set_error_hook(ErrorHook hook) {
    auto* made = new ErrorHook(std::move(hook));
    const ErrorHook* none = nullptr;
    if (error_hook.compare_exchange_strong(none, made, std::memory_order_acq_rel)) return true;
    delete made;
    return false;
}

std::string format_fields(Fields fields) {
    std::string out;
    for (const auto& f : fields) {
        out += ' ';
        out += f.name;
        out += '=';
        if (needs_quotes(f.value)) json::append_string(out, f.value);
        else out += f.value;
    }
    return out;
}

void setup() {
    // Colour codes are for a person at a terminal: a file or a pipe gets plain lines, and so does
    // anyone who set NO_COLOR.
    const char* no_color = std::getenv("NO_COLOR");
    const bool colour = ::isatty(STDOUT_FILENO) == 1 && !(no_color && *no_color);
    auto mode = colour ? spdlog::color_mode::always : spdlog::color_mode::never;
    auto sink = std::make_shared<spdlog::sinks::stdout_color_sink_mt>(mode);
    auto logger = std::make_shared<spdlog::logger>("orvane", sink);
    logger->set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %^%5l%$ %n: %v", spdlog::pattern_time_type::utc);
    spdlog::set_default_logger(logger);
    spdlog::set_level(spdlog::level::info);
    // Mesh libraries are chatty at info; they log under these names.
    for (const char* quiet : {"mesh", "mesh.mdns", "mesh.dht"}) {
        auto l = std::make_shared<spdlog::logger>(quiet, sink);
        l->set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %^%5l%$ %n: %v", spdlog::pattern_time_type::utc);
        l->set_level(spdlog::level::warn);
        spdlog::register_logger(l);
    }
    if (auto l = spdlog::get("mesh.dht")) l->set_level(spdlog::level::off);
    spdlog::cfg::load_env_levels();
    spdlog::flush_on(spdlog::level::info);
}

void event(spdlog::level::level_enum level, std::string_view message, Fields fields, std::string_view target) {
    auto logger = target.empty() ? spdlog::default_logger_raw() : spdlog::get(std::string(target)).get();
    if (!logger) logger = spdlog::default_logger_raw();
    if (logger->should_log(level)) {
        std::string line(message);
        line += format_fields(fields);
        logger->log(level, spdlog::string_view_t(line.data(), line.size()));
    }
    // An error is reported whatever the output's filter lets through.
    if (level == spdlog::level::err) hand_to_hook(message, fields);
}

}  // namespace orvane::log
