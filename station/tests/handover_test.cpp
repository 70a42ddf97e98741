// Handing the station over to the binary at its path: the next binary's command line, the check
// of its hand-over version, and the hand-over of a real station process to a fresh copy of itself.
#include "handover.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <boost/asio/use_awaitable.hpp>
#include <boost/json/parse.hpp>

#include <filesystem>
#include <fstream>

#include "asio_test.hpp"
#include "eventually.hpp"
#include "process_run.hpp"
#include "station_dir.hpp"

namespace fs = std::filesystem;
using namespace orvane::testing;

namespace orvane::station {
namespace {

constexpr std::chrono::milliseconds kStartLimit{90'000};

void script(const fs::path& p, const std::string& body) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(p, fs::perms::owner_all);
}

TEST(NextArguments, TheFirstHandoffPairIsReplacedAtTheEnd) {
    EXPECT_EQ(next_arguments({"run", "--app", "D", "--handoff", "old", "--port", "5000"}, "/d/run/handoff.json"),
              (std::vector<std::string>{"run", "--app", "D", "--port", "5000", "--handoff", "/d/run/handoff.json"}));
    EXPECT_EQ(next_arguments({"run", "--app", "D"}, "f"), (std::vector<std::string>{"run", "--app", "D", "--handoff", "f"}));
    EXPECT_EQ(next_arguments({"run", "--handoff"}, "f"), (std::vector<std::string>{"run", "--handoff", "f"}));
}

TEST(CheckNext, OnlyABinaryThatPrintsThisVersionAndSucceedsTakesIt) {
    TempDir dir;
    const fs::path next = dir.path() / "next";
    struct Case {
        std::string body;  // empty: no file at all
        std::string error;  // empty: taken
    };
    const std::string n = next.string();
    const std::vector<Case> cases{
        {"echo ' +1 '", ""},
        {"echo 2", n + " does not take this binary's handoff (it reads Some(2), this writes 1)"},
        {"echo 1; exit 3", n + " does not take this binary's handoff (it reads Some(1), this writes 1)"},
        {"true", n + " does not take this binary's handoff (it reads None, this writes 1)"},
        {"echo 1x", n + " does not take this binary's handoff (it reads None, this writes 1)"},
        {"", n + " did not run: "},
        {"exec sleep 600", n + " handoff-version did not end within 1 s"},
    };
    for (const auto& c : cases) {
        fs::remove(next);
        if (!c.body.empty()) script(next, "[ \"$1\" = handoff-version ] || exit 9\n" + c.body);
        Status got;
        run_async([&](boost::asio::io_context& io) -> boost::asio::awaitable<void> {
            got = co_await check_next(io.get_executor(), next, std::chrono::seconds(1));
        });
        if (c.error.empty()) {
            EXPECT_TRUE(got) << c.body << ": " << got.error().full();
        } else {
            ASSERT_FALSE(got) << c.body;
            EXPECT_TRUE(got.error().full().starts_with(c.error)) << c.body << ": " << got.error().full();
        }
    }
}

// A station run from a copy of this build's binary in a scratch release tree, whose BUILD file
// names its version.
class HandOverProcess : public ::testing::Test {
protected:
    HandOverProcess() {
        fs::create_directories(exe.parent_path());
        fs::copy_file(ORVANE_STATION_BIN, exe);
        build("1");
    }
    void build(const std::string& n) { std::ofstream(release / "BUILD") << n << "\n"; }
    // A fresh copy of the binary renamed over the one the station runs, as an update does.
    void replace_binary() {
        fs::path fresh = exe.parent_path() / "orvane-station.new";
        fs::copy_file(ORVANE_STATION_BIN, fresh, fs::copy_options::overwrite_existing);
        fs::rename(fresh, exe);
    }
    std::optional<std::string> announced_version() const {
        boost::system::error_code ec;
        auto v = boost::json::parse(slurp((station.run_dir() / "station.json").string()), ec);
        if (ec || !v.is_object() || !v.as_object().contains("version") || !v.as_object().at("version").is_string())
            return std::nullopt;
        return std::string(v.as_object().at("version").as_string());
    }

