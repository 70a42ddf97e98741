// The station run as a real process: its run/ files, its loopback port and its signals.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "eventually.hpp"
#include "process_run.hpp"
#include "station_dir.hpp"

namespace fs = std::filesystem;
using namespace orvane::testing;

namespace {

// Holds a port on 127.0.0.1 (0: any free one) for the life of the object.
struct Blocker {
    int fd = -1;
    unsigned short port = 0;
    explicit Blocker(unsigned short want) {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(want);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, 1) == 0) {
            socklen_t len = sizeof a;
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
            port = ntohs(a.sin_port);
        }
    }
    ~Blocker() { ::close(fd); }
};

// A shell command that waits until `p` exists, polling for at most a minute.
std::string wait_for_file(const fs::path& p) {
    return "i=0; while [ ! -e '" + p.string() + "' ] && [ $i -lt 1200 ]; do sleep 0.05; i=$((i+1)); done";
}

bool wait_for_text(const fs::path& p, const std::string& want) {
    return eventually([&] { return slurp(p.string()) == want; });
}

TEST(StationRun, AnnouncesItselfAnswersHealthDrainsAndStops) {
    StationDir r;
    auto running = start(r.launch({"--port", "0"}));
    ASSERT_TRUE(r.wait_up(running.pid));
    auto port = r.port().value_or(0);
    auto ports = slurp((r.data() / "run" / "ports.json").string());
    EXPECT_EQ(ports, "{\"admin\":" + std::to_string(port) + "}\n");
    EXPECT_NE(http_get(port, "/admin").find("HTTP/1.1 404"), std::string::npos);

    ::kill(running.pid, SIGUSR1);
    EXPECT_TRUE(wait_for_text(r.data() / "run" / "drained", "idle\n"));
    ::kill(running.pid, SIGUSR1);  // a second one during the drain does nothing

    ::kill(running.pid, SIGTERM);
    auto o = finish(running);
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_NE(o.out.find("drained said=idle"), std::string::npos) << o.out;
    EXPECT_EQ(o.out.find("draining", o.out.find("drained said=idle")), std::string::npos) << "a second drain started";
    auto listening = o.out.find("loopback port listening");
    ASSERT_NE(listening, std::string::npos) << o.out;
    auto stopping = o.out.find("stopping", listening);
    ASSERT_NE(stopping, std::string::npos) << o.out;
    EXPECT_NE(o.out.find("shutting down", stopping), std::string::npos) << o.out;
    // The drained mark stays for the next start, which removes it.
    EXPECT_TRUE(fs::exists(r.data() / "run" / "drained"));
    auto again = start(r.launch({"--port", "0"}));
    // The first run's station.json is still there: wait for the one the new process wrote, which
    // it writes once the mark is gone and its signals are handled.
    ASSERT_TRUE(r.wait_announced(again.pid));
    EXPECT_FALSE(fs::exists(r.data() / "run" / "drained"));
    ::kill(again.pid, SIGINT);
    EXPECT_EQ(finish(again).status, 0);
}

TEST(StationRun, HealthIsNotReadyUntilTheApplicationIsUp) {
    StationDir r;
    // The configuration comes through a pipe that the test holds: the composition waits on it.
    fs::path fifo = fs::path(r.dir.path()) / "config.fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    auto l = r.launch({"--port", "0"});
    l.env["ORVANE_CONFIG"] = fifo.string();
    auto running = start(l);
    ASSERT_TRUE(r.wait_announced(running.pid));
    EXPECT_NE(http_get(r.port().value_or(0), "/healthz").find("HTTP/1.1 503"), std::string::npos);

    int fd = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "{}", 2), 2);
    ::close(fd);
    EXPECT_TRUE(r.wait_up(running.pid));
    ::kill(running.pid, SIGTERM);
    EXPECT_EQ(finish(running).status, 0);
}

TEST(StationRun, TheStartRemovesTemporaryFilesThatKilledWritersLeft) {
    StationDir r;
    const pid_t ended = start({.args = {"/bin/true"}}).pid;
    ASSERT_EQ(::waitpid(ended, nullptr, 0), ended);
    const auto dead = "-" + std::to_string(ended) + "-1";
    const auto alive = "-" + std::to_string(::getpid()) + "-1";
    fs::create_directories(r.data() / "mesh");
    fs::create_directories(r.data() / "thumbs");
    std::ofstream(r.data() / "config.json") << "{}";
    // Copies of config.json and cloud.json a killed save left, and a stopped thumbnail's part.
    const std::vector<fs::path> left = {r.data() / ("config.json.tmp" + dead), r.data() / "mesh" / ("cloud.tmp" + dead),
                                        r.data() / "thumbs" / "0a1b.jpg.part.Xy12Zw"};
    // A writer that still runs keeps its file.
    const fs::path live = r.data() / ("config.json.tmp" + alive);
    for (const auto& path : left) std::ofstream(path) << R"({"token":"secret"})";
    std::ofstream(live) << R"({"token":"secret"})";

    auto running = start(r.launch({"--port", "0"}));
    ASSERT_TRUE(r.wait_up(running.pid));
    for (const auto& path : left) EXPECT_FALSE(fs::exists(path)) << path;
    EXPECT_TRUE(fs::exists(live));
    EXPECT_EQ(slurp((r.data() / "config.json").string()), "{}");
    ::kill(running.pid, SIGTERM);
    auto o = finish(running);
    EXPECT_EQ(o.status, 0);
    EXPECT_NE(o.out.find("removed temporary files that interrupted writes left count=3"), std::string::npos) << o.out;
}

