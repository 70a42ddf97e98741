// The overview over a large station: 2,000 sessions, 50 connects, 50 profiles (20 of them
// subscriptions with login files) and 10 process groups. Reports the time of one overview without
// `ps` (no non-job process rows) and with it, the longest time the loop ran one piece of it, the
// overviews of 20 members from one common part (as objects, and as the event flush writes them),
// and one uncontended change mark.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/json.hpp>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <fstream>
#include <string>
#include <vector>

#include "admin/admin.hpp"
#include "admin/events.hpp"
#include "admin/overview.hpp"
#include "base/base64.hpp"
#include "bench_loop.hpp"
#include "bench_support.hpp"
#include "settings.hpp"
#include "store.hpp"

namespace {

using namespace orvane;
namespace asio = boost::asio;
namespace bj = boost::json;
using Clock = std::chrono::steady_clock;

struct FixedMesh : membership::Mesh {
    membership::MeshStatus status() const override {
        return {.state = "running", .origin = "https://o", .station = "s1", .workspace = "Acme", .workspaceId = "w1",
                .name = "laptop"};
    }
    watch::Receiver<std::uint64_t> changes() const override { return sender.subscribe(); }
    watch::Sender<std::uint64_t> sender{std::make_shared<const std::uint64_t>(0)};
};

double cpu_ms() {
    timespec t{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

struct Station {
    bench::Scratch scratch;
    asio::io_context io{1};
    asio::thread_pool pool{2};
    std::shared_ptr<admin::AdminApi> api;
    std::shared_ptr<store::Store> store;

    Station() {
        const auto& dir = scratch.dir;
        bj::array connects, profiles;
        for (int i = 0; i < 50; ++i) {
            bj::object c{{"id", "c" + std::to_string(i)},
                         {"bind", {{"runtime", i % 2 ? "codex" : "claude"}}},
                         {"mode", i % 5 ? "multi-session" : "single-session"}};
            if (i % 3) c["slack"] = {{"appToken", "xapp-1-A000-000-" + std::string(40, 'a')}, {"botToken", "xoxb-1-2-" + std::string(30, 'b')}};
            if (i % 4 == 0) c["bind"].as_object()["model"] = i % 2 ? "gpt-5" : "claude-sonnet-4-5";
            connects.emplace_back(std::move(c));
        }
        for (int i = 0; i < 50; ++i) {
            const std::string id = "p" + std::to_string(i);
            const bool codex = i % 2;
            bj::object p{{"id", id}, {"runtime", codex ? "codex" : "claude"}, {"home", "homes/" + id},
                         {"models", bj::array{codex ? "gpt-5" : "claude-sonnet-4-5"}},
                         {"env", {{"API_KEY", "sk-" + std::string(30, 'k')}, {"LANG", "C"}}}};
            if (i >= 20) p["access"] = {{"kind", codex ? "env" : "anthropic-api"}, {"key", "sk-ant-" + std::string(40, 'x')}};
            profiles.emplace_back(std::move(p));
            std::filesystem::create_directories(dir / "homes" / id);
            if (i < 20 && !codex)
                std::ofstream(dir / "homes" / id / ".claude.json") << R"({"oauthAccount":{"emailAddress":"u)" << i << R"(@x.test"}})";
            if (i < 20 && codex)
                std::ofstream(dir / "homes" / id / "auth.json")
                    << R"({"tokens":{"id_token":"eyJhbGciOiJub25lIn0.)"
                    << base64::encode_url(R"({"email":"u)" + std::to_string(i) + R"(@x.test"})") << R"(.sig"}})";
        }
        bj::array tokens, apps;
        for (int v = 0; v < 20; ++v) {
            const std::string by = "m" + std::to_string(v) + "@x.test";
            tokens.emplace_back(bj::object{{"accessToken", "xoxe.at"}, {"refreshToken", "xoxe-rt"}, {"expiresAt", 0},
                                           {"teamId", "T" + std::to_string(v)}, {"by", by}});
            apps.emplace_back(bj::object{{"appId", "A" + std::to_string(v)}, {"name", "Bot"},
                                         {"teamId", "T" + std::to_string(v)}, {"by", by}, {"created", 1}});
        }
        std::ofstream(dir / "config.json") << bj::serialize(bj::object{{"connects", connects}, {"profiles", profiles},
                                                                      {"slackConfigTokens", tokens}, {"slackApps", apps}});

