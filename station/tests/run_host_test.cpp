// The host's facts of a running station, asked for through the test build's door.
#include <gtest/gtest.h>
#include <signal.h>

#include <boost/json.hpp>

#include <filesystem>

#include "process_run.hpp"
#include "station_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;
using namespace orvane::testing;

constexpr std::string_view kViewer =
    R"(x-test-viewer: {"sub":"u-a","email":"a@x.test","name":"","role":"member","workspace":"w1","device":"d1"})";

// The station's resident memory as the kernel counts it, in bytes.
std::uint64_t vm_rss(pid_t pid) { return static_cast<std::uint64_t>(status_kib(pid, "VmRSS")) * 1024; }

std::string command_output(std::vector<std::string> args) {
    auto out = run(Launch{.args = std::move(args)}).out;
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
}

TEST(RunHost, AnswersTheHostsFactsInTheirOrder) {
    StationDir r(station_test_program());
    fs::create_directories(r.data());
    std::ofstream(r.data() / "config.json") << R"({"http":{"port":0}})";
    auto running = start(r.launch({"--port", "0"}));
    ASSERT_TRUE(r.wait_up(running.pid));
    auto door = r.test_door();
    ASSERT_TRUE(door);

    auto [status, body] = door_get(*door, "/admin/api/host", std::string(kViewer));
    ASSERT_EQ(status, 200) << body;
    auto facts = bj::parse(body).as_object();
    std::vector<std::string> keys;
    for (const auto& kv : facts) keys.emplace_back(kv.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"hostname", "os", "arch", "cpus", "cpuModel", "load", "cpuBusy",
                                              "uptimeSec", "memory", "disk", "tovikRssBytes", "checkedAt"}));
    auto host = command_output({"/bin/hostname"});
    if (host.ends_with(".local")) host.resize(host.size() - 6);
    EXPECT_EQ(facts.at("hostname"), bj::value(host));
    EXPECT_EQ(facts.at("arch"), bj::value(command_output({"/usr/bin/uname", "-m"})));
    EXPECT_GE(facts.at("cpus").to_number<double>(), 1);
    EXPECT_GT(facts.at("uptimeSec").to_number<double>(), 0);
    EXPECT_GT(facts.at("memory").at("totalBytes").to_number<double>(), 0);
    EXPECT_EQ(facts.at("disk").at("path"), bj::value(r.data().string()));
    EXPECT_GT(facts.at("disk").at("totalBytes").to_number<double>(), 0);
    // The station's own memory, within 10% of what the kernel says now.
    const double rss = facts.at("tovikRssBytes").to_number<double>();
    const double kernel = static_cast<double>(vm_rss(running.pid));
    EXPECT_NEAR(rss, kernel, kernel / 10);

    // Within 10 s the same record comes back.
    auto [again_status, again] = door_get(*door, "/admin/api/host", std::string(kViewer));
    ASSERT_EQ(again_status, 200);
    EXPECT_EQ(bj::parse(again).at("checkedAt"), facts.at("checkedAt"));

    ::kill(running.pid, SIGTERM);
    auto o = finish(running);
    EXPECT_EQ(o.status, 0) << o.out << o.err;
}

}  // namespace
