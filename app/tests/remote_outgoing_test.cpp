// Tasks started from here on another station: their records are followed pass by pass, their new
// notices and their end reach the calling session once, across failures, attaches and restarts.
#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>

#include <filesystem>
#include <fstream>
#include <latch>
#include <memory>
#include <set>
#include <string>

#include "base/blocking.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "remote_fixture.hpp"

namespace orvane::remote {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using testing::RemoteCallerTest;

bj::value task_answer(std::string_view state, bj::array notices) {
    return bj::object{{"key", "k"},
                      {"job", bj::object{{"id", "remote_x"}, {"state", state}}},
                      {"log", "line\n"},
                      {"notices", std::move(notices)}};
}
bj::array notices(std::initializer_list<std::string_view> texts) {
    bj::array out;
    for (auto t : texts) out.push_back(bj::object{{"text", t}});
    return out;
}

class Delivery : public RemoteCallerTest {
protected:
    Delivery() { attach(); }

    // A record of task `key` started from session sa on `station`, followed from now on.
    void follow(std::string_view key, bool delivered = false, std::string_view station = "B") {
        const fs::path path = remote->outgoing("w1", "sa", station, key);
        bj::object r{{"workspace", "w1"}, {"session", "sa"}, {"station", station}, {"key", key}, {"delivered", delivered}};
        ASSERT_TRUE(write(path, r));
    }
    // B answers task.get with `answers` in turn (none: unreachable), the last one again and again.
    void answers(std::vector<std::optional<bj::value>> list) {
        script->answer = [this, list = std::move(list)](const std::string&,
                                                        const bj::value& request) -> std::optional<Result<bj::value>> {
            if (text(request, "method") != "task.get") return std::nullopt;
            const auto& next = list[std::min(gets++, list.size() - 1)];
            if (!next) return fail("peer unavailable or does not support station RPC");
            return *next;
        };
    }
    std::string notice_of(const bj::value& answer) const { return "sa: Remote task k on B: " + json::write(answer); }

    std::size_t gets = 0;
};

TEST_F(Delivery, NewNoticesAndTheEndReachTheSessionOnce) {
    const bj::value ended = task_answer("exited", notices({"half way", "done"}));
    const bj::value half = task_answer("running", notices({"half way"}));
    const bj::value quiet = task_answer("running", {});
    struct Case {
        std::string_view name;
        std::vector<std::optional<bj::value>> answers;
        // Tells refused before the first one is taken.
        std::size_t refused_tells;
        std::vector<std::string> told;
    };
    const Case cases[] = {
        {"ended before the first pass", {ended}, 0, {notice_of(ended)}},
        {"a notice on the way", {quiet, quiet, half, half, half, ended}, 0, {notice_of(half), notice_of(ended)}},
        {"unreachable for a while", {std::nullopt, std::nullopt, std::nullopt, ended}, 0, {notice_of(ended)}},
        {"the session refusing for a while", {ended}, 3, {notice_of(ended)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tells.clear();
        tell_calls = 0;
        gets = 0;
        answers(c.answers);
        tell_fails = c.refused_tells > 0;
        follow("k");
        remote->watch(record_path("k"));
        if (c.refused_tells > 0) {
            ASSERT_TRUE(until([&] { return tell_calls >= c.refused_tells; }));
            // Nothing is recorded for a notice that did not reach the session.
            EXPECT_EQ(json::write(record("k")),
                      R"({"workspace":"w1","session":"sa","station":"B","key":"k","delivered":false})");
            tell_fails = false;
        }
        ASSERT_TRUE(until([&] { return remote->watching() == 0; }));
        EXPECT_EQ(tells, c.told);
        EXPECT_EQ(record("k").at("delivered"), true);
        EXPECT_EQ(record("k").at("notices"), ended.at("notices"));
        // No pass after the end.
        EXPECT_EQ(gets, std::max(c.answers.size(), c.refused_tells + 1));
    }
}

TEST_F(Delivery, AttachFollowsEachUndeliveredRecordOnce) {
    answers({task_answer("exited", {})});
    follow("k");
    follow("old", true);
    // A record's temporary copy is no record.
    ASSERT_TRUE(files::write_atomic(remote->dir().outgoing() / "x.tmp.1.1",
                                    R"({"workspace":"w1","session":"sa","station":"C","key":"t","delivered":false})"));
    attach();
    attach();
    ASSERT_TRUE(until([&] { return !tells.empty() && remote->watching() == 0; }));
    EXPECT_EQ(tells.size(), 1u);
    EXPECT_EQ(gets, 1u);
    for (const auto& [station, request] : script->sent) {
        EXPECT_EQ(station, "B");
        EXPECT_EQ(text(request, "key"), "k");
    }
    EXPECT_EQ(json::write(script->sent.front().second),
              R"({"method":"task.get","workspace":"w1","session":"sa","key":"k"})");
}

TEST_F(Delivery, AttachFollowsEveryRecordOfALongListing) {
    // More records than one turn of the loop takes up.
    answers({task_answer("exited", {})});
    constexpr std::size_t kRecords = 150;
    for (std::size_t i = 0; i < kRecords; ++i) follow("k" + std::to_string(i));
    attach();
    ASSERT_TRUE(until([&] { return tells.size() == kRecords && remote->watching() == 0; })) << tells.size();
    std::set<std::string> asked;
    for (const auto& [station, request] : script->sent) asked.insert(text(request, "key"));
    EXPECT_EQ(asked.size(), kRecords);
    EXPECT_EQ(gets, kRecords);
    for (std::size_t i = 0; i < kRecords; ++i) EXPECT_EQ(record("k" + std::to_string(i)).at("delivered"), true);
}

TEST_F(Delivery, AServiceGoneWhileItsRecordsAreListedFollowsNothing) {
    answers({task_answer("exited", {})});
    for (std::size_t i = 0; i < 40; ++i) follow("k" + std::to_string(i));
    // The pool's two threads held, so that the listing waits behind them.
    std::latch open(1);
    auto blocked = [&open] { open.wait(); };
    boost::asio::post(pool, blocked);
    boost::asio::post(pool, blocked);
    attach();
    // Turns of the loop enough for the attach to start the listing.
    for (int turn = 0; turn < 8; ++turn) loop.run(boost::asio::post(loop.io.get_executor(), boost::asio::use_awaitable));
    remote.reset();
    open.count_down();
    // Both threads held at once again: the listing queued before has ended, and its answer
    // reached the loop ahead of this one's.
    // Shared: the thread whose wait is not awaited may still be leaving it when the test ends.
    auto both = std::make_shared<std::latch>(2);
    auto held = [both] { both->arrive_and_wait(); };
    boost::asio::post(pool, held);
    loop.run(offload(pool, held));
    EXPECT_EQ(gets, 0u);
    EXPECT_TRUE(tells.empty());
}

TEST_F(Delivery, ANewProcessDeliversTheEndOfATaskStartedBeforeIt) {
    prepare("k", "until [ -e go ]; do sleep 0.05; done");
    ok("station_task", R"({"station":"B","key":"k","action":"start"})");
    ASSERT_TRUE(until([&] { return script->count("task.get") > 0; }));
    loop.run(remote->shutdown());
    remote = make_service();
    attach();
    std::ofstream(task_work("k") / "go");
    ASSERT_TRUE(until([&] { return !tells.empty() && remote->watching() == 0; }));
    ASSERT_EQ(tells.size(), 1u);
    EXPECT_NE(tells[0].find("\"state\":\"exited\""), std::string::npos) << tells[0];
    EXPECT_EQ(record("k").at("delivered"), true);
}

}  // namespace
}  // namespace orvane::remote
