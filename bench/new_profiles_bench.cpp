// New profiles of the admin page, on a configuration of 200 profiles and 200 connects:
// - POST /profiles of kind "env" through the admin entry with its answer (the id and the viewer's
//   overview), the check answered at once: its wall time less the write of config.json (goal under
//   3 ms), with the write's own time beside it;
// - `finish_new_login` of a sign-in whose scripted login command ended done: its wall time less the
//   rename of the sign-in's home and the write of config.json (goal under 5 ms);
// - POST /logins {"runtime":"claude"} with the real Claude Code of tests/e2e (from `npm ci` there),
//   every outside host out of reach: the station's own share, the request's wall time and the
//   processor time of the loop and the blocking pool until the job waits for its code (goal under
//   2 ms), and the time until it waits for its code ("needs_code"); each sign-in is then dropped.
#include <sys/stat.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/json.hpp>
#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "admin/admin.hpp"
#include "admin/sign_in.hpp"
#include "admin/edits.hpp"
#include "admin_requests.hpp"
#include "bench_loop.hpp"
#include "bench_support.hpp"
#include "big_config.hpp"
#include "e2e_support.hpp"
#include "login.hpp"
#include "profile_check.hpp"
#include "quota.hpp"

namespace {

using namespace orvane;
namespace asio = boost::asio;
namespace bj = boost::json;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Claude Code's login as a script: the address and the prompt, then the code typed back is the
// account's e-mail.
constexpr std::string_view kScriptedClaude = R"(#!/bin/sh
printf 'Visit https://claude.ai/oauth/authorize?code=true&client_id=x&state=s1\n'
printf 'Paste code here if prompted > '
read code
printf '{"oauthAccount":{"emailAddress":"%s"}}' "$code" > "$CLAUDE_CONFIG_DIR/.claude.json"
)";

asio::awaitable<profile_check::ProfileCheck> answered_check(config::Profile p) {
    co_return profile_check::ProfileCheck::make("unknown", "没法验证", p.models);
}
asio::awaitable<quota::ProfileQuota> answered_quota(config::Profile) { co_return quota::ProfileQuota{}; }

// The admin API over the large configuration, with a login manager running `claude`.
struct Station : bench::AdminStation {
    std::shared_ptr<login::LoginManager> logins;

    explicit Station(const std::string& claude) : AdminStation(bench::big_config()) {
        logins = login::LoginManager::create(io.get_executor(), pool, scratch.dir, {.claude = claude});
    }
    // Made apart: a sign-in that ended before it is one whose events it never heard.
    void open_api() {
        admin::AdminWiring parts;
        parts.logins = logins;
        parts.check = answered_check;
        parts.quota = answered_quota;
        open(std::move(parts));
    }
    ~Station() {
        logins->stop_all();
        if (api) bench::run(io, api->shutdown());
        api.reset();
        bench::run(io, logins->shutdown(std::chrono::seconds(20)));
    }
    login::LoginState state_of(const std::string& id) const {
        auto job = logins->get(id);
        return job ? job->state : login::LoginState::failed;
    }
};

std::string scripted_claude(const fs::path& dir) {
    const auto path = dir / "claude-login";
    std::ofstream(path) << kScriptedClaude;
    ::chmod(path.c_str(), 0755);
    return path.string();
}

