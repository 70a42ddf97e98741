// The session and chat thread routes of the admin API on a station of 2,000 sessions, each with
// its own chat of five entries:
// - POST /threads/{thread}/messages without attachments, the hub held so that no turn starts:
//   the station's processor time per post (goal under 300 us) and its wall time (p99 under 2 ms);
// - PUT /threads/{thread}/read and PUT /sessions/{key}/pin: processor time each (goal under 100 us);
// - GET /sessions/{key}/timeline?limit=200 of a session whose transcript is 20 MB (goal under
//   50 ms, no loop stall over 1 ms);
// - GET /machine-sessions over 2,000 transcripts of the machine's own tools, 1,000 of each
//   (goal under 500 ms, no loop stall over 1 ms);
// - POST /machine-sessions of a 12 MB conversation: the loop's stall while its copy is made.
// Processor time is that of the station's threads (the loop and the blocking pool). A loop stall
// is the most processor time the loop spent between two ticks of a 1 ms timer ("own", the late
// tick less the time the loop's thread waited for a processor, is printed beside it).
#include <stdlib.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/json.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "../tests/support/script_driver.hpp"
#include "admin/admin.hpp"
#include "admin_requests.hpp"
#include "base/sqlite.hpp"
#include "bench_loop.hpp"
#include "bench_support.hpp"
#include "chat/internal.hpp"
#include "hub/hub.hpp"
#include "settings.hpp"
#include "store.hpp"
#include "transcript_shapes.hpp"

