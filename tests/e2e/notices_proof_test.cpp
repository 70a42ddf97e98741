// Notices of the built-in chat made from what the real Claude Code did: a member's message in a
// session's chat and the agent's answer through chat_post, ending its turn done, become a
// "message" notice for the session's creator and a "done" notice for both members. In process
// they reach a receiver of the outbox; through the real `orvane-station run`, enrolled at the
// loopback cloud, they reach the cloud in its signed POST.
#include <signal.h>

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "admin/notify.hpp"
#include "admin_client.hpp"
#include "e2e_support.hpp"
#include "eventually.hpp"
#include "fake_anthropic.hpp"
#include "fake_cloud.hpp"
#include "hub/hub.hpp"
#include "process_run.hpp"
#include "relay_process.hpp"
#include "slack_proof.hpp"
#include "station_dir.hpp"
#include "store.hpp"
#include "workspace_fixture.hpp"

namespace orvane {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using e2e::slack_proof::kAnswer;

constexpr const char* kTitle = "Release notes";

class NoticesProof : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(bin);
        fs::create_symlink(e2e::claude_program(), bin / "claude");
    }

    // The station's configuration: profile "cl" of Claude Code against the loopback model, the
    // MCP door on `mcp_port` (0: any free port).
    std::string config(std::uint16_t mcp_port) const {
        const auto node = fs::path(e2e::on_path("node")).parent_path();
        bj::object env{{"PATH", bin.string() + ":" + node.string() + ":/usr/bin:/bin"}, {"ENABLE_TOOL_SEARCH", "false"}};
        for (const auto& [k, v] : claude.env) env[k] = v;
        bj::object profile{{"id", "cl"},         {"name", "Claude"},
                           {"runtime", "claude"}, {"access", {{"kind", "env"}}},
                           {"home", claude.config.string()}, {"env", std::move(env)}};
        return bj::serialize(bj::object{{"http", {{"port", mcp_port}}}, {"profiles", bj::array{std::move(profile)}}});
    }

    // The two notices the turn gives, whatever their `at`: the member's message for the session's
    // creator, then the agent's answer for both members.
    static void expect_told(const std::vector<bj::object>& notices, const std::string& session, std::int64_t thread,
                            const std::string& by_ann, std::int64_t since) {
        ASSERT_EQ(notices.size(), 2u) << bj::serialize(bj::array(notices.begin(), notices.end()));
        for (const auto& n : notices) {
            std::vector<std::string> keys;
            for (const auto& kv : n) keys.emplace_back(kv.key());
            EXPECT_EQ(keys, (std::vector<std::string>{"to", "kind", "session", "thread", "title", "by", "text", "at"}));
            EXPECT_GE(n.at("at").as_int64(), since) << n;
            EXPECT_EQ(n.at("session"), session.c_str()) << n;
            EXPECT_EQ(n.at("thread"), thread) << n;
            EXPECT_EQ(n.at("title"), kTitle) << n;
        }
        EXPECT_EQ(notices[0].at("kind"), "message");
        EXPECT_EQ(notices[0].at("to"), bj::parse(R"(["b@x.test"])"));
        EXPECT_EQ(notices[0].at("by"), by_ann.c_str());
        EXPECT_EQ(notices[0].at("text"), "hi");
        EXPECT_EQ(notices[1].at("kind"), "done");
        EXPECT_EQ(notices[1].at("to"), bj::parse(R"(["b@x.test","a@x.test"])"));
        // The session's connect is the built-in chat, which names no agent: its title does.
        EXPECT_EQ(notices[1].at("by"), kTitle);
        EXPECT_EQ(notices[1].at("text"), kAnswer);
    }

    static bool has_done(const std::vector<bj::object>& notices) {
        for (const auto& n : notices)
            if (n.at("kind") == "done") return true;
        return false;
    }

    fakes::FakeAnthropic anthropic{e2e::slack_proof::claude_model};
    e2e::ClaudeHome claude{anthropic.origin()};
    testing::TempDir work;
    fs::path bin = work.path() / "bin";
};

