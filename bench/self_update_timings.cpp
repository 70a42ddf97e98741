// The station's self-update through its install script, timed: this build's `orvane-station run`
// (with its test door) laid out as the install script lays it out, the binary at
// <data>/app/dist/bin/linux/orvane-station below the release directory <data>/app whose BUILD
// says 57, in a workspace at the loopback cloud, which serves the release feed (0.1.58) and the
// install script. An owner posts {"id":"station"} to /admin/api/updates; the station fetches the
// script, writes it to run/update-install.sh and runs it detached. The script writes the step
// "download" and a progress line, renames a fresh copy of the binary over the old one, writes
// BUILD 58 and the step "handoff", sends SIGUSR2 to the pid of run/station.json (the real
// hand-over) and exits 0 once run/station.json says 0.1.58. The script marks its first line and
// the moment before its kill on a pipe this program reads, with this program's clock.
//
// post_to_launch_ms   the POST's first byte written → the script's first line runs (goal 100 ms)
// post_to_answer_ms   → the POST's answer read
// launch_to_usr2_ms   the script's first line → the moment before its SIGUSR2 (the script's own
//                     work; a real script downloads here)
// usr2_to_healthz_ms  SIGUSR2 → the first 200 of the loopback port's /healthz from the next image
//                     (goal 100 ms), split into usr2_to_exec_ms (the process runs the next image:
//                     /proc/<pid>/exe changes inode, polled every 100 µs) and exec_to_healthz_ms
//                     From the station's log: usr2_to_handing_ms, SIGUSR2 → "handing over to the
//                     next binary" (the next binary's handoff-version run), and exec_to_taking_ms,
//                     the exec → the next image's "taking over from the previous binary" (its
//                     start before it reads the hand-over file)
// post_to_done_ms     the POST → the list shows the done text (the new image's follower takes
//                     the update up and reads the exit file at its next round, once a second)
//
// Usage: cmake --build --preset release --target self_update_timings &&
// build/release/bench/self_update_timings [runs, default 7] [log: print each run's log from the hand-over on]
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "bench_support.hpp"
#include "e2e_support.hpp"
#include "eventually.hpp"
#include "fake_cloud.hpp"
#include "process_run.hpp"
#include "station_dir.hpp"
#include "temp_dir.hpp"
#include "workspace_fixture.hpp"

namespace orvane::bench {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string kOwner =
    R"(x-test-viewer: {"sub":"u2","email":"o@x.test","name":"","role":"owner","workspace":"w1","device":"d1"})";
const std::string kDone = "已更新到 0.1.58，agent 没有中断";

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Asks `ready` every `every` until it holds or the limit passed: the tests' `eventually` asks every
// 5 ms, too coarse for these figures.
template <class F>
bool poll_until(F&& ready, std::chrono::milliseconds limit, std::chrono::microseconds every) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
        if (ready()) return true;
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(every);
    }
}

