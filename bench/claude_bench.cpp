// Reading a Claude Code child's stream-JSON output: lines per second through the live decoding
// and the turn tracking, over a 100,000-line stream made of a turn recorded from the real tool
// (a Bash call, its result, a reply, then a failed model call); and the time from a line on the
// child's output pipe to its live event on the session's queue, against a bare pipe round trip.
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json.hpp>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/spawn.hpp"
#include "config.hpp"
#include "runtime/claude.hpp"
#include "store.hpp"

namespace {

using namespace orvane::runtime;

const std::vector<std::string>& recorded_lines() {
    static const std::vector<std::string> lines = [] {
        std::vector<std::string> one, all;
        std::ifstream in(std::string(ORVANE_SOURCE_DIR) + "/app/tests/data/claude_stream.jsonl");
        for (std::string l; std::getline(in, l);) one.push_back(l);
        if (one.empty()) return all;
        while (all.size() < 100'000) all.push_back(one[all.size() % one.size()]);
        return all;
    }();
    return lines;
}

// The decoding alone, on lines parsed beforehand.
void BM_FeedAndTrack(benchmark::State& state) {
    std::vector<boost::json::value> parsed;
    for (auto& l : recorded_lines()) parsed.push_back(boost::json::parse(l));
    std::vector<orvane::runtime::LiveEvent> out;
    for (auto _ : state) {
        claude::LiveFromClaude live;
        claude::Turn turn;
        for (auto& v : parsed) {
            out.clear();
            live.feed(v, out);
            auto step = claude::track_turn(v, turn);
            benchmark::DoNotOptimize(step);
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * parsed.size()));
}
BENCHMARK(BM_FeedAndTrack)->Unit(benchmark::kMillisecond);

// What the line handler does per line: parse, decode, track.
void BM_ParseFeedAndTrack(benchmark::State& state) {
    const auto& lines = recorded_lines();
    std::size_t bytes = 0;
    for (auto& l : lines) bytes += l.size() + 1;
    std::vector<orvane::runtime::LiveEvent> out;
    claude::LineParser parser;
    for (auto _ : state) {
        claude::LiveFromClaude live;
        claude::Turn turn;
        for (auto& l : lines) {
            auto* v = parser.parse(l);
            if (!v) continue;
            out.clear();
            live.feed(*v, out);
            auto step = claude::track_turn(*v, turn);
            benchmark::DoNotOptimize(step);
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * lines.size()));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_ParseFeedAndTrack)->Unit(benchmark::kMillisecond);

// A child that writes back every line it reads stands in for the tool: each iteration writes one
// stream event to it and waits for the live event it becomes on the session's queue.
void BM_LineToLiveEvent(benchmark::State& state) {
    namespace fs = std::filesystem;
    char tmpl[] = "/tmp/orvane-claude-bench-XXXXXX";
    fs::path dir = ::mkdtemp(tmpl);
    std::ofstream(dir / "echo") << "#!/bin/sh\nexec cat\n";
    fs::permissions(dir / "echo", fs::perms(0755));
    auto store = *orvane::store::Store::open(":memory:");
    auto profile = std::make_shared<orvane::config::Profile>();
    profile->id = "bench";
    profile->home = dir / "home";
    profile->envs["claude"] = {{"PATH", "/usr/bin:/bin"}};
    claude::ClaudeDriver::Options options;
    options.keychain.tool = dir / "none";
    options.keychain.temp_dir = dir;
    auto driver = std::make_shared<claude::ClaudeDriver>(store, (dir / "echo").string(), options);

    boost::asio::io_context io;
    auto [tx, rx] = orvane::queue::channel<RuntimeEvent>(io.get_executor());
    std::shared_ptr<AgentSession> session;
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
            OpenRequest request{.profile = profile, .cwd = dir.string()};  // Named: see base/gcc12_await.hpp.
            auto s = co_await driver->open(std::move(request), tx);
            if (s) session = *s;
        },
        boost::asio::detached);
    while (!session) io.run_one();
    auto process = static_cast<claude::ClaudeSession&>(*session).process();
    auto send = [&](std::string text) {
        boost::asio::co_spawn(
            io, [process, text = std::move(text)]() -> boost::asio::awaitable<void> { co_await process->write_line(text); },
            boost::asio::detached);
        while (!rx.try_recv()) io.run_one();
    };
    // The block the deltas belong to.
    send(R"({"type":"stream_event","event":{"type":"content_block_start","index":0,"content_block":{"type":"text"}}})");
    const std::string line =
        R"({"type":"stream_event","event":{"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Hello"}},"parent_tool_use_id":null})";
    for (auto _ : state) send(line);

    bool done = false;
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
            co_await driver->shutdown();
            done = true;
        },
        boost::asio::detached);
    while (!done) io.run_one();
    fs::remove_all(dir);
}
BENCHMARK(BM_LineToLiveEvent)->Unit(benchmark::kMicrosecond);

// The floor: the same line through the same kind of child and back, with plain blocking calls.
void BM_PipeRoundTrip(benchmark::State& state) {
    orvane::spawn::SpawnRequest request{.program = "/bin/cat", .new_group = false};
    request.err = orvane::spawn::Stdio::null;
    auto child = orvane::spawn::spawn(request);
    if (!child) {
        state.SkipWithError("cat did not start");
        return;
    }
    const std::string line =
        R"({"type":"stream_event","event":{"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Hello"}},"parent_tool_use_id":null})"
        "\n";
    char buf[4096];
    for (auto _ : state) {
        if (::write(child->in.get(), line.data(), line.size()) < 0) break;
        std::size_t got = 0;
        while (got < line.size()) {
            auto n = ::read(child->out.get(), buf, sizeof buf);
            if (n <= 0) break;
            got += static_cast<std::size_t>(n);
        }
    }
    child->in.reset();
    ::waitpid(child->pid, nullptr, 0);
}
BENCHMARK(BM_PipeRoundTrip)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
