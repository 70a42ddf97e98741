// The table of running connects, driven with scripted surfaces whose start succeeds, fails or
// hangs and whose socket changes on demand.
#include "connections.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/object.hpp>

#include <map>
#include <mutex>

#include "asio_test.hpp"
#include "base/json.hpp"
#include "call_journal.hpp"
#include "config.hpp"
#include "log_capture.hpp"

namespace {

using namespace orvane;
using connections::ConnectState;
using connections::Connections;
using chat::SocketState;
namespace asio = boost::asio;

// What the scripted surfaces did, in order ("start c1#1", "stop c1#1", ...).
using Journal = orvane::testing::CallJournal;

enum class Script { succeed, fail, hang, refuse };

class ScriptedConnection : public chat::Connection {
public:
    ScriptedConnection(std::string name, Script script, std::shared_ptr<Journal> journal, asio::any_io_executor ex)
        : name_(std::move(name)), script_(script), journal_(std::move(journal)), gate_(ex) {
        gate_.expires_at(asio::steady_timer::time_point::max());
    }

    std::string bot_user_id() const override {
        std::lock_guard lock(mutex_);
        return identity_ ? identity_->bot_user_id : std::string();
    }
    asio::awaitable<Status> start(std::shared_ptr<chat::ChatSurface> self, chat::InboundHandler inbound) override {
        journal_->add("start " + name_);
        self_is_me = self.get() == this;
        inbound_ = std::move(inbound);
        if (script_ == Script::fail) co_return fail(Error("auth.test failed").context("slack: invalid_auth"));
        if (script_ == Script::hang) {
            boost::system::error_code ec;
            co_await gate_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        }
        co_return Status{};
    }
    asio::awaitable<Result<std::string>> post(chat::ThreadRef, std::string, std::vector<store::Attachment>) override {
        co_return "1.000001";
    }
    asio::awaitable<std::optional<std::string>> user_name(std::string) override { co_return std::nullopt; }
    asio::awaitable<void> stop() override {
        journal_->add("stop " + name_);
        co_return;
    }
    SocketState socket() const override { return *socket_.borrow(); }
    std::optional<chat::SlackIdentity> identity() const override {
        std::lock_guard lock(mutex_);
        return identity_;
    }
    watch::Receiver<SocketState> changes() const override { return socket_.subscribe(); }
    asio::awaitable<Status> refresh_identity() override {
        journal_->add("refresh " + name_);
        socket_.send(socket_.borrow());
        co_return Status{};
    }

    // What the service would report.
    void learn_identity(std::string bot_user_id) {
        std::lock_guard lock(mutex_);
        identity_ = chat::SlackIdentity{"Acme", "T1", "https://acme.slack.com/", std::move(bot_user_id), "orvane", "B1",
                                        std::nullopt};
    }
    void set_socket(SocketState s) { socket_.send(std::make_shared<const SocketState>(std::move(s))); }
    void release() { gate_.cancel(); }
    // Hands an event to the inbound handler given at start.
    asio::awaitable<Status> deliver(chat::ChatEvent event) { co_return co_await (*inbound_)(std::move(event)); }

    bool self_is_me = false;

private:
    const std::string name_;
    const Script script_;
    const std::shared_ptr<Journal> journal_;
    asio::steady_timer gate_;
    chat::InboundHandler inbound_;
    mutable std::mutex mutex_;
    std::optional<chat::SlackIdentity> identity_;
    watch::Sender<SocketState> socket_{std::make_shared<const SocketState>()};
};

config::Connect connect(std::string id, std::string app = "xapp-1", std::string bot = "xoxb-1") {
    config::Connect c;
    c.id = std::move(id);
    c.kind = "slack";
    c.app_token = std::move(app);
    c.bot_token = std::move(bot);
    return c;
}

std::shared_ptr<const config::Config> config_of(std::vector<config::Connect> connects) {
    auto c = std::make_shared<config::Config>();
    c->connects = std::move(connects);
    return c;
}

std::string json_of(const ConnectState& s) { return json::write(connections::to_json(s)); }

struct Table : orvane::testing::Loop {
    Table() {
        table = Connections::create(
            io.get_executor(),
            [this](const config::Connect& c) -> Result<std::shared_ptr<chat::Connection>> {
                auto script = scripts.contains(c.id) ? scripts[c.id] : Script::succeed;
                if (script == Script::refuse) return fail("slack.botToken must be a bot token (xoxb-…)");
                auto name = c.id + "#" + std::to_string(++made_count[c.id]);
                auto s = std::make_shared<ScriptedConnection>(name, script, journal, io.get_executor());
                if (script == Script::succeed) s->learn_identity("U" + c.id);
                made[c.id] = s;
                return s;
            },
            // A retry's sleep lasts until the test wakes it (or the table cancels it).
            [this](std::chrono::milliseconds wait) -> asio::awaitable<void> {
                waits.push_back(wait);
                auto gate = std::make_shared<asio::steady_timer>(io, asio::steady_timer::time_point::max());
                gates.push_back(gate);
                boost::system::error_code ec;
                co_await gate->async_wait(asio::redirect_error(asio::use_awaitable, ec));
                ++slept;
            });
        table->set_inbound([this](std::string connect, chat::ChatEvent event) -> asio::awaitable<Status> {
            inbound.emplace_back(connect, std::move(event));
            co_return Status{};
        });
    }
    // Ends the newest retry sleep; false when none ever began.
    bool wake() {
        if (gates.empty()) return false;
        gates.back()->cancel();
        return true;
    }
    void apply(std::vector<config::Connect> connects) { run(table->apply(config_of(std::move(connects)))); }
    std::vector<std::string> sorted_ids() {
        auto ids = table->ids();
        std::sort(ids.begin(), ids.end());
        return ids;
    }

