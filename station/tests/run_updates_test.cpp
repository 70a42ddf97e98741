// The update routes of a real station process, reached through the test build's door with curl:
// a station installed by the install script (its release directory is <data>/app), in a
// workspace, with the agent tools' registry aimed at a loopback fake.
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>

#include "eventually.hpp"
#include "fake_npm.hpp"
#include "process_run.hpp"
#include "station_dir.hpp"
#include "workspace_fixture.hpp"

namespace {

using namespace orvane::testing;
namespace fs = std::filesystem;

const std::string kOwner =
    R"(x-test-viewer: {"sub":"u2","email":"o@x.test","name":"","role":"owner","workspace":"w1","device":"d1"})";
const std::string kMember =
    R"(x-test-viewer: {"sub":"u1","email":"a@x.test","name":"Ann","role":"member","workspace":"w1","device":"d1"})";

struct Reply {
    std::string head;
    std::string body;
};

Reply post(unsigned short port, const std::string& path, const std::string& body, const std::string& viewer = kOwner) {
    auto out = run(Launch{.args = {"/usr/bin/curl", "-si", "--max-time", "60", "-X", "POST", "-H", viewer, "-d", body,
                                   "http://127.0.0.1:" + std::to_string(port) + "/admin/api" + path}})
                   .out;
    auto split = out.find("\r\n\r\n");
    if (split == std::string::npos) return {out, ""};
    return {out.substr(0, split), out.substr(split + 4)};
}

std::optional<std::int64_t> checked_at(const std::string& list_json) {
    boost::system::error_code ec;
    auto v = boost::json::parse(list_json, ec);
    if (ec || !v.is_array() || v.as_array().empty()) return std::nullopt;
    const auto* at = v.as_array()[0].as_object().if_contains("checkedAt");
    if (!at || !at->is_int64()) return std::nullopt;
    return at->as_int64();
}

TEST(StationUpdates, RoutesAnswerOwnersWithTheList) {
    StationDir r(station_test_program());
    orvane::fakes::FakeNpm npm;
    npm.latest("@openai/codex", "0.172.0");
    join_workspace(r.data());
    fs::create_directories(r.data() / "app/dist/admin");
    std::ofstream(r.data() / "app/BUILD") << "57\n";
    auto launch = r.launch({"--port", "0"});
    launch.args[3] = (r.data() / "app").string();
    launch.env["ORVANE_VENDOR_ORIGIN"] = npm.origin();
    launch.env["PATH"] = "/usr/bin:/bin";
    auto running = start(launch);
    ASSERT_TRUE(r.wait_up(running.pid));
    const auto found = r.test_door();
    ASSERT_TRUE(found);
    const unsigned short door = *found;

    // The check at start ends; a requested check waits for its own.
    Reply list;
    ASSERT_TRUE(eventually([&] {
        list = post(door, "/updates/check", "");
        return list.head.starts_with("HTTP/1.1 200") && checked_at(list.body);
    })) << list.head << list.body;
    EXPECT_NE(list.body.find(R"({"id":"station","name":"orvane station","installed":true,"version":"0.1.57",)"),
              std::string::npos)
        << list.body;
    EXPECT_NE(list.body.find(R"("channel":"stable","auto":false,"updatable":true)"), std::string::npos) << list.body;

    struct Case {
        std::string path, body, error;
    };
    for (const auto& c : std::vector<Case>{{"/updates", R"({"id":"Station"})", "没有 Station 这一项"},
                                           {"/updates", R"({"id":5})", "没有  这一项"},
                                           {"/updates/channel", R"({"channel":"Beta"})", "channel 必须是 stable 或 beta"},
                                           {"/updates/channel", R"({"channel":1})", "channel 必须是 stable 或 beta"},
                                           {"/updates/auto", R"({"on":"true"})", "on 必须是 true 或 false"}}) {
        auto reply = post(door, c.path, c.body);
        EXPECT_TRUE(reply.head.starts_with("HTTP/1.1 400")) << c.path << c.body << reply.head;
        EXPECT_EQ(reply.body, R"({"error":")" + c.error + R"("})") << c.path << c.body;
    }
    auto member = post(door, "/updates/check", "", kMember);
    EXPECT_TRUE(member.head.starts_with("HTTP/1.1 403")) << member.head;

    const auto asked = npm.asked("@openai/codex");
    auto beta = post(door, "/updates/channel", R"({"channel":" beta "})");
    EXPECT_TRUE(beta.head.starts_with("HTTP/1.1 200")) << beta.head << beta.body;
    EXPECT_NE(beta.body.find(R"("channel":"beta")"), std::string::npos) << beta.body;
    EXPECT_EQ(npm.asked("@openai/codex"), asked + 1);
    std::ifstream config(r.data() / "config.json");
    std::string saved((std::istreambuf_iterator<char>(config)), std::istreambuf_iterator<char>());
    EXPECT_NE(saved.find("beta"), std::string::npos) << saved;

    auto off = post(door, "/updates/auto", R"({"on":false})");
    EXPECT_TRUE(off.head.starts_with("HTTP/1.1 200")) << off.head;
    EXPECT_EQ(npm.asked("@openai/codex"), asked + 1);

    // The channel command beside the running station: its answer, then one check.
    const auto before = checked_at(post(door, "/updates/check", "").body);
    const auto asked_before = npm.asked("@openai/codex");
    auto cmd = run(Launch{.args = {station_test_program(), "channel", "stable", "--data", r.data().string()},
                          .env = {{"NO_COLOR", "1"}, {"ORVANE_CONFIG", std::nullopt}, {"TOVIK_CONFIG", std::nullopt}}});
    EXPECT_EQ(cmd.status, 0) << cmd.err;
    EXPECT_EQ(cmd.out, "stable\n") << cmd.err;
    EXPECT_TRUE(eventually([&] { return npm.asked("@openai/codex") == asked_before + 1; }));
    // The overview shows the same list, checked since.
    EXPECT_TRUE(eventually([&] {
        auto out = run(Launch{.args = {"/usr/bin/curl", "-s", "--max-time", "20", "-H", kMember,
                                       "http://127.0.0.1:" + std::to_string(door) + "/admin/api/overview"}})
                       .out;
        boost::system::error_code ec;
        auto v = boost::json::parse(out, ec);
        if (ec || !v.is_object() || !v.as_object().contains("updates")) return false;
        auto now = checked_at(boost::json::serialize(v.as_object().at("updates")));
        return now && now != before;
    }));

    ::kill(running.pid, SIGTERM);
    auto o = finish(running);
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_NE(o.out.find("the station's update channel set channel=beta"), std::string::npos) << o.out;
}

}  // namespace
