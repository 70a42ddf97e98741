// The admin entry of a real station process, reached through the test build's door with curl.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <sstream>

#include "eventually.hpp"
#include "process_run.hpp"
#include "station_dir.hpp"

namespace {

using namespace orvane::testing;

constexpr std::string_view kRetired =
    R"({"checkedAt":null,"tookMs":null,"scanning":false,"manage":false,"disk":{"totalBytes":0,"freeBytes":0},)"
    R"("parts":[],"elsewhere":[],"chats":[],"unseen":{"count":0,"bytes":0},)"
    R"("memory":{"totalBytes":0,"usedBytes":0,"stationBytes":0},"processes":[]})";

// curl's answer: the head lines and the body, as `curl -si` prints them.
std::string curl(unsigned short port, const std::string& path, std::vector<std::string> options = {}) {
    std::vector<std::string> args{"/usr/bin/curl", "-si", "--max-time", "20"};
    for (auto& o : options) args.push_back(std::move(o));
    args.push_back("http://127.0.0.1:" + std::to_string(port) + path);
    return run(Launch{.args = std::move(args)}).out;
}

TEST(StationTestDoor, ServesTheAdminEntryOfTheRunningStation) {
    StationDir r(station_test_program());
    auto running = start(r.launch({"--port", "0"}));
    ASSERT_TRUE(r.wait_up(running.pid));
    const auto found = r.test_door();
    ASSERT_TRUE(found);
    const unsigned short door = *found;
    const std::string member = R"(x-test-viewer: {"sub":"u1","email":"a@x.test","name":"Ann","role":"member","workspace":"w1","device":"d1"})";
    const std::string owner = R"(x-test-viewer: {"sub":"u2","email":"o@x.test","name":"","role":"owner","workspace":"w1","device":"d1"})";

    auto report = curl(door, "/admin/api/footprint", {"-H", member});
    EXPECT_TRUE(report.starts_with("HTTP/1.1 200")) << report;
    EXPECT_NE(report.find("orvane-idempotent: 1\r\n"), std::string::npos) << report;
    EXPECT_TRUE(report.ends_with(kRetired)) << report;

    auto nobody = curl(door, "/admin/api/footprint");
    EXPECT_TRUE(nobody.starts_with("HTTP/1.1 400")) << nobody;

    auto update = curl(door, "/admin/api/updates", {"-X", "POST", "-H", owner, "-d", "{}"});
    EXPECT_TRUE(update.starts_with("HTTP/1.1 400")) << update;
    EXPECT_TRUE(update.ends_with(R"({"error":"没有  这一项"})")) << update;

    auto outside = curl(door, "/admin/apix", {"-H", member});
    EXPECT_TRUE(outside.ends_with(R"({"error":"only the admin API is reachable over the mesh"})")) << outside;

    // The loopback port still refuses the admin API.
    auto loopback = http_get(r.port().value_or(0), "/admin/api/footprint");
    EXPECT_NE(loopback.find(R"({"error":"这台 station 不在本机提供管理接口：到 orvane 打开它"})"), std::string::npos)
        << loopback;

    ::kill(running.pid, SIGTERM);
    auto o = finish(running);
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_NE(o.out.find("admin request method=GET path=/footprint status=200"), std::string::npos) << o.out;
}

// A station started by a launcher that never reads its output (or on a terminal someone paused)
// goes on answering: its log lines wait beside it and are written once the output moves again.
TEST(StationOutput, AStationWhoseOutputNobodyReadsKeepsAnswering) {
    StationDir r(station_test_program());
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    // One page of room, not read until the station is asked to stop.
    ::fcntl(fds[1], F_SETPIPE_SZ, 4096);
    auto launch = r.launch({"--port", "0"});
    launch.output_fd = fds[1];
    auto running = start(launch);
    ::close(fds[1]);
    running.out_fd = fds[0];
    ASSERT_TRUE(r.wait_up(running.pid));
    const auto door = r.test_door();
    ASSERT_TRUE(door);
    const std::string member = R"(x-test-viewer: {"sub":"u1","email":"a@x.test","name":"Ann","role":"member","workspace":"w1","device":"d1"})";
    // Each request logs a line of about 130 bytes: a hundred of them are three times the room.
    for (int i = 0; i < 100; ++i) ASSERT_EQ(door_get(*door, "/admin/api/footprint", member).first, 200) << i;

    ::kill(running.pid, SIGTERM);
    const auto o = finish(running);
    EXPECT_EQ(o.status, 0);
    // Nothing was lost: every request's line came out in the end.
    std::size_t requests = 0;
    std::istringstream lines(o.out);
    for (std::string line; std::getline(lines, line);)
        requests += line.find("admin request") != std::string::npos && line.find("footprint") != std::string::npos;
    EXPECT_EQ(requests, 100u) << o.out;
    EXPECT_NE(o.out.find("stopping"), std::string::npos) << o.out;
}

}  // namespace
