// Handing the station over to the binary at its path: the next binary's command line, the check
// of its hand-over version, and the hand-over of a real station process to a fresh copy of itself.
#include "handover.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/use_awaitable.hpp>
#include <boost/json/parse.hpp>

#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <vector>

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
        Result<NextTakes> got;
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

// The run lock stays open across the exec only for a next binary that says it takes it so; one
// that does not know the question, or answers otherwise, gets the lock closed and takes it afresh.
// So is a stop asked for during the hand-over left pending across the exec only for one that
// says it reads it so: a binary of an earlier build would keep the stop signals blocked for good.
TEST(CheckNext, TheLockIsKeptAndAStopLeftPendingOnlyForABinaryThatSaysItTakesThemSo) {
    TempDir dir;
    const fs::path next = dir.path() / "next";
    struct Case {
        std::string lock, stops;  // the answers to handoff-lock and handoff-stops
        bool kept, pending;
    };
    const std::string unknown = "echo 'usage: …' >&2; exit 2";
    const Case cases[] = {
        {"echo kept", unknown, true, false},
        {"echo ' kept '", unknown, true, false},
        {"echo kept; exit 1", unknown, false, false},
        {unknown, unknown, false, false},
        {"echo fresh", unknown, false, false},
        {"true", unknown, false, false},
        {"echo kept", "echo pending", true, true},
        {"echo kept", "echo pending; exit 1", true, false},
        {"echo kept", "echo kept", true, false},
        {unknown, "echo pending", false, true},
    };
    for (const auto& c : cases) {
        script(next, "case \"$1\" in handoff-version) echo 1;; handoff-lock) " + c.lock + ";; handoff-stops) " +
                         c.stops + ";; *) exit 9;; esac");
        Result<NextTakes> got;
        run_async([&](boost::asio::io_context& io) -> boost::asio::awaitable<void> {
            got = co_await check_next(io.get_executor(), next, std::chrono::seconds(5));
        });
        ASSERT_TRUE(got) << c.lock << " / " << c.stops << ": " << got.error().full();
        EXPECT_EQ(got->kept_lock, c.kept) << c.lock;
        EXPECT_EQ(got->pending_stops, c.pending) << c.stops;
    }
    // This build takes both so.
    script(next, "exec '" + std::string(ORVANE_STATION_BIN) + "' \"$@\"");
    Result<NextTakes> got;
    run_async([&](boost::asio::io_context& io) -> boost::asio::awaitable<void> {
        got = co_await check_next(io.get_executor(), next, std::chrono::seconds(30));
    });
    ASSERT_TRUE(got) << got.error().full();
    EXPECT_TRUE(got->kept_lock);
    EXPECT_TRUE(got->pending_stops);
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
    // A copy of this build's binary outside the release tree, for a stand-in next binary to run.
    fs::path real_copy() const {
        const fs::path real = scratch.path() / "real" / "orvane-station";
        fs::create_directories(real.parent_path());
        fs::copy_file(ORVANE_STATION_BIN, real);
        return real;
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

// The sockets and pipes a process's descriptors above the standard streams lead to, named by
// their inode ("socket:[123]").
std::set<std::string> live_objects_of(pid_t pid) {
    std::set<std::string> out;
    std::error_code ec;
    for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name == "0" || name == "1" || name == "2") continue;
        std::error_code link_ec;
        const std::string target = fs::read_symlink(it->path(), link_ec).string();
        if (!link_ec && (target.starts_with("socket:[") || target.starts_with("pipe:["))) out.insert(target);
    }
    return out;
}

// Hand-overs in a row: what one image had open reaches the next only when it is handed (the
// loopback port's and the application door's listeners), so nothing piles up, neither the
// test's own pipe the first image was started with, nor a library's sockets, nor a listener.
TEST_F(HandOverProcess, OnlyWhatIsHandedCrossesAHandOver) {
    auto running = start(station.launch({"--port", "0"}));
    ASSERT_TRUE(station.wait_up(running.pid));
    for (int round = 2; round <= 4; ++round) {
        const auto before = live_objects_of(running.pid);
        replace_binary();
        build(std::to_string(round));
        ::kill(running.pid, SIGUSR2);
        ASSERT_TRUE(eventually([&] { return announced_version() == "0.1." + std::to_string(round); }, kStartLimit))
            << slurp((station.run_dir() / "handoff-failed").string());
        ASSERT_TRUE(station.wait_up(running.pid, kStartLimit));
        std::vector<std::string> crossed;
        for (const auto& object : live_objects_of(running.pid))
            if (before.contains(object)) crossed.push_back(object);
        EXPECT_EQ(crossed.size(), 2u) << "hand-over " << round - 1 << ": " << ::testing::PrintToString(crossed);
    }
    ::kill(running.pid, SIGTERM);
    auto o = finish(running);
    EXPECT_EQ(o.status, 0) << o.err;
}

