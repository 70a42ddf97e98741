// Reading agent transcripts and framing messages for agents: a whole 100 MB transcript read by a
// fresh tail (bytes per second, and the process's peak memory), a 4 KiB append read by a tail
// that is at the end already, and the framing of 200 delivered messages with quotes and files.
//
// The transcripts are written once per run into a scratch directory, in the shapes the real tools
// write (lines of Claude Code and Codex as an end-to-end run records them: large context lines,
// thinking, answers, tool calls and their outputs, usage on every assistant line).
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "instructions.hpp"
#include "transcript.hpp"

namespace {

namespace fs = std::filesystem;
using namespace orvane;

constexpr std::uint64_t kTranscriptBytes = 100ull << 20;

std::string filler(std::size_t n, int seed) {
    static const std::string words =
        "src/main.cpp: in function run(): warning: unused variable 'x' [-Wunused-variable]\\n"
        "  total 48 drwxr-xr-x 5 user staff 160 Mar  1 10:00 build \\\"quoted\\\" été 完成 ";
    std::string out;
    out.reserve(n + words.size());
    while (out.size() < n) out += words.substr(static_cast<std::size_t>(seed) % 7);
    out.resize(n);
    // Never end inside an escape or a character.
    while (!out.empty() && (out.back() == '\\' || static_cast<unsigned char>(out.back()) >= 0x80)) out.pop_back();
    return out;
}

std::string claude_turn(int i) {
    const std::string ts = fmt::format("2026-03-01T10:{:02}:{:02}.{:03}Z", i / 60 % 60, i % 60, i % 1000);
    const std::string common = fmt::format(
        R"("parentUuid":"p-{0}","isSidechain":false,"userType":"external","cwd":"/Users/me/work/app","sessionId":"5f0e8d46-35f8-4f8f-bdb2-5ff726efed87","version":"2.1.346","gitBranch":"main","uuid":"u-{0}","timestamp":"{1}")",
        i, ts);
    const std::string usage =
        R"("usage":{"input_tokens":12,"cache_creation_input_tokens":340,"cache_read_input_tokens":41230,"output_tokens":187,"service_tier":"standard"})";
    std::string out;
    out += fmt::format(R"({{{},"type":"user","message":{{"role":"user","content":"please look at build step {} and fix the warning"}}}})" "\n",
                       common, i);
    out += fmt::format(R"({{{},"type":"attachment","attachment":{{"type":"skill_listing","content":"{}"}}}})" "\n", common,
                       filler(6000, i));
    for (const char* item :
         {R"({"type":"thinking","thinking":"THINK","signature":"c2lnbmF0dXJl"})", R"({"type":"text","text":"TEXT"})",
          R"({"type":"tool_use","id":"toolu_ID","name":"Bash","input":{"command":"make -C build 2>&1 | tail -40","description":"Build"}})"}) {
        std::string part = item;
        if (auto at = part.find("THINK"); at != std::string::npos) part.replace(at, 5, filler(900, i + 1));
        if (auto at = part.find("TEXT"); at != std::string::npos) part.replace(at, 4, filler(400, i + 2));
        if (auto at = part.find("ID"); at != std::string::npos) part.replace(at, 2, std::to_string(i));
        out += fmt::format(
            R"({{{},"type":"assistant","requestId":"req_{}","message":{{"id":"msg_{}","type":"message","role":"assistant","model":"claude-sonnet-4-5","content":[{}],"stop_reason":null,{}}}}})" "\n",
            common, i, i, part, usage);
    }
    out += fmt::format(
        R"({{{},"type":"user","message":{{"role":"user","content":[{{"tool_use_id":"toolu_{}","type":"tool_result","content":"{}","is_error":false}}]}},"toolUseResult":{{"stdout":"{}","stderr":"","interrupted":false}}}})" "\n",
        common, i, filler(7000, i + 3), filler(7000, i + 3));
    return out;
}

std::string codex_turn(int i) {
    const std::string ts = fmt::format("2026-03-01T10:{:02}:{:02}.{:03}Z", i / 60 % 60, i % 60, i % 1000);
    std::string out;
    out += fmt::format(R"({{"timestamp":"{}","type":"turn_context","payload":{{"cwd":"/Users/me/work/app","approval_policy":"never","model":"gpt-5-codex","summary":"auto"}}}})" "\n", ts);
    out += fmt::format(R"({{"timestamp":"{}","type":"response_item","payload":{{"type":"message","role":"user","content":[{{"type":"input_text","text":"<environment_context>\n  <cwd>/Users/me/work/app</cwd>\n</environment_context>"}},{{"type":"input_text","text":"fix build step {}"}}]}}}})" "\n", ts, i);
    out += fmt::format(R"({{"timestamp":"{}","type":"response_item","payload":{{"type":"reasoning","summary":[{{"type":"summary_text","text":"{}"}}],"content":null,"encrypted_content":"{}"}}}})" "\n",
                       ts, filler(600, i), std::string(2000, 'Q'));
    out += fmt::format(R"({{"timestamp":"{}","type":"response_item","payload":{{"type":"function_call","name":"shell","arguments":"{{\"command\":[\"bash\",\"-lc\",\"make -C build\"],\"workdir\":\"/Users/me/work/app\"}}","call_id":"call_{}"}}}})" "\n", ts, i);
    out += fmt::format(R"({{"timestamp":"{}","type":"response_item","payload":{{"type":"function_call_output","call_id":"call_{}","output":"Process exited with code {}\nOutput:\n{}"}}}})" "\n",
                       ts, i, i % 3, filler(9000, i + 1));
    out += fmt::format(R"({{"timestamp":"{}","type":"response_item","payload":{{"type":"custom_tool_call","name":"exec","call_id":"x_{}","input":"const a = await tools.read_file({{path: 'src/{}.cpp'}});\nconsole.log(a);"}}}})" "\n", ts, i, i);
    out += fmt::format(R"({{"timestamp":"{}","type":"response_item","payload":{{"type":"custom_tool_call_output","call_id":"x_{}","output":"{}"}}}})" "\n", ts, i, filler(3000, i + 2));
    out += fmt::format(R"({{"timestamp":"{}","type":"event_msg","payload":{{"type":"token_count","info":{{"total_token_usage":{{"input_tokens":{},"cached_input_tokens":1000,"output_tokens":300}},"last_token_usage":{{"input_tokens":2200,"cached_input_tokens":1000,"output_tokens":300,"reasoning_output_tokens":120,"total_tokens":2500}}}}}}}})" "\n", ts, i * 2200);
    out += fmt::format(R"({{"timestamp":"{}","type":"response_item","payload":{{"type":"message","role":"assistant","content":[{{"type":"output_text","text":"{}"}}]}}}})" "\n", ts, filler(500, i + 4));
    return out;
}

