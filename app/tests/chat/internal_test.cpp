// The built-in chat: its timestamps, its own threads and its names.
#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <thread>

#include "asio_test.hpp"
#include "chat/internal.hpp"

namespace {

using namespace orvane;
using namespace orvane::chat::internal;

TEST(NextTs, StepsOneMicrosecondWithinAMillisecondAndKeepsRisingWhenTheClockGoesBack) {
    TsCounter c;
    const std::uint64_t ms = 1'700'000'000'123;
    EXPECT_EQ(format_ts(c.next(ms)), "1700000000.123000");
    EXPECT_EQ(format_ts(c.next(ms)), "1700000000.123001");
    EXPECT_EQ(format_ts(c.next(ms + 1)), "1700000000.124000");
    // The clock steps back a second: the count goes on from the last value.
    EXPECT_EQ(format_ts(c.next(ms - 1000)), "1700000000.124001");
    EXPECT_EQ(format_ts(c.next(ms - 999)), "1700000000.124002");
    EXPECT_EQ(format_ts(c.next(ms + 2)), "1700000000.125000");
}

TEST(NextTs, FormatsSecondsAndSixDigits) {
    EXPECT_EQ(format_ts(0), "0.000000");
    EXPECT_EQ(format_ts(1'000'001), "1.000001");
    EXPECT_EQ(format_ts(18'446'744'073'709'551'615ull), "18446744073709.551615");

    auto ts = next_ts();
    auto dot = ts.find('.');
    EXPECT_TRUE(dot >= 10 && dot != std::string::npos && ts.size() == dot + 7 &&
                ts.find_first_not_of("0123456789.") == std::string::npos)
        << ts;
    auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
    EXPECT_NEAR(std::stod(ts), static_cast<double>(now.count()), 5.0);
}

std::uint64_t micros_of(const std::string& ts) {
    auto dot = ts.find('.');
    std::uint64_t s = 0, us = 0;
    std::from_chars(ts.data(), ts.data() + dot, s);
    std::from_chars(ts.data() + dot + 1, ts.data() + ts.size(), us);
    return s * 1'000'000 + us;
}

TEST(NextTs, ManyThreadsAtOnceNeverGetTheSameValue) {
    constexpr int kThreads = 8;
    constexpr int kCalls = 100'000;
    std::vector<std::vector<std::uint64_t>> got(kThreads);
    {
        std::vector<std::jthread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&got, t] {
                got[t].reserve(kCalls);
                for (int i = 0; i < kCalls; ++i) got[t].push_back(micros_of(next_ts()));
            });
    }
    std::vector<std::uint64_t> all;
    for (const auto& g : got) {
        EXPECT_TRUE(std::is_sorted(g.begin(), g.end()) && std::adjacent_find(g.begin(), g.end()) == g.end())
            << "one thread's timestamps are not strictly increasing";
        all.insert(all.end(), g.begin(), g.end());
    }
    std::sort(all.begin(), all.end());
    EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end()) << "a timestamp was handed out twice";
    EXPECT_EQ(all.size(), std::size_t{kThreads} * kCalls);
}

InternalChat make_chat() {
    auto names = std::make_shared<const Names>([](std::string_view id) { return "name of " + std::string(id); });
    return InternalChat(names);
}

TEST(InternalChat, PostsOnlyIntoItsOwnChannel) {
    auto chat = make_chat();
    orvane::testing::run_async([&](auto&) -> boost::asio::awaitable<void> {
        chat::ThreadRef own{"TOVIK", "1.0"};
        std::vector<store::Attachment> files{store::Attachment{"a.png", "/nowhere/a.png"}};
        auto first = co_await chat.post(own, "hello", {});
        auto second = co_await chat.post(own, "", files);
        EXPECT_TRUE(first.has_value() && second.has_value());
        if (first && second) {
            EXPECT_LT(micros_of(*first), micros_of(*second));
        }

        for (const char* channel : {"C1", "tovik", "TOVIK ", ""}) {
            chat::ThreadRef other{channel, "1700000000.000001"};
            auto refused = co_await chat.post(other, "hello", {});
            EXPECT_FALSE(refused.has_value()) << channel;
            if (!refused) {
            EXPECT_EQ(refused.error().full(), "no orvane chat " + std::string(channel) + "/1700000000.000001");
        }
        }
    });
}

TEST(InternalChat, NamesEveryoneButItsBotAndNeverFails) {
    auto chat = make_chat();
    EXPECT_EQ(chat.bot_user_id(), "UTOVIK");
    EXPECT_EQ(chat.bot_name(), "");
    EXPECT_EQ(chat.workspace(), std::nullopt);
    chat.working({"TOVIK", "1.0"}, std::nullopt, "正在思考…");
    chat.working({"C1", "1.0"}, "1.1", "");
    orvane::testing::run_async([&](auto&) -> boost::asio::awaitable<void> {
        EXPECT_EQ(co_await chat.user_name("UTOVIK"), std::nullopt);
        EXPECT_EQ(co_await chat.user_name("U1"), "name of U1");
        EXPECT_EQ(co_await chat.user_name("utovik"), "name of utovik");
        EXPECT_EQ(co_await chat.user_email("U1"), std::nullopt);
        chat::ThreadRef own{"TOVIK", "1.0"};
        auto history = co_await chat.history(own, "2.0", 10);
        EXPECT_FALSE(history.has_value());
        auto started = co_await chat.start(nullptr, nullptr);
        EXPECT_TRUE(started.has_value());
        co_await chat.stop();
        // Still posting after stop: the surface has no state to end.
        auto after = co_await chat.post(own, "x", {});
        EXPECT_TRUE(after.has_value());
    });
}

}  // namespace