TEST_F(HandOverProcess, ASecondRunIsRefusedWhileTheNextBinaryStarts) {
    auto running = start(station.launch({"--port", "0"}));
    ASSERT_TRUE(station.wait_up(running.pid));
    // The next binary first tries a second station on the same data directory, in the very
    // process the hand-over execs, then goes on as the real binary.
    const fs::path real = real_copy();
    const fs::path code = scratch.path() / "second-code";
    const fs::path next = exe.parent_path() / "orvane-station.next";
    script(next, "case \"$1\" in handoff-*) exec '" + real.string() + "' \"$1\";; esac\n'" + real.string() +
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

// A next binary of an earlier build, which knows no "handoff-lock" and locks the data directory
// afresh: the stand-in answers its hand-over version and starts the real binary without the
// hand-over's arguments. The lock is closed at the exec, so the fresh start takes it and serves.
TEST_F(HandOverProcess, ANextBinaryThatLocksAfreshTakesTheDataDirectory) {
    auto running = start(station.launch({"--port", "0"}));
    ASSERT_TRUE(station.wait_up(running.pid));
    const fs::path real = real_copy();
    const fs::path next = exe.parent_path() / "orvane-station.next";
    // It also notes the signals it finds blocked: such a build never unblocks them itself.
    const fs::path mask = scratch.path() / "mask";
    script(next, "case \"$1\" in handoff-version) echo 1; exit 0;; handoff-*) exit 2;; esac\n"
                 "while read -r key value; do case $key in SigBlk:) echo $value > '" + mask.string() +
                     "';; esac; done < /proc/$$/status\n"
                 "exec '" + real.string() + "' run --app '" + station.app().string() + "' --data '" +
                     station.data().string() + "' --port 0");
    fs::rename(next, exe);
    // The fresh start cannot listen where the hand-over's socket still is: a new port says it began.
    const auto ports = slurp((station.run_dir() / "ports.json").string());

    ::kill(running.pid, SIGUSR2);
    ASSERT_TRUE(eventually([&] {
        auto p = station.port();
        return slurp((station.run_dir() / "ports.json").string()) != ports && p &&
               http_get(*p, "/healthz").starts_with("HTTP/1.1 200 ") &&
               slurp((station.run_dir() / "station.json").string()).find("\"pid\":" + std::to_string(running.pid)) !=
                   std::string::npos &&
               !fs::exists(station.run_dir() / "handoff.json");
    }, kStartLimit)) << slurp((station.run_dir() / "handoff-failed").string());
    ::kill(running.pid, SIGTERM);
    auto o = finish(running);
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_NE(o.out.find("the next binary takes the run lock afresh"), std::string::npos) << o.out;
    const auto blocked = std::stoull("0" + slurp(mask.string()), nullptr, 16);
    EXPECT_EQ(blocked & (1ULL << (SIGTERM - 1) | 1ULL << (SIGINT - 1)), 0u) << slurp(mask.string());
    EXPECT_FALSE(slurp(mask.string()).empty());
}

// A stop asked for while a hand-over goes on is not lost with the image it reached: the next
// binary stops. The stand-in next binary holds where it is told (answering the last question
// before the point of no return, or as the next image itself, before the real binary runs) until
// the test writes a line to a FIFO, then runs the real binary.
TEST_F(HandOverProcess, AStopAskedForDuringAHandOverStopsTheNextBinary) {
    const fs::path real = real_copy();
    for (const std::string held : {"handoff-lock", "run"}) {
        SCOPED_TRACE(held);
        replace_binary();
        StationDir one{exe.string()};
        auto running = start(one.launch({"--port", "0"}));
        ASSERT_TRUE(one.wait_up(running.pid));
        const TempDir here;
        const fs::path asked = here.path() / "asked", fifo = here.path() / "go";
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
        // Builtins only, so that nothing the shell forks stands between the signal and the image.
        const fs::path next = exe.parent_path() / "orvane-station.next";
        script(next, "case \"$1\" in " + held + ") : > '" + asked.string() + "'; read -r _ < '" + fifo.string() +
                         "';; esac\nexec '" + real.string() + "' \"$@\"");
        fs::rename(next, exe);

        ::kill(running.pid, SIGUSR2);
        ASSERT_TRUE(eventually([&] { return fs::exists(asked); }, kStartLimit));
        ::kill(running.pid, SIGTERM);
        int go = -1;
        ASSERT_TRUE(eventually([&] { return (go = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) >= 0; }));
        EXPECT_EQ(::write(go, "\n", 1), 1);
        ::close(go);

        auto o = finish(running, kStartLimit);
        EXPECT_EQ(o.status, 0) << o.err;
        const auto handed = o.out.find("handed over sessions=0");
        ASSERT_NE(handed, std::string::npos) << o.out;
        const auto taken = o.out.find("taking over from the previous binary", handed);
        ASSERT_NE(taken, std::string::npos) << o.out;
        EXPECT_NE(o.out.find("stopping", taken), std::string::npos) << o.out;
    }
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