TEST(StationRun, ANewDataDirectoryGetsTheSharedHomeAndSkills) {
    StationDir r;
    fs::create_directories(r.data());
    std::ofstream(r.data() / "config.json")
        << R"({"profiles":[{"id":"p1","runtime":"claude","home":"homes/p1"},{"id":"p2","runtime":"codex","home":"homes/p2"}]})";
    auto running = start(r.launch({"--port", "0"}));
    ASSERT_TRUE(r.wait_up(running.pid));
    ::kill(running.pid, SIGTERM);
    EXPECT_EQ(finish(running).status, 0);
    EXPECT_EQ(slurp((r.data() / "agent" / "MEMORY.md").string()), "# orvane memory\n");
    for (const char* skill : {"orvane-jobs", "orvane-show", "orvane-viz", "orvane-feedback"})
        EXPECT_TRUE(fs::exists(r.data() / "agent" / "skills" / skill / "SKILL.md")) << skill;
    EXPECT_EQ(fs::read_symlink(r.data() / "homes" / "p1" / "CLAUDE.md"), r.data() / "agent" / "MEMORY.md");
    EXPECT_EQ(fs::read_symlink(r.data() / "homes" / "p1" / "projects"), r.data() / "transcripts" / "claude");
    EXPECT_EQ(fs::read_symlink(r.data() / "homes" / "p2" / "AGENTS.md"), r.data() / "agent" / "MEMORY.md");
    EXPECT_EQ(fs::read_symlink(r.data() / "homes" / "p2" / "sessions"), r.data() / "transcripts" / "codex");
    EXPECT_EQ(fs::read_symlink(r.data() / "homes" / "p2" / "skills"), r.data() / "agent" / "skills");
}

TEST(StationRun, ATakenDefaultPortFallsBackToAFreeOne) {
    // The test must hold the port itself: a port held by some other program may be let go at
    // any moment.
    Blocker taken(4760);
    if (taken.port != 4760) GTEST_SKIP() << "another program holds 127.0.0.1:4760";
    StationDir r;
    auto running = start(r.launch());
    ASSERT_TRUE(r.wait_announced(running.pid));
    EXPECT_NE(r.port(), std::optional<unsigned short>(4760));
    ::kill(running.pid, SIGTERM);
    auto o = finish(running);
    EXPECT_EQ(o.status, 0);
    EXPECT_NE(o.out.find("the loopback port's usual number is taken; listening on a free one port=4760"),
              std::string::npos)
        << o.out;
}

TEST(StationRun, AGivenPortThatIsTakenStopsTheStart) {
    Blocker taken(0);
    ASSERT_NE(taken.port, 0);
    StationDir r;
    auto o = run(r.launch({"--port", std::to_string(taken.port)}));
    auto p = std::to_string(taken.port);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, "Error: 端口 127.0.0.1:" + p + " 已被别的程序占用（--port 指定了这个端口）。用 `lsof -nP -iTCP:" + p +
                         " -sTCP:LISTEN` 看是谁，或换一个端口。\n");
    EXPECT_FALSE(fs::exists(r.data() / "run" / "station.json"));
}

TEST(StationRun, EndsWithItsParentWhenAsked) {
    StationDir r;
    auto l = r.launch({"--port", "0", "--with-parent"});
    std::string command;
    for (const auto& a : l.args) command += "'" + a + "' ";
    // The shell starts the station and ends once the station announced itself: its parent is gone.
    l.args = {"/bin/sh", "-c", command + "& " + wait_for_file(r.run_dir() / "station.json")};
    auto o = run(l, std::chrono::seconds(120));
    auto ended = o.out.find("parent ended");
    if (ended == std::string::npos)
        if (auto pid = r.announced_pid()) ::kill(*pid, SIGKILL);
    ASSERT_NE(ended, std::string::npos) << o.out << o.err;
    EXPECT_NE(o.out.find("stopping", ended), std::string::npos);
}

TEST(StationRun, SeesAParentThatEndedDuringItsStart) {
    StationDir r;
    auto l = r.launch({"--port", "0", "--with-parent"});
    std::string command;
    for (const auto& a : l.args) command += "'" + a + "' ";
    // The station's output is a full pipe: its start stalls at its first log line, and its
    // parent, the shell, ends meanwhile. Once the pipe is read the station must see it gone.
    int out[2];
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    ASSERT_EQ(::fcntl(out[1], F_SETFL, O_NONBLOCK), 0);
    const std::string chunk(4096, '.');
    while (::write(out[1], chunk.data(), chunk.size()) > 0) {
    }
    while (::write(out[1], ".", 1) > 0) {
    }
    ASSERT_EQ(::fcntl(out[1], F_SETFL, 0), 0);
    // The shell ends once the station has begun its start (it makes its run/ directory after it
    // noted its parent, and stalls at its first log line, later).
    l.args = {"/bin/sh", "-c", command + "& " + wait_for_file(r.run_dir())};
    l.output_fd = out[1];
    auto shell = start(l);
    ::close(out[1]);
    EXPECT_EQ(finish(shell).status, 0);

    std::string text;
    pollfd p{out[0], POLLIN, 0};
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    bool ended = false;
    while (!ended && std::chrono::steady_clock::now() < deadline) {
        if (::poll(&p, 1, 100) <= 0) continue;
        char buf[65536];
        ssize_t n = ::read(out[0], buf, sizeof buf);
        if (n > 0) text.append(buf, static_cast<std::size_t>(n));
        ended = n <= 0;  // every writer closed: the station ended
    }
    ::close(out[0]);
    if (!ended)
        if (auto pid = r.announced_pid()) ::kill(*pid, SIGKILL);
    EXPECT_TRUE(ended) << "the station runs on without its parent";
    auto gone = text.find("parent ended");
    ASSERT_NE(gone, std::string::npos) << text.substr(text.find_first_not_of('.'));
    EXPECT_NE(text.find("stopping", gone), std::string::npos);
}

}  // namespace
