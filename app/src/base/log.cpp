#include "base/log.hpp"

#include "base/json.hpp"

#include <spdlog/cfg/env.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include <unistd.h>

#include <cstdlib>

namespace orvane::log {

namespace {

bool needs_quotes(std::string_view v) {
    if (v.empty()) return true;
    for (char c : v)
        if (c == ' ' || c == '"' || c == '=' || static_cast<unsigned char>(c) < 0x20) return true;
    return false;
}

}  // namespace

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
    if (!logger->should_log(level)) return;
    std::string line(message);
    line += format_fields(fields);
    logger->log(level, spdlog::string_view_t(line.data(), line.size()));
}

}  // namespace orvane::log