// The run's scratch directory, removed when the run ends.
const fs::path& scratch() {
    struct Dir {
        fs::path path = fs::temp_directory_path() / fmt::format("orvane-bench-{}", ::getpid());
        Dir() { fs::create_directories(path); }
        ~Dir() {
            std::error_code ec;
            fs::remove_all(path, ec);
        }
    };
    static const Dir dir;
    return dir.path;
}

// The transcript of the kind, 100 MB long, written once per run.
const fs::path& transcript_file(RuntimeKind kind) {
    auto make = [](RuntimeKind k) {
        fs::path p = scratch() / (k == RuntimeKind::claude ? "claude.jsonl" : "codex.jsonl");
        std::ofstream out(p, std::ios::binary | std::ios::trunc);
        std::uint64_t written = 0;
        for (int i = 0; written < kTranscriptBytes; ++i) {
            std::string turn = k == RuntimeKind::claude ? claude_turn(i) : codex_turn(i);
            out << turn;
            written += turn.size();
        }
        return p;
    };
    static const fs::path claude = make(RuntimeKind::claude);
    static const fs::path codex = make(RuntimeKind::codex);
    return kind == RuntimeKind::claude ? claude : codex;
}

double peak_rss_mib() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_maxrss) / 1024.0;
}

void BM_ReadWholeTranscript(benchmark::State& state) {
    const auto kind = static_cast<RuntimeKind>(state.range(0));
    const fs::path& path = transcript_file(kind);
    const auto size = fs::file_size(path);
    std::size_t entries = 0;
    for (auto _ : state) {
        transcript::TranscriptTail tail(kind, path);
        entries = tail.read().second.size();
        benchmark::DoNotOptimize(entries);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
    state.counters["entries"] = static_cast<double>(entries);
    state.counters["peak_rss_MiB"] = peak_rss_mib();
}
BENCHMARK(BM_ReadWholeTranscript)
    ->ArgName("codex")
    ->Arg(static_cast<int>(RuntimeKind::claude))
    ->Arg(static_cast<int>(RuntimeKind::codex))
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

void BM_ReadAppend4KiB(benchmark::State& state) {
    const auto kind = static_cast<RuntimeKind>(state.range(0));
    fs::path path = scratch() / "append.jsonl";
    { std::ofstream(path, std::ios::trunc) << (kind == RuntimeKind::claude ? claude_turn(0) : codex_turn(0)); }
    transcript::TranscriptTail tail(kind, path);
    tail.read();
    // About 4 KiB of complete lines of the kind.
    std::string chunk;
    {
        std::string turn = kind == RuntimeKind::claude ? claude_turn(1) : codex_turn(1);
        for (std::size_t start = 0; start < turn.size() && chunk.size() < 4096;) {
            auto end = turn.find('\n', start);
            std::string line = turn.substr(start, end + 1 - start);
            start = end + 1;
            if (line.size() <= 4096 - chunk.size()) chunk += line;
        }
    }
    std::ofstream out(path, std::ios::binary | std::ios::app);
    for (auto _ : state) {
        state.PauseTiming();
        out << chunk << std::flush;
        state.ResumeTiming();
        auto fresh = tail.read();
        benchmark::DoNotOptimize(fresh);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * chunk.size()));
    state.counters["chunk_bytes"] = static_cast<double>(chunk.size());
}
BENCHMARK(BM_ReadAppend4KiB)
    ->ArgName("codex")
    ->Arg(static_cast<int>(RuntimeKind::claude))
    ->Arg(static_cast<int>(RuntimeKind::codex))
    ->Unit(benchmark::kMicrosecond);

