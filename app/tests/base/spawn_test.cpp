// Running a command to its end under a limit: what it is given and says, and that it is killed
// and reaped when the limit passes or its caller gives up.
#include "base/spawn.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>

#include <cstring>
#include <filesystem>

#include "asio_test.hpp"
#include "error_of.hpp"
#include "eventually.hpp"
#include "process_run.hpp"
#include "temp_dir.hpp"

namespace orvane::spawn {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using orvane::testing::error_of;

SpawnRequest shell(std::string script) {
    SpawnRequest r;
    r.program = "/bin/sh";
    r.args = {"-c", std::move(script)};
    return r;
}

TEST(SpawnRun, FeedsTheInputAndCollectsOutputErrorAndExitCode) {
    Result<Ran> ran = fail("not run");
    orvane::testing::run_async([&](asio::io_context& io) -> awaitable<void> {
        ran = co_await run(io.get_executor(), shell("cat; echo oops >&2; exit 3"), std::chrono::seconds(20), "line\n");
    });
    ASSERT_TRUE(ran) << error_of(ran);
    EXPECT_EQ(ran->out, "line\n");
    EXPECT_EQ(ran->err, "oops\n");
    EXPECT_TRUE(ran->exited());
    EXPECT_EQ(ran->code(), 3);
    EXPECT_FALSE(ran->input_error);
}

TEST(SpawnRun, KeepsOnlyTheFirstMebibyteOfAFloodAndLetsTheCommandEnd) {
    Result<Ran> ran = fail("not run");
    orvane::testing::run_async([&](asio::io_context& io) -> awaitable<void> {
        ran = co_await run(io.get_executor(), shell("head -c 3000000 /dev/zero; head -c 5 /dev/zero >&2"),
                           std::chrono::seconds(20));
    });
    ASSERT_TRUE(ran) << error_of(ran);
    EXPECT_EQ(ran->out.size(), kRunOutputLimit);
    EXPECT_EQ(ran->err.size(), 5u);
    EXPECT_EQ(ran->code(), 0);
}

TEST(SpawnRun, AMissingProgramIsTheSpawnsError) {
    Result<Ran> ran = fail("not run");
    SpawnRequest r;
    r.program = "no-such-program-here";
    r.env = std::map<std::string, std::string, std::less<>>{{"PATH", "/nonexistent"}};
    orvane::testing::run_async([&](asio::io_context& io) -> awaitable<void> {
        ran = co_await run(io.get_executor(), r, std::chrono::seconds(20));
    });
    EXPECT_EQ(error_of(ran).rfind("failed to spawn no-such-program-here", 0), 0u) << error_of(ran);
}

// For the blocking pool: what `run` gives without input, with the calling thread waiting.
TEST(SpawnRunBlocking, GivesWhatRunGives) {
    const char* scripts[] = {
        "cat; echo out; echo oops >&2; exit 3",                 // input closed, both outputs, the exit code
        "head -c 3000000 /dev/zero; head -c 5 /dev/zero >&2",  // a flood is cut, the command still ends
        "echo half; kill -9 $$",                                // ended by a signal
    };
    for (const char* script : scripts) {
        Result<Ran> ran = fail("not run");
        orvane::testing::run_async([&](asio::io_context& io) -> awaitable<void> {
            ran = co_await run(io.get_executor(), shell(script), std::chrono::seconds(20));
        });
        auto blocking = run_blocking(shell(script), std::chrono::seconds(20));
        ASSERT_TRUE(ran && blocking) << script << ": " << error_of(ran) << error_of(blocking);
        EXPECT_EQ(blocking->out, ran->out) << script;
        EXPECT_EQ(blocking->err, ran->err) << script;
        EXPECT_EQ(blocking->status, ran->status) << script;
    }
    SpawnRequest missing;
    missing.program = "no-such-program-here";
    missing.env = std::map<std::string, std::string, std::less<>>{{"PATH", "/nonexistent"}};
    auto ran = run_blocking(missing, std::chrono::seconds(20));
    EXPECT_EQ(error_of(ran).rfind("failed to spawn no-such-program-here", 0), 0u) << error_of(ran);
}

class SpawnChild : public orvane::testing::InTempDir {};

// What the station holds is not the child's: a descriptor without the close-on-exec mark, the
// signals it ignores (SIGPIPE) or blocks (the stop signals, in every thread), its working
// directory when the request names one.
TEST_F(SpawnChild, StartsWithNothingOfTheStationsButWhatItIsGiven) {
    const int leak = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(leak, 3);
    sigset_t held, old;
    sigemptyset(&held);
    sigaddset(&held, SIGUSR2);
    sigaddset(&held, SIGTERM);
    sigaddset(&held, SIGINT);
    ::pthread_sigmask(SIG_BLOCK, &held, &old);
    // Builtins only: a command the shell forks would read the shell's status while the shell
    // blocks its signals around the fork.
    auto script = shell("while read -r key value; do case $key in SigBlk:|SigIgn:) echo $key $value;; esac; done < /proc/$$/status; "
                        "[ -e /proc/$$/fd/" + std::to_string(leak) + " ] && echo leaked; pwd -P");
    script.cwd = dir;
    auto ran = run_blocking(script, std::chrono::seconds(20));
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    ::close(leak);
    ASSERT_TRUE(ran) << error_of(ran);
    EXPECT_EQ(ran->out, "SigBlk: 0000000000000000\nSigIgn: 0000000000000000\n" + std::filesystem::canonical(dir).string() + "\n");

    script.cwd = dir / "missing";
    auto missing = run_blocking(script, std::chrono::seconds(20));
    EXPECT_EQ(error_of(missing), "failed to spawn /bin/sh: " + std::string(std::strerror(ENOENT)));
}

// The station raises its own open files limit to the hard one; a child gets the soft limit the
// station found, and the hard one as it is.
TEST(Spawn, AChildGetsTheOpenFilesLimitFoundBeforeTheRaise) {
    rlimit start{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &start), 0);
    if (start.rlim_max != RLIM_INFINITY && start.rlim_max <= 256) GTEST_SKIP() << "the hard limit is 256 or less";
    // Afterwards what the process found is its own limit again.
    struct Restore {
        rlimit start;
        ~Restore() {
            ::setrlimit(RLIMIT_NOFILE, &start);
            (void)posix::raise_open_files_limit();
            ::setrlimit(RLIMIT_NOFILE, &start);
        }
    } restore{start};
    const rlimit lowered{256, start.rlim_max};
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    auto raised = posix::raise_open_files_limit();
    ASSERT_TRUE(raised) << error_of(raised);
    rlimit now{};
    ::getrlimit(RLIMIT_NOFILE, &now);
    EXPECT_EQ(now.rlim_cur, start.rlim_max);

