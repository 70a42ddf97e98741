// Runtime child processes, served on a real event loop with real /bin/sh children.
#include <signal.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <malloc.h>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__)
// The address sanitizer's own count of the bytes it has handed out (GCC ships no header for it).
#include <algorithm>
#include <cstddef>
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "asio_test.hpp"
#include "base/files.hpp"
#include "base/spawn.hpp"
#include "eventually.hpp"
#include "runtime/process.hpp"
#include "store.hpp"

namespace asio = boost::asio;
using namespace orvane;
using namespace orvane::runtime;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using namespace asio::experimental::awaitable_operators;

namespace {

class ProcessTest : public ::testing::Test, protected orvane::testing::Loop {
protected:
    void SetUp() override {
        auto s = store::Store::open(":memory:");
        ASSERT_TRUE(s) << s.error().full();
        store = *s;
    }

    static asio::awaitable<void> sleep(std::chrono::milliseconds d) {
        asio::steady_timer t(co_await asio::this_coro::executor, d);
        co_await t.async_wait(asio::use_awaitable);
    }

    process::Launch shell(std::string script) {
        return {.program = "/bin/sh",
                .args = {"-c", std::move(script)},
                .cwd = std::filesystem::temp_directory_path(),
                .env = {{"PATH", "/usr/bin:/bin"}},
                .runtime = "claude",
                .label = "test child"};
    }

    // Lines received; `done` turns true when the reader let go of its handler (end of output).
    struct Lines {
        std::vector<std::string> lines;
        std::weak_ptr<int> alive;
        bool done() const { return alive.expired(); }
    };
    std::pair<std::shared_ptr<Lines>, process::LineHandler> collector() {
        auto lines = std::make_shared<Lines>();
        auto token = std::make_shared<int>(0);
        lines->alive = token;
        return {lines, [lines, token](std::string line) { lines->lines.push_back(std::move(line)); }};
    }

    std::shared_ptr<process::GroupProcess> start(std::string script, process::LineHandler on_line) {
        auto p = run(process::spawn(io.get_executor(), shell(std::move(script)), store, std::move(on_line)));
        EXPECT_TRUE(p) << p.error().full();
        return p ? *p : nullptr;
    }

    std::vector<std::int64_t> recorded() {
        std::vector<std::int64_t> out;
        auto rows = store->list_processes();
        EXPECT_TRUE(rows);
        if (rows)
            for (const auto& r : *rows) out.push_back(r.pgid);
        return out;
    }

    std::shared_ptr<store::Store> store;
};

// The state letter and process group of a process from /proc, nothing when it is gone.
std::optional<std::pair<char, pid_t>> proc_state(pid_t pid) {
    // The process may end between the open and the read: that read fails, and the process is gone.
    auto read = orvane::files::read_file("/proc/" + std::to_string(pid) + "/stat");
    if (!read) return std::nullopt;
    const std::string& text = *read;
    auto close = text.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream rest(text.substr(close + 2));
    char state = 0;
    pid_t ppid = 0, pgrp = 0;
    rest >> state >> ppid >> pgrp;
    return std::pair{state, pgrp};
}

std::string slurp_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

// The bytes the heap has handed out and not taken back.
std::size_t heap_in_use() {
#if defined(__SANITIZE_ADDRESS__)
    return __sanitizer_get_current_allocated_bytes();
#else
    auto m = ::mallinfo2();
    return m.uordblks + m.hblkhd;
#endif
}

bool gone_or_zombie(pid_t pid) {
    auto s = proc_state(pid);
    return !s || s->first == 'Z';
}

// Whether a process of the group still runs. Orphans that ended stay zombies where the
// machine's first process does not collect them (containers), so signal 0 is not enough here.
bool group_runs(pid_t pgid) {
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        pid_t pid = std::atoi(entry.path().filename().c_str());
        if (pid <= 0) continue;
        if (auto s = proc_state(pid); s && s->second == pgid && s->first != 'Z') return true;
    }
    return false;
}