namespace {

using namespace orvane;
namespace asio = boost::asio;
namespace bj = boost::json;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kSessions = 2000;
constexpr std::string_view kTurnSession = "5f0e8d46-35f8-4f8f-bdb2-5ff726efed87";
constexpr std::string_view kTurnCwd = "/Users/me/work/app";

std::string replaced(std::string text, std::string_view from, std::string_view to) {
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// A Claude Code transcript of at least `bytes`, in the conversation `id` run in `cwd`.
std::string claude_transcript(std::string_view id, std::string_view cwd, std::size_t bytes) {
    std::string out;
    for (int i = 0; out.size() < bytes; ++i) out += replaced(replaced(bench::claude_turn(i), kTurnSession, id), kTurnCwd, cwd);
    return out;
}

// A Codex rollout of at least `bytes`: its header, then turns.
std::string codex_rollout(std::string_view id, std::size_t bytes) {
    std::string out = fmt::format(
        R"({{"timestamp":"2026-03-01T10:00:00.000Z","type":"session_meta","payload":{{"id":"{}","timestamp":"2026-03-01T10:00:00.000Z","cwd":"{}","originator":"codex_cli_rs","cli_version":"0.50.0"}}}})"
        "\n",
        id, kTurnCwd);
    for (int i = 0; out.size() < bytes; ++i) out += bench::codex_turn(i);
    return out;
}

std::string uuid_of(int i, int kind) { return fmt::format("{:08x}-aaaa-4bbb-8ccc-{:012x}", kind, i); }

void write_file(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

struct Station {
    bench::Scratch scratch;
    asio::io_context io{1};
    asio::thread_pool pool{2};
    bench::StationCpu cpu{pool, 2};
    std::shared_ptr<settings::Settings> settings;
    std::shared_ptr<store::Store> store;
    std::shared_ptr<hub::Hub> hub;
    std::shared_ptr<admin::AdminApi> api;
    std::vector<std::int64_t> threads;
    std::vector<std::string> keys;

    Station() {
        const auto& dir = scratch.dir;
        std::ofstream(dir / "config.json") << R"({"profiles":[{"id":"p1","runtime":"claude","home":"homes/p1"}]})";
        fs::create_directories(dir / "homes" / "p1");
        settings = bench::must(settings::Settings::open(dir / "config.json", dir));
        store = bench::must(store::Store::open((dir / "tovik.db").string()));
        hub::Hub::Wiring wiring;
        wiring.executor = io.get_executor();
        wiring.drivers = {std::make_shared<testing::ScriptDriver>()};
        wiring.mcp_url = "http://127.0.0.1:9/mcp";
        wiring.config = [s = settings] { return s->config(); };
        wiring.store = store;
        wiring.pool = &pool;
        wiring.internal_chat = std::make_shared<chat::internal::InternalChat>(
            std::make_shared<const chat::internal::Names>([](std::string_view id) { return std::string(id); }));
        hub = hub::Hub::create(std::move(wiring));
        // Posts are stored and handed to their sessions; no turn starts.
        hub->hold(hub::HoldReason::Workspace);
        admin::AdminWiring parts;
        parts.settings = settings;
        parts.store = store;
        parts.hub = hub;
        parts.pool = &pool;
        api = admin::AdminApi::create(io.get_executor(), std::move(parts));

        for (int i = 0; i < kSessions; ++i) {
            store::SessionRow s;
            s.key = fmt::format("tovik:c-{:010x}", i);
            s.connect = "tovik";
            s.runtime = "claude";
            s.profile = "p1";
            s.workspace = (dir / "w").string();
            s.token = "token-" + s.key;
            s.created_by = "a@x.test";
            s.created_at = s.last_active_at = 1;
            bench::must(store->insert_session(s));
            const auto thread = bench::must(store->open_thread_of("tovik", "TOVIK", fmt::format("{}.000100", 1700000000 + i),
                                                                  std::string("chat"), std::string("a@x.test"), s.key))
                                    .id;
            bench::must(store->join_thread(thread, s.key, "tovik"));
            for (int m = 0; m < 5; ++m) {
                store::NewMessage message(thread, fmt::format("{}.{:06}", 1700000000 + i, 200 + m),
                                          m % 2 ? store::AuthorKind::Agent : store::AuthorKind::Person,
                                          m % 2 ? s.key : "a@x.test", "a message of a few words");
                bench::must(store->insert_message(std::move(message)));
            }
            threads.push_back(thread);
            keys.push_back(s.key);
        }
    }
    ~Station() {
        bench::run(io, api->shutdown());
        bench::run(io, hub->shutdown());
        pool.join();
    }
};

// Each request's station processor time and wall time, in microseconds.
struct Costs {
    std::vector<double> cpu, wall;
};

template <class Send>
Costs measure(Station& s, int rounds, Send send) {
    Costs c;
    for (int i = 0; i < rounds; ++i) {
        const auto c0 = s.cpu.now();
        const auto t0 = Clock::now();
        const auto reply = send(i);
        c.wall.push_back(bench::us_of(Clock::now() - t0));
        c.cpu.push_back(bench::us_of(s.cpu.now() - c0));
        if (reply.status != 200) {
            std::fprintf(stderr, "answer %u: %s\n", reply.status, reply.body.c_str());
            std::abort();
        }
    }
    return c;
}

void report_costs(const char* what, const Costs& c, double cpu_goal, double p99_goal = 0) {
    const auto cpu = bench::spread(c.cpu);
    const auto wall = bench::spread(c.wall);
    const auto detail = fmt::format("[p99 {:.1f}, wall p50 {:.1f} p99 {:.1f} max {:.1f} us; {} requests]", cpu.p99, wall.p50,
                                    wall.p99, wall.max, c.cpu.size());
    bench::figure(fmt::format("{}: station CPU p50", what).c_str(), cpu.p50, "us", cpu_goal, detail.c_str());
    if (p99_goal > 0) bench::figure(fmt::format("{}: wall p99", what).c_str(), wall.p99, "us", p99_goal);
}

void posts_reads_pins(Station& s) {
    const int rounds = 2000;
    // A first round over the threads the posts use: their sessions' actors are made then.
    for (int i = 0; i < 200; ++i)
        bench::ask(s.io, *s.api, "POST", fmt::format("/threads/{}/messages", s.threads[i]), R"({"text":"first"})");
    auto posts = measure(s, rounds, [&](int i) {
        return bench::ask(s.io, *s.api, "POST", fmt::format("/threads/{}/messages", s.threads[i % 200]),
                          R"({"text":"please run the tests again and tell me what fails"})");
    });
    report_costs("POST /threads/{thread}/messages (no attachments, no turn)", posts, 300, 2000);

    auto reads = measure(s, rounds, [&](int i) {
        return bench::ask(s.io, *s.api, "PUT", fmt::format("/threads/{}/read", s.threads[(i * 7) % kSessions]),
                          fmt::format(R"({{"n":{}}})", 1 + i % 5));
    });
    report_costs("PUT /threads/{thread}/read (2,000 sessions and threads)", reads, 100);

    auto pins = measure(s, rounds, [&](int i) {
        return bench::ask(s.io, *s.api, "PUT", fmt::format("/sessions/{}/pin", s.keys[(i * 7) % kSessions]));
    });
    report_costs("PUT /sessions/{key}/pin (2,000 sessions and threads)", pins, 100);
}

void print_stalls(const char* what, const bench::Stalls& stalls) {
    bench::figure(fmt::format("{}: loop stall (loop CPU between 1 ms ticks)", what).c_str(),
                  static_cast<double>(stalls.worst_work_us) / 1000.0, "ms", 1.0,
                  fmt::format("[late tick {:.3f} ms, less waits for a processor {:.3f} ms]", stalls.worst_us / 1000.0,
                              stalls.worst_own_us / 1000.0)
                      .c_str());
}

void timeline_page(Station& s) {
    const std::string id = uuid_of(1, 0xb16);
    write_file(s.scratch.dir / "homes/p1/projects/-w" / (id + ".jsonl"), claude_transcript(id, "/w", 20u << 20));
    const auto key = s.keys.front();
    bench::must(s.store->update_session("UPDATE sessions SET runtime_session_id = ?1 WHERE key = ?2",
                                        {sqlite::Value(id), sqlite::Value(key)}, key));
    bench::Stalls stalls;
    std::vector<double> wall, cpu;
    std::size_t entries = 0;
    for (int i = 0; i < 10; ++i) {
        const auto c0 = s.cpu.now();
        const auto t0 = Clock::now();
        auto reply = bench::ask_watched(s.io, *s.api, stalls, "GET", "/sessions/" + key + "/timeline?limit=200");
        wall.push_back(bench::us_of(Clock::now() - t0) / 1000.0);
        cpu.push_back(bench::us_of(s.cpu.now() - c0) / 1000.0);
        if (reply.status != 200) std::abort();
        entries = bj::parse(reply.body).at("entries").as_array().size();
    }
    const auto w = bench::spread(wall);
    bench::figure("GET /sessions/{key}/timeline?limit=200, 20 MB transcript: wall p50", w.p50, "ms", 50,
                  fmt::format("[max {:.1f} ms; station CPU p50 {:.1f} ms; {} entries answered; 10 requests]", w.max,
                              bench::spread(cpu).p50, entries)
                      .c_str());
    print_stalls("  the same", stalls);
}

void machine_conversations(Station& s) {
    const auto home = s.scratch.dir / "machine";
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("CODEX_HOME", (home / ".codex").c_str(), 1);
    for (int i = 0; i < 1000; ++i) {
        const auto claude = uuid_of(i, 0xc1a);
        write_file(home / ".claude/projects" / fmt::format("-Users-me-work-app{}", i % 50) / (claude + ".jsonl"),
              claude_transcript(claude, kTurnCwd, 40'000));
        const auto codex = uuid_of(i, 0xc0d);
        write_file(home / ".codex/sessions/2026/03" / fmt::format("{:02}", 1 + i % 28) /
                  fmt::format("rollout-2026-03-01T10-00-{:02}-{}.jsonl", i % 60, codex),
              codex_rollout(codex, 30'000));
    }
    bench::Stalls stalls;
    std::vector<double> wall;
    std::size_t listed = 0;
    for (int i = 0; i < 5; ++i) {
        const auto t0 = Clock::now();
        auto reply = bench::ask_watched(s.io, *s.api, stalls, "GET", "/machine-sessions");
        wall.push_back(bench::us_of(Clock::now() - t0) / 1000.0);
        if (reply.status != 200) std::abort();
        listed = bj::parse(reply.body).at("sessions").as_array().size();
    }
    const auto w = bench::spread(wall);
    bench::figure("GET /machine-sessions, 2,000 transcripts: wall p50", w.p50, "ms", 500,
                  fmt::format("[max {:.1f} ms; {} listed; 5 requests]", w.max, listed).c_str());
    print_stalls("  the same", stalls);

    // Three conversations of 12 MB continued, each once (the copy streams the transcript on the
    // pool; the loop keeps the hub's tables and the new session's rows).
    fs::create_directories(s.scratch.dir / "work");
    bench::Stalls continued;
    wall.clear();
    for (int i = 0; i < 3; ++i) {
        const auto id = uuid_of(i, 0xb19);
        write_file(home / ".claude/projects/-work" / (id + ".jsonl"),
              claude_transcript(id, (s.scratch.dir / "work").string(), 12u << 20));
        const auto t0 = Clock::now();
        auto reply = bench::ask_watched(s.io, *s.api, continued, "POST", "/machine-sessions",
                                        bj::serialize(bj::object{{"runtime", "claude"}, {"id", id}}));
        wall.push_back(bench::us_of(Clock::now() - t0) / 1000.0);
        if (reply.status != 200) {
            std::fprintf(stderr, "answer %u: %s\n", reply.status, reply.body.c_str());
            std::abort();
        }
    }
    const auto c = bench::spread(wall);
    std::printf("POST /machine-sessions, 12 MB conversation: wall p50 %.1f ms (max %.1f ms; 3 requests)\n", c.p50, c.max);
    print_stalls("  the same", continued);
}

}  // namespace

// Runs the parts named on the command line ("posts", "timeline", "machine"), or all of them.
int main(int argc, char** argv) {
    const std::vector<std::string_view> asked(argv + 1, argv + argc);
    auto wanted = [&](std::string_view part) { return asked.empty() || std::ranges::find(asked, part) != asked.end(); };
    bench::start_report();
    Station s;
    if (wanted("posts")) posts_reads_pins(s);
    if (wanted("timeline")) timeline_page(s);
    if (wanted("machine")) machine_conversations(s);
    return 0;
}
