// The real binary, run as a supervisor or a person would run it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "cli.hpp"
#include "eventually.hpp"
#include "process_run.hpp"

namespace fs = std::filesystem;
using orvane::testing::Launch;
using orvane::testing::Outcome;
using orvane::testing::TempDir;

namespace {

const std::string kUsage =
    "usage:\n"
    "  orvane-station run --app DIR [--port N] [--data DIR] [--with-parent]\n"
    "  orvane-station enroll <cloud-origin> <token> [--data DIR]\n"
    "  orvane-station status [--data DIR]\n"
    "  orvane-station id [--data DIR]\n"
    "  orvane-station channel [stable|beta] [--app DIR] [--data DIR]\n"
    "\n"
    "--data: default ~/.orvane ($ORVANE_DATA, else $TOVIK_DATA); ~/.tovik is moved there on the first start.\n"
    "run: --app is the release (bin/, dist/admin/); --port the loopback port's, which sends old page links to orvane "
    "cloud (default 4760, a free one when it is taken); --with-parent: end when the parent does.\n";

struct Station {
    TempDir home;
    Launch launch(std::vector<std::string> args) const {
        args.insert(args.begin(), ORVANE_STATION_BIN);
        return Launch{args, {{"HOME", home.path()}, {"NO_COLOR", "1"}, {"ORVANE_DATA", std::nullopt},
                             {"TOVIK_DATA", std::nullopt}, {"ORVANE_CONFIG", std::nullopt}}};
    }
    Outcome run(std::vector<std::string> args) const { return orvane::testing::run(launch(std::move(args))); }
    fs::path data() const { return fs::path(home.path()) / ".orvane"; }
};

std::string last_line(const std::string& s) {
    auto end = s.size();
    if (end && s[end - 1] == '\n') --end;
    auto start = s.rfind('\n', end ? end - 1 : 0);
    return s.substr(start == std::string::npos ? 0 : start + 1, end - (start == std::string::npos ? 0 : start + 1));
}

struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;
};

void PrintTo(const Case& c, std::ostream* os) {
    *os << "[";
    for (const auto& a : c.args) *os << " '" << a << "'";
    *os << " ]";
}

class CommandLine : public ::testing::TestWithParam<Case> {};

TEST_P(CommandLine, AnswersWithTheExpectedOutputAndStatus) {
    Station s;
    const Case& c = GetParam();
    auto o = s.run(c.args);
    EXPECT_EQ(o.status, c.status);
    EXPECT_EQ(o.out, c.out);
    EXPECT_EQ(o.err, c.err);
}

INSTANTIATE_TEST_SUITE_P(
    Table, CommandLine,
    ::testing::Values(
        Case{{}, 2, "", kUsage},
        Case{{"--with-parent"}, 2, "", kUsage},
        Case{{"bogus"}, 2, "", kUsage},
        Case{{"Run", "--app", "/x"}, 2, "", kUsage},
        Case{{"run"}, 2, "", kUsage},
        Case{{"run", "--port", "+8080"}, 2, "", kUsage},
        Case{{"run", "--app", "/x", "--port", "-1"}, 1, "", "Error: --port: invalid digit found in string\n"},
        Case{{"run", "--app", "/x", "--port", "65536"}, 1, "",
             "Error: --port: number too large to fit in target type\n"},
        Case{{"run", "--app", "/x", "--port", ""}, 1, "", "Error: --port: cannot parse integer from empty string\n"},
        Case{{"run", "--app", "/x", "--port", "80a"}, 1, "", "Error: --port: invalid digit found in string\n"},
        Case{{"handoff-version"}, 0, "1\n", ""},
        Case{{"handoff-version", "extra", "--data", "/nonexistent/x"}, 0, "1\n", ""},
        Case{{"enroll", "https://c.example"}, 2, "", kUsage},
        Case{{"enroll", "https://c.example", "tok", "more"}, 2, "", kUsage},
        Case{{"channel", "beta", "more"}, 2, "", kUsage},
        // A second --data stays in the list; standing first, it is no command.
        Case{{"--data", "/tmp/a", "--data", "/tmp/b", "id"}, 2, "", kUsage}));