TEST_F(ProcessTest, OutputIsCutIntoLines) {
    struct Case {
        const char* script;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {R"(printf 'a\r\nb\n\nc')", {"a", "b", "", "c"}},
        {R"(printf 'x\r')", {"x\r"}},
        {R"(printf 'in\rside\n')", {"in\rside"}},
        {R"(printf 'hel'; sleep 0.1; printf 'lo\nwor'; sleep 0.1; printf 'ld\n')", {"hello", "world"}},
        {R"(printf 'bad \377 byte\n')", {"bad \xEF\xBF\xBD byte"}},
        {"printf ''", {}},
    };
    for (const auto& c : cases) {
        auto [lines, handler] = collector();
        auto p = start(c.script, std::move(handler));
        ASSERT_TRUE(p);
        while (!lines->done()) step();
        EXPECT_EQ(lines->lines, c.lines) << c.script;
        EXPECT_EQ(run(p->exited()), "0");
        run(p->stop(1s));
    }
}

TEST_F(ProcessTest, LongLinesArriveWhole) {
    // 3 MiB without a line end, written in pieces, then what follows it.
    const std::string big = "head -c 3145728 /dev/zero | tr '\\0' 'x'; ";
    const std::string xs(3145728, 'x');
    struct Case {
        std::string tail;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {"printf '\\r\\nend\\n'", {xs, "end"}},
        {"printf '\\r'", {xs + "\r"}},
        {"true", {xs}},
    };
    for (const auto& c : cases) {
        auto [lines, handler] = collector();
        auto p = start(big + c.tail, std::move(handler));
        while (!lines->done()) step();
        ASSERT_EQ(lines->lines.size(), c.lines.size()) << c.tail;
        for (std::size_t i = 0; i < c.lines.size(); ++i) EXPECT_TRUE(lines->lines[i] == c.lines[i]) << c.tail << " " << i;
        run(p->stop(1s));
    }
}

TEST_F(ProcessTest, ErrorOutputIsLoggedCut) {
    auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(16);
    sink->set_pattern("%v");
    auto logger = std::make_shared<spdlog::logger>("test", sink);
    logger->set_level(spdlog::level::debug);
    auto before = spdlog::default_logger();
    spdlog::set_default_logger(logger);
    // 1,999 bytes, then a two-byte character across byte 2,000, then more: the cut moves back.
    auto p = start("printf 'short\\r\\n' >&2; head -c 1999 /dev/zero | tr '\\0' a >&2; "
                   "printf '\\303\\251' >&2; head -c 3000 /dev/zero | tr '\\0' b >&2",
                   nullptr);
    run(p->exited());
    run_for(50ms);
    spdlog::set_default_logger(before);
    auto logged = sink->last_formatted();
    ASSERT_EQ(logged.size(), 2u);
    EXPECT_EQ(logged[0], "runtime stderr runtime=claude label=\"test child\" line=short\n");
    EXPECT_EQ(logged[1], "runtime stderr runtime=claude label=\"test child\" line=" + std::string(1999, 'a') + "\n");
    run(p->stop(1s));
}

TEST_F(ProcessTest, WritesWholeLines) {
    auto [lines, handler] = collector();
    auto p = start("exec cat", std::move(handler));
    run([&]() -> asio::awaitable<void> {
        co_await p->write_line("");
        co_await p->write_line("ends\n");
        co_await p->write_line("plain");
    }());
    while (lines->lines.size() < 3) step();
    EXPECT_THAT(lines->lines, ElementsAre("", "ends", "plain"));
    run(p->stop(1s));
    // Input is gone with the child: writes are quietly dropped.
    run(p->write_line("after"));
}

TEST_F(ProcessTest, AWriteItsCallerGaveUpOnIsFinishedAndTheInputStaysOpen) {
    auto [lines, handler] = collector();
    // The child reads nothing at first: a line longer than the pipe is still being written when
    // its caller stops waiting.
    auto p = start("sleep 2; exec cat", std::move(handler));
    const std::string big(1 << 20, 'b');
    run([&]() -> asio::awaitable<void> {
        auto raced = co_await (p->write_line(big) || sleep(100ms));
        EXPECT_EQ(raced.index(), 1u) << "the write was still under way";
        co_await p->write_line("after");
    }());
    EXPECT_TRUE(until([&] { return lines->lines.size() >= 2; }, 20s));
    ASSERT_EQ(lines->lines.size(), 2u);
    EXPECT_TRUE(lines->lines[0] == big) << "the line was cut at " << lines->lines[0].size();
    EXPECT_EQ(lines->lines[1], "after");
    run(p->stop(1s));
}

