// Slack administration of a real station process, through the test build's door with curl and
// against the loopback Slack: a member adds a configuration token, makes an app, the cloud's
// relay of its installation is played by the test, the app becomes a connect and is renamed;
// the people of the two running connects and a token check answer.
#include <gtest/gtest.h>
#include <signal.h>

#include <boost/json.hpp>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "chat/slack.hpp"
#include "eventually.hpp"
#include "fake_slack.hpp"
#include "process_run.hpp"
#include "station_dir.hpp"
#include "workspace_fixture.hpp"

namespace {

using namespace orvane::testing;
namespace bj = boost::json;
namespace slack_kinds = orvane::chat::slack;

std::string with_prefix(std::string_view prefix, std::string_view rest) { return std::string(prefix) + std::string(rest); }

bj::value read_config(const std::filesystem::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return bj::parse(s.str());
}

TEST(RunSlackAdmin, AMemberSetsUpAConnectFromATokenToARename) {
    orvane::fakes::FakeSlack slack;
    const std::string bot1 = with_prefix(slack_kinds::kBotTokenPrefix, "one");
    const std::string bot2 = with_prefix(slack_kinds::kBotTokenPrefix, "two");
    slack.auth(bot1, bj::object{{"team", "Acme"}, {"team_id", "T1"}, {"user_id", "UB1"}, {"user", "one"}});
    slack.auth(bot2, bj::object{{"team", "Beta"}, {"team_id", "T2"}, {"user_id", "UB2"}, {"user", "two"}});
    slack.members(bot1, {bj::object{{"id", "U1"}, {"profile", bj::object{{"email", "Ann@X.test"}, {"real_name", "Ann"}}}}});
    slack.members(bot2, {bj::object{{"id", "V1"}, {"profile", bj::object{{"email", "ann@x.test"}, {"real_name", "Ann B"}}}},
                         bj::object{{"id", "V2"}, {"profile", bj::object{{"email", "bo@y.test"}, {"real_name", "Bo"}}}}});
    slack.config_token("T1", "acc-seed", with_prefix(slack_kinds::kConfigRefreshPrefix, "seed"));

    StationDir r(station_test_program());
    std::filesystem::create_directories(r.data());
    auto connect = [](std::string id, std::string app, std::string bot) {
        return bj::object{{"id", id},
                          {"slack", bj::object{{"appToken", app}, {"botToken", bot}}},
                          {"bind", bj::object{{"runtime", "claude"}}}};
    };
    bj::object config{{"connects", bj::array{connect("c1", with_prefix(slack_kinds::kAppTokenPrefix, "one"), bot1),
                                            connect("c2", with_prefix(slack_kinds::kAppTokenPrefix, "two"), bot2)}}};
    std::ofstream(r.data() / "config.json") << bj::serialize(config);
    join_workspace(r.data());
    auto launch = r.launch({"--port", "0"});
    launch.env["ORVANE_SLACK_API"] = slack.base();
    launch.env["TOVIK_SLACK_API"] = std::nullopt;
    auto running = start(launch);
    ASSERT_TRUE(r.wait_up(running.pid));
    ASSERT_TRUE(eventually([&] { return r.test_door().has_value(); }));
    const unsigned short door = *r.test_door();
    const std::string a =
        R"(x-test-viewer: {"sub":"u1","email":"a@x.test","name":"Ann","role":"member","workspace":"w1","device":"d1"})";
    auto send = [&](std::string method, std::string path, bj::value body) {
        return door_send(door, method, "/admin/api" + path, a, bj::serialize(body));
    };

    // The configuration token.
    auto [s1, added] = send("POST", "/slack/config-tokens",
                            bj::object{{"refreshToken", " " + with_prefix(slack_kinds::kConfigRefreshPrefix, "seed")}});
    ASSERT_EQ(s1, 200) << added;
    EXPECT_EQ(bj::parse(added).at("teamId"), "T1");

    // An app made for installation, installed through the relay's call.
    auto [s2, made] = send("POST", "/slack/apps", bj::object{{"settings", bj::object{{"name", "Helper"}}}});
    ASSERT_EQ(s2, 200) << made;
    const std::string app_id(bj::parse(made).at("appId").as_string());
    auto saved = read_config(r.data() / "config.json");
    const std::string state(saved.at("slackApps").at(0).at("oauth").at("state").as_string());
    EXPECT_TRUE(state.starts_with("w1/s1~")) << state;
    auto [s3, installed] = send("POST", "/slack/installs", bj::object{{"state", state}, {"code", "c"}});
    ASSERT_EQ(s3, 200) << installed;
    EXPECT_EQ(installed, R"({"team":"Workspace T1"})");

    // The connect, then a new name for its app.
    const std::string bot = with_prefix(slack_kinds::kBotTokenPrefix, "T1-" + app_id);
    slack.auth(bot, bj::object{{"team", "Acme"}, {"team_id", "T1"}, {"user_id", "UH"}, {"user", "helper"}});
    auto [s4, connected] = send("POST", "/connects",
                                bj::object{{"slack", bj::object{{"install", state},
                                                                {"appToken", with_prefix(slack_kinds::kAppTokenPrefix, "h")}}},
                                           {"bind", bj::object{{"runtime", "claude"}}}});
    ASSERT_EQ(s4, 200) << connected;
    EXPECT_EQ(bj::parse(connected).at("id"), "helper");
    saved = read_config(r.data() / "config.json");
    EXPECT_TRUE(saved.at("slackApps").as_array().empty());
    EXPECT_EQ(saved.at("connects").at(2).at("slack").at("appId"), bj::value(app_id));
    auto [s5, renamed] = send("PUT", "/connects/helper/slack-app", bj::object{{"displayName", "Helper Two"}});
    ASSERT_EQ(s5, 200) << renamed;
    EXPECT_EQ(slack.manifest_of(app_id).at("features").at("bot_user").at("display_name"), "Helper Two");
    EXPECT_NE(bj::serialize(slack.manifest_of(app_id)).find("\"socket_mode_enabled\":true"), std::string::npos);

    // The people of the running connects, and a check of c1's stored tokens.
    auto [s6, people] = door_get(door, "/admin/api/slack/people", a);
    ASSERT_EQ(s6, 200) << people;
    auto list = bj::parse(people).at("people").as_array();
    ASSERT_EQ(list.size(), 2u) << people;
    EXPECT_EQ(list[0].at("email"), "ann@x.test");
    EXPECT_EQ(list[1].at("email"), "bo@y.test");
    auto [s7, checked] = send("POST", "/slack/verify", bj::object{{"connect", "c1"}});
    ASSERT_EQ(s7, 200) << checked;
    EXPECT_EQ(bj::parse(checked).at("identity").at("teamId"), "T1");

    ::kill(running.pid, SIGTERM);
    auto o = finish(running);
    EXPECT_EQ(o.status, 0) << o.out << o.err;
    // Tokens never reach the log.
    EXPECT_EQ(o.out.find(bot), std::string::npos);
    EXPECT_EQ(o.out.find("acc-seed"), std::string::npos);
}

}  // namespace
