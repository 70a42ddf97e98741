// The machine's own logins with the real agent tools of tests/e2e (from `npm ci` there), set up
// as the end-to-end test does: a Claude Code login in the home's credentials file and a Codex
// ChatGPT login in its home, every outside host out of reach.
// - BM_ProbePass: one `probe_machine_logins` pass (both status commands at once, then the
//   credential reads); goal under 1 s.
// - BM_ClaudeAuthStatus, BM_CodexLoginStatus: each status command alone, its share of the pass;
//   BM_BothStatusCommands: the two at once, as the pass runs them.
// - BM_MachineLoginsGet: `MachineLogins::get` of the list a pass left; goal under 5 us.
#include <benchmark/benchmark.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/json.hpp>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "bench_loop.hpp"
#include "bench_support.hpp"
#include "e2e_support.hpp"
#include "machine_logins.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace orvane;
using bench::run;
using machine_logins::Env;

// A machine where both tools are installed and logged in.
struct Machine {
    orvane::testing::TempDir work{e2e::work_base()};
    fs::path bin = work.path() / "bin";
    fs::path home = work.path() / "station-home";
    fs::path codex_home = work.path() / "codex-home";
    Env env;

    Machine() {
        fs::create_directories(bin);
        fs::create_directories(home / ".claude");
        fs::create_directories(codex_home);
        fs::create_symlink(e2e::claude_program(), bin / "claude");
        fs::create_symlink(e2e::codex_program(), bin / "codex");
        std::ofstream(home / ".claude" / ".credentials.json")
            << R"({"claudeAiOauth":{"accessToken":"at-m","refreshToken":"rt-m","expiresAt":1,"scopes":["user:inference"],"subscriptionType":"max"}})";
        boost::json::object claims{{"email", "ann@example.test"},
                                   {"https://api.openai.com/auth", {{"chatgpt_plan_type", "plus"}}}};
        std::ofstream(codex_home / "auth.json") << boost::json::serialize(boost::json::object{
            {"OPENAI_API_KEY", nullptr},
            {"tokens", {{"id_token", e2e::jwt(claims)}, {"access_token", e2e::jwt({})}, {"refresh_token", "rt"}}}});
        env = {{"PATH", bin.string() + ":/usr/bin:/bin"},
               {"HOME", home.string()},
               {"CODEX_HOME", codex_home.string()},
               {"DISABLE_TELEMETRY", "1"},
               {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"},
               {"HTTPS_PROXY", "http://127.0.0.1:9"},
               {"HTTP_PROXY", "http://127.0.0.1:9"},
               {"NO_PROXY", "127.0.0.1,localhost"}};
    }
};

void check_pass(const std::vector<machine_logins::MachineLogin>& list) {
    if (list.size() != 2 || list[0].text != "Claude Code 已登录（Max）" ||
        list[1].text != "Codex 已登录 ann@example.test（Plus）") {
        for (const auto& l : list) std::fprintf(stderr, "%s\n", l.text.c_str());
        std::abort();
    }
}

void BM_ProbePass(benchmark::State& state) {
    Machine machine;
    asio::io_context io(1);
    asio::thread_pool pool(2);
    auto logins = machine_logins::MachineLogins::create(io.get_executor(), pool, machine.env);
    for (auto _ : state) run(io, logins->probe_machine_logins());
    check_pass(logins->get());
    run(io, logins->shutdown(std::chrono::seconds(10)));
}
BENCHMARK(BM_ProbePass)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

// One status command with the environment the pass gives it.
void status(benchmark::State& state, const char* program, std::vector<std::string> args) {
    Machine machine;
    asio::io_context io(1);
    for (auto _ : state) {
        auto ran = run(io, machine_logins::run(program, args, machine.env, std::nullopt, std::chrono::seconds(20)));
        if (!ran || !ran->installed || !ran->success) {
            std::fprintf(stderr, "%s did not answer\n", program);
            std::abort();
        }
    }
}

void BM_ClaudeAuthStatus(benchmark::State& state) { status(state, "claude", {"auth", "status"}); }
BENCHMARK(BM_ClaudeAuthStatus)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

void BM_CodexLoginStatus(benchmark::State& state) { status(state, "codex", {"login", "status"}); }
BENCHMARK(BM_CodexLoginStatus)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

// Both status commands at once, as the pass runs them, without the rest of the pass.
void BM_BothStatusCommands(benchmark::State& state) {
    Machine machine;
    asio::io_context io(1);
    auto one = [&](const char* program, std::vector<std::string> args) -> asio::awaitable<bool> {
        auto ran = co_await machine_logins::run(program, std::move(args), machine.env, std::nullopt,
                                                std::chrono::seconds(20));
        co_return ran && ran->installed && ran->success;
    };
    for (auto _ : state) {
        auto both = [&]() -> asio::awaitable<bool> {
            using namespace asio::experimental::awaitable_operators;
            auto claude = one("claude", {"auth", "status"});
            auto codex = one("codex", {"login", "status"});
            const auto ok = co_await (std::move(claude) && std::move(codex));
            co_return std::get<0>(ok) && std::get<1>(ok);
        };
        if (!run(io, both())) {
            std::fprintf(stderr, "a status command did not answer\n");
            std::abort();
        }
    }
}
BENCHMARK(BM_BothStatusCommands)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

void BM_MachineLoginsGet(benchmark::State& state) {
    Machine machine;
    asio::io_context io(1);
    asio::thread_pool pool(2);
    // The clock stands still: the list stays fresh, and no read starts a pass.
    auto logins = machine_logins::MachineLogins::create(io.get_executor(), pool, machine.env, {},
                                                        {.now = [] { return std::int64_t{1'700'000'000'000}; }});
    run(io, logins->probe_machine_logins());
    check_pass(logins->get());
    for (auto _ : state) {
        auto list = logins->get();
        benchmark::DoNotOptimize(list);
    }
    run(io, logins->shutdown(std::chrono::seconds(10)));
}
BENCHMARK(BM_MachineLoginsGet)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
