// The runtime interfaces' shared parts: defaults of the interfaces, the event queue, the
// payload helpers and the clean environment.
#include <stdlib.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "asio_test.hpp"
#include "runtime/runtime.hpp"

namespace asio = boost::asio;
using namespace orvane;
using namespace orvane::runtime;

namespace {

template <class T>
T run(asio::io_context& io, asio::awaitable<T> a) {
    std::optional<T> out;
    orvane::testing::run_async(io, [&](asio::io_context&) -> asio::awaitable<void> { out.emplace(co_await std::move(a)); });
    return std::move(*out);
}

// A driver that overrides only what it must.
class BareDriver : public AgentDriver {
public:
    RuntimeKind kind() const override { return RuntimeKind::claude; }
    asio::awaitable<Result<std::shared_ptr<AgentSession>>> open(OpenRequest, EventSender) override {
        co_return fail("not here");
    }
    asio::awaitable<void> shutdown() override { co_return; }
    asio::awaitable<Result<std::shared_ptr<AgentSession>>> adopt_session(boost::json::value, EventSender) override {
        co_return fail("not here");
    }
};

TEST(Runtime, DriverDefaultsHandOverNothingAndAcceptAnything) {
    asio::io_context io;
    BareDriver driver;
    auto handed = run(io, driver.hand_off());
    ASSERT_TRUE(handed);
    EXPECT_TRUE(handed->is_null());
    for (auto v : {boost::json::value(nullptr), boost::json::value(42), boost::json::value({{"hosts", 1}})})
        EXPECT_TRUE(run(io, driver.adopt(v)));
}

TEST(Runtime, FailureClassNamesFollowTheirNumbers) {
    const char* names[] = {"auth", "rate_limit", "model", "exited", "other"};
    for (int i = 0; i < 5; ++i) EXPECT_EQ(name(static_cast<FailureClass>(i)), names[i]);
}

TEST(Runtime, LiveDeltaFields) {
    struct Case {
        int field;
        runtime::LiveField want;
    };
    for (auto c : {Case{0, runtime::LiveField::text}, Case{1, runtime::LiveField::input}, Case{2, runtime::LiveField::output}}) {
        auto e = live_delta("step-1", c.field, "piece");
        auto* d = std::get_if<runtime::LiveEvent::Delta>(&e.what);
        ASSERT_TRUE(d);
        EXPECT_EQ(d->id, "step-1");
        EXPECT_EQ(d->field, c.want);
        EXPECT_EQ(d->text, "piece");
    }
}

TEST(Runtime, CleanEnvLeavesOutOnlyTheListedNames) {
    ::setenv("ORVANE_TEST_CLEAN_A", "a=1", 1);
    ::setenv("ORVANE_TEST_CLEAN_B", "", 1);
    auto all = clean_env({});
    EXPECT_EQ(all.at("ORVANE_TEST_CLEAN_A"), "a=1");
    EXPECT_EQ(all.at("ORVANE_TEST_CLEAN_B"), "");
    EXPECT_EQ(all.at("PATH"), ::getenv("PATH"));

    const std::string_view drop[] = {"ORVANE_TEST_CLEAN_A", "ORVANE_TEST_NOT_SET", "orvane_test_clean_b"};
    auto some = clean_env(drop);
    EXPECT_FALSE(some.contains("ORVANE_TEST_CLEAN_A"));
    EXPECT_TRUE(some.contains("ORVANE_TEST_CLEAN_B"));  // names match exactly, case included
    EXPECT_EQ(some.size(), all.size() - 1);
    ::unsetenv("ORVANE_TEST_CLEAN_A");
    ::unsetenv("ORVANE_TEST_CLEAN_B");
}

TEST(Runtime, EventQueueKeepsOrderAndClosesWithItsSenders) {
    asio::io_context io;
    auto [tx, rx] = queue::channel<RuntimeEvent>(io.get_executor());
    {
        EventSender second = tx;
        tx.send({RuntimeEvent::TurnStarted{}});
        second.send({RuntimeEvent::Live{live_delta("s", 0, "hi")}});
        tx.send({RuntimeEvent::TurnEnded{TurnOutcome::failed("no", FailureClass::rate_limit)}});
    }
    { auto gone = std::move(tx); }
    std::vector<std::size_t> kinds;
    std::optional<TurnOutcome> outcome;
    run(io, [&]() -> asio::awaitable<bool> {
        while (auto e = co_await rx.recv()) {
            kinds.push_back(e->what.index());
            if (auto* end = e->as<RuntimeEvent::TurnEnded>()) outcome = end->outcome;
        }
        co_return true;
    }());
    EXPECT_THAT(kinds, ::testing::ElementsAre(1, 0, 2));  // TurnStarted, Live, TurnEnded
    EXPECT_EQ(outcome, TurnOutcome::failed("no", FailureClass::rate_limit));
}

TEST(Runtime, EventsSentAfterTheReceiverWentAreDropped) {
    asio::io_context io;
    auto [tx, rx] = queue::channel<RuntimeEvent>(io.get_executor());
    EXPECT_FALSE(tx.closed());
    { auto gone = std::move(rx); }
    EXPECT_TRUE(tx.closed());
    tx.send({RuntimeEvent::Exited{"SIGTERM"}});  // neither blocks nor fails
}

}  // namespace
