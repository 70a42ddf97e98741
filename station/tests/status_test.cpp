// `status` and `channel` beside a station, as a person runs them.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "process_run.hpp"
#include "station_dir.hpp"
#include "status.hpp"

namespace fs = std::filesystem;
using namespace orvane::testing;

namespace {

const std::string kHint = "orvane station enroll <cloud> <token>（token 在 orvane 的「添加 station」里生成）";

struct Data {
    TempDir dir;
    fs::path data() const { return fs::path(dir.path()) / "d"; }
    Launch command(std::vector<std::string> args) const {
        args.insert(args.begin(), ORVANE_STATION_BIN);
        args.insert(args.end(), {"--data", data().string()});
        return Launch{args, {{"NO_COLOR", "1"}, {"ORVANE_CONFIG", std::nullopt}, {"TOVIK_CONFIG", std::nullopt}}};
    }
    Outcome run(std::vector<std::string> args) const { return orvane::testing::run(command(std::move(args))); }
    void write(const std::string& rel, const std::string& text) const {
        fs::create_directories((data() / rel).parent_path());
        std::ofstream(data() / rel) << text;
    }
};

const std::string kCloud = R"({"origin":"https://cloud.example","station":"0123456789abcdef0123","workspace":"w1",
  "workspace_name":"Team","name":"mac-1","relay_url":"","grant_keys":null)";

TEST(Status, AFreshDataDirectory) {
    Data d;
    auto o = d.run({"status"});
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, "数据目录：" + d.data().string() + "\nstation：没有在运行\nworkspace：没有加入\n"
                     "工作：停着。不在 workspace 里的 station 不接 Slack、不跑 agent 和任务。加入：" + kHint + "\n");
}

TEST(Status, ARemovedStationThatIsNotRunning) {
    Data d;
    d.write("mesh/cloud.json", kCloud + R"(,"removed_at":1767323045,"removed_code":4004})");
    d.write("run/station.json", R"({"pid":2147483000,"version":"0.1.5"})");  // a pid that does not exist
    auto o = d.run({"status", "extra"});
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, "数据目录：" + d.data().string() + "\nstation：没有在运行\nworkspace：Team（w1）\n"
                     "station 名字：mac-1（0123456789ab）\ncloud：https://cloud.example\n"
                     "已被移出：workspace「Team」，2026-01-02T03:04:05.000Z，cloud 断开连接时说的（4004）\n"
                     "工作：停着。被移出时停下了 Slack 连接、正在跑的 agent 和任务（任务日志末尾写了原因）；每 10 分钟问一次 "
                     "cloud，重新被接纳就自动恢复。重新加入：" + kHint + "\n在线：否（station 没有在运行）\n");
}

TEST(Status, AnEnrolledStationRunningAndOnline) {
    Data d;
    d.write("mesh/cloud.json", kCloud + "}");
    d.write("run/station.json", "{\"pid\":" + std::to_string(::getpid()) + ",\"version\":\"0.1.7\"}");
    struct Case {
        std::string presence;
        std::string line;
    };
    for (const auto& c : std::vector<Case>{{R"({"online":true,"at":1767323045})", "在线：是（从 2026-01-02T03:04:05.000Z 起）"},
                                           {R"({"online":true})", "在线：是（从  起）"},
                                           {R"({"online":false,"error":"dns"})", "在线：否（dns）"},
                                           {R"({"online":false})", "在线：否（还没连上）"},
                                           {"not json", "在线：否"}}) {
        d.write("run/presence.json", c.presence);
        auto o = d.run({"status"});
        EXPECT_EQ(o.out, "数据目录：" + d.data().string() + "\nstation：在运行（pid " + std::to_string(::getpid()) +
                             "，版本 0.1.7）\nworkspace：Team（w1）\nstation 名字：mac-1（0123456789ab）\n"
                             "cloud：https://cloud.example\n" + c.line + "\n工作：正常（连接 Slack、跑 agent 和任务）\n")
            << c.presence;
    }
}

TEST(Channel, RefusesAWrongNameAndEditsDirectlyWithoutAStation) {
    Data d;
    auto refused = d.run({"channel", "Beta"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err, "Error: channel 必须是 stable 或 beta，不是 Beta\n");
    EXPECT_FALSE(fs::exists(d.data() / "config.json"));

    EXPECT_EQ(d.run({"channel"}).out, "stable\n");
    auto set = d.run({"channel", " beta "});
    EXPECT_EQ(set.status, 0) << set.err;
    EXPECT_EQ(set.out, "beta\n");
    EXPECT_EQ(slurp((d.data() / "config.json").string()), "{\n  \"updateChannel\": \"beta\"\n}\n");
    // A station.json left by an ended station: the lock is free, the file is edited directly.
    d.write("run/station.json", R"({"pid":2147483000,"channel":1})");
    EXPECT_EQ(d.run({"channel", "stable"}).out, "stable\n");
}

TEST(Channel, AsksTheRunningStation) {
    StationDir r;
    auto station = start(r.launch({"--port", "0"}));
    // Until the application is up the station does not answer; wait for its health.
    ASSERT_TRUE(r.wait_up(station.pid));
    auto channel = r.launch();
    channel.args = {ORVANE_STATION_BIN, "channel", "beta", "--data", r.data().string()};
    auto o = run(channel);
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out, "beta\n");
    EXPECT_FALSE(fs::exists(r.run_dir() / "channel-ask"));
    EXPECT_FALSE(fs::exists(r.run_dir() / "channel-answer"));
    ::kill(station.pid, SIGTERM);
    auto log = finish(station);
    EXPECT_NE(log.out.find("the station's update channel set channel=beta"), std::string::npos) << log.out;
}

}  // namespace