void BM_FormatInbound200(benchmark::State& state) {
    std::vector<store::PendingMessage> pending;
    for (int i = 0; i < 200; ++i) {
        store::PendingMessage p;
        p.surface = i % 2 ? "tovik" : "slack:T1";
        p.channel = i % 2 ? "TOVIK" : "C0123ABCD";
        p.thread_ts = fmt::format("1700000000.{:06}", i / 10);
        p.connect = i % 2 ? "tovik" : "team";
        auto& m = p.message;
        m.thread = i / 10;
        m.n = i % 10 + 1;
        m.ts = fmt::format("1700000001.{:06}", i);
        m.author_kind = i % 5 ? store::AuthorKind::Person : store::AuthorKind::Agent;
        m.author = i % 5 ? fmt::format("U{:08}", i % 7) : "team:C0123ABCD:1700000000.000001";
        m.text = fmt::format("Message {} with \"quotes\" & <tags> and some words to read, about the build of step {}.",
                             i, i % 13);
        m.client = i % 2 ? std::optional<std::string>("orvane-desktop 1.4.2") : std::nullopt;
        m.quotes = {{"Ann", "an earlier line\nand its second line", "look here", "1700000000.000100", "page", "shot.png"},
                    {"Bo", "your answer", "", std::nullopt, "agent", std::nullopt}};
        m.attachments = {{"shot.png", "/Users/me/.orvane/sessions/s/uploads/2026-03-01T10-00-00-shot.png", 183'220},
                         {"report.pdf", "/Users/me/.orvane/sessions/s/uploads/2026-03-01T10-00-00-report.pdf", 91'002}};
        pending.push_back(std::move(p));
    }
    std::set<std::int64_t> unheard{1, 3, 5, 7};
    instructions::Names names;
    for (int u = 0; u < 7; ++u) names[fmt::format("U{:08}", u)] = fmt::format("Person {} & co", u);
    instructions::Names yous{{"team", "orv (<@B0001>)"}};
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto text = instructions::format_inbound(pending, unheard, names, yous);
        bytes = text.size();
        benchmark::DoNotOptimize(text);
    }
    state.counters["text_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_FormatInbound200)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