TEST_F(ProcessTest, AReaderAtTheEndOfItsStreamLetsGoOfItsBuffer) {
    // Owners keep the records of ended children: what their readers held must not stay with them.
    std::vector<std::shared_ptr<process::GroupProcess>> kept;
    const std::size_t before = heap_in_use();
    for (int i = 0; i < 20; ++i) {
        auto p = start("head -c 900000 /dev/zero | tr '\\0' a; echo", [](std::string) {});
        ASSERT_TRUE(p);
        EXPECT_EQ(run(p->exited()), "0");
        kept.push_back(std::move(p));
    }
    const std::size_t after = heap_in_use();
    EXPECT_LT(after > before ? after - before : 0, std::size_t(4) << 20) << "20 lines of 900 KB each";
}

TEST_F(ProcessTest, RecordedWhileRunningAndForgottenAfterStop) {
    auto p = start("exec sleep 30", nullptr);
    ASSERT_TRUE(p);
    EXPECT_THAT(recorded(), ElementsAre(p->pgid()));
    auto row = store->list_processes()->front();
    EXPECT_EQ(row.runtime, "claude");
    EXPECT_EQ(row.label, "test child");
    EXPECT_FALSE(p->has_exited());
    run(p->stop(2s));
    EXPECT_EQ(run(p->exited()), "SIGTERM");
    EXPECT_TRUE(recorded().empty());
    EXPECT_FALSE(group_runs(p->pgid()));
}

TEST_F(ProcessTest, ChildIgnoringSigtermIsKilledAfterTheGrace) {
    auto [lines, handler] = collector();
    auto p = start("trap '' TERM; echo ready; read x", std::move(handler));
    while (lines->lines.empty()) step();
    auto began = std::chrono::steady_clock::now();
    run(p->stop(300ms));
    EXPECT_GE(std::chrono::steady_clock::now() - began, 300ms);
    EXPECT_EQ(run(p->exited()), "SIGKILL");
    EXPECT_FALSE(group_runs(p->pgid()));
    EXPECT_TRUE(recorded().empty());
}

TEST_F(ProcessTest, StopOfAnExitedLeaderEndsTheMembersLeft) {
    auto [lines, handler] = collector();
    auto p = start("sleep 30 & echo $!", std::move(handler));
    EXPECT_EQ(run(p->exited()), "0");
    while (lines->lines.empty()) step();
    pid_t member = std::stoi(lines->lines[0]);
    ASSERT_TRUE(process::group_alive(p->pgid()));
    run(p->stop(200ms));
    EXPECT_TRUE(gone_or_zombie(member));
    EXPECT_TRUE(recorded().empty());
}

TEST_F(ProcessTest, ConcurrentStopsBothReturnAfterTheExit) {
    auto p = start("exec sleep 30", nullptr);
    int finished = 0;
    for (int i = 0; i < 2; ++i)
        asio::co_spawn(io, [&]() -> asio::awaitable<void> {
            co_await p->stop(2s);
            ++finished;
        }, asio::detached);
    while (finished < 2) step();
    EXPECT_EQ(*p->exit_description(), "SIGTERM");
}

TEST_F(ProcessTest, ExitDescriptions) {
    struct Case {
        const char* script;
        const char* description;
    };
    for (auto c : {Case{"exit 0", "0"}, Case{"exit 3", "3"}, Case{"kill -KILL $$", "SIGKILL"},
                   Case{"kill -ABRT $$", "signal 6"}, Case{"kill -HUP $$", "SIGHUP"}}) {
        auto p = start(c.script, nullptr);
        EXPECT_EQ(run(p->exited()), c.description) << c.script;
        run(p->stop(1s));
    }
    EXPECT_EQ(process::describe(0x7f | (19 << 8)), "unknown");  // stopped
    EXPECT_EQ(process::describe(2), "SIGINT");
}