void env_profiles() {
    bench::Scratch tools;
    Station s(scripted_claude(tools.dir));
    s.open_api();
    const int rounds = 100;
    std::vector<double> wall, cpu;
    for (int i = 0; i < rounds; ++i) {
        const auto c0 = s.cpu.now();
        const auto t0 = Clock::now();
        auto reply = bench::ask(s.io, *s.api, "POST", "/profiles", R"({"access":{"kind":"env"},"runtime":"claude"})");
        wall.push_back(bench::us_of(Clock::now() - t0));
        cpu.push_back(bench::us_of(s.cpu.now() - c0));
        if (reply.status != 200) {
            std::fprintf(stderr, "answer %u: %s\n", reply.status, reply.body.c_str());
            std::abort();
        }
        s.settle();
    }
    // The answer carries the viewer's overview: the same alone, on the configuration as it ends.
    std::vector<double> overview_wall, overview_cpu;
    for (int i = 0; i < 50; ++i) {
        const auto c0 = s.cpu.now();
        const auto t0 = Clock::now();
        auto reply = bench::ask(s.io, *s.api, "GET", "/overview");
        overview_wall.push_back(bench::us_of(Clock::now() - t0));
        overview_cpu.push_back(bench::us_of(s.cpu.now() - c0));
        if (reply.status != 200) std::abort();
    }
    const auto w = bench::spread(wall), c = bench::spread(cpu), f = bench::spread(s.config_writes().first);
    const auto ow = bench::spread(overview_wall), oc = bench::spread(overview_cpu);
    bench::figure("POST /profiles of kind env, 200 profiles + 200 connects: wall p50 less the write p50",
                  (w.p50 - f.p50) / 1000, "ms", 3,
                  fmt::format("[wall p50 {:.2f} p99 {:.2f} ms; station CPU p50 {:.2f} ms; write p50 {:.2f} p99 {:.2f} "
                              "ms; {} requests, 200 to {} profiles]",
                              w.p50 / 1000, w.p99 / 1000, c.p50 / 1000, f.p50 / 1000, f.p99 / 1000, rounds,
                              200 + rounds)
                      .c_str());
    bench::figure("  the same less its overview (GET /overview alone: wall p50)", (w.p50 - f.p50 - ow.p50) / 1000, "ms",
                  3,
                  fmt::format("[GET /overview wall p50 {:.2f} p99 {:.2f} ms, station CPU p50 {:.2f} ms; the request's "
                              "CPU less the overview's {:.2f} ms]",
                              ow.p50 / 1000, ow.p99 / 1000, oc.p50 / 1000, (c.p50 - oc.p50) / 1000)
                      .c_str());
}

void finished_sign_ins() {
    bench::Scratch tools;
    Station s(scripted_claude(tools.dir));
    const int rounds = 40;
    // Sign-ins that ended done before the admin API was there: nothing made them profiles yet.
    std::vector<std::string> ids;
    for (int i = 0; i < rounds; ++i) {
        const auto id = fmt::format("login-{:08x}", 0x5000 + i);
        const auto home = s.scratch.dir / "homes" / id;
        auto profile = admin::edits::bare_profile(id, RuntimeKind::claude, AccessKind::subscription, {}, home);
        bench::must(bench::run(s.io, s.logins->start(std::move(profile))));
        bench::drive(s.io, [&] { return s.state_of(id) != login::LoginState::starting; });
        bench::must(bench::run(s.io, s.logins->send_code(id, fmt::format("user{}@x.test", i))));
        bench::drive(s.io, [&] { return s.state_of(id) == login::LoginState::done; });
        ids.push_back(id);
    }
    s.open_api();
    std::vector<double> wall, cpu;
    for (const auto& id : ids) {
        s.api->workings().features.sign_ins->new_logins.insert_or_assign(
            id, admin::NewLogin{.home = s.scratch.dir / "homes" / id, .by = bench::member_viewer()});
        const auto c0 = s.cpu.now();
        const auto t0 = Clock::now();
        bench::run(s.io, s.api->workings().features.sign_ins->finish_new_login(id));
        wall.push_back(bench::us_of(Clock::now() - t0));
        cpu.push_back(bench::us_of(s.cpu.now() - c0));
        s.settle();
        if (!s.api->workings().features.sign_ins->new_logins.at(id).created) {
            std::fprintf(stderr, "%s made no profile\n", id.c_str());
            std::abort();
        }
    }
    // The rename alone: a home with its login file, moved under homes/ and back.
    const auto from = s.scratch.dir / "homes" / "renamed-a", to = s.scratch.dir / "homes" / "renamed-b";
    fs::create_directories(from);
    std::ofstream(from / ".claude.json") << R"({"oauthAccount":{"emailAddress":"x@x.test"}})";
    std::vector<double> renames;
    for (int i = 0; i < 50; ++i) {
        const auto t0 = Clock::now();
        fs::rename(i % 2 ? to : from, i % 2 ? from : to);
        renames.push_back(bench::us_of(Clock::now() - t0));
    }
    const auto w = bench::spread(wall), c = bench::spread(cpu), f = bench::spread(s.config_writes().first),
               r = bench::spread(renames);
    bench::figure("finish_new_login, 200 profiles + 200 connects: wall p50 less rename and write p50",
                  (w.p50 - f.p50 - r.p50) / 1000, "ms", 5,
                  fmt::format("[wall p50 {:.2f} p99 {:.2f} ms; station CPU p50 {:.2f} ms; write p50 {:.2f} ms; rename "
                              "p50 {:.3f} ms; {} sign-ins]",
                              w.p50 / 1000, w.p99 / 1000, c.p50 / 1000, f.p50 / 1000, r.p50 / 1000, rounds)
                      .c_str());
}

