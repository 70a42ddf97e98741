#include "admin/once.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/json/object.hpp>

#include "asio_test.hpp"

namespace orvane::admin::once {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using namespace std::chrono_literals;

Asked asked(std::string method, std::string target, std::optional<std::string> key) {
    handoff::Request r;
    r.method_string(method);
    r.target(target);
    if (key) r.set("idempotency-key", *key);
    return asked_of(r);
}

TEST(TableKey, NamesViewerPathAndKeyButNotTheQuery) {
    auto base = table_key(asked("POST", "/admin/api/x", "k1"), "a@x.test");
    ASSERT_TRUE(base);
    EXPECT_EQ(*base, std::string("a@x.test\0/x\0k1", 14));
    EXPECT_NE(table_key(asked("POST", "/admin/api/x", "k1"), "b@x.test"), base);
    EXPECT_NE(table_key(asked("POST", "/admin/api/y", "k1"), "a@x.test"), base);
    EXPECT_EQ(table_key(asked("POST", "/admin/api/x?q=2", "k1"), "a@x.test"), base);
    EXPECT_TRUE(table_key(asked("PUT", "/admin/api/x", std::string(200, 'k')), "a@x.test"));

    struct Ignored {
        std::string method;
        std::optional<std::string> key;
    };
    for (const auto& [method, key] : std::vector<Ignored>{{"GET", "k1"},
                                                          {"HEAD", "k1"},
                                                          {"POST", std::string(201, 'k')},
                                                          {"POST", ""},
                                                          {"POST", "\x80"},
                                                          {"POST", "k\x01"},
                                                          {"POST", std::nullopt}})
        EXPECT_EQ(table_key(asked(method, "/admin/api/x", key), "a@x.test"), std::nullopt)
            << method << " " << key.value_or("(none)").size();
}

TEST(KeptResponse, ReplaysAValidStatusHeadersAndBody) {
    Kept kept{1000, {}, "body", {}};
    kept.headers.insert("X-A", "1");
    kept.headers.insert("X-A", "2");
    kept.headers.insert("orvane-idempotent", "0");
    EXPECT_EQ(kept.response().result_int(), 200u);
    kept.status = 42;
    EXPECT_EQ(kept.response().result_int(), 200u);
    kept.status = 409;
    auto res = kept.response();
    mark(res);
    EXPECT_EQ(res.result_int(), 409u);
    EXPECT_EQ(res.body(), "body");
    std::vector<std::string> values;
    for (const auto& f : res) values.push_back(std::string(f.name_string()) + "=" + std::string(f.value()));
    EXPECT_EQ(values, (std::vector<std::string>{"X-A=1", "X-A=2", "orvane-idempotent=1"}));
}

// A long body in frames, counting the frames read.
class Frames : public FrameSource {
public:
    explicit Frames(int& read) : read_(read) {}
    asio::awaitable<Result<std::optional<std::string>>> next() override {
        if (++read_ > 1000) co_return std::nullopt;
        co_return std::optional<std::string>("data: 1\n\n");
    }

private:
    int& read_;
};

class Once : public ::testing::Test, protected testing::Loop {
protected:
    // A route that counts its calls and answers `status` with the count in a header and the body.
    std::function<asio::awaitable<Answer>()> counting(unsigned status = 200) {
        return [this, status]() -> asio::awaitable<Answer> {
            const int n = ++calls;
            if (gate) co_await gate->async_receive(asio::use_awaitable);
            auto res = json_response(status, boost::json::object{{"n", n}});
            res.insert("X-Call", std::to_string(n));
            co_return res;
        };
    }
    Answer once(const std::string& key, unsigned status = 200) { return run(once::run(table, key, counting(status))); }

    std::chrono::steady_clock::time_point now{};
    Table table{[this] { return now; }};
    int calls = 0;
    // When set, the route waits until the test sends on it.
    std::optional<asio::experimental::channel<void(boost::system::error_code)>> gate;
};

std::string dump(const Answer& a) {
    std::string out = std::to_string(a.status()) + "\n";
    for (const auto& f : a.head) out += std::string(f.name_string()) + ": " + std::string(f.value()) + "\n";
    return out + a.head.body();
}

TEST_F(Once, ReplaysTheKeptAnswerWithoutRunningTheRouteAgain) {
    auto first = once("a\0/x\0k1");
    auto second = once("a\0/x\0k1");
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(dump(first), dump(second));
    EXPECT_NE(dump(first).find("X-Call: 1"), std::string::npos);
    once("b\0/x\0k1");
    EXPECT_EQ(calls, 2);
}

TEST_F(Once, KeepsNothingOfAFailedAnswer) {
    EXPECT_EQ(once("k", 500).status(), 500u);
    EXPECT_EQ(once("k", 200).status(), 200u);
    EXPECT_EQ(calls, 2);
    once("k", 200);
    EXPECT_EQ(calls, 2);
}

TEST_F(Once, ReplaysFor600Seconds) {
    once("k");
    now += 599s;
    once("k");
    EXPECT_EQ(calls, 1);
    now += 1s;
    once("k");
    EXPECT_EQ(calls, 2);
    // The prune removes every old answer, whatever its key, and empty idle slots with them.
    now += 600s;
    once("other");
    EXPECT_EQ(table.slots.size(), 1u);
}

TEST_F(Once, RunsTheRouteOnceForTwoRequestsAtOnce) {
    gate.emplace(io, 1);
    std::vector<Answer> answers;
    for (int i = 0; i < 2; ++i)
        asio::co_spawn(io, once::run(table, "k2", counting()), [&](std::exception_ptr, Answer a) {
            answers.push_back(std::move(a));
        });
    ASSERT_TRUE(until([&] { return calls == 1; }));
    gate->try_send(boost::system::error_code{});
    ASSERT_TRUE(until([&] { return answers.size() == 2; }));
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(dump(answers[0]), dump(answers[1]));
}

TEST_F(Once, AnAbandonedRequestLeavesTheSlotEmpty) {
    gate.emplace(io, 1);
    asio::cancellation_signal cancel;
    bool ended = false;
    asio::co_spawn(io, once::run(table, "k", counting()),
                   asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr, Answer) { ended = true; }));
    ASSERT_TRUE(until([&] { return calls == 1; }));
    cancel.emit(asio::cancellation_type::terminal);
    ASSERT_TRUE(until([&] { return ended; }));
    gate.reset();
    // The next keyed request drops the slot the abandoned one left empty.
    once("other");
    EXPECT_FALSE(table.slots.contains("k"));
    once("k");
    EXPECT_EQ(calls, 3);
}