TEST_F(ProcessTest, SpawnFailures) {
    auto launch = shell("true");
    launch.program = "/no/such/program";
    auto p = run(process::spawn(io.get_executor(), launch, store, nullptr));
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().full(), "failed to spawn /no/such/program: No such file or directory");

    launch = shell("true");
    launch.program = "sh";  // found on the child's PATH
    launch.cwd = "/no/such/dir";
    p = run(process::spawn(io.get_executor(), launch, store, nullptr));
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().full(), "failed to spawn sh: No such file or directory");
    EXPECT_TRUE(recorded().empty());
}

TEST_F(ProcessTest, ChildThatCannotBeRecordedIsEnded) {
    auto dir = std::filesystem::temp_directory_path() / ("process-test-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    auto db = (dir / "t.db").string();
    auto s = store::Store::open(db);
    ASSERT_TRUE(s) << s.error().full();
    store = *s;
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &raw), SQLITE_OK);
    int dropped = sqlite3_exec(raw, "DROP TABLE processes", nullptr, nullptr, nullptr);
    sqlite3_close(raw);
    ASSERT_EQ(dropped, SQLITE_OK);

    // A sleep that only this test starts: its argument tells it apart.
    auto launch = shell("");
    launch.program = "sleep";
    launch.args = {"30." + std::to_string(::getpid())};
    const std::string cmdline = "sleep" + std::string(1, '\0') + launch.args[0] + std::string(1, '\0');
    auto p = run(process::spawn(io.get_executor(), launch, store, nullptr));
    ASSERT_FALSE(p);
    EXPECT_THAT(p.error().full(), ::testing::HasSubstr("no such table: processes"));
    bool running = false;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        pid_t pid = std::atoi(entry.path().filename().c_str());
        if (pid > 0 && slurp_file("/proc/" + std::to_string(pid) + "/cmdline") == cmdline && !gone_or_zombie(pid))
            running = true;
    }
    EXPECT_FALSE(running);
    std::filesystem::remove_all(dir);
}

TEST_F(ProcessTest, HandOffAndTakeUpCarryUnreadOutput) {
    auto [lines, handler] = collector();
    auto p = start("printf 'one\\ncarr'; read x; printf 'ied\\ntwo\\n'; read y", std::move(handler));
    while (lines->lines.empty()) step();
    run_for(50ms);  // let the reader take the unfinished line too
    auto handed = run(p->hand_off());
    ASSERT_TRUE(handed) << handed.error().full();
    EXPECT_EQ(handed->carry, "carr");
    EXPECT_TRUE(p->handed());
    while (!lines->done()) step();
    EXPECT_THAT(lines->lines, ElementsAre("one"));

    // This binary leaves a handed child alone: no signal, the record stays.
    run(p->stop(100ms));
    EXPECT_FALSE(p->has_exited());
    EXPECT_THAT(recorded(), ElementsAre(p->pgid()));
    auto again = run(p->hand_off());
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().full(), "process " + std::to_string(p->pgid()) + "'s output is no longer read");

    // The record survives JSON, and the duplicates serve a new owner.
    auto record = process::HandedProcess::from_json(boost::json::parse(boost::json::serialize(handed->to_json())));
    ASSERT_TRUE(record) << record.error().full();
    auto [taken_lines, taken_handler] = collector();
    auto taken = process::take_up(io.get_executor(), *record, "claude", "test child", store, std::move(taken_handler));
    ASSERT_TRUE(taken) << taken.error().full();
    run((*taken)->write_line("go"));
    while (taken_lines->lines.size() < 2) step();
    EXPECT_THAT(taken_lines->lines, ElementsAre("carried", "two"));
    run((*taken)->stop(1s));
    EXPECT_EQ(run((*taken)->exited()), "SIGTERM");
    EXPECT_TRUE(recorded().empty());
}

