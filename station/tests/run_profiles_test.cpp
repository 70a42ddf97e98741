// Profile checks, quotas and the profile and connect edits of a running station: what the store
// remembers is back at once after a restart, and the edits answer through the test build's door
// with curl, config.json read back after every request.
#include <gtest/gtest.h>
#include <signal.h>

#include <boost/json.hpp>

#include <filesystem>
#include <fstream>

#include "admin/admin.hpp"
#include "admin_client.hpp"
#include "eventually.hpp"
#include "hub/hub.hpp"
#include "process_run.hpp"
#include "station_dir.hpp"
#include "store.hpp"

namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;
using namespace orvane::testing;
using namespace std::chrono_literals;

constexpr std::string_view kConfig = R"({"http":{"port":0},
  "connects":[{"id":"c1","bind":{"runtime":"claude"}}],
  "profiles":[{"id":"p","runtime":"claude","access":{"kind":"subscription"},"home":"homes/p"}]})";

constexpr std::string_view kCheck = R"({"state":"login","detail":"还没登录","models":null,"checkedAt":5})";
constexpr std::string_view kQuota =
    R"({"state":"ok","windows":[{"label":"5 小时","usedPercent":40,"resetsAt":null}],"detail":null,"checkedAt":6})";

TEST(RunProfiles, AfterARestartTheHubAndTheOverviewHaveTheStoredCheckAndQuotaAtOnce) {
    AdminClient client{std::string(kConfig)};
    auto& store = *client.app().store();
    ASSERT_TRUE(store.set_profile_check("p", bj::parse(kCheck)));
    ASSERT_TRUE(store.set_profile_quota("p", bj::parse(kQuota)));
    ASSERT_TRUE(store.set_profile_check("gone", bj::parse(kCheck)));

    client.loop.run(client.app().shutdown());
    auto again = client.loop.run(orvane::server::App::start(start_args(client.dir.path(), client.pool)));
    ASSERT_TRUE(again) << again.error().full();
    *client.slot = *again;
    // Nothing has run on the loop since the start: the start-up checks are still waiting.
    auto health = client.app().hub()->health_of("p");
    ASSERT_TRUE(health.check && health.quota);
    EXPECT_EQ(*health.check, bj::parse(kCheck));
    EXPECT_EQ(*health.quota, bj::parse(kQuota));
    EXPECT_TRUE(client.app().hub()->health_of("gone").check) << "a removed profile's check is read back too";

    auto answer = client.request("GET", "/admin/api/overview", viewer("a@x.test", "member"));
    ASSERT_EQ(answer.status, 200u) << answer.body;
    const auto doc = bj::parse(answer.body);
    const auto& p = doc.at("profiles").at(0);
    EXPECT_EQ(p.at("check").at("detail"), "还没登录");
    EXPECT_EQ(p.at("quota").at("windows").at(0).at("usedPercent"), 40);
}

std::string role_header(std::string_view role) {
    return R"(x-test-viewer: {"sub":"u-a","email":"a@x.test","name":"Ann","role":")" + std::string(role) +
           R"(","workspace":"w1","device":"d1"})";
}

struct DoorReply {
    long status = 0;
    bj::value body;
};

// One request through the door; the body given on standard input so that any size fits.
DoorReply door_request(unsigned short door, std::string_view method, std::string_view path, const fs::path& body_file,
          std::string_view role = "member") {
    auto out = run(Launch{.args = {"/usr/bin/curl", "-s", "--max-time", "30", "-X", std::string(method), "-H",
                                   role_header(role), "-H", "content-type: application/json", "--data-binary",
                                   "@" + body_file.string(), "-w", "\n%{http_code}",
                                   "http://127.0.0.1:" + std::to_string(door) + "/admin/api" + std::string(path)}})
                   .out;
    DoorReply r;
    auto nl = out.rfind('\n');
    if (nl == std::string::npos) return r;
    r.status = std::stol(out.substr(nl + 1));
    boost::system::error_code ec;
    r.body = bj::parse(out.substr(0, nl), ec);
    return r;
}