TEST_F(Once, AnOldAnswerBeingReplayedStaysUntilALaterPrune) {
    once("k");
    once("k2");
    now += 600s;
    {
        // As a request replaying it would, this holds the slot through the prune.
        auto held = table.slots.at("k")->mutex.try_lock();
        ASSERT_TRUE(held.owns_lock());
        once("other");
        EXPECT_TRUE(table.slots.contains("k"));
        // The prune stopped at the held one, which was kept first.
        EXPECT_TRUE(table.slots.contains("k2"));
    }
    once("other2");
    EXPECT_FALSE(table.slots.contains("k"));
    EXPECT_FALSE(table.slots.contains("k2"));
    EXPECT_EQ(calls, 4);
}

TEST_F(Once, AFailedAnswersEmptySlotGoesAtTheNextPrune) {
    once("k", 500);
    EXPECT_TRUE(table.slots.contains("k"));
    once("other");
    EXPECT_FALSE(table.slots.contains("k"));
}

// Only a whole answer within the keep limit is kept. A larger or streamed one goes out as the route
// gave it (a stream is never read here) and leaves a mark: the route acted, so a repeat within
// 600 s is refused rather than run again; an answer of 500 or above leaves nothing, as ever.
TEST_F(Once, KeepsOnlyWholeAnswersWithinTheLimitAndRefusesARepeatOfAnyOther) {
    struct Case {
        std::string name;
        std::size_t body;
        bool streamed;
        unsigned status;
        // What a repeat gets: the replay (200), the refusal (409) or a second run.
        unsigned repeat;
        int calls;
    };
    const std::vector<Case> cases{
        {"whole at the limit", kKeepLimit, false, 200, 200, 1},
        {"whole over the limit", kKeepLimit + 1, false, 200, 409, 1},
        {"streamed", 0, true, 200, 409, 1},
        {"streamed client error", 0, true, 404, 409, 1},
        {"whole over the limit, failed", kKeepLimit + 1, false, 502, 502, 2},
        {"streamed, failed", 0, true, 502, 502, 2},
    };
    for (const auto& c : cases) {
        int made = 0;
        int read = 0;
        auto route = [&]() -> asio::awaitable<Answer> {
            ++made;
            handoff::Response head{static_cast<http::status>(c.status), 11};
            head.body() = std::string(c.body, 'x');
            if (!c.streamed) co_return Answer(std::move(head));
            co_return Answer(std::move(head), std::make_shared<Frames>(read));
        };
        auto first = run(once::run(table, c.name, route));
        EXPECT_EQ(first.status(), c.status) << c.name;
        EXPECT_EQ(first.head.body().size(), c.body) << c.name;
        EXPECT_EQ(static_cast<bool>(first.stream), c.streamed) << c.name;
        // The stream is the requester's to read: nothing of it was taken here.
        EXPECT_EQ(read, 0) << c.name;
        const auto* slot = table.slots.contains(c.name) ? table.slots.at(c.name).get() : nullptr;
        ASSERT_TRUE(slot) << c.name;
        if (slot->kept) {
            EXPECT_LE(slot->kept->body.size(), kKeepLimit) << c.name;
        }

        auto again = run(once::run(table, c.name, route));
        EXPECT_EQ(again.status(), c.repeat) << c.name;
        EXPECT_EQ(made, c.calls) << c.name;
        if (c.repeat == 409) {
            EXPECT_TRUE(again.head.body().starts_with(R"({"error":"a request with this idempotency-key was carried out)"))
                << c.name;
        }
        if (c.repeat == 200) {
            EXPECT_EQ(again.head.body().size(), c.body) << c.name;
        }
    }
    // A mark lasts as a kept answer does.
    now += 600s;
    auto later = run(once::run(table, "streamed", [&]() -> asio::awaitable<Answer> {
        co_return json_response(200, boost::json::object{});
    }));
    EXPECT_EQ(later.status(), 200u);
}

}  // namespace
}  // namespace orvane::admin::once