TEST_F(ProcessTest, FailedHandOffKeepsServingTheChild) {
    // The sanitizers' type checks need free descriptors the first time they meet a type: one
    // hand-off ahead of the starved one lets them meet every type involved.
    {
        auto warm = start("exec cat", nullptr);
        auto handed = run(warm->hand_off());
        ASSERT_TRUE(handed) << handed.error().full();
        for (int fd : {*handed->stdin_fd, handed->stdout_fd, *handed->stderr_fd}) ::close(fd);
        ::kill(-warm->pgid(), SIGKILL);
        run(warm->exited());
    }
    auto [lines, handler] = collector();
    auto p = start("printf 'one\\npart'; read x; printf 'ial\\n'; read y", std::move(handler));
    while (lines->lines.empty()) step();
    run_for(50ms);

    // No descriptor can be made: the duplication fails, and nothing is given away.
    rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
    int lowest_free = ::dup(0);
    ::close(lowest_free);
    rlimit tight = old;
    tight.rlim_cur = static_cast<rlim_t>(lowest_free);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
    auto r = run(p->hand_off());
    ::setrlimit(RLIMIT_NOFILE, &old);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().full(), "dup failed: Too many open files");
    EXPECT_FALSE(p->handed());

    // The readers have their pipes and unread bytes back, and the input works.
    run(p->write_line("go"));
    while (lines->lines.size() < 2) step();
    EXPECT_THAT(lines->lines, ElementsAre("one", "partial"));
    auto handed = run(p->hand_off());
    ASSERT_TRUE(handed) << handed.error().full();
    for (int fd : {*handed->stdin_fd, handed->stdout_fd, *handed->stderr_fd}) ::close(fd);
    ::kill(-p->pgid(), SIGKILL);
    run(process::wait_exit(p->pgid()));
}

TEST_F(ProcessTest, HandOffOfAnExitedChildFails) {
    auto [lines, handler] = collector();
    auto p = start("echo bye", std::move(handler));
    run(p->exited());
    auto r = run(p->hand_off());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().full(), "process " + std::to_string(p->pgid()) + " has exited");
    while (!lines->done()) step();
    EXPECT_THAT(lines->lines, ElementsAre("bye"));
    run(p->stop(1s));
}

TEST_F(ProcessTest, TakeUpChecksDescriptors) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    process::HandedProcess h{.pgid = 99999, .stdin_fd = std::nullopt, .stdout_fd = fds[0], .stderr_fd = 1000,
                             .carry = ""};
    auto r = process::take_up(io.get_executor(), h, "claude", "x", store, nullptr);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().full(), "descriptor 1000 was not handed over");
    EXPECT_EQ(::fcntl(fds[0], F_GETFD), -1);  // what was taken so far is closed

    // Without stderr the child is served all the same; a process that is not ours ends "unknown".
    ASSERT_EQ(::pipe(fds), 0);
    h = {.pgid = 99999, .stdin_fd = std::nullopt, .stdout_fd = fds[0], .stderr_fd = std::nullopt, .carry = "x\ny"};
    auto [lines, handler] = collector();
    r = process::take_up(io.get_executor(), h, "claude", "x", store, std::move(handler));
    ASSERT_TRUE(r) << r.error().full();
    ::close(fds[1]);
    while (!lines->done()) step();
    EXPECT_THAT(lines->lines, ElementsAre("x", "y"));
    EXPECT_EQ(run((*r)->exited()), "unknown");
}

TEST_F(ProcessTest, HandedRecordJson) {
    process::HandedProcess h{.pgid = 42, .stdin_fd = 7, .stdout_fd = 8, .stderr_fd = std::nullopt, .carry = "ab\xff"};
    EXPECT_EQ(boost::json::serialize(h.to_json()),
              R"({"pgid":42,"stdin":7,"stdout":8,"stderr":null,"carry":"YWL/"})");
    auto bad_carry = process::HandedProcess::from_json(
        boost::json::parse(R"({"pgid":1,"stdout":3,"stdin":null,"carry":"%%","extra":true})"));
    ASSERT_TRUE(bad_carry);
    EXPECT_EQ(bad_carry->carry, "");
    EXPECT_FALSE(bad_carry->stdin_fd);
    EXPECT_FALSE(process::HandedProcess::from_json(boost::json::parse("[1,null,3,null,\"\"]")));
    EXPECT_FALSE(process::HandedProcess::from_json(boost::json::parse(R"({"stdout":3})")));
}