    std::shared_ptr<Journal> journal = std::make_shared<Journal>();
    std::map<std::string, Script> scripts;
    std::map<std::string, int> made_count;
    std::map<std::string, std::shared_ptr<ScriptedConnection>> made;
    std::vector<std::pair<std::string, chat::ChatEvent>> inbound;
    std::vector<std::chrono::milliseconds> waits;
    std::vector<std::shared_ptr<asio::steady_timer>> gates;
    std::size_t slept = 0;
    std::shared_ptr<Connections> table;
};

using std::chrono::milliseconds;

using Events = std::vector<std::string>;

TEST(Connections, StartsWantedConnectsAndRestartsOnlyOnANewTokenKey) {
    Table t;
    auto c1 = connect("c1");
    auto c2 = connect("c2");
    auto off = connect("off");
    off.enabled = false;
    auto half = connect("half", "xapp-1", "");
    t.apply({c1, c2, off, half});
    EXPECT_EQ(t.journal->take(), (Events{"start c1#1", "start c2#1"}));
    EXPECT_EQ(t.sorted_ids(), (Events{"c1", "c2"}));
    EXPECT_TRUE(t.made["c1"]->self_is_me);

    // Name, mode and mention settings alone leave a connect running.
    c1.bot_name = "renamed";
    c1.mode = ConnectMode::single_session;
    c1.require_mention = false;
    t.apply({c1, c2});
    EXPECT_EQ(t.journal->take(), Events{});

    // A new bot token: stopped and started again within the same apply, stop first.
    c1.bot_token = "xoxb-2";
    orvane::testing::LogCapture log;
    t.apply({c1, c2});
    EXPECT_EQ(t.journal->take(), (Events{"stop c1#1", "start c1#2"}));
    EXPECT_EQ(log.lines(), (Events{"info disconnecting connect=c1", "info connected connect=c1 bot_user_id=Uc1"}));
    EXPECT_EQ(t.table->chat("c1"), t.made["c1"]);

    // A new app-level token too; then a removed, a disabled and a token-less connect stop.
    c2.app_token = "xapp-2";
    t.apply({c1, c2});
    EXPECT_EQ(t.journal->take(), (Events{"stop c2#1", "start c2#2"}));
    c1.enabled = false;
    t.apply({c1});
    auto events = t.journal->take();
    std::sort(events.begin(), events.end());
    EXPECT_EQ(events, (Events{"stop c1#2", "stop c2#2"}));
    EXPECT_TRUE(t.table->ids().empty());
    EXPECT_EQ(t.table->chat("c1"), nullptr);
}

TEST(Connections, AFailedStartIsKeptForItsStateUntilFixedOrRemoved) {
    Table t;
    auto bad = connect("bad");
    auto wrong = connect("wrong");
    t.scripts["bad"] = Script::fail;
    t.scripts["wrong"] = Script::refuse;
    orvane::testing::LogCapture log;
    t.apply({bad, wrong, connect("ok")});
    EXPECT_EQ(log.lines(), (Events{R"(error failed to connect connect=bad error="slack: invalid_auth: auth.test failed")",
                                   "info connected connect=ok bot_user_id=Uok",
                                   R"j(error failed to connect connect=wrong error="slack.botToken must be a bot token (xoxb-…)")j"}));
    EXPECT_EQ(t.sorted_ids(), Events{"ok"});
    // Only the outermost message is kept.
    EXPECT_EQ(json_of(t.table->state(bad)), R"({"state":"error","error":"slack: invalid_auth"})");
    EXPECT_EQ(json_of(t.table->state(wrong)), R"j({"state":"error","error":"slack.botToken must be a bot token (xoxb-…)"})j");
    // A failed connect is tried again at every apply.
    t.journal->take();
    t.apply({bad, wrong, connect("ok")});
    EXPECT_EQ(t.journal->take(), Events{"start bad#2"});

    // Fixed: the message goes before the new try, and the try succeeds.
    t.scripts["bad"] = Script::succeed;
    t.apply({bad, wrong});
    t.made["bad"]->set_socket({true, std::nullopt});
    EXPECT_EQ(json_of(t.table->state(bad)), R"({"state":"connected","botUserId":"Ubad","lastError":null,)"
                                            R"("workspace":{"team":"Acme","teamId":"T1","url":"https://acme.slack.com/",)"
                                            R"("botUserId":"Ubad","botName":"orvane","botImage":null}})");
    // Removed from the configuration: its message goes too.
    t.apply({bad});
    EXPECT_EQ(json_of(t.table->state(wrong)), R"({"state":"starting"})");
}

TEST(Connections, AFailedStartIsTriedAgainWithTheSocketsBackOffShowingTheError) {
    Table t;
    auto c1 = connect("c1");
    t.scripts["c1"] = Script::fail;
    t.apply({c1});
    EXPECT_EQ(t.journal->take(), Events{"start c1#1"});
    const std::string failed = R"({"state":"error","error":"slack: invalid_auth"})";
    EXPECT_EQ(json_of(t.table->state(c1)), failed);

    // Each failure in a row waits twice as long, up to a minute.
    for (std::size_t tries = 2; tries <= 8; ++tries) {
        ASSERT_TRUE(t.wake());
        ASSERT_TRUE(t.until([&] { return t.waits.size() == tries; })) << tries;
        EXPECT_EQ(json_of(t.table->state(c1)), failed);
    }
    EXPECT_EQ(t.waits, (std::vector<milliseconds>{milliseconds(1000), milliseconds(2000), milliseconds(4000),
                                                  milliseconds(8000), milliseconds(16000), milliseconds(32000),
                                                  milliseconds(60000), milliseconds(60000)}));
    EXPECT_EQ(t.journal->take().size(), 7u);

    // Slack answers again: the next try connects, and nothing waits any more.
    t.scripts["c1"] = Script::succeed;
    auto notice = t.table->subscribe();
    ASSERT_TRUE(t.wake());
    ASSERT_TRUE(t.until([&] { return t.table->chat("c1") != nullptr; }));
    EXPECT_EQ(t.journal->take(), Events{"start c1#9"});
    EXPECT_EQ(t.table->state(c1).kind, ConnectState::Kind::reconnecting);
    bool announced = false;
    asio::co_spawn(
        t.io, [&]() -> asio::awaitable<void> { announced = co_await notice.changed(); }, asio::detached);
    EXPECT_TRUE(t.until([&] { return announced; })) << "the admin views hear of it";
    EXPECT_EQ(t.waits.size(), 8u);
}

TEST(Connections, ApplyAndStopAllTakeOverAWaitingRetry) {
    Table t;
    auto c1 = connect("c1");
    t.scripts["c1"] = Script::fail;
    t.apply({c1});
    ASSERT_TRUE(t.wake());
    ASSERT_TRUE(t.until([&] { return t.waits.size() == 2; }));

    // An apply tries at once and starts the back-off afresh; the old sleep ends without a try.
    t.apply({c1});
    ASSERT_TRUE(t.until([&] { return t.slept == 2; }));
    EXPECT_EQ(t.waits.back(), milliseconds(1000));
    EXPECT_EQ(t.journal->take(), (Events{"start c1#1", "start c1#2", "start c1#3"}));

    // stop_all ends the waiting retry: nothing starts behind it.
    t.run(t.table->stop_all());
    ASSERT_TRUE(t.until([&] { return t.slept == 3; }));
    t.run_for(milliseconds(20));
    EXPECT_EQ(t.journal->take(), Events{});
    EXPECT_EQ(t.waits.size(), 3u);

    // A connect taken out of the configuration is not tried again either.
    t.apply({c1});
    EXPECT_EQ(t.journal->take(), Events{"start c1#4"});
    t.apply({});
    ASSERT_TRUE(t.until([&] { return t.slept == 4; }));
    t.run_for(milliseconds(20));
    EXPECT_EQ(t.journal->take(), Events{});

    // A connect that was refused (tokens of the wrong kind) waits for a new configuration.
    t.scripts["c1"] = Script::refuse;
    t.apply({c1});
    EXPECT_EQ(t.waits.size(), 4u);
}

TEST(Connections, StateFollowsTheSurfaceAndTheConfiguration) {
    Table t;
    auto c1 = connect("c1");
    t.scripts["c1"] = Script::fail;
    t.apply({c1});

    struct Case {
        const char* name;
        config::Connect connect;
        const char* want;
    };
    auto disabled = c1;
    disabled.enabled = false;
    auto no_app = c1;
    no_app.app_token.clear();
    auto no_bot = c1;
    no_bot.bot_token.clear();
    for (const auto& c : std::vector<Case>{
             {"disabled with a stored error", disabled, R"({"state":"disabled"})"},
             {"no app-level token", no_app, R"({"state":"no_tokens"})"},
             {"no bot token", no_bot, R"({"state":"no_tokens"})"},
             {"not in the table", connect("other"), R"({"state":"starting"})"},
         })
        EXPECT_EQ(json_of(t.table->state(c.connect)), c.want) << c.name;

    // Running, but its bot user id not known yet.
    t.scripts["c1"] = Script::succeed;
    t.scripts["late"] = Script::hang;
    auto late = connect("late");
    asio::co_spawn(t.io, t.table->apply(config_of({c1, late})), asio::detached);
    ASSERT_TRUE(t.until([&] { return t.made.contains("late"); }));
    EXPECT_EQ(json_of(t.table->state(late)), R"({"state":"starting"})");
    t.made["late"]->release();
    ASSERT_TRUE(t.until([&] { return t.table->chat("late") != nullptr; }));
    EXPECT_EQ(json_of(t.table->state(late)), R"({"state":"starting"})");

    auto s = t.made["c1"];
    s->set_socket({true, std::nullopt});
    auto connected = R"({"state":"connected","botUserId":"Uc1","lastError":null,"workspace":{"team":"Acme",)"
                     R"("teamId":"T1","url":"https://acme.slack.com/","botUserId":"Uc1","botName":"orvane",)"
                     R"("botImage":null}})";
    EXPECT_EQ(json_of(t.table->state(c1)), connected);
    s->set_socket({false, "socket closed: 1006"});
    EXPECT_EQ(json_of(t.table->state(c1)),
              R"({"state":"reconnecting","botUserId":"Uc1","lastError":"socket closed: 1006","workspace":{"team":"Acme",)"
              R"("teamId":"T1","url":"https://acme.slack.com/","botUserId":"Uc1","botName":"orvane","botImage":null}})");
    s->set_socket({true, std::nullopt});
    EXPECT_EQ(json_of(t.table->state(c1)), connected);

    // After stop_all: starting, no surface; the keys stay, so nothing restarts without a new apply.
    t.journal->take();
    t.run(t.table->stop_all());
    auto events = t.journal->take();
    std::sort(events.begin(), events.end());
    EXPECT_EQ(events, (Events{"stop c1#2", "stop late#1"}));
    EXPECT_EQ(json_of(t.table->state(c1)), R"({"state":"starting"})");
    EXPECT_EQ(t.table->chat("c1"), nullptr);
    EXPECT_TRUE(t.table->ids().empty());
    t.apply({c1});
    EXPECT_EQ(t.journal->take(), Events{"start c1#3"});
}

TEST(Connections, AHangingStartHoldsBackLaterStartsAndStopAll) {
    Table t;
    t.scripts["a"] = Script::hang;
    t.scripts["b"] = Script::hang;
    bool applied = false, stopped = false;
    auto config = config_of({connect("a"), connect("b")});
    asio::co_spawn(
        t.io,
        [&]() -> asio::awaitable<void> {
            co_await t.table->apply(config);
            applied = true;
        },
        asio::detached);
    asio::co_spawn(
        t.io,
        [&]() -> asio::awaitable<void> {
            co_await t.table->stop_all();
            stopped = true;
        },
        asio::detached);
    ASSERT_TRUE(t.until([&] { return t.made.size() == 1; }));
    // Only one start runs; the stop waits for the apply.
    t.run_for(std::chrono::milliseconds(50));
    EXPECT_EQ(t.made.size(), 1u);
    EXPECT_FALSE(stopped);
    auto first = t.made.begin()->second;
    first->release();
    ASSERT_TRUE(t.until([&] { return t.made.size() == 2; }));
    EXPECT_FALSE(applied);
    EXPECT_FALSE(stopped);
    for (auto& [id, s] : t.made) s->release();
    ASSERT_TRUE(t.until([&] { return applied && stopped; }));
    EXPECT_TRUE(t.table->ids().empty());
}

TEST(Connections, SocketChangesAndAppliesAreAnnounced) {
    Table t;
    auto notice = t.table->subscribe();
    auto woke = [&] {
        bool got = false;
        asio::co_spawn(
            t.io, [&]() -> asio::awaitable<void> { got = co_await notice.changed(); }, asio::detached);
        return t.until([&] { return got; });
    };
    t.apply({connect("c1")});
    EXPECT_TRUE(woke()) << "an apply announces a change";
    t.made["c1"]->set_socket({true, std::nullopt});
    EXPECT_TRUE(woke()) << "a socket change is forwarded";
    t.run(t.table->refresh("c1"));
    EXPECT_TRUE(woke()) << "a re-read identity is forwarded";
    EXPECT_EQ(t.journal->take(), (Events{"start c1#1", "refresh c1#1"}));

    // Not running: refresh succeeds without asking anything.
    auto other = t.run(t.table->refresh("other"));
    EXPECT_TRUE(other.has_value());
    EXPECT_EQ(t.journal->take(), Events{});
}

TEST(Connections, ForwardingEndsWithTheSurfaceAndTheTable) {
    Table t;
    t.apply({connect("c1")});
    std::weak_ptr<ScriptedConnection> gone = t.made["c1"];
    t.made.clear();
    t.apply({});
    EXPECT_TRUE(gone.expired()) << "the table and its task keep no stopped surface alive";

    // The table is gone while its surface still lives: the surface's change wakes nothing.
    t.apply({connect("c2")});
    auto s = t.made["c2"];
    std::weak_ptr<Connections> table = t.table;
    t.table.reset();
    EXPECT_TRUE(table.expired()) << "the forwarding task holds the table weakly";
    s->set_socket({true, std::nullopt});
    t.run_for(std::chrono::milliseconds(20));
}

TEST(Connections, EventsReachTheInboundHandlerWithTheirConnect) {
    Table t;
    t.apply({connect("c1")});
    chat::InboundMessage m{"C9", "1.0", "1.0", "U2", "hi", true};
    auto delivered = t.run(t.made["c1"]->deliver(m));
    EXPECT_TRUE(delivered.has_value());
    ASSERT_EQ(t.inbound.size(), 1u);
    EXPECT_EQ(t.inbound[0].first, "c1");
    EXPECT_EQ(t.inbound[0].second, chat::ChatEvent(m));
}

TEST(Connections, AnEventBeforeTheHandlerIsSetIsDroppedAndALaterHandlerReachesRunningSurfaces) {
    Table t;
    t.table->set_inbound({});
    t.apply({connect("c1")});
    chat::InboundMessage m{"C9", "1.0", "1.0", "U2", "hi", true};
    EXPECT_TRUE(t.run(t.made["c1"]->deliver(m)).has_value()) << "a dropped event counts as handled";
    EXPECT_TRUE(t.inbound.empty());

    std::vector<std::string> later;
    t.table->set_inbound([&later](std::string connect, chat::ChatEvent) -> asio::awaitable<Status> {
        later.push_back(connect);
        co_return Status{};
    });
    EXPECT_TRUE(t.run(t.made["c1"]->deliver(m)).has_value());
    EXPECT_EQ(later, (std::vector<std::string>{"c1"}));
}

TEST(Connections, TokenKeyDiffersWhenEitherTokenChanges) {
    auto a = connect("c", "xapp-1", "xoxb-1");
    EXPECT_EQ(connections::token_key(a), "xapp-1\nxoxb-1");
    EXPECT_NE(connections::token_key(a), connections::token_key(connect("c", "xapp-1", "xoxb-2")));
    EXPECT_NE(connections::token_key(a), connections::token_key(connect("c", "xapp-2", "xoxb-1")));
    // The newline keeps the two tokens apart.
    EXPECT_NE(connections::token_key(connect("c", "ab", "c")), connections::token_key(connect("c", "a", "bc")));
}

}  // namespace
