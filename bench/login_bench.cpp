// A login command's output burst: 1 MB of output with colour codes before the sign-in address,
// read by the login manager in 4 KiB chunks; goal under 50 ms in all.
// - BM_LoginBurst/<runtime>/<bytes>: from `start` until the job has its address, through a
//   scripted login command that writes the burst and the address and then waits; with 0 bytes it
//   is the cost of the start alone (spawning, the pipes, the prompt).
// - BM_LoginBurstHandling/<runtime>: the manager's handling of the 256 chunks alone
//   (`read_output`), without the command and its pipes.
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "bench_loop.hpp"
#include "bench_support.hpp"
#include "config.hpp"
#include "login.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace orvane;
using bench::run;
using login::LoginState;

constexpr std::size_t kBurst = 1 << 20;
constexpr std::size_t kChunk = 4096;
constexpr std::string_view kClaudeUrl = "https://claude.ai/oauth/authorize?code=true&client_id=x&state=s1";
constexpr std::string_view kCodexUrl = "https://auth.openai.com/codex/device";

// `bytes` of a busy command's output (progress lines with colour codes, words, UTF-8), then the
// lines that carry the runtime's sign-in address.
std::string burst(RuntimeKind runtime, std::size_t bytes) {
    std::string out;
    out.reserve(bytes + 256);
    for (int i = 0; out.size() < bytes; ++i)
        out += fmt::format("\x1b[2K\x1b[1G\x1b[36m⠋\x1b[0m Checking the account… step {} of a long run, "
                           "https://example.test/status/{} AB-CD ok\n",
                           i, i);
    out.resize(bytes);
    // Cut inside a line: the address starts on a line of its own.
    out += '\n';
    if (runtime == RuntimeKind::claude)
        out += fmt::format("If the browser didn't open, visit:\n\x1b[2m{}\x1b[0m\nPaste code here if prompted > ",
                           kClaudeUrl);
    else
        out += fmt::format("Open \x1b[94m{}\x1b[0m and enter the code \x1b[94mABCD-EFGHI\x1b[0m\n", kCodexUrl);
    return out;
}

struct Manager {
    bench::Scratch scratch;
    asio::io_context io{1};
    asio::thread_pool pool{2};
    std::shared_ptr<login::LoginManager> manager;
    config::Profile profile;

    // `command` is the body of the script run as both tools' login command.
    explicit Manager(RuntimeKind runtime, const std::string& command) {
        const fs::path script = scratch.dir / "login";
        std::ofstream(script) << "#!/bin/sh\n" << command;
        ::chmod(script.c_str(), 0755);
        fs::create_directories(scratch.dir / "tmp");
        login::Options options;
        options.keychain.temp_dir = scratch.dir / "tmp";
        manager = login::LoginManager::create(io.get_executor(), pool, scratch.dir / "data",
                                              {.claude = script.string(), .codex = script.string()}, options);
        profile.id = "p1";
        profile.runtime = runtime;
        profile.home = scratch.dir / "home";
    }
    ~Manager() {
        manager->stop_all();
        run(io, manager->shutdown(std::chrono::seconds(10)));
    }
    void start() {
        auto job = run(io, manager->start(profile));
        if (!job || job->state != LoginState::starting) {
            std::fprintf(stderr, "the login did not start\n");
            std::abort();
        }
    }
    LoginState state() const { return manager->get(profile.id)->state; }
};

RuntimeKind runtime_of(const benchmark::State& state) {
    return state.range(0) == 0 ? RuntimeKind::claude : RuntimeKind::codex;
}

void BM_LoginBurst(benchmark::State& state) {
    const RuntimeKind runtime = runtime_of(state);
    const LoginState wanted = runtime == RuntimeKind::claude ? LoginState::needs_code : LoginState::needs_approval;
    bench::Scratch data;
    const fs::path output = data.dir / "output";
    std::ofstream(output, std::ios::binary) << burst(runtime, static_cast<std::size_t>(state.range(1)));
    // Waits like the real commands do, for a code or for the end.
    Manager m(runtime, fmt::format("cat '{}'\nexec cat >/dev/null\n", output.string()));
    for (auto _ : state) {
        m.start();
        m.io.restart();
        while (m.state() == LoginState::starting) m.io.run_one();
        state.PauseTiming();
        if (m.state() != wanted) {
            std::fprintf(stderr, "the login came to %s\n", login::state_name(m.state()).data());
            std::abort();
        }
        m.manager->cancel(m.profile.id);
        state.ResumeTiming();
    }
}
BENCHMARK(BM_LoginBurst)
    ->ArgNames({"codex", "bytes"})
    ->ArgsProduct({{0, 1}, {0, kBurst}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_LoginBurstHandling(benchmark::State& state) {
    const RuntimeKind runtime = runtime_of(state);
    const std::string output = burst(runtime, kBurst);
    Manager m(runtime, "exec cat >/dev/null\n");
    // A fresh manager numbers its jobs 1, 2, …: each iteration's start makes the next.
    std::uint64_t serial = 0;
    for (auto _ : state) {
        state.PauseTiming();
        m.start();
        ++serial;
        state.ResumeTiming();
        for (std::size_t at = 0; at < output.size(); at += kChunk)
            m.manager->read_output(m.profile.id, serial, std::string_view(output).substr(at, kChunk));
        state.PauseTiming();
        if (m.state() == LoginState::starting) {
            std::fprintf(stderr, "the address was not found\n");
            std::abort();
        }
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * output.size()));
}
BENCHMARK(BM_LoginBurstHandling)->ArgName("codex")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