TEST(CommandLineId, IsStableAndKeepsAPrivateKeyWhereverTheDataOptionStands) {
    Station s;
    auto dir = fs::path(s.home.path()) / "d";
    auto first = s.run({"--data", dir.string(), "id"});
    auto second = s.run({"id", "--data", dir.string()});
    ASSERT_EQ(first.status, 0) << first.err;
    ASSERT_EQ(second.status, 0) << second.err;
    EXPECT_EQ(first.out, second.out);
    ASSERT_EQ(first.out.size(), 65u);
    EXPECT_EQ(first.out.find_first_not_of("0123456789abcdef"), 64u);
    struct stat st{};
    ASSERT_EQ(::stat((dir / "mesh" / "secret.key").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 32);
    EXPECT_EQ(st.st_mode & 0777, 0600);
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700);
}

TEST(CommandLineId, RefusesAKeyOfTheWrongSizeAndLeavesIt) {
    Station s;
    fs::create_directories(s.data() / "mesh");
    std::ofstream(s.data() / "mesh" / "secret.key") << std::string(31, 'k');
    auto o = s.run({"id"});
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, "Error: " + (s.data() / "mesh" / "secret.key").string() + " is not a 32-byte key\n");
    EXPECT_EQ(fs::file_size(s.data() / "mesh" / "secret.key"), 31u);
}

TEST(CommandLineData, TovikDataIsUsedWhenOrvaneDataIsEmpty) {
    Station s;
    auto dir = fs::path(s.home.path()) / "elsewhere";
    auto l = s.launch({"id"});
    l.env["ORVANE_DATA"] = "";
    l.env["TOVIK_DATA"] = dir.string();
    auto o = orvane::testing::run(l);
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_TRUE(fs::exists(dir / "mesh" / "secret.key"));
    EXPECT_FALSE(fs::exists(s.data()));
}

TEST(CommandLineData, FormerDirectoryIsMovedAndLinked) {
    Station s;
    auto former = fs::path(s.home.path()) / ".tovik";
    fs::create_directories(former / "run");
    std::ofstream(former / "keep.txt") << "kept";
    fs::create_directories(s.data());  // an empty new directory does not stop the move
    auto o = s.run({"handoff-version"});
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_NE(o.out.find("data directory moved (a link stays at the old place)"), std::string::npos) << o.out;
    EXPECT_TRUE(fs::is_symlink(former));
    EXPECT_EQ(fs::read_symlink(former), s.data());
    std::ifstream in(s.data() / "keep.txt");
    std::string text;
    in >> text;
    EXPECT_EQ(text, "kept");
    EXPECT_EQ(last_line(o.out), "1");
}

TEST(CommandLineData, FormerDirectoryStaysWhileAStationRunsOnIt) {
    Station s;
    auto former = fs::path(s.home.path()) / ".tovik";
    fs::create_directories(former / "run");
    int fd = ::open((former / "run" / "station.lock").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);
    auto o = s.run({"id"});
    ::close(fd);
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_NE(o.out.find("a station runs the old data directory; not moving it now"), std::string::npos);
    EXPECT_FALSE(fs::is_symlink(former));
    EXPECT_TRUE(fs::exists(former / "mesh" / "secret.key"));
    EXPECT_FALSE(fs::exists(s.data()));
}

TEST(CommandLineData, ANewDirectoryWithContentsIsKept) {
    Station s;
    auto former = fs::path(s.home.path()) / ".tovik";
    fs::create_directories(former);
    fs::create_directories(s.data());
    std::ofstream(s.data() / "file") << "x";
    auto o = s.run({"id"});
    ASSERT_EQ(o.status, 0);
    EXPECT_TRUE(fs::is_directory(former));
    EXPECT_FALSE(fs::is_symlink(former));
    EXPECT_TRUE(fs::exists(s.data() / "mesh" / "secret.key"));
}

