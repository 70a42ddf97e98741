// The Slack administration of the admin API against the loopback Slack, with three connects
// running on it (Socket Mode):
// - GET /slack/people over the three connects' workspaces of 5,000 members each, 200 a page
//   (25 pages a connect): the station's processor time in all (goal under 50 ms);
// - POST /connects naming a made app installed through its OAuth road: the station's processor
//   time (goal under 5 ms besides Slack and its three configuration writes; the writes are in it);
// - GET /connects/{id}/slack-app once the connect's app id is known: the loop's processor time,
//   which is all the station does but the manifest export on the blocking pool (goal under 1 ms),
//   with the whole station's beside it.
// Processor time is that of the station's threads (the loop and the blocking pool), not that of
// the loopback Slack, which runs in this process on threads of its own.
#include <stdlib.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/json.hpp>
#include <fmt/format.h>

#include <fstream>
#include <string>
#include <vector>

#include "admin/admin.hpp"
#include "membership.hpp"
#include "admin_requests.hpp"
#include "base/files.hpp"
#include "base/watch.hpp"
#include "bench_loop.hpp"
#include "bench_support.hpp"
#include "chat/names.hpp"
#include "chat/slack.hpp"
#include "connections.hpp"
#include "fake_slack.hpp"
#include "settings.hpp"
#include "store.hpp"

namespace {

using namespace orvane;
namespace asio = boost::asio;
namespace bj = boost::json;
using Clock = std::chrono::steady_clock;

std::string bot_token(std::string_view rest) { return std::string(chat::slack::kBotTokenPrefix) + std::string(rest); }
std::string app_token(std::string_view rest) { return std::string(chat::slack::kAppTokenPrefix) + std::string(rest); }

// A station in workspace "w1", so that made apps get their installation road.
class InWorkspace final : public membership::Mesh {
public:
    membership::MeshStatus status() const override {
        return {.state = "running", .origin = "https://cloud.test", .station = "s1", .workspaceId = "w1"};
    }
    watch::Receiver<std::uint64_t> changes() const override { return sender_.subscribe(); }

private:
    watch::Sender<std::uint64_t> sender_{std::make_shared<const std::uint64_t>(0)};
};

// A member as "users.list" gives one, about 700 bytes; every 20th a guest.
bj::object slack_member(int connect, int i) {
    const auto id = fmt::format("U{}{:06}", connect, i);
    const auto name = fmt::format("Person {} of {}", i, connect);
    bj::object profile{{"title", "Engineer"},
                       {"phone", ""},
                       {"real_name", name},
                       {"real_name_normalized", name},
                       {"display_name", i % 3 ? name : ""},
                       {"display_name_normalized", i % 3 ? name : ""},
                       {"status_text", "working"},
                       {"status_emoji", ":computer:"},
                       {"avatar_hash", "g0123456789a"},
                       {"email", fmt::format("person{}.{}@Example.test", i, connect % 2)},
                       {"image_24", "https://avatars.example/" + id + "_24.png"},
                       {"image_48", "https://avatars.example/" + id + "_48.png"},
                       {"image_72", "https://avatars.example/" + id + "_72.png"},
                       {"team", fmt::format("T{}", connect)}};
    return bj::object{{"id", id},
                      {"team_id", fmt::format("T{}", connect)},
                      {"name", fmt::format("person{}", i)},
                      {"deleted", false},
                      {"color", "9f69e7"},
                      {"real_name", name},
                      {"tz", "Europe/Berlin"},
                      {"tz_offset", 3600},
                      {"profile", std::move(profile)},
                      {"is_admin", false},
                      {"is_owner", false},
                      {"is_restricted", i % 20 == 0},
                      {"is_ultra_restricted", false},
                      {"is_bot", false},
                      {"updated", 1700000000}};
}

std::string config_json() {
    bj::array connects;
    for (int c = 1; c <= 3; ++c)
        connects.push_back(bj::object{{"id", fmt::format("c{}", c)},
                                      {"slack", bj::object{{"appToken", app_token(fmt::format("c{}", c))},
                                                           {"botToken", bot_token(fmt::format("c{}", c))},
                                                           {"team", bj::object{{"id", fmt::format("T{}", c)},
                                                                               {"name", fmt::format("Team {}", c)}}},
                                                           {"botName", fmt::format("bot{}", c)}}},
                                      {"bind", bj::object{{"runtime", "claude"}}}});
    const std::string refresh = std::string(chat::slack::kConfigRefreshPrefix) + "a-T1";
    bj::array tokens{bj::object{{"accessToken", "acc-a-T1"},
                                {"refreshToken", refresh},
                                {"expiresAt", 4'000'000'000'000},
                                {"teamId", "T1"},
                                {"by", "a@x.test"}}};
    bj::array profiles{bj::object{{"id", "p"}, {"runtime", "claude"}, {"home", "homes/p"}}};
    return bj::serialize(bj::object{{"connects", connects}, {"slackConfigTokens", tokens}, {"profiles", profiles}});
}

struct Station {
    fakes::FakeSlack slack;
    bench::Scratch scratch;
    asio::io_context io{1};
    asio::thread_pool pool{2};
    bench::StationCpu cpu{pool, 2};
    std::shared_ptr<settings::Settings> settings;
    std::shared_ptr<chat::names::NameBook> names;
    std::shared_ptr<connections::Connections> connections;
    std::shared_ptr<admin::AdminApi> api;