    TempDir scratch;
    fs::path release = scratch.path() / "release";
    fs::path exe = release / "Contents" / "bin" / "x" / "orvane-station";
    StationDir station{exe.string()};
};

TEST_F(HandOverProcess, SIGUSR2HandsTheRunningStationToTheBinaryNowAtItsPath) {
    auto running = start(station.launch({"--port", "0"}));
    ASSERT_TRUE(station.wait_up(running.pid));
    EXPECT_EQ(announced_version(), "0.1.1");
    const auto ports = slurp((station.run_dir() / "ports.json").string());
    const auto port = station.port().value_or(0);

    replace_binary();
    build("2");
    ::kill(running.pid, SIGUSR2);
    // The next image starts the whole application again: a loaded machine takes its time.
    ASSERT_TRUE(eventually([&] { return announced_version() == "0.1.2"; }, kStartLimit))
        << slurp((station.run_dir() / "handoff-failed").string());
    EXPECT_EQ(station.announced_pid(), running.pid);
    ASSERT_TRUE(station.wait_up(running.pid, kStartLimit));
    EXPECT_EQ(slurp((station.run_dir() / "ports.json").string()), ports);
    EXPECT_EQ(station.port(), port);
    EXPECT_FALSE(fs::exists(station.run_dir() / "handoff.json"));
    EXPECT_FALSE(fs::exists(station.run_dir() / "handoff-failed"));

    ::kill(running.pid, SIGTERM);
    auto o = finish(running);
    EXPECT_EQ(o.status, 0) << o.err;
    auto handed = o.out.find("handed over sessions=0");
    ASSERT_NE(handed, std::string::npos) << o.out;
    EXPECT_NE(o.out.find("taking over from the previous binary sessions=0", handed), std::string::npos) << o.out;
    // The taken-up socket is used as it is.
    EXPECT_EQ(o.out.find("loopback port listening", handed), std::string::npos) << o.out;
}

TEST_F(HandOverProcess, ASecondRunIsRefusedWhileTheNextBinaryStarts) {
    auto running = start(station.launch({"--port", "0"}));
    ASSERT_TRUE(station.wait_up(running.pid));
    // The next binary first tries a second station on the same data directory, in the very
    // process the hand-over execs, then goes on as the real binary.
    const fs::path real = scratch.path() / "real" / "orvane-station";
    fs::create_directories(real.parent_path());
    fs::copy_file(ORVANE_STATION_BIN, real);
    const fs::path code = scratch.path() / "second-code";
    const fs::path next = exe.parent_path() / "orvane-station.next";
    script(next, "[ \"$1\" = handoff-version ] && exec '" + real.string() + "' handoff-version\n'" + real.string() +
                     "' run --app '" + station.app().string() + "' --data '" + station.data().string() +
                     "' --port 0 >/dev/null 2>&1; echo $? > '" + code.string() + "'\nexec '" + real.string() +
                     "' \"$@\"");
    fs::rename(next, exe);

    ::kill(running.pid, SIGUSR2);
    ASSERT_TRUE(eventually([&] { return slurp(code.string()) == "3\n"; }, kStartLimit)) << slurp(code.string());
    ASSERT_TRUE(eventually([&] {
        auto p = station.port();
        return p && http_get(*p, "/healthz").starts_with("HTTP/1.1 200 ") &&
               slurp((station.run_dir() / "station.json").string()).find("\"pid\":" + std::to_string(running.pid)) !=
                   std::string::npos &&
               !fs::exists(station.run_dir() / "handoff.json");
    }, kStartLimit));
    ::kill(running.pid, SIGTERM);
    auto o = finish(running);
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_NE(o.out.find("taking over from the previous binary"), std::string::npos) << o.out;
}

TEST_F(HandOverProcess, ANextBinaryOfAnotherVersionLeavesTheStationAsItWasAndAStopWaitsForIt) {
    auto running = start(station.launch({"--port", "0"}));
    ASSERT_TRUE(station.wait_up(running.pid));
    // The next binary says it was asked, then answers 2 once the test lets it.
    const fs::path asked = scratch.path() / "asked", answer = scratch.path() / "answer";
    const fs::path next = exe.parent_path() / "orvane-station.next";
    script(next, "touch '" + asked.string() + "'\ni=0; while [ ! -e '" + answer.string() +
                     "' ] && [ $i -lt 1200 ]; do sleep 0.05; i=$((i+1)); done\necho 2");
    fs::rename(next, exe);
    ::kill(running.pid, SIGUSR2);
    ASSERT_TRUE(eventually([&] { return fs::exists(asked); }, kStartLimit));
    // A stop asked for during the hand-over is acted on once it was abandoned.
    ::kill(running.pid, SIGTERM);
    std::ofstream(answer) << "";
    auto o = finish(running);
    EXPECT_EQ(o.status, 0) << o.err;
    const std::string why = exe.string() + " does not take this binary's handoff (it reads Some(2), this writes 1)";
    EXPECT_EQ(slurp((station.run_dir() / "handoff-failed").string()), why + "\n");
    auto failed = o.out.find("not handed over; going on as before error=\"" + why + "\"");
    ASSERT_NE(failed, std::string::npos) << o.out;
    EXPECT_NE(o.out.find("stopping", failed), std::string::npos) << o.out;
    EXPECT_EQ(o.out.find("handing over to the next binary"), std::string::npos) << o.out;
}

}  // namespace
}  // namespace orvane::station
