// The job, memory and developer routes through the admin API's request frame, on a real hub,
// store and jobs service.
#include <gtest/gtest.h>

#include <fstream>

#include "admin/station_routes.hpp"
#include "admin_routes_fixture.hpp"
#include "agent_home.hpp"
#include "log_capture.hpp"

namespace orvane::admin {
// Named apart: unity builds join the test files' unnamed namespaces.
namespace station_routes_test {

namespace fs = std::filesystem;
namespace bj = boost::json;
using orvane::testing::ok;

class StationRoutes : public orvane::testing::AdminRoutesFixture {};

TEST_F(StationRoutes, AJobItsLogAndItsStop) {
    EXPECT_EQ(ask("GET", "/jobs/nope").error(), "no job nope");
    EXPECT_EQ(ask("GET", "/jobs/nope/log").error(), "no job nope");
    EXPECT_EQ(ask("POST", "/jobs/nope/stop").error(), "no jobs here");
    with_jobs();
    add("s");
    EXPECT_EQ(ask("POST", "/jobs/nope/stop").error(), "no job nope");
    const auto job = ok(jobs->start_id("s", "counter", "seq 1 300; echo done; sleep 60", config->data_dir,
                                       std::nullopt, false, std::nullopt));
    ASSERT_TRUE(until([&] { return ask("GET", "/jobs/" + job.id + "/log?lines=1").json().at("text") == "done"; }));

    auto got = ask("GET", "/jobs/" + job.id + "/log");
    ASSERT_EQ(got.status, 200u) << got.body;
    auto log = got.json().as_object();
    EXPECT_EQ(log.at("follows"), true);
    EXPECT_EQ(log.at("state"), "running");
    EXPECT_TRUE(log.at("outputAt").is_int64());
    const auto text = std::string(log.at("text").as_string());
    EXPECT_EQ(std::ranges::count(text, '\n'), 199);
    EXPECT_TRUE(text.starts_with("102\n")) << text.substr(0, 10);
    EXPECT_EQ(ask("GET", "/jobs/" + job.id + "/log?lines=0").json().at("text"), "done");

    got = ask("GET", "/jobs/" + job.id);
    ASSERT_EQ(got.status, 200u) << got.body;
    EXPECT_EQ(got.json().at("id"), job.id.c_str());
    EXPECT_FALSE(got.json().as_object().contains("token"));

    orvane::testing::LogCapture logs;
    got = ask("POST", "/jobs/" + job.id + "/stop");
    ASSERT_EQ(got.status, 200u) << got.body;
    EXPECT_EQ(got.json().at("state"), "stopped");
    EXPECT_TRUE(std::ranges::any_of(logs.lines(), [&](const std::string& l) {
        return l.find("job stopped from the admin page") != std::string::npos && l.find(job.id) != std::string::npos &&
               l.find("a@x.test") != std::string::npos;
    }));
}

TEST_F(StationRoutes, MemoryIsTheSharedHomesFileAndSkills) {
    const auto home = settings->config()->agent_home;
    ok(agent_home::write_builtin_skills(home, false));
    auto got = ask("GET", "/memory");
    ASSERT_EQ(got.status, 200u) << got.body;
    auto page = got.json();
    EXPECT_EQ(page.at("global"), (bj::object{{"path", (home / "MEMORY.md").string()}, {"text", ""}}));
    const auto& skills = page.at("skills").as_array();
    ASSERT_FALSE(skills.empty());
    for (const auto& s : skills) {
        EXPECT_EQ(s.at("builtin"), true);
        // Every key of the record, in its order.
        std::vector<std::string> keys;
        for (const auto& kv : s.as_object()) keys.emplace_back(kv.key());
        EXPECT_EQ(keys, (std::vector<std::string>{"name", "description", "project", "builtin", "text"}));
    }
    std::ofstream(home / "MEMORY.md") << "remember the build flags";
    EXPECT_EQ(ask("GET", "/memory").json().at("global").at("text"), "remember the build flags");
}

TEST_F(StationRoutes, AnInjectedMessageIsAnInboundMessageOfTheConnect) {
    const std::string inject = "/dev/inject";
    auto body = [](std::string extra, std::string ts = "1.5") {
        return R"({"connect":"c1","channel":"C9","ts":")" + ts + R"(","user":"U1","text":"hi")" + extra + "}";
    };
    // Outside developer mode, or by a member, the route is not there.
    EXPECT_EQ(ask("POST", inject, body(""), "a@x.test", "owner").error(), "no route POST /dev/inject");
    run(api->shutdown());
    api = make_api(true);
    EXPECT_EQ(ask("POST", inject, body(""), "a@x.test", "member").error(), "no route POST /dev/inject");

    struct Case {
        std::string extra, ts;
        std::string key;
        bool made;
    };
    for (const auto& c : {Case{"", "1.5", "c1:C9:1.5", true},
                          Case{R"(,"threadTs":"0.5","addressed":false)", "2.5", "c1:C9:0.5", false},
                          Case{R"(,"threadTs":"0.7","addressed":0)", "3.5", "c1:C9:0.7", true}}) {
        auto got = ask("POST", inject, body(c.extra, c.ts), "a@x.test", "owner");
        EXPECT_EQ(got.body, R"({"ok":true})") << c.extra;
        EXPECT_EQ(ok(store->get_session(c.key)).has_value(), c.made) << c.extra;
    }
}

}  // namespace station_routes_test
}  // namespace orvane::admin
