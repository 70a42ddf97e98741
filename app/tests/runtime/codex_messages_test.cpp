#include "runtime/codex_messages.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "runtime_events.hpp"

namespace orvane::runtime::codex {
namespace {

namespace bj = boost::json;
using testing::describe;

bj::value js(std::string_view text) { return bj::parse(text); }

std::vector<std::string> fed(LiveFromCodex& live, std::string_view method, std::string_view params) {
    std::vector<std::string> out;
    for (const auto& e : live.feed(method, js(params))) out.push_back(describe(e));
    return out;
}

using Lines = std::vector<std::string>;

TEST(CodexLines, RequestNotificationAndRefusalAreCompactWithKeysInOrder) {
    bj::value params = js(R"({"clientInfo":{"name":"orvane","version":"0"},"capabilities":{"experimentalApi":true}})");
    EXPECT_EQ(request_line(1, "initialize", params),
              R"({"id":1,"method":"initialize","params":{"clientInfo":{"name":"orvane","version":"0"},)"
              R"("capabilities":{"experimentalApi":true}}})");
    EXPECT_EQ(notification_line("initialized", bj::object{}), R"({"method":"initialized","params":{}})");
    EXPECT_EQ(refusal_line(3),
              R"({"id":3,"error":{"code":-32601,"message":"the station does not answer client requests"}})");
    EXPECT_EQ(refusal_line("a\"b"),
              R"({"id":"a\"b","error":{"code":-32601,"message":"the station does not answer client requests"}})");
    EXPECT_EQ(bj::serialize(text_input("hi")), R"([{"type":"text","text":"hi"}])");
}

class Routing : public ::testing::Test {
protected:
    // A request waiting under the id; its answer lands in `answers[id]`.
    oneshot::Receiver<Reply> wait(std::int64_t id) {
        auto [tx, rx] = oneshot::channel<Reply>(io_.get_executor());
        pending_.slots.insert_or_assign(id, std::move(tx));
        return std::move(rx);
    }
    std::string answer(oneshot::Receiver<Reply>& rx) {
        auto got = rx.try_recv();
        if (!got) return "(waiting)";
        if (!*got) return "(went away)";
        return **got ? bj::serialize(***got) : "error: " + (**got).error().full();
    }
    void route(std::string_view line) { route_line(line, pending_, threads_, slot_); }

