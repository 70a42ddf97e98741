#include <gtest/gtest.h>

#include <fstream>

#include "hub_fixture.hpp"
#include "base/text.hpp"
#include "hub/handed.hpp"
#include "log_capture.hpp"

namespace orvane::hub::admin_test {
namespace {

namespace fs = std::filesystem;
using orvane::testing::ok;
using Setting = Hub::Setting;

const Setting not_given;
const Setting cleared{std::optional<std::string>()};
Setting text(std::string s) { return Setting{std::optional<std::string>(std::move(s))}; }

class HubAdmin : public orvane::testing::HubFixture {
protected:
    store::SessionRow row(const std::string& key) { return *ok(store->get_session(key)); }
    Status configure(const std::string& key, Setting profile, Setting model, Setting effort) {
        return run(hub->configure(key, std::move(profile), std::move(model), std::move(effort)));
    }
    std::string error_of(Status s) { return s ? "" : s.error().full(); }
    bool logged(const orvane::testing::LogCapture& logs, std::string_view what) {
        return std::ranges::any_of(logs.lines(), [&](const std::string& l) { return l.find(what) != std::string::npos; });
    }
    // Starts a turn that stays open: the session is running.
    void start_turn(const std::string& key) {
        auto t = thread(key + ".0", key);
        ok(store->deliver(t, person_says(t, "go"), {key}));
        ok(hub->actor(row(key)))->kick();
        ASSERT_TRUE(until([&] { return hub->process_state(key) == "running"; }));
    }
};

TEST(RateLimitFailure, OnlyAFailedTurnWhoseDetailStartsSo) {
    auto turn = [](std::optional<std::string> outcome, std::optional<std::string> detail) {
        store::TurnSummary t;
        t.outcome = std::move(outcome);
        t.detail = std::move(detail);
        return std::optional<store::TurnSummary>(t);
    };
    EXPECT_TRUE(is_rate_limit_failure(turn("failed", "rate_limit")));
    EXPECT_TRUE(is_rate_limit_failure(turn("failed", "rate_limit: 429 too many")));
    EXPECT_FALSE(is_rate_limit_failure(turn("failed", "auth: rate_limit")));
    EXPECT_FALSE(is_rate_limit_failure(turn("failed", "rate_limi")));
    EXPECT_FALSE(is_rate_limit_failure(turn("aborted", "rate_limit")));
    EXPECT_FALSE(is_rate_limit_failure(turn("failed", std::nullopt)));
    EXPECT_FALSE(is_rate_limit_failure(std::nullopt));
}

TEST_F(HubAdmin, ConfigureWithNothingGivenChangesNothingButSaysSo) {
    add("s");
    ok(store->set_session_model("s", std::string("sonnet"), std::string("high")));
    ok(store->set_session_profile("s", "p1", true));
    orvane::testing::LogCapture logs;
    ok(configure("s", not_given, not_given, not_given));
    EXPECT_TRUE(logged(logs, "session changed"));
    auto r = row("s");
    EXPECT_EQ(r.model, "sonnet");
    EXPECT_EQ(r.effort, "high");
    EXPECT_EQ(r.profile, "p1");
    EXPECT_TRUE(r.profile_pinned);
}

TEST_F(HubAdmin, ConfigureModelAndEffort) {
    for (auto& p : config->profiles) p.models = {"claude-sonnet-4-5", "claude-opus-4-1"};
    add("s");
    ok(store->set_session_model("s", std::string("claude-sonnet-4-5"), std::string("high")));
    // The same model spelled otherwise keeps the stored spelling and the effort.
    ok(configure("s", not_given, text("Claude-Sonnet-4-5"), not_given));
    EXPECT_EQ(row("s").model, "claude-sonnet-4-5");
    EXPECT_EQ(row("s").effort, "high");
    // A new model clears the effort and unpins the profile.
    ok(store->set_session_profile("s", "p1", true));
    ok(configure("s", not_given, text("claude-opus-4-1"), not_given));
    EXPECT_EQ(row("s").model, "claude-opus-4-1");
    EXPECT_EQ(row("s").effort, std::nullopt);
    EXPECT_FALSE(row("s").profile_pinned);
}

TEST_F(HubAdmin, AClearedProfileIsChosenAgain) {
    add("s");
    ok(store->set_session_profile("s", "p2", true));
    ok(configure("s", cleared, not_given, not_given));
    auto r = row("s");
    EXPECT_FALSE(r.profile_pinned);
    EXPECT_EQ(r.profile, "p2");  // kept: it still serves
    // A given profile is stored and pinned; an empty text counts as cleared.
    ok(configure("s", text("p1"), not_given, not_given));
    EXPECT_EQ(row("s").profile, "p1");
    EXPECT_TRUE(row("s").profile_pinned);
    ok(configure("s", text(""), not_given, not_given));
    EXPECT_FALSE(row("s").profile_pinned);
}

TEST_F(HubAdmin, ConfigureRefusesBeforeChangingAnything) {
    config->profiles.push_back(orvane::testing::test_profile("cx", "Codex one", RuntimeKind::codex, {"gpt-5"}));
    config->profiles[0].models = {"claude-sonnet-4-5"};
    add("s");
    add("x", {}, "codex");
    ok(store->set_session_profile("x", "cx", true));
    ok(store->set_session_model("x", std::string("gpt-5"), std::nullopt));
    const auto levels = hub->model_efforts(RuntimeKind::codex, "gpt-5", "cx");
    ASSERT_FALSE(levels.empty());
    struct Case {
        std::string key;
        Setting profile, model, effort;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"nobody", not_given, not_given, not_given, "unknown session nobody"},
        {"s", text("p9"), not_given, not_given, "unknown profile p9"},
        {"s", text("cx"), not_given, not_given, "「Codex one」不能跑 Claude Code"},
        {"s", text("p1"), text("claude-opus-4-1"), not_given,
         "「First」没有启用 claude-opus-4-1：换一个模型，或先在它的 Profile 里启用"},
        {"x", not_given, text("gpt-9"), not_given, "没有能跑 gpt-9 的 Codex Profile：先在一个 Profile 上启用它"},
        {"x", not_given, not_given, text("extreme"), "Codex 的思考深度只有 " + text::join(levels, "、")},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(error_of(configure(c.key, c.profile, c.model, c.effort)), c.error) << c.error;
    }
    EXPECT_EQ(row("s").profile, "p1");
    EXPECT_EQ(row("x").model, "gpt-5");
    EXPECT_EQ(row("x").effort, std::nullopt);
}

TEST_F(HubAdmin, ARunningSessionIsNotChanged) {
    for (auto& p : config->profiles) p.models = {"claude-sonnet-4-5", "claude-opus-4-1"};
    add("s");
    start_turn("s");
    EXPECT_EQ(error_of(configure("s", not_given, text("claude-opus-4-1"), not_given)),
              "这个会话正在跑，等这一轮结束再改");
    EXPECT_EQ(row("s").model, std::nullopt);
    EXPECT_EQ(hub->process_state("s"), "running");
}

TEST_F(HubAdmin, AfterARateLimitFailureTheSessionGoesOn) {
    add("s");
    ok(store->start_turn_for("t1", "s", "input", {}));
    ok(store->end_turn("t1", "failed", std::string("rate_limit: allowance ran out"), std::nullopt, std::nullopt));
    ok(configure("s", text("p2"), not_given, not_given));
    EXPECT_TRUE(until([&] { return !driver->opens().empty(); }));
}

TEST_F(HubAdmin, DeleteRemovesTheSessionsOwnDirectoryOnly) {
    auto own = fs::path(add("s").workspace);
    fs::create_directories(own.parent_path() / "repos" / "r");
    // An edited row pointing at a person's own directory: the directory stays.
    auto mine = dir.path() / "mine";
    fs::create_directories(mine / "notes");
    add("edited", mine);
    auto copy = hub->transcript_copy("s");
    fs::create_directories(copy.parent_path());
    std::ofstream(copy) << "x";
    ok(hub->actor(row("s")));

    ok(run(hub->delete_session("s")));
    ok(run(hub->delete_session("edited")));
    EXPECT_FALSE(fs::exists(own.parent_path()));
    EXPECT_FALSE(fs::exists(copy));
    EXPECT_TRUE(fs::exists(mine / "notes"));
    EXPECT_FALSE(ok(store->get_session("s")));
    EXPECT_FALSE(ok(store->get_session("edited")));
    EXPECT_EQ(hub->process_state("s"), "cold");
    auto unknown = run(hub->delete_session("s"));
    EXPECT_EQ(error_of(unknown), "unknown session s");
}

TEST_F(HubAdmin, StopMakesAnActorAndEvictMakesNone) {
    add("a");
    add("b");
    run(hub->evict("a"));
    EXPECT_EQ(hub->process_state("a"), "cold");
    ok(run(hub->stop_turn("b")));
    EXPECT_EQ(error_of(run(hub->stop_turn("nobody"))), "unknown session nobody");
}

TEST_F(HubAdmin, SettleNeedsThreeQuietChecksAndFailsAtItsLimit) {
    const auto start = std::chrono::steady_clock::now();
    ok(run(hub->settle(std::chrono::seconds(5))));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(150));
    EXPECT_EQ(error_of(run(hub->settle(std::chrono::milliseconds(0)))), "sessions did not settle within 0 s");
}

}  // namespace
}  // namespace orvane::hub::admin_test

