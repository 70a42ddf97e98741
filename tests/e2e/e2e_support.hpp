#pragma once
// What the end-to-end tests share: programs on PATH, where the pinned agent tools are, a private
// home in which Claude Code runs against a loopback Messages API without reaching any outside
// host, the build-tree scratch directory in which Codex agrees to run, and one recorded turn of
// each tool whose transcripts several tests read.
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>

#include <boost/asio/io_context.hpp>
#include <boost/json.hpp>

#include "base/base64.hpp"
#include "fake_anthropic.hpp"
#include "fake_responses.hpp"
#include "ports.hpp"
#include "runtime/claude.hpp"
#include "runtime/uuid.hpp"
#include "store.hpp"
#include "process_run.hpp"
#include "station_dir.hpp"
#include "temp_dir.hpp"

namespace orvane::e2e {

inline constexpr const char* kApiKey = "sk-ant-e2e-test-key";

// The value of a result the test cannot go on without; a failure throws its message, which the
// test reports.
template <class T>
T ok(Result<T> r) {
    if (!r) throw std::runtime_error(r.error().full());
    return std::move(*r);
}
inline void ok(Status s) {
    if (!s) throw std::runtime_error(s.error().full());
}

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

// A loopback port that was free a moment ago, drawn from below the range the system hands out
// for port 0 and for outgoing connections: until the station binds it, only another test drawing
// the same way could take it (one of thousands), never a connection of a test running beside.
inline std::uint16_t free_port() {
    static std::mt19937 pick{std::random_device{}()};
    std::uniform_int_distribution<int> below_ephemeral(20'000, 32'000);
    boost::asio::io_context io;
    for (int attempt = 0; attempt < 100; ++attempt) {
        const auto port = static_cast<std::uint16_t>(below_ephemeral(pick));
        if (ports::listen(io.get_executor(), "127.0.0.1", port)) return port;
    }
    return ok(ports::listen(io.get_executor(), "127.0.0.1", 0)).local_endpoint().port();
}

// The variables that point Claude Code at the fake and keep it off the network, with `home` as
// its HOME.
inline std::map<std::string, std::string, std::less<>> claude_env(const std::string& api_origin,
                                                                 const std::filesystem::path& home) {
    return {
        {"HOME", home.string()},
        {"ANTHROPIC_BASE_URL", api_origin},
        {"ANTHROPIC_API_KEY", kApiKey},
        // Without these the tool reaches for outside hosts.
        {"DISABLE_TELEMETRY", "1"},
        {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"},
        // As root (CI), --dangerously-skip-permissions is refused outside a sandbox.
        {"IS_SANDBOX", "1"},
    };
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
        env = claude_env(api_origin, home);
        claude_program();
    }
};

// The base of scratch directories under the build tree: the Codex tool refuses a home under /tmp.
inline std::filesystem::path work_base() { return std::filesystem::path(ORVANE_BINARY_DIR) / "e2e-work"; }

// An unsigned web token carrying `claims`, as the tools' login files hold them.
inline std::string jwt(const boost::json::object& claims) {
    return base64::encode_url(R"({"alg":"none","typ":"JWT"})") + "." +
           base64::encode_url(boost::json::serialize(claims)) + ".sig";
}

// Writes a Codex home whose one model provider is the fake at `base_url`, keyed by FAKE_KEY.
inline void write_codex_config(const std::filesystem::path& codex_home, const std::string& base_url) {
    std::filesystem::create_directories(codex_home);
    std::ofstream(codex_home / "config.toml") << "model = \"fake-model\"\n"
                                                 "model_provider = \"fake\"\n\n"
                                                 "[model_providers.fake]\n"
                                                 "name = \"Fake\"\n"
                                                 "base_url = \""
                                              << base_url
                                              << "\"\n"
                                                 "wire_api = \"responses\"\n"
                                                 "env_key = \"FAKE_KEY\"\n\n"
                                                 "[features]\n"
                                                 "plugins = false\n";
}

// Starts the station (the test build, with its test door) and finds the door: `running` and
// `door` are set; a station that does not come up fails the test.
inline void start_with_door(const testing::StationDir& station, const testing::Launch& launch,
                            testing::Running& running, unsigned short& door) {
    running = testing::start(launch);
    ASSERT_TRUE(station.wait_up(running.pid)) << testing::finish(running, std::chrono::seconds(5)).out;
    auto found = station.test_door();
    ASSERT_TRUE(found) << "no test door";
    door = *found;
}

// The answer of one request to the admin API behind a test door, as the member of the viewer
// header `who`: its status and its body parsed (the text itself when it is no JSON).
inline std::pair<int, boost::json::value> admin_send(unsigned short door, const std::string& method,
                                                    const std::string& path, const std::string& who,
                                                    const std::string& body = {}) {
    auto [status, text] = testing::door_send(door, method, "/admin/api" + path, who, body);
    boost::system::error_code ec;
    auto value = boost::json::parse(text, ec);
    return {status, ec ? boost::json::value(text) : value};
}

// Stores the session as one whose input turn was running when the station went away.
inline void leave_turn_running(store::Store& store, const store::SessionRow& row) {
    ASSERT_TRUE(store.insert_session(row));
    ASSERT_TRUE(store.start_turn_for("turn-cut", row.key, "input", store::TurnFor{}));
    ASSERT_TRUE(store.update_session("UPDATE sessions SET running = 1 WHERE key = ?1", {sqlite::Value(row.key)}, row.key));
}

// One turn of each tool, its transcripts left under a given directory.
struct RecordedTurns {
    std::filesystem::path claude_home;  // Claude Code's configuration directory
    std::string claude_session;
    std::string claude_answer;
    std::filesystem::path codex_home;  // CODEX_HOME
    std::string codex_thread;
    std::string codex_answer;
};

// Runs Claude Code (print mode) against a loopback Messages API and `codex exec` against a
// loopback Responses API, one prompt each, with their homes under `dir` (which must lie outside
// /tmp). The fakes report 5 input and 10 output tokens (Claude) and 10 input, 2 output (Codex).
inline RecordedTurns record_turns(const std::filesystem::path& dir) {
    namespace fs = std::filesystem;
    RecordedTurns r;
    r.claude_answer = "Hello from the fake.";
    r.codex_answer = "Hello from the other fake.";
    r.claude_home = dir / "claude";
    r.codex_home = dir / "codex";
    const fs::path home = dir / "home", work = dir / "work";
    for (const auto& d : {r.claude_home, home, work}) fs::create_directories(d);

    {
        fakes::FakeAnthropic api([&](const fakes::Call&) { return fakes::Reply::text(r.claude_answer); });
        r.claude_session = runtime::uuid();
        testing::Launch launch;
        launch.args = {"/bin/sh", "-c", "cd \"$WORK\" && exec \"$0\" \"$@\" < /dev/null", claude_program(), "-p",
                       "say hello", "--dangerously-skip-permissions", "--session-id", r.claude_session};
        for (auto name : runtime::claude::kReservedEnv) launch.env[std::string(name)] = std::nullopt;
        for (auto& [k, v] : claude_env(api.origin(), home)) launch.env[k] = v;
        launch.env["CLAUDE_CONFIG_DIR"] = r.claude_home.string();
        launch.env["WORK"] = work.string();
        auto out = testing::run(launch, std::chrono::seconds(120));
        EXPECT_EQ(out.status, 0) << out.err << out.out;
    }
    {
        fakes::FakeResponses model;
        model.push(fakes::ModelReply::text({"Hello from ", "the other fake."}));
        write_codex_config(r.codex_home, model.base_url());
        testing::Launch launch;
        launch.args = {"/bin/sh", "-c", "exec \"$0\" \"$@\" < /dev/null", codex_program(), "exec", "--json",
                       "--skip-git-repo-check", "-C", work.string(), "say hello"};
        launch.env["CODEX_HOME"] = r.codex_home.string();
        launch.env["HOME"] = home.string();
        launch.env["FAKE_KEY"] = "fake-key";
        // Anything that tries an outside host fails at once on a closed loopback port.
        launch.env["HTTPS_PROXY"] = "http://127.0.0.1:9";
        launch.env["HTTP_PROXY"] = "http://127.0.0.1:9";
        launch.env["NO_PROXY"] = "127.0.0.1,localhost";
        auto out = testing::run(launch, std::chrono::seconds(120));
        EXPECT_EQ(out.status, 0) << out.err << out.out;
        // The first event names the thread: {"type":"thread.started","thread_id":"…"}.
        std::size_t start = 0;
        while (start < out.out.size() && r.codex_thread.empty()) {
            auto end = out.out.find('\n', start);
            if (end == std::string::npos) end = out.out.size();
            boost::system::error_code ec;
            auto v = boost::json::parse(std::string_view(out.out).substr(start, end - start), ec);
            if (!ec && v.is_object())
                if (auto* id = v.as_object().if_contains("thread_id"); id && id->is_string())
                    r.codex_thread = std::string(id->get_string());
            start = end + 1;
        }
        EXPECT_FALSE(r.codex_thread.empty()) << out.out;
    }
    return r;
}

}  // namespace orvane::e2e
