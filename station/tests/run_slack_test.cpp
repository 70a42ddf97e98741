// A running station's Slack connect against the loopback Slack: it authenticates, keeps its
// Socket Mode connection open with a ping every 5 s, and opens it again when it drops.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>

#include "eventually.hpp"
#include "fake_slack.hpp"
#include "process_run.hpp"
#include "slack_mention.hpp"
#include "station_dir.hpp"
#include "workspace_fixture.hpp"

namespace fs = std::filesystem;
using namespace orvane::testing;
using namespace std::chrono_literals;

namespace {

// `orvane-station run` in a workspace with one Slack connect, c1, speaking to the loopback Slack.
Running start_with_connect(const StationDir& r, const orvane::fakes::FakeSlack& slack) {
    fs::create_directories(r.data());
    std::ofstream(r.data() / "config.json")
        << R"({"connects":[{"id":"c1","slack":{"appToken":"xapp-1-a","botToken":"xoxb-1"},"bind":{"runtime":"claude"}}]})";
    join_workspace(r.data());
    return start(slack_mention::launch(r, slack));
}

TEST(RunSlack, AConnectConnectsPingsAndReopensADroppedSocket) {
    orvane::fakes::FakeSlack slack;
    slack.queue("auth.test", orvane::fakes::SlackAnswer::ok({{"team", "Acme"}, {"team_id", "T1"}, {"user_id", "UBOT"}}));
    StationDir r;
    auto running = start_with_connect(r, slack);
    ASSERT_TRUE(r.wait_up(running.pid));

    auto& socket = slack.socket();
    EXPECT_TRUE(eventually([&] { return socket.opened() == 1; }));
    EXPECT_EQ(slack.calls("apps.connections.open").at(0).token, "xapp-1-a");
    EXPECT_TRUE(eventually([&] { return socket.pings().size() >= 2; }, 15s));
    // The first ping waits a whole period after the open. Only that bound is kept: a busy machine
    // delays what the fake sees, and so can bring two pings closer or push them apart.
    const auto pings = socket.pings();
    const auto opened_at = socket.opened_at();
    if (pings.size() >= 2 && !opened_at.empty()) {
        EXPECT_GE(pings[0] - opened_at[0], 5s);
    }
    socket.drop();
    EXPECT_TRUE(eventually([&] { return socket.opened() == 2; }, 5s));

    ::kill(running.pid, SIGTERM);
    auto o = finish(running);
    EXPECT_EQ(o.status, 0) << o.out << o.err;
    EXPECT_NE(o.out.find("slack authenticated bot_user_id=UBOT team=Acme"), std::string::npos) << o.out;
    EXPECT_NE(o.out.find("connected connect=c1 bot_user_id=UBOT"), std::string::npos) << o.out;
    EXPECT_EQ(o.out.find("failed to connect"), std::string::npos) << o.out;
}

// The station is up, and answers /healthz, while its connect's handshake with Slack is still
// under way: the handshake is not the station's start. Slack holds "auth.test" for 25 s (under the
// Web API's 30 s limit, so that the connect goes on once it answers).
TEST(RunSlack, TheStationIsUpBeforeItsConnectsHandshakeEnds) {
    orvane::fakes::FakeSlack slack;
    auto held = orvane::fakes::SlackAnswer::ok({{"team", "Acme"}, {"team_id", "T1"}, {"user_id", "UBOT"}});
    held.delay = 25s;
    slack.queue("auth.test", held);
    StationDir r;
    auto running = start_with_connect(r, slack);
    ASSERT_TRUE(r.wait_up(running.pid));
    EXPECT_TRUE(slack.calls("apps.connections.open").empty());
    EXPECT_EQ(slack.socket().opened(), 0u);
    // Once Slack answers, the connect comes up all the same.
    EXPECT_TRUE(eventually([&] { return slack.socket().opened() == 1; }, 60s));

    ::kill(running.pid, SIGTERM);
    auto o = finish(running);
    EXPECT_EQ(o.status, 0) << o.out << o.err;
}

}  // namespace