    boost::asio::io_context io_;
    PendingTable pending_;
    ThreadTable threads_;
    ProcessSlot slot_;
};

TEST_F(Routing, RepliesAnswerTheirRequest) {
    auto seven = wait(7), eight = wait(8), nine = wait(9);
    route(R"({"id":7,"error":{"code":1}})");
    route(R"({"id":8})");
    route(R"({"id":9,"result":{"a":[1,2]},"error":null})");
    route(R"({"id":99,"result":1})");  // nobody waits: dropped
    EXPECT_EQ(answer(seven), R"(error: codex {"code":1})");
    EXPECT_EQ(answer(eight), "null");
    EXPECT_EQ(answer(nine), R"({"a":[1,2]})");
    EXPECT_EQ(pending_.size(), 0u);
}

TEST_F(Routing, LinesOfNoKnownShapeAreSkipped) {
    auto one = wait(1);
    route(std::string(600, 'x'));
    route("[1,2]");
    route(R"({"id":"1","result":2})");
    route(R"({"method":"item/started","params":{"threadId":"t"}})");  // no handler for t
    EXPECT_EQ(answer(one), "(waiting)");
    route(R"({"id":1,"result":true})");
    EXPECT_EQ(answer(one), "true");
}

TEST_F(Routing, NotificationsGoToTheirThread) {
    Events a(io_.get_executor()), b(io_.get_executor());
    threads_.put("a", thread_handler(std::make_shared<ThreadState>(), a.sender(), "a"));
    threads_.put("b", thread_handler(std::make_shared<ThreadState>(), b.sender(), "b"));
    route(R"({"method":"turn/started","params":{"threadId":"b","turn":{"id":"t1"}},"emittedAtMs":5})");
    route(R"({"method":"turn/started","params":{"turn":{"id":"t2"}}})");  // no thread: dropped
    io_.poll();
    EXPECT_EQ(a.all(), Lines{});
    EXPECT_EQ(b.all(), (Lines{"live phase requesting", "turn started"}));
}

TEST(CodexThreadTable, RemovesOnlyTheHandlerItIsAskedFor) {
    boost::asio::io_context io;
    Events events(io.get_executor());
    ThreadTable table;
    auto old = thread_handler(std::make_shared<ThreadState>(), events.sender(), "t");
    auto fresh = thread_handler(std::make_shared<ThreadState>(), events.sender(), "t");
    table.put("t", old);
    table.put("t", fresh);
    EXPECT_FALSE(table.remove("t", old.get()));
    EXPECT_EQ(table.find("t"), fresh);
    EXPECT_TRUE(table.remove("t", fresh.get()));
    EXPECT_EQ(table.size(), 0u);
}

TEST(CodexLive, AnswerTextAndReasoning) {
    LiveFromCodex live;
    EXPECT_EQ(fed(live, "turn/started", R"({"turn":{"id":"t"}})"), Lines{"live phase requesting"});
    EXPECT_EQ(fed(live, "item/started", R"({"item":{"type":"reasoning","id":"r"}})"), Lines{"live start r thinking"});
    EXPECT_EQ(fed(live, "item/reasoning/summaryTextDelta", R"({"itemId":"r","delta":"hmm"})"),
              (Lines{"live phase responding", "live delta r text hmm"}));
    EXPECT_EQ(fed(live, "item/completed", R"({"item":{"type":"reasoning","id":"r"}})"), Lines{"live end r"});
    EXPECT_EQ(fed(live, "item/started", R"({"item":{"type":"agentMessage","id":7}})"), Lines{"live start 7 text"});
    EXPECT_EQ(fed(live, "item/agentMessage/delta", R"({"itemId":"7","delta":"Hi"})"), Lines{"live delta 7 text Hi"});
    // Empty deltas and deltas of items never started make nothing.
    EXPECT_EQ(fed(live, "item/agentMessage/delta", R"({"itemId":"7","delta":""})"), Lines{});
    EXPECT_EQ(fed(live, "item/agentMessage/delta", R"({"itemId":"x","delta":"lost"})"), Lines{});
    EXPECT_EQ(fed(live, "item/completed", R"({"item":{"type":"agentMessage","id":"x"}})"), Lines{});
    // An item started under a number ends under the same number.
    EXPECT_EQ(fed(live, "item/completed", R"({"item":{"type":"agentMessage","id":7}})"), Lines{"live end 7"});
    EXPECT_EQ(fed(live, "turn/completed", R"({"turn":{"status":"completed"}})"), Lines{});
    EXPECT_EQ(live.phase(), LiveFromCodex::Phase::none);
}

// A child that starts items without end does not make the progress hold more and more: past the
// bound, new items are not followed; a completed item frees its place, and a turn's end frees all
// of its items' places (the hub drops the turn's steps then).
TEST(CodexLive, ItemsInProgressAreFollowedUpToTheirBound) {
    LiveFromCodex live;
    std::size_t starts = 0;
    auto start = [&](const std::string& id) {
        for (const auto& e : live.feed("item/started", js(R"({"item":{"type":"agentMessage","id":")" + id + "\"}}")))
            starts += std::holds_alternative<runtime::LiveEvent::Start>(e.what);
    };
    for (int i = 0; i < 10'000; ++i) start("m" + std::to_string(i));
    EXPECT_EQ(starts, kLiveOpenItems);
    EXPECT_FALSE(live.started("m" + std::to_string(kLiveOpenItems)));
    // A followed item still takes its deltas and ends; its place is taken by the next new one.
    EXPECT_EQ(fed(live, "item/agentMessage/delta", R"({"itemId":"m0","delta":"a"})"),
              (Lines{"live phase responding", "live delta m0 text a"}));
    EXPECT_EQ(fed(live, "item/completed", R"({"item":{"type":"agentMessage","id":"m0"}})"), Lines{"live end m0"});
    starts = 0;
    start("late");
    start("later");
    EXPECT_EQ(starts, 1u);
    EXPECT_TRUE(live.started("late"));

    fed(live, "turn/completed", R"({"turn":{"status":"interrupted"}})");
    EXPECT_FALSE(live.started("m1"));
    starts = 0;
    for (int i = 0; i < 1'000; ++i) start("n" + std::to_string(i));
    EXPECT_EQ(starts, kLiveOpenItems);
}

TEST(CodexLive, ToolItems) {
    struct Case {
        const char* item;
        Lines started;
    };
    const Case cases[] = {
        {R"({"type":"commandExecution","id":"c","command":"ls -l"})", {"live phase working", "live start c tool shell ls -l"}},
        {R"({"type":"webSearch","id":"c","query":"asio"})", {"live phase working", "live start c tool web_search asio"}},
        {R"({"type":"fileChange","id":"c","changes":[{"path":"a.txt"},{"kind":"add"},{"path":"b.txt"}]})",
         {"live phase working", "live start c tool apply_patch a.txt\n\nb.txt"}},
        {R"({"type":"mcpToolCall","id":"c","server":"files","tool":"read","arguments":{"path":"x"}})",
         {"live phase working", "live start c tool files.read {\n  \"path\": \"x\"\n}"}},
        {R"({"type":"dynamicToolCall","id":"c","tool":"lookup"})", {"live phase working", "live start c tool lookup {}"}},
    };
    for (const auto& c : cases) {
        LiveFromCodex live;
        std::string started = std::string(R"({"item":)") + c.item + "}";
        EXPECT_EQ(fed(live, "item/started", started), c.started) << c.item;
        EXPECT_EQ(fed(live, "item/commandExecution/outputDelta", R"({"itemId":"c","delta":"out"})"),
                  Lines{"live delta c output out"})
            << c.item;
        EXPECT_EQ(fed(live, "item/completed", started), (Lines{"live phase requesting", "live end c"})) << c.item;
    }
    LiveFromCodex live;
    EXPECT_EQ(fed(live, "item/started", R"({"item":{"type":"userMessage","id":"u"}})"), Lines{});
    EXPECT_EQ(fed(live, "item/started", R"({"item":{"type":"commandExecution","command":"ls"}})"),
              Lines{"live phase working"});
}

class Handler : public ::testing::Test {
protected:
    void notify(std::string_view method, std::string_view params) {
        (*handler_)(Notification{std::string(method), js(params)});
        io_.poll();
    }
    boost::asio::io_context io_;
    Events events_{io_.get_executor()};
    std::shared_ptr<ThreadState> state_ = std::make_shared<ThreadState>();
    std::shared_ptr<ThreadHandler> handler_ = thread_handler(state_, events_.sender(), "thr");
};

TEST_F(Handler, TurnStartedIsAnnouncedOncePerTurn) {
    notify("turn/started", R"({"turn":{"id":"t1"}})");
    notify("turn/started", R"({"turn":{"id":"t2"}})");
    EXPECT_EQ(events_.all(), (Lines{"live phase requesting", "turn started"}));
    EXPECT_EQ(state_->turn_id, "t2");
    EXPECT_TRUE(state_->busy);
    notify("error", R"({"willRetry":true,"error":{"message":"retrying"}})");
    notify("error", R"({"willRetry":false,"error":{"message":"bad"}})");
    notify("turn/completed", R"({"turn":{"id":"t2","status":"completed"}})");
    EXPECT_EQ(events_.all().back(), "turn ended completed");
    EXPECT_FALSE(state_->busy);
    EXPECT_EQ(state_->turn_id, std::nullopt);
}

TEST_F(Handler, TurnEnds) {
    struct Case {
        const char* turn;
        const char* ended;
    };
    const Case cases[] = {
        {R"({"status":"failed"})", "turn ended failed model: turn failed"},
        {R"({"status":"failed","error":{"message":"quota","codexErrorInfo":{"usageLimitExceeded":{}}}})",
         "turn ended failed rate_limit: quota"},
        {R"({"status":"failed","error":{"message":"who?","codexErrorInfo":"unauthorized"}})",
         "turn ended failed auth: who?"},
        {R"({"status":"failed","error":{"message":7,"codexErrorInfo":"serverOverloaded"}})",
         "turn ended failed rate_limit: turn failed"},
        {R"({"status":"interrupted"})", "turn ended aborted"},
        {R"({"status":"inProgress"})", "turn ended completed"},
        {R"({})", "turn ended completed"},
    };
    for (const auto& c : cases) {
        events_.clear();
        notify("turn/completed", std::string(R"({"turn":)") + c.turn + "}");
        EXPECT_EQ(events_.all().back(), c.ended) << c.turn;
    }
}

TEST_F(Handler, AFailureMessageIsCutToAThousandCharacters) {
    std::string long_text;
    for (int i = 0; i < 1200; ++i) long_text += "é";
    bj::object turn{{"status", "failed"}, {"error", {{"message", long_text}}}};
    (*handler_)(Notification{"turn/completed", bj::object{{"turn", turn}}});
    io_.poll();
    std::string expected = "turn ended failed model: ";
    for (int i = 0; i < 1000; ++i) expected += "é";
    EXPECT_EQ(events_.all().back(), expected);
}

TEST_F(Handler, TheHostsEndFailsARunningTurnAndCloses) {
    notify("turn/started", R"({"turn":{"id":"t1"}})");
    events_.clear();
    (*handler_)(HostExited{"codex app-server exited (SIGKILL)"});
    io_.poll();
    EXPECT_EQ(events_.all(), (Lines{"turn ended failed exited: codex app-server exited (SIGKILL)",
                                    "exited codex app-server exited (SIGKILL)"}));
    EXPECT_TRUE(state_->closed);

    auto idle_state = std::make_shared<ThreadState>();
    Events idle(io_.get_executor());
    (*thread_handler(idle_state, idle.sender(), "idle"))(HostExited{"codex app-server exited (0)"});
    io_.poll();
    EXPECT_EQ(idle.all(), Lines{"exited codex app-server exited (0)"});
}

TEST(CodexErrors, FailureClasses) {
    struct Case {
        const char* info;
        FailureClass cls;
    };
    const Case cases[] = {
        {R"("unauthorized")", FailureClass::auth},
        {R"("serverOverloaded")", FailureClass::rate_limit},
        {R"("rateLimitExceeded")", FailureClass::rate_limit},
        {R"({"usageLimitExceeded":null,"other":1})", FailureClass::rate_limit},
        {R"("contextWindowExceeded")", FailureClass::model},
        {R"({"httpConnectionFailed":{"httpStatusCode":502}})", FailureClass::model},
        {R"({})", FailureClass::model},
        {R"(null)", FailureClass::model},
        {R"(3)", FailureClass::model},
    };
    for (const auto& c : cases) {
        bj::value v = js(c.info);
        EXPECT_EQ(classify_codex_error(&v), c.cls) << c.info;
    }
    EXPECT_EQ(classify_codex_error(nullptr), FailureClass::model);
}

TEST(CodexModels, PagesAddNamesAndEfforts) {
    ModelCatalog catalog;
    ASSERT_TRUE(catalog.extend(js(R"({"data":[
        {"id":"b","supportedReasoningEfforts":[{"reasoningEffort":"low"},{"reasoningEffort":"high"}]},
        {"id":"hidden","hidden":true},
        {"id":"","model":"not-taken"},
        {"id":5,"model":"not-taken-either"},
        {"model":"m","supportedReasoningEfforts":[{"reasoningEffort":"low"},{"reasoningEffort":"low"},"high",{"reasoningEffort":""}]},
        {"id":"plain","supportedReasoningEfforts":"none"},
        7
    ],"nextCursor":"x"})")));
    EXPECT_EQ(catalog.names, (Lines{"b", "m", "plain"}));
    EXPECT_EQ(catalog.efforts.at("b"), (Lines{"low", "high"}));
    EXPECT_EQ(catalog.efforts.at("m"), Lines{"low"});
    EXPECT_FALSE(catalog.efforts.contains("plain"));
    // A later page replaces a model's levels.
    ASSERT_TRUE(catalog.extend(js(R"({"data":[{"id":"b","supportedReasoningEfforts":[{"reasoningEffort":"xhigh"}]}]})")));
    EXPECT_EQ(catalog.names, (Lines{"b", "m", "plain", "b"}));
    EXPECT_EQ(catalog.efforts.at("b"), Lines{"xhigh"});

    for (const char* bad : {R"({})", R"({"data":{}})", R"([])"}) {
        auto s = catalog.extend(js(bad));
        ASSERT_FALSE(s) << bad;
        EXPECT_EQ(s.error().full(), "model/list omitted data");
    }
}

}  // namespace
}  // namespace orvane::runtime::codex
