// Descriptors at an exec: only what was duplicated for the next image, and what the caller names,
// stays open across it.
#include "base/posix.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

namespace orvane::posix {
namespace {

bool closes_at_exec(int fd) { return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }

TEST(CloseUnhandedAtExec, OnlyTheHandedAndTheNamedStayOpen) {
    int plain[2];
    ASSERT_EQ(::pipe(plain), 0);  // opened without the mark, as a library might
    int named[2];
    ASSERT_EQ(::pipe(named), 0);
    // Duplicated by a hand-over that was then abandoned: no longer handed once the next begins.
    auto stale = dup_for_exec(plain[0]);
    ASSERT_TRUE(stale);
    begin_handing();
    auto handed = dup_for_exec(plain[1]);
    ASSERT_TRUE(handed);
    ASSERT_FALSE(closes_at_exec(plain[0]));

    EXPECT_GE(close_unhanded_at_exec({named[0]}), 4u);
    EXPECT_TRUE(closes_at_exec(plain[0]));
    EXPECT_TRUE(closes_at_exec(plain[1]));
    EXPECT_TRUE(closes_at_exec(*stale));
    EXPECT_TRUE(closes_at_exec(named[1]));
    EXPECT_FALSE(closes_at_exec(*handed));
    EXPECT_FALSE(closes_at_exec(named[0]));
    // The standard streams are the next image's too.
    EXPECT_FALSE(closes_at_exec(2));

    begin_handing();
    for (int fd : {plain[0], plain[1], named[0], named[1], *stale, *handed}) ::close(fd);
}

}  // namespace
}  // namespace orvane::posix