TEST(RunProfiles, EditsSaveThroughTheDoorAndRefusalsLeaveConfigJsonAsItWas) {
    StationDir r(station_test_program());
    fs::create_directories(r.data());
    const fs::path config = r.data() / "config.json";
    std::ofstream(config) << kConfig;
    auto running = start(r.launch({"--port", "0"}));
    ASSERT_TRUE(r.wait_up(running.pid));
    auto door = r.test_door();
    ASSERT_TRUE(door);

    const fs::path body = r.dir.path() / "body.json";
    auto send = [&](std::string_view method, std::string_view path, std::string_view text,
                    std::string_view role = "member") {
        std::ofstream(body, std::ios::trunc) << text;
        return door_request(*door, method, path, body, role);
    };

    struct Refused {
        std::string method, path, body;
        long status;
        std::string error;
    } refused[] = {
        {"PUT", "/profiles/p", R"({"env":{"1X":"v"}})", 400, "invalid environment variable name 1X"},
        {"PUT", "/profiles/p", R"({"runtime":"codex"})", 400, "它是最后一个 claude 的 Profile，c1 还要用它运行"},
        {"PUT", "/profiles/p", R"({"home":"../x"})", 400,
         "home ../x must be a relative path under homes/ without .. components"},
        {"DELETE", "/profiles/nope", "", 400, "unknown profile nope"},
        {"DELETE", "/connects/nope", "", 400, "unknown connect nope"},
        {"PUT", "/connects/c2", "{}", 400, "runtime is required"},
        {"PUT", "/connects/c1", R"({"owner":{"id":"a@x.test"}})", 400,
         "只有 workspace 的 owner、管理员或者当前所属用户能改所属用户"},
        {"PUT", "/profiles/p", "[1", 400, "invalid JSON"},
        {"PUT", "/profiles/p", std::string(1'000'001, ' '), 413, "request too large"},
        {"POST", "/profiles/ghost/check", "", 404, "unknown profile ghost"},
        {"POST", "/profiles/ghost/quota", "", 404, "unknown profile ghost"},
    };
    const std::string before = slurp(config.string());
    for (const auto& c : refused) {
        auto got = send(c.method, c.path, c.body);
        EXPECT_EQ(got.status, c.status) << c.method << " " << c.path;
        EXPECT_EQ(bj::serialize(got.body), bj::serialize(bj::object{{"error", c.error}})) << c.method << " " << c.path;
        EXPECT_EQ(slurp(config.string()), before) << c.method << " " << c.path;
    }

    // A save answers the overview, with the new profile in it; an owner may name another owner.
    auto saved = send("PUT", "/profiles/q", R"({"runtime":"codex","access":{"kind":"subscription"}})");
    ASSERT_EQ(saved.status, 200) << bj::serialize(saved.body);
    EXPECT_EQ(saved.body.at("profiles").as_array().size(), 2u);
    auto owned = send("PUT", "/connects/c1", R"({"owner":{"id":"b@x.test"}})", "owner");
    ASSERT_EQ(owned.status, 200) << bj::serialize(owned.body);
    auto file = bj::parse(slurp(config.string()));
    EXPECT_EQ(file.at("profiles").at(1).at("home"), "homes/q");
    EXPECT_EQ(file.at("connects").at(0).at("createdBy").at("id"), "b@x.test");

    // Twenty profiles at once: all of them kept.
    std::vector<Running> curls;
    for (int i = 0; i < 20; ++i) {
        const auto one = r.dir.path() / ("n" + std::to_string(i) + ".json");
        std::ofstream(one) << R"({"runtime":"claude","access":{"kind":"subscription"}})";
        curls.push_back(start(Launch{.args = {"/usr/bin/curl", "-s", "--max-time", "30", "-o", "/dev/null", "-w",
                                              "%{http_code}", "-X", "PUT", "-H", role_header("member"),
                                              "--data-binary", "@" + one.string(),
                                              "http://127.0.0.1:" + std::to_string(*door) + "/admin/api/profiles/n" +
                                                  std::to_string(i)}}));
    }
    for (auto& c : curls) EXPECT_EQ(finish(c).out, "200");
    file = bj::parse(slurp(config.string()));
    EXPECT_EQ(file.at("profiles").as_array().size(), 22u);

    // The check and the quota of a configured profile answer their records.
    auto checked = send("POST", "/profiles/p/check", "");
    ASSERT_EQ(checked.status, 200) << bj::serialize(checked.body);
    EXPECT_TRUE(checked.body.at("state").is_string());
    EXPECT_TRUE(checked.body.at("checkedAt").is_int64());
    auto quota = send("POST", "/profiles/p/quota", "");
    ASSERT_EQ(quota.status, 200) << bj::serialize(quota.body);
    EXPECT_TRUE(quota.body.is_null() || quota.body.at("state").is_string()) << bj::serialize(quota.body);

    ::kill(running.pid, SIGTERM);
    auto o = finish(running);
    EXPECT_EQ(o.status, 0) << o.err;
    std::size_t changes = 0;
    for (std::size_t at = o.out.find("config changed from the admin page"); at != std::string::npos;
         at = o.out.find("config changed from the admin page", at + 1))
        ++changes;
    EXPECT_EQ(changes, 22u) << o.out;
}

}  // namespace
