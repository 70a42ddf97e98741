// Error reports of the real station: the release's key names a loopback capture service, and the
// switch in config.json is turned while the station runs.
#include <gtest/gtest.h>
#include <signal.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/json.hpp>

#include <filesystem>
#include <fstream>

#include "eventually.hpp"
#include "fake_capture.hpp"
#include "process_run.hpp"
#include "station_dir.hpp"
#include "workspace_fixture.hpp"

namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;
namespace asio = boost::asio;
using namespace orvane::testing;
using namespace std::chrono_literals;

// A connect whose bot token is of the wrong kind: each time connects are applied it fails at once
// with an ERROR, before anything is asked of Slack.
std::string config_with(bool errors) {
    return std::string(R"({"http":{"port":0},"telemetry":{"errors":)") + (errors ? "true" : "false") +
           R"(},"connects":[{"id":"c1","slack":{"appToken":"xapp-1-a","botToken":"xoxp-1-secret"},)"
           R"("bind":{"runtime":"claude"}}]})";
}

std::size_t count_of(const std::string& text, std::string_view what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// A release whose key names the capture service, and this configuration.
void reporting_to(const orvane::fakes::FakeCapture& capture, const StationDir& r, const std::string& config) {
    fs::create_directories(r.data());
    fs::create_directories(r.app() / "dist" / "admin");
    std::ofstream(r.app() / "dist" / "admin" / "posthog.json")
        << R"({"key":"k","host":")" << capture.origin() << R"(/","release":"r"})";
    std::ofstream(r.data() / "config.json") << config;
}

TEST(RunErrorReports, SentWhileSwitchedOnScrubbedAndNotOnceSwitchedOff) {
    orvane::fakes::FakeCapture capture;
    StationDir r;
    reporting_to(capture, r, config_with(true));
    join_workspace(r.data());
    const auto log_path = r.dir.path() / "station.log";
    auto running = start_logged(r.launch({"--port", "0"}), log_path);
    ASSERT_TRUE(r.wait_up(running.pid));
    auto logged = [&] { return slurp(log_path.string()); };
    // The connect's failures among the events sent, whichever batches carried them: a loaded
    // station may send two ERRORs in one POST or in two.
    auto connect_reports = [&] {
        std::size_t n = 0;
        for (const auto& b : capture.bodies()) {
            const auto body = bj::parse(b);
            for (const auto& e : body.at("batch").as_array())
                if (e.at("properties").at("log") == "failed to connect (connect=c1)") ++n;
        }
        return n;
    };

    // The start's failed connect is reported once.
    ASSERT_TRUE(eventually([&] { return capture.bodies().size() == 1; }, 30s)) << logged();
    EXPECT_EQ(capture.paths().at(0), "/batch/");
    auto body = bj::parse(capture.bodies().at(0));
    EXPECT_EQ(body.at("api_key"), "k");
    ASSERT_EQ(body.at("batch").as_array().size(), 1u);
    const auto& event = body.at("batch").at(0);
    EXPECT_EQ(event.at("distinct_id"), "station:s1");
    EXPECT_EQ(event.at("properties").at("log"), "failed to connect (connect=c1)");
    EXPECT_EQ(event.at("properties").at("release"), "r");
    EXPECT_EQ(event.at("properties").at("$exception_list").at(0).at("value"),
              "slack.botToken must be a bot token (xoxb-…)");
    EXPECT_EQ(capture.bodies().at(0).find("xoxp-1-secret"), std::string::npos);

    // Leaving the workspace and joining it again applies the connects again: another ERROR each
    // time, reported only while the switch is on.
    auto rejoin = [&](std::size_t errors_before) {
        fs::remove(r.data() / "mesh" / "cloud.json");
        EXPECT_TRUE(eventually([&] { return count_of(logged(), "out of its workspace") > errors_before - 1; }, 30s));
        join_workspace(r.data());
        EXPECT_TRUE(eventually([&] { return count_of(logged(), "failed to connect connect=c1") > errors_before; }, 30s))
            << logged();
    };
    std::ofstream(r.data() / "config.json") << config_with(false);
    rejoin(1);
    std::ofstream(r.data() / "config.json") << config_with(true);
    rejoin(2);
    ASSERT_TRUE(eventually([&] { return connect_reports() == 2; }, 30s)) << logged();
    // The second report is the third ERROR: the one logged while the switch was off never left.
    ::kill(running.pid, SIGTERM);
    auto o = finish(running);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(connect_reports(), 2u);
    EXPECT_EQ(count_of(logged(), "failed to connect connect=c1"), 3u);
}

// A station that ends on an error reports it before it is gone: the application that cannot
// start, and the run that cannot take its loopback port.
TEST(RunErrorReports, AnErrorThatEndsTheProcessIsSentFirst) {
    struct Case {
        std::string name;
        std::string log;
    };
    for (const auto& c : {Case{"store", "the station did not start"}, Case{"port", "the station ended on an error"}}) {
        orvane::fakes::FakeCapture capture;
        StationDir r;
        reporting_to(capture, r, R"({"telemetry":{"errors":true}})");
        std::vector<std::string> args{"--port", "0"};
        // A port named on the command line that another socket holds.
        asio::io_context io;
        asio::ip::tcp::acceptor holder(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        if (c.name == "store") fs::create_directories(r.data() / "tovik.db");
        else args = {"--port", std::to_string(holder.local_endpoint().port())};
        const auto log_path = r.dir.path() / "station.log";
        auto running = start_logged(r.launch(args), log_path);
        auto o = finish(running);
        EXPECT_EQ(o.status, 1) << c.name << slurp(log_path.string());
        ASSERT_EQ(capture.bodies().size(), 1u) << c.name << slurp(log_path.string());
        auto body = bj::parse(capture.bodies().at(0));
        bool found = false;
        for (const auto& e : body.at("batch").as_array())
            found = found || e.at("properties").at("log") == bj::value(c.log);
        EXPECT_TRUE(found) << c.name << capture.bodies().at(0);
    }
}

}  // namespace