// Single-quoted for sh.
std::string quoted(const std::string& text) {
    std::string out = "'";
    for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// The lines written to a named pipe, each with the time it was read. The pipe is held open for
// writing too, so that it never reads an end between two writers.
class Marks {
public:
    explicit Marks(const fs::path& path) {
        ::mkfifo(path.c_str(), 0600);
        fd_ = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
        reader_ = std::thread([this] { read(); });
    }
    ~Marks() {
        stop_ = true;
        reader_.join();
        ::close(fd_);
    }
    // When `line` was read, waiting up to the limit.
    std::optional<Clock::time_point> when(const std::string& line, std::chrono::milliseconds limit) {
        std::optional<Clock::time_point> at;
        poll_until(
            [&] {
                std::lock_guard lock(mutex_);
                if (auto found = seen_.find(line); found != seen_.end()) at = found->second;
                return at.has_value();
            },
            limit, 100us);
        return at;
    }

private:
    void read() {
        std::string pending;
        while (!stop_) {
            pollfd p{.fd = fd_, .events = POLLIN, .revents = 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            char buf[256];
            const auto n = ::read(fd_, buf, sizeof buf);
            const auto now = Clock::now();
            if (n <= 0) continue;
            pending.append(buf, static_cast<std::size_t>(n));
            for (auto nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n')) {
                std::lock_guard lock(mutex_);
                seen_.emplace(pending.substr(0, nl), now);
                pending.erase(0, nl + 1);
            }
        }
    }
    int fd_ = -1;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::map<std::string, Clock::time_point> seen_;
    std::thread reader_;
};

// The station's entry of the overview's list, when the overview answers.
std::optional<bj::object> station_entry(const testing::StationDir& station) {
    auto door = station.test_door(0ms);
    if (!door) return std::nullopt;
    auto [status, text] = testing::door_get(*door, "/admin/api/overview", kOwner);
    boost::system::error_code ec;
    auto view = bj::parse(text, ec);
    if (status != 200 || ec || !view.is_object()) return std::nullopt;
    const auto* list = view.as_object().if_contains("updates");
    if (!list || !list->is_array() || list->as_array().empty()) return std::nullopt;
    return list->as_array()[0].as_object();
}

struct Figures {
    bool ok = false;
    double post_to_launch = -1, post_to_answer = -1, launch_to_usr2 = -1, usr2_to_exec = -1, exec_to_healthz = -1,
           post_to_done = -1;
    // From the station's log: SIGUSR2 → "handing over to the next binary" (the next binary's
    // handoff-version run before it), and the exec → the next image's "taking over from the
    // previous binary" (its start before it reads the hand-over file).
    double usr2_to_handing = -1, exec_to_taking = -1;
    double usr2_to_healthz() const { return usr2_to_exec + exec_to_healthz; }
};

// The wall-clock time of the last log line holding `what`.
std::optional<std::chrono::system_clock::time_point> logged(const std::string& log, std::string_view what) {
    const auto at = log.rfind(what);
    if (at == std::string::npos) return std::nullopt;
    const auto newline = log.rfind('\n', at);
    return stamp_of(log.substr(newline == std::string::npos ? 0 : newline + 1));
}

// When set, each run's station log from SIGUSR2 on is printed, to see where the hand-over's time goes.
bool show_log = false;

Figures one() {
    Figures f;
    fakes::FakeCloud cloud;
    testing::TempDir work;
    const fs::path data = work.path() / "data", app = data / "app", exe = app / "dist/bin/linux/orvane-station";
    fs::create_directories(exe.parent_path());
    fs::create_directories(app / "dist/admin");
    fs::copy_file(testing::station_test_program(), exe);
    fs::copy_file(testing::station_test_program(), exe.string() + ".next");
    std::ofstream(app / "BUILD") << "57\n";
    testing::StationDir station(exe.string());
    station.set_data(data);
    std::ofstream(data / "config.json") << R"({"http":{"port":)" << e2e::free_port() << "}}";
    cloud.expect_station(testing::enrol_at(data, cloud.origin(), "http://127.0.0.1:9/relay"));
    cloud.answer("/releases/station.json", 200, R"({"version":"0.1.58"})");
    Marks marks(work.path() / "marks");
    const std::string script = "marks=" + quoted((work.path() / "marks").string()) +
                               "\n"
                               "echo launched > \"$marks\"\n"
                               "run=\"$ORVANE_DATA/run\"\n"
                               "echo download > \"$run/update.step\"\n"
                               "echo '######## 37.5%'\n"
                               "mv -f " + quoted(exe.string() + ".next") + " " + quoted(exe.string()) + "\n" +
                               "echo 58 > " + quoted((app / "BUILD").string()) + "\n" +
                               "echo handoff > \"$run/update.step\"\n"
                               "pid=$(sed -n 's/.*\"pid\":\\([0-9]*\\).*/\\1/p' \"$run/station.json\")\n"
                               "echo usr2 > \"$marks\"\n"
                               "kill -USR2 \"$pid\"\n"
                               "i=0\n"
                               "until grep -q '\"version\":\"0.1.58\"' \"$run/station.json\"; do\n"
                               "  i=$((i + 1)); [ \"$i\" -gt 1200 ] && exit 1\n"
                               "  sleep 0.05\n"
                               "done\n";
    cloud.answer("/install.sh", 200, script);

    const fs::path log = work.path() / "station.log";
    auto launch = station.launch({"--port", "0"});
    launch.args[3] = app.string();
    launch.output_fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    auto running = testing::start(launch);
    ::close(launch.output_fd);
    auto stop = [&] {
        ::kill(running.pid, SIGTERM);
        testing::finish(running, 60s);
    };
    std::optional<unsigned short> door;
    if (!station.wait_up(running.pid) || !(door = station.test_door()) ||
        !testing::eventually(
            [&] {
                auto entry = station_entry(station);
                return entry && entry->contains("latest") && entry->at("latest") == "0.1.58";
            },
            60s)) {
        std::fprintf(stderr, "the station did not come up with its release feed read\n");
        stop();
        return f;
    }
    const unsigned short admin = *station.port();
    const ino_t before = exe_inode(running.pid);

    const std::string body = R"({"id":"station"})";
    const std::string request = "POST /admin/api/updates HTTP/1.1\r\nHost: 127.0.0.1\r\n" + kOwner +
                                "\r\ncontent-type: application/json\r\ncontent-length: " + std::to_string(body.size()) +
                                "\r\nConnection: close\r\n\r\n" + body;
    const auto posted = Clock::now();
    const auto answer = testing::http_exchange(*door, request);
    const auto answered = Clock::now();
    if (!answer.starts_with("HTTP/1.1 200 ")) {
        std::fprintf(stderr, "the update was refused: %s\n", answer.c_str());
        stop();
        return f;
    }
    const auto launched = marks.when("launched", 30s);
    const auto usr2 = marks.when("usr2", 60s);
    if (!launched || !usr2) {
        std::fprintf(stderr, "the install script did not run to its SIGUSR2\n");
        stop();
        return f;
    }
    std::optional<Clock::time_point> exec, healthy;
    poll_until(
        [&] {
            if (!exec && exe_inode(running.pid) != before) exec = Clock::now();
            if (exec && testing::http_get(admin, "/healthz").starts_with("HTTP/1.1 200 ")) healthy = Clock::now();
            return healthy.has_value();
        },
        60s, 100us);
    std::optional<Clock::time_point> done;
    poll_until(
        [&] {
            auto entry = station_entry(station);
            if (entry && entry->contains("done") && entry->at("done") == bj::value(kDone)) done = Clock::now();
            return done.has_value();
        },
        60s, 20ms);
    stop();
    const auto text = testing::slurp(log.string());
    const auto exit_code = testing::slurp((data / "run/update.exit").string());
    f.ok = exec && healthy && done && exit_code == "0\n" &&
           text.find("following the station's update started before this process") != std::string::npos;
    if (!f.ok) std::fprintf(stderr, "the update did not end as the proof expects (exit file \"%s\")\n%s\n", exit_code.c_str(), text.c_str());
    f.post_to_launch = ms(*launched - posted);
    f.post_to_answer = ms(answered - posted);
    f.launch_to_usr2 = ms(*usr2 - *launched);
    if (exec && healthy) {
        f.usr2_to_exec = ms(*exec - *usr2);
        f.exec_to_healthz = ms(*healthy - *exec);
    }
    if (done) f.post_to_done = ms(*done - posted);
    if (show_log) {
        const auto from = text.rfind('\n', text.find("handing over to the next binary"));
        std::printf("%s\n", text.substr(from == std::string::npos ? 0 : from + 1).c_str());
    }
    // This program's steady clock against the log's wall clock.
    const auto offset = std::chrono::system_clock::now().time_since_epoch() - Clock::now().time_since_epoch();
    auto wall_ms = [&](Clock::time_point t) {
        return std::chrono::duration<double, std::milli>(t.time_since_epoch() + offset).count();
    };
    auto log_ms = [](std::chrono::system_clock::time_point t) {
        return std::chrono::duration<double, std::milli>(t.time_since_epoch()).count();
    };
    if (auto handing = logged(text, "handing over to the next binary")) f.usr2_to_handing = log_ms(*handing) - wall_ms(*usr2);
    if (auto taking = logged(text, "taking over from the previous binary"); taking && exec)
        f.exec_to_taking = log_ms(*taking) - wall_ms(*exec);
    return f;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? -1 : v[v.size() / 2];
}

}  // namespace
}  // namespace orvane::bench