        auto settings = bench::must(settings::Settings::open(dir / "config.json", dir));
        store = bench::must(store::Store::open((dir / "tovik.db").string()));
        for (int i = 0; i < 2000; ++i) {
            store::SessionRow s;
            s.connect = "c" + std::to_string(i % 50);
            s.key = s.connect + ":C1:" + std::to_string(i);
            s.runtime = "claude";
            s.profile = "p0";
            s.workspace = "/w";
            s.token = "token-" + s.key;
            s.created_at = s.last_active_at = 1;
            bench::must(store->insert_session(s));
        }
        admin::AdminWiring parts;
        parts.settings = settings;
        parts.store = store;
        parts.mesh = std::make_shared<FixedMesh>();
        parts.pool = &pool;
        api = admin::AdminApi::create(io.get_executor(), std::move(parts));
    }
    ~Station() { pool.join(); }

    // Runs the coroutine; answers the longest single piece of loop work while it ran.
    template <class T>
    std::chrono::nanoseconds drive(asio::awaitable<T> a, std::optional<T>& out) {
        asio::co_spawn(io, [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(a)); }, asio::detached);
        std::chrono::nanoseconds worst{};
        while (!out) {
            if (io.stopped()) io.restart();
            auto t0 = Clock::now();
            if (io.poll_one() == 0) continue;
            worst = std::max(worst, std::chrono::nanoseconds(Clock::now() - t0));
        }
        return worst;
    }
};

void report(const char* what, std::vector<double>& wall, std::vector<double>& cpu, std::vector<double>& stall) {
    std::sort(wall.begin(), wall.end());
    std::sort(cpu.begin(), cpu.end());
    std::sort(stall.begin(), stall.end());
    const auto mid = wall.size() / 2;
    std::printf("%s: wall p50 %.2f ms (max %.2f), process CPU p50 %.2f ms, longest loop piece p50 %.3f ms (max %.3f)\n", what,
                wall[mid], wall.back(), cpu[mid], stall[mid], stall.back());
}

void overviews(Station& s, const char* what, int rounds) {
    const access::Viewer viewer{.sub = "u", .email = "m0@x.test", .name = "M", .role = "member"};
    std::vector<double> wall, cpu, stall;
    for (int i = 0; i < rounds; ++i) {
        const double c0 = cpu_ms();
        const auto t0 = Clock::now();
        std::optional<bj::object> out;
        auto worst = s.drive(admin::overview::build(s.api->workings().shown(), viewer), out);
        wall.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        cpu.push_back(cpu_ms() - c0);
        stall.push_back(std::chrono::duration<double, std::milli>(worst).count());
        benchmark::DoNotOptimize(out);
    }
    report(what, wall, cpu, stall);
}

// The overviews of 20 members from one common part, each written by `write(common, viewer)`
// (answering its size); `prepare` readies the common part once.
template <class Prepare, class Write>
void flush_of_twenty(Station& s, int rounds, const char* what, Prepare&& prepare, Write&& write) {
    std::vector<access::Viewer> viewers;
    for (int v = 0; v < 20; ++v) viewers.push_back({.sub = "u", .email = "m" + std::to_string(v) + "@x.test", .role = "member"});
    std::vector<double> wall, cpu, stall;
    for (int i = 0; i < rounds; ++i) {
        const double c0 = cpu_ms();
        const auto t0 = Clock::now();
        std::optional<admin::overview::Common> common;
        auto worst = s.drive(admin::overview::common(s.api->workings().shown()), common);
        auto ready = prepare(std::move(*common));
        std::size_t bytes = 0;
        for (const auto& v : viewers) bytes += write(ready, v);
        wall.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        cpu.push_back(cpu_ms() - c0);
        stall.push_back(std::chrono::duration<double, std::milli>(worst).count());
        benchmark::DoNotOptimize(bytes);
    }
    report(what, wall, cpu, stall);
}

void flushes_of_twenty(Station& s, int rounds) {
    flush_of_twenty(
        s, rounds, "20 members' overviews, written (one common part)",
        [](admin::overview::Common c) { return c; },
        [&](const admin::overview::Common& c, const access::Viewer& v) {
            return bj::serialize(admin::overview::for_viewer(s.api->workings().wiring, c, v)).size();
        });
    // As the event flush makes them: the common part written once and spliced into each text.
    flush_of_twenty(
        s, rounds, "20 members' overviews as the event flush writes them (common text spliced)",
        [](admin::overview::Common c) { return admin::overview::write_common(std::move(c)); },
        [&](const admin::overview::CommonText& c, const access::Viewer& v) {
            return admin::overview::text_for_viewer(s.api->workings().wiring, c, v).size();
        });
}

void BM_OverviewChanged(benchmark::State& state) {
    asio::io_context io;
    auto events = admin::events::Events::create(io.get_executor(), {});
    for (auto _ : state) events->overview_changed();
}
BENCHMARK(BM_OverviewChanged);

}  // namespace

int main(int argc, char** argv) {
    {
        Station s;
        overviews(s, "overview, no process rows (no ps)", 30);
        // Ten recorded groups: this process's own and nine that are gone.
        bench::must(s.store->record_process(::getpgrp(), 1, "claude", "warm"));
        for (int i = 1; i < 10; ++i) bench::must(s.store->record_process(2'000'000'000 + i, 1, "codex", "gone"));
        overviews(s, "overview with 10 process groups (one ps)", 30);
        bench::must(s.store->forget_process(::getpgrp()));
        for (int i = 1; i < 10; ++i) bench::must(s.store->forget_process(2'000'000'000 + i));
        flushes_of_twenty(s, 30);
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    return 0;
}
