// What the session actor tells the live hub: the "starting" phase of a turn, each progress event
// of its runtime, and the end of the turn, when it ends or the station leaves its workspace.
#include <gtest/gtest.h>

#include "live.hpp"
#include "session_fixture.hpp"

namespace orvane::session::testing {
namespace {

using K = runtime::TurnOutcome;
using E = runtime::LiveEvent;
using M = live::LiveMessage;

class LiveFeed : public ActorTest {
protected:
    void SetUp() override {
        deps->live_hub = live::LiveHub::create(
            io.get_executor(), nullptr, [](std::string_view) { return std::optional<live::LiveHub::Where>(); },
            [](std::string_view) { return std::vector<transcript::TimelineEntry>(); });
        ActorTest::SetUp();
        // A turn that declares nothing would be nudged into another one.
        deps->nudges = 0;
        auto [tx, rx] = queue::channel<live::LiveHub::Shared>(io.get_executor());
        Loop::run(deps->live_hub->subscribe(kKey, 0, std::nullopt, std::move(tx)));
        watcher.emplace(std::move(rx));
    }

    // What the watcher got so far, each message in a short form.
    std::vector<std::string> got() {
        while (auto m = watcher->try_recv()) {
            std::string said = std::string(boost::json::serialize(live::to_json(**m)));
            seen.push_back(std::move(said));
        }
        return seen;
    }

    std::optional<queue::Receiver<live::LiveHub::Shared>> watcher;
    std::vector<std::string> seen;
};

TEST_F(LiveFeed, ATurnsProgressReachesTheWatcherInOrderAndEndsWithClear) {
    say(slack_thread, "U1", "work");
    run_kick();
    rt()->live(E{E::Start{"s1", runtime::LiveStepKind::tool, "Bash", "ls", std::nullopt, std::nullopt}});
    rt()->live(E{E::Delta{"s1", runtime::LiveField::input, "ls -la"}});
    rt()->live(E{E::Phase{runtime::LivePhase::working}});
    rt()->live(E{E::End{"s1"}});
    quiet();
    end(K::completed());
    const std::vector<std::string> want = {
        R"({"type":"steps","steps":[],"phase":null})",
        R"({"type":"step","event":{"kind":"phase","phase":"starting"}})",
        R"({"type":"step","event":{"kind":"start","id":"s1","step":"tool","tool":"Bash","input":"ls"}})",
        R"({"type":"step","event":{"kind":"phase","phase":"working"}})",
        R"({"type":"step","event":{"kind":"end","id":"s1"}})",
        R"({"type":"clear"})",
    };
    EXPECT_EQ(got(), want);
}

TEST_F(LiveFeed, LeavingTheWorkspaceEndsTheLiveTurn) {
    say(slack_thread, "U1", "work");
    run_kick();
    rt()->live(E{E::Start{"s1", runtime::LiveStepKind::text, std::nullopt, std::nullopt, std::nullopt, std::nullopt}});
    quiet();
    (void)actor->suspend();
    quiet();
    auto said = got();
    ASSERT_FALSE(said.empty());
    EXPECT_EQ(said.back(), R"({"type":"clear"})");
    // A new watcher finds nothing running.
    auto [tx, rx] = queue::channel<live::LiveHub::Shared>(io.get_executor());
    Loop::run(deps->live_hub->subscribe(kKey, 0, std::nullopt, std::move(tx)));
    EXPECT_EQ(boost::json::serialize(live::to_json(**rx.try_recv())), R"({"type":"steps","steps":[],"phase":null})");
}

}  // namespace
}  // namespace orvane::session::testing
