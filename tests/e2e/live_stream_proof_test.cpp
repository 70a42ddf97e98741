// A member follows a Slack thread's session of the real Claude Code live, over the event stream of
// the real station (its test door, read by curl): the stream replays the session's timeline, then
// carries the next turn's steps, its speed, its end and the timeline after it, and the agent's post
// into the thread as a "thread" event.
#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include <boost/json.hpp>

#include "e2e_support.hpp"
#include "eventually.hpp"
#include "fake_anthropic.hpp"
#include "fake_slack.hpp"
#include "live_turn.hpp"
#include "process_run.hpp"
#include "slack_proof.hpp"
#include "station_dir.hpp"
#include "store.hpp"

namespace orvane {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace e2e::slack_proof;

constexpr const char* kSlowTs = "1700000000.000400";
constexpr const char* kSlow = "<@UBOT> answer slowly please";
constexpr const char* kOnIt = "On it.";
const std::string kAnn =
    R"(x-test-viewer: {"sub":"u1","email":"a@x.test","name":"Ann","role":"member","workspace":"w1","device":"d1"})";

// The proof's model; a message asking for a slow answer is first answered in its thread (the work
// declared done), and the text after the post comes in pieces 600 ms apart, long enough for the
// live view to measure a speed.
fakes::Reply model(const fakes::Call& call) {
    const bool slow = call.body.find("answer slowly please") != std::string::npos;
    if (call.tool_result && slow) return fakes::Reply::text("Done, slowly and steadily, piece by piece.").paced(600ms);
    if (!call.tool_result && call.last_text.find("answer slowly") != std::string::npos)
        if (auto to = thread_of(call.last_text)) {
            // Declared done, as the proof's posts are: no nudge turn follows.
            auto args = post_arguments(*to);
            args["text"] = kOnIt;
            return fakes::Reply::tool_call("mcp__tovik__chat_post", bj::serialize(args));
        }
    return claude_model(call);
}

class LiveStreamProof : public ::testing::Test {
protected:
    void SetUp() override {
        claude_station(station, work.path(), claude);
        store = e2e::ok(store::Store::open((station.data() / "tovik.db").string()));
        prime(slack);
        // The ts of the agent's post in the second turn.
        slack.queue("chat.postMessage", fakes::SlackAnswer::ok({{"ts", "1700000000.000500"}, {"channel", kChannel}}));
    }
    void TearDown() override {
        if (stream.running.pid > 0) {
            ::kill(stream.running.pid, SIGKILL);
            testing::finish(stream.running);
        }
        if (running.pid <= 0) return;
        ::kill(running.pid, SIGTERM);
        auto out = testing::finish(running);
        EXPECT_EQ(out.status, 0) << out.err << out.out;
    }

    // The session that follows the mentioned thread, once its input turn completed.
    std::optional<std::string> answered_session() {
        auto thread = store->thread_at("slack:T1", kChannel, kTs);
        if (!thread || !*thread) return std::nullopt;
        auto members = store->thread_sessions((*thread)->id);
        if (!members || members->empty()) return std::nullopt;
        auto turns = store->list_turns(members->front().session);
        if (!turns || !std::ranges::any_of(*turns, [](const auto& t) {
                return t.second.kind == "input" && t.second.outcome == "completed";
            }))
            return std::nullopt;
        return members->front().session;
    }

    fakes::FakeAnthropic anthropic{model};
    fakes::FakeSlack slack;
    e2e::ClaudeHome claude{anthropic.origin()};
    testing::TempDir work{e2e::work_base()};
    testing::StationDir station{testing::station_test_program()};
    std::shared_ptr<store::Store> store;
    testing::Running running;
    testing::DoorStream stream;
    unsigned short door = 0;
};

TEST_F(LiveStreamProof, AStreamFollowingTheSessionSeesItsNextTurnLiveAndTheAgentsPost) {
    ASSERT_NO_FATAL_FAILURE(e2e::start_with_door(station, launch(station, slack), running, door));
    ASSERT_TRUE(testing::eventually([&] { return slack.socket().open(); }, 30s)) << "the connect never opened";
    // The mention's turn leaves a transcript, which the stream replays.
    mention(slack.socket());
    std::optional<std::string> key;
    ASSERT_TRUE(testing::eventually([&] { return (key = answered_session()).has_value(); }, 180s))
        << "the mention's turn did not complete";

    stream = testing::door_follow(door, "/admin/api/events?live=" + *key, kAnn, work.path(), "live");
    auto lives = [&] { return testing::event_data(stream.frames(), "live"); };
    ASSERT_TRUE(testing::eventually([&] { return lives().size() >= 2; })) << stream.text();

    slack.socket().envelope(R"("env-slow")", bj::object{{"type", "message"}, {"channel", kChannel},
                                                        {"channel_type", "channel"}, {"user", "U1"},
                                                        {"text", kSlow}, {"ts", kSlowTs}, {"thread_ts", kTs},
                                                        {"event_ts", kSlowTs}, {"team", "T1"}});
    // The agent's post as its thread's event: the index of its frame among the stream's frames.
    auto post_at = [&]() -> std::optional<std::size_t> {
        const auto frames = stream.frames();
        for (std::size_t i = 0; i < frames.size(); ++i) {
            const auto data = testing::event_data({frames[i]}, "thread");
            if (data.empty()) continue;
            for (const auto& e : data.front().at("entries").as_array())
                if (e.at("authorKind") == "agent" && e.at("text") == kOnIt) return i;
        }
        return std::nullopt;
    };
    auto turn = [&] {
        e2e::LiveTurn watch;
        for (auto& m : lives()) {
            EXPECT_EQ(m.at("key"), key->c_str()) << stream.text();
            watch.take(std::move(m));
        }
        return watch;
    };
    ASSERT_TRUE(testing::eventually([&] { return turn().done("piece by piece") && post_at(); }, 180s))
        << turn().dump() << "\n" << stream.text();
    turn().check();

    // The post came while the turn ran: after its first step.
    const auto frames = stream.frames();
    const auto started = std::ranges::find_if(frames, [](const std::string& f) {
        return f.starts_with("event: live\n") && f.find(R"("type":"step")") != std::string::npos;
    });
    ASSERT_NE(started, frames.end());
    EXPECT_GT(*post_at(), static_cast<std::size_t>(started - frames.begin())) << stream.text();
}

}  // namespace
}  // namespace orvane
