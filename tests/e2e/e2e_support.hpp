#pragma once
// What the end-to-end tests share: programs on PATH, where the pinned Claude Code tool is, and a
// private home in which it runs against a loopback Messages API without reaching any outside
// host.
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>

#include <boost/json.hpp>

#include "runtime/uuid.hpp"
#include "process_run.hpp"

namespace orvane::e2e {

inline constexpr const char* kApiKey = "sk-ant-e2e-test-key";

// Variables of the test's own environment that would point the tool elsewhere.
inline constexpr std::array<std::string_view, 7> kStrippedNames{
    "ANTHROPIC_API_KEY",       "ANTHROPIC_AUTH_TOKEN", "ANTHROPIC_BASE_URL",    "CLAUDE_CONFIG_DIR",
    "CLAUDE_CODE_OAUTH_TOKEN", "CLAUDECODE",           "CLAUDE_CODE_ENTRYPOINT"};

// The tool installed by `npm ci` in tests/e2e.
inline std::string claude_program() {
    std::filesystem::path p = std::filesystem::path(ORVANE_E2E_DIR) / "node_modules" / ".bin" / "claude";
    if (!std::filesystem::exists(p))
        throw std::runtime_error(p.string() + " is missing: run `npm ci` in tests/e2e (scripts/test does)");
    return p.string();
}

// The Codex tool installed by `npm ci` in tests/e2e.
inline std::string codex_program() {
    std::filesystem::path p = std::filesystem::path(ORVANE_E2E_DIR) / "node_modules" / ".bin" / "codex";
    if (!std::filesystem::exists(p))
        throw std::runtime_error(p.string() + " is missing: run `npm ci` in tests/e2e (scripts/test does)");
    return p.string();
}

inline std::string user_line(const std::string& text) {
    boost::json::object part{{"type", "text"}, {"text", text}};
    return boost::json::serialize(boost::json::object{
        {"type", "user"}, {"message", {{"role", "user"}, {"content", boost::json::array{part}}}}});
}

// The first program of that name on PATH.
inline std::string on_path(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::string_view rest = path ? path : "/usr/bin:/bin";
    while (!rest.empty()) {
        auto colon = rest.find(':');
        std::filesystem::path candidate = std::filesystem::path(rest.substr(0, colon)) / name;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
        rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    }
    throw std::runtime_error(name + " is not on PATH");
}

// A temporary home for the tool: its HOME, its configuration directory and the variables that
// point it at the fake and keep it off the network.
struct ClaudeHome {
    testing::TempDir temp;
    std::filesystem::path dir{temp.path()};
    std::filesystem::path home{dir / "home"};
    std::filesystem::path config{dir / "claude"};
    std::filesystem::path work{dir / "work"};
    std::map<std::string, std::string, std::less<>> env;

    explicit ClaudeHome(const std::string& api_origin) {
        for (auto* d : {&home, &config, &work}) std::filesystem::create_directories(*d);
        env = {
            {"HOME", home.string()},
            {"ANTHROPIC_BASE_URL", api_origin},
            {"ANTHROPIC_API_KEY", kApiKey},
            // Without these the tool reaches for outside hosts.
            {"DISABLE_TELEMETRY", "1"},
            {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"},
            // As root (CI), --dangerously-skip-permissions is refused outside a sandbox.
            {"IS_SANDBOX", "1"},
        };
        claude_program();
    }
};

}  // namespace orvane::e2e
