// Facts about processes from /proc.
#include "base/proc.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace orvane::proc {
namespace {

TEST(Proc, StatLines) {
    // After "pid (comm) state ppid pgrp session": fields 7 to 21 (tty, …, threads, itrealvalue),
    // the start tick, then vsize and more.
    const std::string tail = " 0 -1 4194560 100 0 0 0 0 0 0 0 20 0 1 0 {} 1000 5";
    auto line = [&](std::string head, std::string ticks = "123456") {
        std::string t = tail;
        t.replace(t.find("{}"), 2, ticks);
        return head + t + "\n";
    };
    struct Case {
        std::string text;
        std::optional<Stat> stat;
    };
    const Case cases[] = {
        {line("42 (sleep) S 1 42 42"), Stat{42, 'S', 1, 42, 123456}},
        // A command name may hold blanks and parentheses: it ends at the last ')'.
        {line("7 (a) (b) Z 3 4 4"), Stat{7, 'Z', 3, 4, 123456}},
        {line("7 (x y) R 3 4 4", "18446744073709551615"), Stat{7, 'R', 3, 4, 18446744073709551615u}},
        {line("7 (x) R 3 4 4", "-1"), std::nullopt},
        {line("7 (x) RS 3 4 4"), std::nullopt},
        {line("x (x) R 3 4 4"), std::nullopt},
        {"7 (x) R 3 4 4 0 0\n", std::nullopt},
        {"7 x R 3 4 4\n", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_stat(c.text), c.stat) << c.text;
}

TEST(Proc, ThisProcessAndAnEndedChild) {
    auto self = read_stat(::getpid());
    ASSERT_TRUE(self);
    EXPECT_EQ(self->pid, ::getpid());
    EXPECT_EQ(self->ppid, ::getppid());
    EXPECT_EQ(self->pgrp, ::getpgrp());
    EXPECT_GT(self->start_ticks, 0u);
    EXPECT_EQ(read_stat(::getpid())->start_ticks, self->start_ticks);
    EXPECT_TRUE(runs(::getpid()));
    ASSERT_TRUE(boot_id());
    EXPECT_EQ(boot_id()->size(), 36u);

    const pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    ASSERT_GT(child, 0);
    // Ended but not collected: a zombie, which no longer runs.
    siginfo_t info{};
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT), 0);
    EXPECT_EQ(read_stat(child).value_or(Stat{}).state, 'Z');
    EXPECT_FALSE(runs(child));
    ::waitpid(child, nullptr, 0);
    EXPECT_FALSE(read_stat(child));
}

TEST(Proc, EnvironmentEntries) {
    const std::string env("A=1\0ORVANE_JOB_ID=job_1\0B=\0", 27);
    EXPECT_TRUE(holds_entry(env, "ORVANE_JOB_ID=job_1"));
    EXPECT_TRUE(holds_entry(env, "B="));
    EXPECT_FALSE(holds_entry(env, "ORVANE_JOB_ID=job_"));
    EXPECT_FALSE(holds_entry(env, "ORVANE_JOB_ID=job_12"));
    EXPECT_FALSE(holds_entry(env, "=job_1"));
    EXPECT_TRUE(holds_entry(std::string("X=1", 3), "X=1"));
    EXPECT_TRUE(environ_of(::getpid(), 1 << 20));
    EXPECT_FALSE(environ_of(0, 1 << 20));
}

}  // namespace
}  // namespace orvane::proc