TEST_F(NoticesProof, TheTurnsMessageAndAnswerReachTheOutboxForTheMembersConcerned) {
    testing::AdminClient client(config(0), [](const fs::path& data) { testing::join_workspace(data); });
    auto& loop = client.loop;
    auto outbox = admin::notify::outbox().subscribe(loop.io.get_executor());
    std::vector<bj::object> notices;
    auto take = [&] {
        while (auto got = outbox->try_recv()) {
            EXPECT_TRUE(*got) << "the receiver lagged";
            if (*got) notices.push_back((*got)->as_object());
        }
        return has_done(notices);
    };

    const auto since = store::now_ms();
    auto hub = client.app().hub();
    hub::NewSessionRequest request;
    request.created_by = "b@x.test";
    request.profile = "cl";
    request.title = kTitle;
    auto made = hub->new_session(request);
    ASSERT_TRUE(made) << made.error().full();
    const auto& [key, chat] = *made;
    auto said = hub->say(chat.id, "a@x.test", "hi", {}, {}, std::nullopt);
    ASSERT_TRUE(said) << said.error().full();

    ASSERT_TRUE(loop.until(take, 180s)) << bj::serialize(bj::array(notices.begin(), notices.end()));
    // The answer is the agent's chat_post, which the model was asked for by the framed message.
    auto calls = anthropic.calls();
    EXPECT_TRUE(std::ranges::any_of(calls, [](const fakes::Call& c) {
        return e2e::slack_proof::thread_of(c.last_text).has_value() && c.last_text.find("hi") != std::string::npos;
    }));
    const auto last = client.app().store()->last_message(chat.id);
    ASSERT_TRUE(last && *last);
    EXPECT_EQ((*last)->author, key);
    expect_told(notices, key, chat.id, "a@x.test", since);
}

TEST_F(NoticesProof, TheSameNoticesReachTheCloudSignedFromTheRunningStation) {
    testing::RelayProcess relay;
    fakes::FakeCloud cloud;
    testing::StationDir station{testing::station_test_program()};
    fs::create_directories(station.data());
    std::ofstream(station.data() / "config.json") << config(e2e::free_port());
    cloud.expect_station(testing::enrol_at(station.data(), cloud.origin(), relay.url()));
    testing::Running running;
    unsigned short door = 0;
    ASSERT_NO_FATAL_FAILURE(e2e::start_with_door(station, station.launch({"--port", "0"}), running, door));
    // The notice sender starts with the cloud link, before its presence socket opens.
    ASSERT_TRUE(testing::eventually([&] { return cloud.opened() >= 1; }, 60s)) << "the cloud link never started";

    const std::string ann =
        R"(x-test-viewer: {"sub":"u1","email":"a@x.test","name":"Ann","role":"member","workspace":"w1","device":"d1"})";
    const std::string bo =
        R"(x-test-viewer: {"sub":"u2","email":"b@x.test","name":"Bo","role":"member","workspace":"w1","device":"d1"})";
    const auto since = store::now_ms();
    auto [made, session] = e2e::admin_send(door, "POST", "/sessions", bo,
                                           bj::serialize(bj::object{{"runtime", "claude"}, {"profile", "cl"},
                                                                    {"title", kTitle}}));
    ASSERT_EQ(made, 200) << session;
    const std::string key(session.at("key").as_string());
    const auto thread = session.at("thread").at("id").as_int64();
    auto [posted, n] =
        e2e::admin_send(door, "POST", "/threads/" + std::to_string(thread) + "/messages", ann, R"({"text":"hi"})");
    ASSERT_EQ(posted, 200) << n;

    // Every notice the cloud was sent, batch after batch.
    std::vector<bj::object> notices;
    auto sent = [&] {
        notices.clear();
        for (const auto& post : cloud.posts("/v1/stations/notify")) {
            const auto body = bj::parse(post.body());
            for (const auto& v : body.at("notices").as_array()) notices.push_back(v.as_object());
        }
        return has_done(notices);
    };
    ASSERT_TRUE(testing::eventually(sent, 180s)) << bj::serialize(bj::array(notices.begin(), notices.end()));
    // Signed as the station: its headers, its signature over the bytes sent.
    EXPECT_TRUE(cloud.faults().empty()) << cloud.faults().front();
    // The admin request named Ann, and the station's member names keep it.
    expect_told(notices, key, thread, "Ann", since);

    ::kill(running.pid, SIGTERM);
    auto stopped = testing::finish(running);
    EXPECT_EQ(stopped.status, 0) << stopped.err;
}

}  // namespace
}  // namespace orvane