TEST_F(ProcessTest, HandOverAcrossExec) {
    auto out = run(spawn::capture_output(io.get_executor(), ORVANE_HANDOFF_HELPER_BIN, {"give"}));
    ASSERT_TRUE(out);
    EXPECT_EQ(*out, "give: one\ntake: carried\ntake: two\nexit: 0\n");
}

TEST(ProcessAge, StartAgreesWithTheRecord) {
    const std::int64_t now = 1'700'000'000'000;
    struct Case {
        const char* output;
        std::int64_t started_at;
        std::optional<bool> agrees;
    };
    const Case cases[] = {
        {"05:07", now - 307'000, true},
        {"  05:07\n", now - 307'000, true},
        {"2-03:04:05", now - 183'845'000, true},
        {"01:00:00", now - 3'600'000, true},
        {"05:07", now - 307'000 - 4'999, true},
        {"05:07", now - 307'000 + 4'999, true},
        {"05:07", now - 307'000 - 5'000, false},
        {"05:07", now - 307'000 + 5'000, false},
        {"5", now, std::nullopt},
        {"1:2:3:4", now, std::nullopt},
        {"", now, std::nullopt},
        {"-1:00", now, std::nullopt},
        {"x-01:00", now, std::nullopt},
        {"1::00", now, std::nullopt},
        {"99999999999999999-00:00", now, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(process::start_agrees(c.output, c.started_at, now), c.agrees) << c.output;
}

TEST_F(ProcessTest, EndGroup) {
    auto [lines, handler] = collector();
    auto p = start("trap '' TERM; echo ready; exec sleep 30", std::move(handler));
    while (lines->lines.empty()) step();
    run(process::end_group(p->pgid(), 0ms));
    EXPECT_EQ(run(p->exited()), "SIGKILL");
    EXPECT_FALSE(process::group_alive(0));
    EXPECT_FALSE(process::group_alive(1));
    EXPECT_EQ(process::signal_group(::getpgrp(), 0), -1);
    run(p->stop(1s));
}

// `setsid sleep 60`: once setsid ran, the leader of a session and group of its own.
pid_t start_session() {
    spawn::SpawnRequest r;
    r.program = "setsid";
    r.args = {"sleep", "60"};
    r.new_group = false;
    r.in = r.out = r.err = spawn::Stdio::null;
    auto c = spawn::spawn(r);
    EXPECT_TRUE(c) << c.error().full();
    return c ? c->pid : -1;
}

// Once setsid ran, each leads a group of its own.
bool leading_their_groups(const std::vector<pid_t>& pids) {
    return orvane::testing::eventually([&] {
        return std::ranges::all_of(pids, [](pid_t pid) { return ::getpgid(pid) == pid; });
    });
}

TEST_F(ProcessTest, JudgesManyGroupsWithOnePsRun) {
    const std::vector<pid_t> started{start_session(), start_session()};
    ASSERT_TRUE(leading_their_groups(started));
    const auto now = store::now_ms();
    auto row = [](std::int64_t pgid, std::int64_t started_at) {
        store::ProcessRow r;
        r.pgid = pgid;
        r.started_at = started_at;
        return r;
    };
    const std::vector<store::ProcessRow> rows{
        row(started[0], now),               // ours
        row(started[1], now - 3'600'000),   // its id now names a later process
        row(2'000'000'000, now),            // gone long ago
        row(1, now),                        // never a job's group
    };
    EXPECT_EQ(process::still_ours_now(rows), (std::vector<bool>{true, false, false, false}));
    // The same verdicts as one check at a time.
    for (std::size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(run(process::still_ours(rows[i])), i == 0) << i;
    for (pid_t pid : started) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
}

// A group recorded with its leader's start is judged by the boot and the start tick alone: a
// wall clock that stepped since leaves it ours, an id that names a later process or a process of
// another boot does not.
TEST_F(ProcessTest, JudgesByTheLeadersStartWhateverTheWallClockDid) {
    const std::vector<pid_t> started{start_session(), start_session()};
    ASSERT_TRUE(leading_their_groups(started));
    const auto now = store::now_ms();
    const auto first = process::start_of(started[0]);
    ASSERT_TRUE(first);
    auto row = [](std::int64_t pgid, std::int64_t started_at, store::ProcessStart start) {
        store::ProcessRow r;
        r.pgid = pgid;
        r.started_at = started_at;
        r.start = std::move(start);
        return r;
    };
    auto later = *process::start_of(started[1]);
    ++later.ticks;
    auto other_boot = *process::start_of(started[1]);
    other_boot.boot_id = "another boot";
    const std::vector<store::ProcessRow> rows{
        row(started[0], now - 30'000, *first),         // the clock stepped 30 s forward since
        row(started[0], now + 30'000, *first),         // … or back
        row(started[0], now + 86'400'000, *first),     // … or a day
        row(started[1], now, later),                   // its id names a later process
        row(started[1], now, other_boot),              // recorded in another boot
        row(2'000'000'000, now, *first),               // gone
    };
    const std::vector<bool> verdicts{true, true, true, false, false, false};
    EXPECT_EQ(process::still_ours_now(rows), verdicts);
    for (std::size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(run(process::still_ours(rows[i])), verdicts[i]) << i;
    for (pid_t pid : started) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
}

TEST(ProcessStart, ALeaderThatEndedLeavesItsLivingGroupOurs) {
    const store::ProcessStart start{"boot", 500};
    auto leader = [](std::uint64_t ticks, char state = 'S') { return proc::Stat{42, state, 1, 42, ticks}; };
    struct Case {
        process::Seen seen;
        bool ours;
    };
    const Case cases[] = {
        {{"boot", leader(500), true}, true},
        {{"boot", leader(500, 'Z'), true}, true},   // the leader ended, not yet collected
        {{"boot", std::nullopt, true}, true},       // the leader is gone, members live on
        {{"boot", std::nullopt, false}, false},
        {{"boot", leader(501), true}, false},
        {{"other", leader(500), true}, false},
        {{std::nullopt, leader(501), true}, true},  // the boot unreadable: the group's existence counts
        {{std::nullopt, std::nullopt, false}, false},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(process::ours_by_start(start, cases[i].seen), cases[i].ours) << i;
}

TEST_F(ProcessTest, ReapsStaleGroupsOnly) {
    pid_t stale = start_session(), job = start_session(), handed = start_session(), reused = start_session();
    ASSERT_TRUE(leading_their_groups({stale, job, handed, reused}));
    auto now = store::now_ms();
    ASSERT_TRUE(store->record_process(stale, now, "claude", "left behind"));
    ASSERT_TRUE(store->record_process(job, now, "job", "a job"));
    ASSERT_TRUE(store->record_process(handed, now, "codex", "handed over"));
    ASSERT_TRUE(store->record_process(reused, now - 3'600'000, "claude", "not ours any more"));
    ASSERT_TRUE(store->record_process(2'000'000'000, now, "claude", "gone long ago"));

    auto count = run(process::reap_stale_groups(*store, {handed}));
    ASSERT_TRUE(count) << count.error().full();
    EXPECT_EQ(*count, 1u);
    EXPECT_FALSE(posix::process_alive(stale));  // ended and collected
    EXPECT_TRUE(process::group_alive(job));
    EXPECT_TRUE(process::group_alive(handed));
    EXPECT_TRUE(process::group_alive(reused));
    std::vector<std::int64_t> left = recorded();
    std::sort(left.begin(), left.end());
    std::vector<std::int64_t> want{job, handed};
    std::sort(want.begin(), want.end());
    EXPECT_EQ(left, want);

    for (pid_t pid : {job, handed, reused}) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
}

}  // namespace