    Station() {
        ::unsetenv("TOVIK_SLACK_API");
        ::setenv("ORVANE_SLACK_API", slack.base().c_str(), 1);
        slack.config_token("T1", "acc-a-T1", std::string(chat::slack::kConfigRefreshPrefix) + "a-T1");
        for (int c = 1; c <= 3; ++c) {
            const auto token = bot_token(fmt::format("c{}", c));
            slack.auth(token, bj::object{{"team", fmt::format("Team {}", c)},
                                         {"team_id", fmt::format("T{}", c)},
                                         {"user_id", fmt::format("UB{}", c)},
                                         {"bot_id", fmt::format("B{}", c)}});
            std::vector<bj::object> people;
            for (int i = 0; i < 5000; ++i) people.push_back(slack_member(c, i));
            slack.members(token, std::move(people));
        }
        slack.bot("B1", "A1");
        slack.app("T1", "A1", bj::object{{"display_information", bj::object{{"name", "bot1"}}}});

        std::ofstream(scratch.dir / "config.json") << config_json();
        settings = bench::must(settings::Settings::open(scratch.dir / "config.json", scratch.dir));
        names = chat::names::NameBook::open(scratch.dir / "slack-names.json", io.get_executor(), pool);
        connections = connections::Connections::create(io.get_executor(),
                                                       chat::slack::surface_factory(io.get_executor(), pool, names));
        bench::run(io, connections->apply(settings->config()));
        bench::drive(io, [&] { return connections->chat("c1") && connections->chat("c2") && connections->chat("c3"); });
        admin::AdminWiring parts;
        parts.settings = settings;
        parts.store = bench::must(store::Store::open((scratch.dir / "tovik.db").string()));
        parts.pool = &pool;
        parts.mesh = std::make_shared<InWorkspace>();
        parts.connections = connections;
        api = admin::AdminApi::create(io.get_executor(), std::move(parts));
    }
    ~Station() {
        bench::run(io, api->shutdown());
        bench::run(io, connections->stop_all());
        pool.join();
        ::unsetenv("ORVANE_SLACK_API");
    }