int main(int argc, char** argv) {
    using namespace orvane::bench;
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
    show_log = argc > 2 && std::string_view(argv[2]) == "log";
    std::vector<double> launch, answer, script, usr2_exec, exec_health, usr2_health, done;
    for (int i = 0; i < runs; ++i) {
        auto f = one();
        std::printf("run %d%s: post_to_launch_ms %.2f  post_to_answer_ms %.2f  launch_to_usr2_ms %.2f  "
                    "usr2_to_healthz_ms %.2f (usr2_to_exec_ms %.2f, exec_to_healthz_ms %.2f; usr2_to_handing_ms %.1f, "
                    "exec_to_taking_ms %.1f)  post_to_done_ms %.0f\n",
                    i + 1, f.ok ? "" : " (failed)", f.post_to_launch, f.post_to_answer, f.launch_to_usr2,
                    f.usr2_to_healthz(), f.usr2_to_exec, f.exec_to_healthz, f.usr2_to_handing, f.exec_to_taking,
                    f.post_to_done);
        std::fflush(stdout);
        if (!f.ok) continue;
        launch.push_back(f.post_to_launch);
        answer.push_back(f.post_to_answer);
        script.push_back(f.launch_to_usr2);
        usr2_exec.push_back(f.usr2_to_exec);
        exec_health.push_back(f.exec_to_healthz);
        usr2_health.push_back(f.usr2_to_healthz());
        done.push_back(f.post_to_done);
    }
    std::printf("median of %zu: post_to_launch_ms %.2f (goal 100)  post_to_answer_ms %.2f  launch_to_usr2_ms %.2f  "
                "usr2_to_healthz_ms %.2f (goal 100; usr2_to_exec_ms %.2f, exec_to_healthz_ms %.2f)  post_to_done_ms %.0f\n",
                launch.size(), median(launch), median(answer), median(script), median(usr2_health), median(usr2_exec),
                median(exec_health), median(done));
    return launch.size() == static_cast<std::size_t>(runs) ? 0 : 1;
}