    auto ran = run_blocking(shell("ulimit -Sn; ulimit -Hn"), std::chrono::seconds(20));
    ASSERT_TRUE(ran) << error_of(ran);
    const std::string hard = start.rlim_max == RLIM_INFINITY ? "unlimited" : std::to_string(start.rlim_max);
    EXPECT_EQ(ran->out, "256\n" + hard + "\n");
}

class SpawnRunKills : public orvane::testing::InTempDir {
protected:
    // The command writes its pid, then sleeps with its output open.
    SpawnRequest sleeper() { return shell("echo $$ > '" + (dir / "pid").string() + "'; exec sleep 60"); }
    bool gone() {
        std::string text = orvane::testing::slurp((dir / "pid").string());
        if (text.empty()) return false;
        // A reaped child is gone; one never waited for would linger as a zombie.
        return ::kill(std::stoi(text), 0) != 0;
    }
};

TEST_F(SpawnRunKills, AtTheLimit) {
    Result<Ran> ran = fail("not run");
    orvane::testing::run_async([&](asio::io_context& io) -> awaitable<void> {
        ran = co_await run(io.get_executor(), sleeper(), std::chrono::milliseconds(300));
    });
    ASSERT_FALSE(ran);
    EXPECT_TRUE(ran.error().is("timeout"));
    EXPECT_TRUE(gone());
}

TEST_F(SpawnRunKills, BlockingAtTheLimit) {
    auto ran = run_blocking(sleeper(), std::chrono::milliseconds(300));
    ASSERT_FALSE(ran);
    EXPECT_TRUE(ran.error().is("timeout"));
    EXPECT_TRUE(gone());
}

TEST_F(SpawnRunKills, WhenTheCallerGivesUp) {
    using namespace asio::experimental::awaitable_operators;
    orvane::testing::run_async([&](asio::io_context& io) -> awaitable<void> {
        auto ex = io.get_executor();
        auto started = [&] { return !orvane::testing::slurp((dir / "pid").string()).empty(); };
        // The wait is given up once the command runs.
        auto which = co_await (run(ex, sleeper(), std::chrono::seconds(60)) ||
                               orvane::testing::eventually(started, std::chrono::seconds(20), asio::use_awaitable));
        EXPECT_EQ(which.index(), 1u);
    });
    EXPECT_TRUE(gone());
}

}  // namespace
}  // namespace orvane::spawn