    bench::Reply ok(std::string_view method, std::string_view target, std::string body = {}) {
        auto reply = bench::ask(io, *api, method, target, std::move(body));
        if (reply.status != 200) {
            std::fprintf(stderr, "%.*s %.*s: %u %s\n", static_cast<int>(method.size()), method.data(),
                         static_cast<int>(target.size()), target.data(), reply.status, reply.body.c_str());
            std::abort();
        }
        return reply;
    }
};

void people(Station& s) {
    std::vector<double> cpu, loop, wall;
    std::size_t listed = 0;
    for (int i = 0; i < 10; ++i) {
        const auto l0 = bench::thread_cpu();
        const auto c0 = s.cpu.now();
        const auto t0 = Clock::now();
        auto reply = s.ok("GET", "/slack/people");
        wall.push_back(bench::us_of(Clock::now() - t0) / 1000);
        cpu.push_back(bench::us_of(s.cpu.now() - c0) / 1000);
        loop.push_back(bench::us_of(bench::thread_cpu() - l0) / 1000);
        listed = bj::parse(reply.body).at("people").as_array().size();
    }
    const auto c = bench::spread(cpu), l = bench::spread(loop), w = bench::spread(wall);
    bench::figure("GET /slack/people, 3 connects x 5,000 members, 75 pages: station CPU p50", c.p50, "ms", 50,
                  fmt::format("[max {:.1f} ms; loop p50 {:.1f} ms; wall p50 {:.1f} ms; {} listed; 10 requests]", c.max,
                              l.p50, w.p50, listed)
                      .c_str());
}

void connect_made_apps(Station& s) {
    std::vector<double> cpu, wall;
    for (int i = 0; i < 30; ++i) {
        // Made and installed as a member's page does it, outside the measure.
        auto made = bj::parse(s.ok("POST", "/slack/apps", R"({"team":"T1","name":"Build Bot"})").body);
        const std::string app_id(made.at("appId").as_string());
        std::string state;
        const auto saved = bj::parse(bench::must(files::read_file(s.scratch.dir / "config.json")));
        for (const auto& a : saved.at("slackApps").as_array())
            if (a.at("appId").as_string() == app_id) state = std::string(a.at("oauth").at("state").as_string());
        s.ok("POST", "/slack/installs", bj::serialize(bj::object{{"state", state}, {"code", "c"}}));
        const auto installed = bot_token("T1-" + app_id);
        s.slack.auth(installed, bj::object{{"team", "Team 1"}, {"team_id", "T1"}, {"user_id", "UM"}, {"user", "build"}});
        s.slack.person("UM", bj::object{{"profile", bj::object{{"display_name", "Build Bot"},
                                                                {"image_72", "https://i/72"}}}});
        const bj::object body{{"slack", bj::object{{"install", state}, {"appToken", app_token(app_id)}}},
                              {"bind", bj::object{{"runtime", "claude"}}}};
        const auto c0 = s.cpu.now();
        const auto t0 = Clock::now();
        s.ok("POST", "/connects", bj::serialize(body));
        wall.push_back(bench::us_of(Clock::now() - t0) / 1000);
        cpu.push_back(bench::us_of(s.cpu.now() - c0) / 1000);
    }
    const auto c = bench::spread(cpu), w = bench::spread(wall);
    bench::figure("POST /connects with a made app: station CPU p50 (its 3 config writes in it)", c.p50, "ms", 5,
                  fmt::format("[max {:.2f} ms; wall p50 {:.2f} ms with Slack's answers and the writes; 30 requests]",
                              c.max, w.p50)
                      .c_str());
}

void app_state(Station& s) {
    s.ok("GET", "/connects/c1/slack-app");  // finds and keeps the app id
    const auto calls = s.slack.calls("bots.info").size();
    std::vector<double> loop, cpu, wall;
    for (int i = 0; i < 200; ++i) {
        const auto l0 = bench::thread_cpu();
        const auto c0 = s.cpu.now();
        const auto t0 = Clock::now();
        auto reply = s.ok("GET", "/connects/c1/slack-app");
        wall.push_back(bench::us_of(Clock::now() - t0));
        loop.push_back(bench::us_of(bench::thread_cpu() - l0));
        cpu.push_back(bench::us_of(s.cpu.now() - c0));
        if (bj::parse(reply.body).at("state") != "ok") std::abort();
    }
    if (s.slack.calls("bots.info").size() != calls) std::abort();
    const auto l = bench::spread(loop), c = bench::spread(cpu), w = bench::spread(wall);
    bench::figure("GET /connects/{id}/slack-app, app id known: loop CPU p50 (all but the export)", l.p50 / 1000, "ms", 1,
                  fmt::format("[p99 {:.3f} ms; station CPU with the export p50 {:.3f} ms; wall p50 {:.3f} ms; 200 "
                              "requests]",
                              l.p99 / 1000, c.p50 / 1000, w.p50 / 1000)
                      .c_str());
}

}  // namespace

int main() {
    bench::start_report();
    Station s;
    people(s);
    app_state(s);
    connect_made_apps(s);
    return 0;
}