void real_claude_sign_ins() {
    // The real tool writes under HOME beside its login's own directory; every host it may try is
    // a refused loopback port.
    bench::Scratch home;
    ::setenv("HOME", home.dir.c_str(), 1);
    ::setenv("DISABLE_TELEMETRY", "1", 1);
    ::setenv("CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1", 1);
    ::setenv("HTTPS_PROXY", "http://127.0.0.1:9", 1);
    ::setenv("HTTP_PROXY", "http://127.0.0.1:9", 1);
    ::setenv("NO_PROXY", "127.0.0.1,localhost", 1);
    Station s(e2e::claude_program());
    s.open_api();
    const int rounds = 10;
    std::vector<double> request, request_cpu, cpu, to_code;
    for (int i = 0; i < rounds; ++i) {
        const auto c0 = s.cpu.now();
        const auto t0 = Clock::now();
        auto reply = bench::ask(s.io, *s.api, "POST", "/logins", R"({"runtime":"claude"})");
        const auto t1 = Clock::now();
        const auto c1 = s.cpu.now();
        if (reply.status != 200) {
            std::fprintf(stderr, "answer %u: %s\n", reply.status, reply.body.c_str());
            std::abort();
        }
        const std::string id(bj::parse(reply.body).at("id").as_string());
        bench::drive(s.io, [&] { return s.state_of(id) != login::LoginState::starting; });
        const auto t2 = Clock::now();
        cpu.push_back(bench::us_of(s.cpu.now() - c0));
        request.push_back(bench::us_of(t1 - t0));
        request_cpu.push_back(bench::us_of(c1 - c0));
        to_code.push_back(bench::us_of(t2 - t0));
        if (s.state_of(id) != login::LoginState::needs_code) {
            std::fprintf(stderr, "%s did not wait for a code: %s\n", id.c_str(),
                         s.logins->get(id)->error.value_or("").c_str());
            std::abort();
        }
        auto dropped = bench::ask(s.io, *s.api, "DELETE", "/logins/" + id);
        if (dropped.status != 200) std::abort();
        s.settle();
    }
    const auto q = bench::spread(request), qc = bench::spread(request_cpu), c = bench::spread(cpu),
               n = bench::spread(to_code);
    bench::figure("POST /logins with the real Claude Code: station CPU p50 up to needs_code", c.p50 / 1000, "ms", 2,
                  fmt::format("[loop and pool threads; the request alone {:.2f} ms CPU, wall p50 {:.2f} p99 {:.2f} ms; "
                              "CPU p99 {:.2f} ms; {} sign-ins]",
                              qc.p50 / 1000, q.p50 / 1000, q.p99 / 1000, c.p99 / 1000, rounds)
                      .c_str());
    std::printf("%-72s %10.3f ms (p99 %.3f ms, max %.3f ms)\n", "  the same: time to needs_code p50", n.p50 / 1000,
                n.p99 / 1000, n.max / 1000);
}

}  // namespace

int main() {
    bench::start_report();
    env_profiles();
    finished_sign_ins();
    real_claude_sign_ins();
    return 0;
}