namespace orvane::hub::admin_test {
namespace {

// A driver whose hand-over gives `state`, or fails when it has none.
class HandingDriver final : public runtime::AgentDriver {
public:
    HandingDriver(RuntimeKind kind, std::optional<boost::json::value> state) : kind_(kind), state_(std::move(state)) {}
    RuntimeKind kind() const override { return kind_; }
    boost::asio::awaitable<Result<std::shared_ptr<runtime::AgentSession>>> open(runtime::OpenRequest,
                                                                                 runtime::EventSender) override {
        co_return fail("not here");
    }
    boost::asio::awaitable<void> shutdown() override { co_return; }
    boost::asio::awaitable<Result<std::shared_ptr<runtime::AgentSession>>> adopt_session(
        boost::json::value, runtime::EventSender) override {
        co_return fail("nothing to adopt here");
    }
    boost::asio::awaitable<Result<boost::json::value>> hand_off() override {
        if (!state_) co_return fail("a turn is starting");
        co_return *state_;
    }

private:
    RuntimeKind kind_;
    std::optional<boost::json::value> state_;
};

class HandOff : public HubAdmin {
protected:
    std::shared_ptr<Hub> with_drivers(std::vector<std::shared_ptr<runtime::AgentDriver>> drivers) {
        hub::Hub::Wiring wiring;
        wiring.executor = io.get_executor();
        wiring.drivers = std::move(drivers);
        wiring.config = [this] { return std::shared_ptr<const config::Config>(config); };
        wiring.store = store;
        return Hub::create(std::move(wiring));
    }
};

TEST_F(HandOff, AFailingDriverBeforeAnyStateStopsTheHandOver) {
    auto h = with_drivers({driver, std::make_shared<HandingDriver>(RuntimeKind::codex, std::nullopt)});
    add("s");
    ok(h->notify("s", "a job ended"));
    h->hold(HoldReason::Station);
    auto handed = run(h->hand_off());
    ASSERT_FALSE(handed);
    EXPECT_EQ(handed.error().full(), "codex would not hand over: a turn is starting");
    EXPECT_FALSE(h->held());
    // The session was not taken: it still holds its notice.
    EXPECT_TRUE(ok(h->actor(row("s")))->holds_state());
}

TEST_F(HandOff, SessionsWithNoticesAreKeptWithNullAndQuietOnesLeftOut) {
    auto h = with_drivers({driver, std::make_shared<HandingDriver>(RuntimeKind::codex, boost::json::object{{"hosts", 1}})});
    add("noticed");
    add("quiet");
    h->hold(HoldReason::Station);  // as the hand-over does: the notice starts no turn
    ok(h->notify("noticed", "a job ended"));
    ok(h->actor(row("quiet")));
    orvane::testing::LogCapture logs;
    auto record = ok(run(h->hand_off()));
    ASSERT_EQ(record.sessions.size(), 1u);
    EXPECT_EQ(record.sessions[0].key, "noticed");
    EXPECT_TRUE(record.sessions[0].agent.is_null());
    EXPECT_EQ(record.sessions[0].notices, std::vector<std::string>{"a job ended"});
    EXPECT_TRUE(record.drivers.at(RuntimeKind::claude).is_null());
    EXPECT_EQ(record.drivers.at(RuntimeKind::codex), (boost::json::object{{"hosts", 1}}));
    EXPECT_TRUE(logged(logs, "handed over"));
}

TEST_F(HandOff, ADriverFailingAfterRealStateIsOnlyWarned) {
    auto h = with_drivers({std::make_shared<HandingDriver>(RuntimeKind::claude, boost::json::object{{"x", 1}}),
                           std::make_shared<HandingDriver>(RuntimeKind::codex, std::nullopt)});
    orvane::testing::LogCapture logs;
    auto record = ok(run(h->hand_off()));
    EXPECT_TRUE(logged(logs, "a driver could not hand over"));
    EXPECT_EQ(record.drivers.size(), 1u);
}

}  // namespace
}  // namespace orvane::hub::admin_test
