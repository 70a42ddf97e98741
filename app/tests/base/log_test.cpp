#include "base/log.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "log_capture.hpp"

namespace {

using orvane::log::ErrorText;

TEST(LogErrorText, TheMessageThenTheOtherFieldsWithTheErrorApart) {
    struct Case {
        std::string_view message;
        orvane::log::Fields fields;
        std::string text;
        std::optional<std::string> error;
    };
    const Case cases[] = {
        {"connect failed", {}, "connect failed", std::nullopt},
        {"connect failed", {{"error", "refused"}}, "connect failed", "refused"},
        {"connect failed",
         {{"connect", "live"}, {"error", "token \"x\" refused"}, {"attempt", "2 of 3"}},
         "connect failed (connect=live, attempt=2 of 3)",
         "token \"x\" refused"},
        {"turn failed", {{"session", "a:b"}}, "turn failed (session=a:b)", std::nullopt},
    };
    for (const auto& c : cases) {
        auto got = orvane::log::error_text(c.message, c.fields);
        EXPECT_EQ(got.text, c.text) << c.message;
        EXPECT_EQ(got.error, c.error) << c.text;
    }
}

// The hook is the process's: one test sets it, records only while it runs, and checks that an
// ERROR logged inside the hook is not handed to it again (no report of a report).
std::mutex seen_mutex;
std::vector<ErrorText> seen;
std::atomic<bool> recording{false};

TEST(LogErrorHook, GetsEachErrorAfterItsLineButNeverItsOwnErrors) {
    orvane::testing::LogCapture capture;
    const bool set = orvane::log::set_error_hook([](const ErrorText& e) {
        if (!recording.load()) return;
        {
            std::lock_guard lock(seen_mutex);
            seen.push_back(e);
        }
        orvane::log::error("reporting failed", {{"error", "inside the hook"}});
    });
    ASSERT_TRUE(set);
    EXPECT_FALSE(orvane::log::set_error_hook([](const ErrorText&) {}));
    recording = true;
    orvane::log::warn("not an error", {{"error", "w"}});
    orvane::log::error("connect failed", {{"connect", "live"}, {"error", "refused"}});
    std::thread other([] { orvane::log::error("from another thread"); });
    other.join();
    recording = false;
    std::lock_guard lock(seen_mutex);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].text, "connect failed (connect=live)");
    EXPECT_EQ(seen[0].error, "refused");
    EXPECT_EQ(seen[1].text, "from another thread");
    // The hook's own ERROR was written to the log all the same.
    auto lines = capture.lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "error reporting failed error=\"inside the hook\""), lines.end());
}

}  // namespace