// What the program writes, with standard output and error on a new terminal: read until the
// program and the test have both let go of the terminal.
std::string on_a_terminal(const Launch& launch) {
    int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) {
        ADD_FAILURE() << "no terminal";
        return {};
    }
    int terminal = ::open(::ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
    EXPECT_GE(terminal, 0);
    Launch l = launch;
    l.output_fd = terminal;
    auto running = orvane::testing::start(l);
    ::close(terminal);
    std::string text;
    pollfd p{master, POLLIN, 0};
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
        if (::poll(&p, 1, 100) <= 0) continue;
        char buf[4096];
        ssize_t n = ::read(master, buf, sizeof buf);
        if (n <= 0) break;  // every holder of the terminal closed it
        text.append(buf, static_cast<std::size_t>(n));
    }
    ::close(master);
    orvane::testing::finish(running);
    return text;
}

// Log lines carry colour codes only on a terminal, and never when NO_COLOR is set and not empty.
TEST(CommandLineLog, IsColouredOnlyOnATerminal) {
    struct Case {
        bool terminal;
        std::optional<std::string> no_color;
        bool coloured;
    };
    for (const auto& c : std::vector<Case>{{false, std::nullopt, false},
                                           {false, "1", false},
                                           {true, std::nullopt, true},
                                           {true, "", true},
                                           {true, "1", false}}) {
        // Moving the former data directory is logged before the command runs.
        Station s;
        fs::create_directories(fs::path(s.home.path()) / ".tovik");
        auto l = s.launch({"handoff-version"});
        l.env["NO_COLOR"] = c.no_color;
        std::string text = c.terminal ? on_a_terminal(l) : orvane::testing::run(l).out;
        SCOPED_TRACE(::testing::Message() << "terminal " << c.terminal << ", NO_COLOR " << c.no_color.value_or("unset"));
        EXPECT_NE(text.find("data directory moved"), std::string::npos) << text;
        EXPECT_EQ(text.find("\x1b[") != std::string::npos, c.coloured) << text;
    }
}

TEST(Run, HoldsTheDataDirectoryAndStopsOnSigterm) {
    Station s;
    auto app = fs::path(s.home.path()) / "app";
    fs::create_directories(app);
    auto first = orvane::testing::start(s.launch({"run", "--app", app.string(), "--port", "+0", "--node", "n1"}));
    auto station_json = s.data() / "run" / "station.json";
    // Written in place: wait for the whole of it.
    ASSERT_TRUE(orvane::testing::eventually([&] { return orvane::testing::slurp(station_json.string()).ends_with("}\n"); }));

    auto second = s.run({"run", "--app", app.string()});
    EXPECT_EQ(second.status, 3);
    EXPECT_EQ(second.err, "另一个 orvane station 正在运行这个数据目录（" + s.data().string() +
                              "）；同一台机器上的一个数据目录只能运行一个 station\n");

    std::ifstream in(station_json);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    std::string want_prefix = "{\"pid\":" + std::to_string(first.pid) + ",\"startedAt\":";
    EXPECT_EQ(text.rfind(want_prefix, 0), 0u) << text;
    EXPECT_NE(text.find(",\"version\":\"0.1.0\",\"handoff\":1,\"drain\":1,\"channel\":1}\n"), std::string::npos) << text;

    struct stat st{};
    ASSERT_EQ(::stat((s.data() / "run").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700);

    ::kill(first.pid, SIGTERM);
    auto o = orvane::testing::finish(first);
    EXPECT_EQ(o.status, 0) << o.err;
}

TEST(ParsePort, AcceptsAPlusSignAndTheWholeRange) {
    EXPECT_EQ(orvane::station::parse_port("+8080").value(), 8080);
    EXPECT_EQ(orvane::station::parse_port("0").value(), 0);
    EXPECT_EQ(orvane::station::parse_port("65535").value(), 65535);
    EXPECT_FALSE(orvane::station::parse_port("+").has_value());
    EXPECT_FALSE(orvane::station::parse_port("++1").has_value());
}

TEST(TakeOption, TakesOnlyTheFirstAndDropsATrailingName) {
    std::vector<std::string> args{"run", "--port", "1", "--port", "2", "--app"};
    EXPECT_EQ(orvane::station::take_option(args, "--port"), "1");
    EXPECT_EQ(orvane::station::take_option(args, "--app"), std::nullopt);
    EXPECT_EQ(args, (std::vector<std::string>{"run", "--port", "2"}));
}

}  // namespace
