#include "base/log.hpp"
#include "base/log_output.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "eventually.hpp"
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

// A pipe whose reading end the test drains when it chooses; the writing end holds one page.
struct SmallPipe {
    SmallPipe() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        read_end = fds[0];
        write_end = fds[1];
        ::fcntl(write_end, F_SETPIPE_SZ, 4096);
        ::fcntl(read_end, F_SETFL, O_NONBLOCK);
    }
    ~SmallPipe() {
        ::close(read_end);
        ::close(write_end);
    }
    // Appends what the pipe holds now.
    void read_into(std::string& text) const {
        char buf[4096];
        for (ssize_t n; (n = ::read(read_end, buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
    }
    int read_end = -1;
    int write_end = -1;
};

std::vector<std::string> split_lines(std::string_view text) {
    std::vector<std::string> out;
    for (std::size_t at = 0; at < text.size();) {
        auto end = text.find('\n', at);
        if (end == std::string_view::npos) end = text.size();
        out.emplace_back(text.substr(at, end - at));
        at = end + 1;
    }
    return out;
}

std::size_t number_in(std::string_view text, std::string_view after) {
    auto at = text.find(after);
    if (at == std::string_view::npos) return 0;
    std::size_t n = 0;
    const auto* from = text.data() + at + after.size();
    std::from_chars(from, text.data() + text.size(), n);
    return n;
}

TEST(LogBackgroundOutput, AStuckReaderNeverHoldsTheWriterAndLeftOutLinesAreCountedWhereTheyWere) {
    SmallPipe pipe;
    orvane::log::BackgroundOutput out(pipe.write_end, 8 * 1024);
    constexpr std::size_t kLines = 1'000;
    std::atomic<bool> handed{false};
    // Nobody reads while a hundred times the pipe's room is handed over: every call returns.
    std::thread logger([&] {
        for (std::size_t i = 0; i < kLines; ++i) out.put("line " + std::to_string(i) + std::string(90, '.') + "\n");
        handed = true;
    });
    const bool returned = orvane::testing::eventually([&] { return handed.load(); });
    logger.join();
    ASSERT_TRUE(returned);

    std::string text;
    ASSERT_TRUE(orvane::testing::eventually([&] {
        pipe.read_into(text);
        return text.find("left out") != std::string::npos && out.drain(std::chrono::milliseconds(0));
    }));
    out.put("after\n");
    ASSERT_TRUE(orvane::testing::eventually([&] {
        pipe.read_into(text);
        return text.ends_with("after\n");
    }));

    // The lines written keep their order; each count stands where its lines were left out, and
    // the written and the counted add up to every line handed over.
    const auto lines = split_lines(text);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "after");
    std::size_t next = 0, counted = 0, written = 0;
    for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
        const auto& line = lines[i];
        if (line.ends_with(" log lines left out while the output was not read")) {
            EXPECT_NE(line.find("Z warning orvane: "), std::string::npos) << line;
            const auto n = number_in(line, "orvane: ");
            EXPECT_GT(n, 0u) << line;
            next += n;
            counted += n;
            continue;
        }
        ASSERT_TRUE(line.starts_with("line ")) << line;
        EXPECT_EQ(number_in(line, "line "), next) << line;
        ++next;
        ++written;
    }
    EXPECT_EQ(written + counted, kLines);
    EXPECT_GT(counted, 0u);
    EXPECT_EQ(number_in(lines.front(), "line "), 0u);
}

TEST(LogBackgroundOutput, DrainingWaitsOnlyAsLongAsItIsAllowed) {
    SmallPipe pipe;
    orvane::log::BackgroundOutput out(pipe.write_end, 64 * 1024);
    for (int i = 0; i < 100; ++i) out.put(std::string(199, 'x') + "\n");
    // The pipe takes a page of the 20,000 bytes: the rest waits on a reader.
    EXPECT_FALSE(out.drain(std::chrono::milliseconds(20)));
    std::string text;
    ASSERT_TRUE(orvane::testing::eventually([&] {
        pipe.read_into(text);
        return text.size() == 20'000 && out.drain(std::chrono::milliseconds(0));
    }));
    EXPECT_EQ(text, [] {
        std::string all;
        for (int i = 0; i < 100; ++i) all += std::string(199, 'x') + "\n";
        return all;
    }());
}

}  // namespace
