#include "hub/tools.hpp"
#include "hub/endings.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "eventually.hpp"
#include "hub_fixture.hpp"

namespace orvane::hub::tools_test {
namespace {

using HubTools = orvane::testing::HubFixture;
using store::testing::ok;

namespace bj = boost::json;

std::string shown(const Result<std::optional<State>>& r) {
    if (!r) return r.error().full();
    if (!*r) return "none";
    return std::string(state_name((*r)->kind)) + "/" + std::to_string(static_cast<int>((*r)->variant));
}

TEST(Endings, KindNames) {
    const std::pair<std::optional<std::string>, std::string> cases[] = {
        {std::nullopt, "none"},
        {"null", "none"},
        {R"("")", "none"},
        {R"("all_done")", "all_done/0"},
        {R"("need_human")", "need_human/0"},
        {R"("need_help")", "need_human/0"},
        {R"("need_decision")", "need_human/2"},
        {R"("final")", "all_done/1"},
        {R"("block")", "need_human/1"},
        {R"(" all_done")",
         R"(kind must be "all_done" or "need_human" (or "waiting", with chat_state), got " all_done")"},
        {"1", R"(kind must be "all_done" or "need_human" (or "waiting", with chat_state), got 1)"},
        {R"("waiting")", R"(kind must be "all_done" or "need_human" (or "waiting", with chat_state), got "waiting")"},
        {R"({"a":"b"})", R"(kind must be "all_done" or "need_human" (or "waiting", with chat_state), got {"a":"b"})"},
    };
    for (const auto& [json, want] : cases) {
        std::optional<bj::value> v;
        if (json) v = bj::parse(*json);
        EXPECT_EQ(shown(state_arg(v ? &*v : nullptr)), want) << json.value_or("(absent)");
    }
    EXPECT_EQ(state_name(StateKind::need_human), "need_human");
    EXPECT_EQ(session::word(declared_of(StateKind::need_human, 0).kind), "need_help");
    EXPECT_EQ(declared_of(StateKind::waiting, 90), session::Declared::waiting(90));
}

TEST(Endings, NeedAndDone) {
    const std::string short_done =
        "done must say why nothing in the chat is left, so people can trust it: what was finished and where it landed "
        "or how it was confirmed (a commit, a release, a person's confirmation, the answer given), e.g. 已合进 main "
        "82f108a5，测试版 1389 已发，你确认过滑动可以; not just that it is done";
    const std::string need_only = "need goes only with kind \"need_human\"";
    const std::string done_only = "done goes only with kind \"all_done\"";
    struct Case {
        const char* args;
        StateKind kind;
        Variant variant;
        std::string want;  // the detail, "none", or the error
    };
    const Case cases[] = {
        {"{}", StateKind::need_human, Variant::plain,
         "need is required for need_human: what the person has to give, do or decide, in one sentence"},
        {"{}", StateKind::need_human, Variant::legacy, "none"},
        {"{}", StateKind::need_human, Variant::need_decision, "none"},
        {R"({"need":" 要 key "})", StateKind::need_human, Variant::plain, "要 key"},
        {"{}", StateKind::all_done, Variant::plain,
         "done is required for all_done: why nothing in the chat is left, with the evidence (e.g. 已合进 main "
         "82f108a5，测试版 1389 已发，你确认过滑动可以)"},
        {"{}", StateKind::all_done, Variant::legacy, "none"},
        {R"({"done":"All done."})", StateKind::all_done, Variant::plain, short_done},
        {R"({"done":"ok"})", StateKind::all_done, Variant::plain, short_done},
        {R"({"done":"done"})", StateKind::all_done, Variant::plain, short_done},
        {R"({"done":"全部完成！"})", StateKind::all_done, Variant::plain, short_done},
        {R"({"done":"已合进 main"})", StateKind::all_done, Variant::plain, "已合进 main"},
        // need is checked before done is missing.
        {R"({"need":"x"})", StateKind::all_done, Variant::plain, need_only},
        {R"({"need":null,"done":"merged as 82f108a"})", StateKind::all_done, Variant::plain, need_only},
        {R"({"need":"  ","done":"merged as 82f108a"})", StateKind::all_done, Variant::plain, "merged as 82f108a"},
        {R"({"done":"merged as 82f108a"})", StateKind::need_human, Variant::legacy, done_only},
        {R"({"need":"x"})", StateKind::waiting, Variant::plain, need_only},
        {R"({"done":"ok"})", StateKind::waiting, Variant::plain, done_only},
        {"{}", StateKind::waiting, Variant::plain, "none"},
    };
    for (const auto& c : cases) {
        auto got = need_arg(bj::parse(c.args).as_object(), c.kind, c.variant);
        std::string text = !got ? got.error().full() : got->value_or("none");
        EXPECT_EQ(text, c.want) << c.args << " " << state_name(c.kind);
    }
}

TEST(Endings, AboutTs) {
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {"{}", std::nullopt},          {R"({"about":null})", std::nullopt}, {R"({"about":"   "})", std::nullopt},
        {R"({"about":" 1.2 "})", "1.2"}, {R"({"about":5})", "5"},
    };
    for (const auto& [args, want] : cases) EXPECT_EQ(about_ts(bj::parse(args).as_object()), want) << args;
}

TEST_F(HubTools, TargetNamesOnlyTheSessionsOwnThreads) {
    add("c1:s-1");
    add("c1:s-2");
    const std::string required =
        "to is required: the thread attribute of the message you are answering. This session's threads: ";
    auto error = [&](const char* to) {
        std::optional<bj::value> v;
        if (to) v = bj::parse(to);
        auto got = hub->target("c1:s-1", v ? &*v : nullptr);
        return got ? "C1/" + got->thread.thread_ts + " via " + got->connect : got.error().full();
    };
    EXPECT_EQ(error(nullptr), required + "none yet");
    thread("1.0", "c1:s-1");
    thread("2.0", "c1:s-1", "D9");
    thread("3.0", "c1:s-2");
    const std::string listed = "D9/2.0, C1/1.0";
    const std::pair<const char*, std::string> cases[] = {
        {"5", required + listed},
        {"null", required + listed},
        {R"("  ")", required + listed},
        {R"("general")", R"(to must look like CHANNEL/THREAD_TS, got "general")"},
        {R"(" C1/3.0")", " C1/3.0 is not a conversation of this session. Its threads: " + listed},
        {R"(" C1/1.0 ")", "C1/1.0 via c1"},
    };
    for (const auto& [to, want] : cases) EXPECT_EQ(error(to), want) << to;
    EXPECT_EQ(hub->target("c1:s-9", nullptr).error().full(), "unknown session");
}

TEST_F(HubTools, SharedPostsReachTheOtherSessionsOnly) {
    add("c1:s-1");
    add("c1:s-2");
    auto alone = thread("1.0", "c1:s-1");
    ok(hub->shared(alone, message(alone, "1.1", "hi", store::AuthorKind::Agent, "c1:s-1"), "c1:s-1", "hi"));
    EXPECT_EQ(ok(store->sessions_with_pending()), std::vector<std::string>{});
    auto both = thread("2.0", "c1:s-1");
    thread("2.0", "c1:s-2");
    ok(hub->shared(both, message(both, "2.1", "hi", store::AuthorKind::Agent, "c1:s-1"), "c1:s-1", "hi"));
    EXPECT_EQ(ok(store->sessions_with_pending()), std::vector<std::string>{"c1:s-2"});
}

class ChatState : public HubTools {
protected:
    Result<std::string> state(std::string_view arguments, const std::string& key = "c1:s-1") {
        return run(chat_state(*hub, key, args(arguments)));
    }
    std::string said(std::string_view arguments) {
        auto got = state(arguments);
        return got ? *got : got.error().full();
    }
    // A turn of the session runs on the scripted runtime.
    void turn_runs(const std::string& key, std::int64_t thread, const std::string& ts) {
        auto n = message(thread, ts, "go");
        ok(hub->hand_over(thread, n, {key}, "go"));
        ASSERT_TRUE(until([&] { return driver->last() && driver->last()->busy(); }));
    }
    // Ends the running turn and gives the store's record of it.
    store::TurnSummary turn_ends(const std::string& key) {
        driver->last()->end(runtime::TurnOutcome::completed());
        EXPECT_TRUE(until([&] {
            auto t = ok(store->last_turn(key));
            return t && t->ended_at;
        }));
        return *ok(store->last_turn(key));
    }
};

const std::string kNoActor =
    "Nothing recorded: this session is not running here, so no turn is there for the state to end.";
const std::string kTurnEnded = "Nothing recorded: no turn of this session is running (its last one has ended), so no "
                               "turn is there for the state to end.";

std::string waited(int n) {
    return "Recorded state waiting: you are asked again in " + std::to_string(n) +
           " seconds unless something brings you back first.";
}

TEST_F(ChatState, RefusalsComeFirstAndWithoutAnActorNothingIsRecorded) {
    add("c1:s-1");
    add("c1:s-2");
    auto own = thread("1.0", "c1:s-1");
    message(own, "1.1", "hello");
    auto other = thread("2.0", "c1:s-2");
    message(other, "2.1", "elsewhere");
    const std::string seconds = "seconds is required for waiting: how long until the work brings you back";
    const std::string for_ = "for is required for waiting: what you wait for, in a few words people read";
    const std::pair<const char*, std::string> cases[] = {
        {R"({"kind":"waiting","seconds":60})", for_},
        {R"({"kind":"waiting","seconds":60,"for":"  "})", for_},
        {R"({"kind":"waiting"})", seconds},
        {R"({"kind":"waiting","seconds":"soon","for":"CI"})", seconds},
        {R"({"kind":"waiting","seconds":true,"for":"CI"})", seconds},
        {"{}", "kind is required"},
        {R"({"kind":null})", "kind is required"},
        {R"({"kind":""})", "kind is required"},
        {R"({"kind":"need_decision","need":"x"})",
         "need_decision is posted with chat_post: the question in the text, its options in a card; then the turn "
         "ends need_human"},
        {R"({"kind":"need_human"})",
         "need is required for need_human: what the person has to give, do or decide, in one sentence"},
        {R"({"kind":"all_done","done":"已合进 main","about":"2.1"})",
         "about must be the ts of a message in one of your conversations (or leave it out), got 2.1"},
        {R"({"kind":"waiting","seconds":60,"for":"CI","about":" 9.9 "})",
         "about must be the ts of a message in one of your conversations (or leave it out), got 9.9"},
        // Valid states, with no turn to record them on.
        {R"({"kind":"waiting","seconds":60,"for":"CI"})", kNoActor},
        {R"({"kind":"need_help","need":"要 key"})", kNoActor},
        {R"({"kind":"block"})", kNoActor},
        {R"({"kind":"all_done","done":"已合进 main","about":"1.1"})", kNoActor},
    };
    for (const auto& [arguments, want] : cases) {
        auto got = state(arguments);
        ASSERT_FALSE(got) << arguments << " answered " << *got;
        EXPECT_EQ(got.error().full(), want) << arguments;
    }
    // Nothing was recorded: the session never had a turn.
    EXPECT_EQ(ok(store->last_turn("c1:s-1")), std::nullopt);
}

TEST_F(ChatState, RecordsOnTheRunningTurnAndNothingOnceItHasEnded) {
    add("c1:s-1");
    auto first = thread("1.0", "c1:s-1");
    auto second = thread("2.0", "c1:s-1", "D2");

    turn_runs("c1:s-1", first, "1.1");
    // The wait is whole seconds from 10 to 3600; the last state given is the turn's.
    const std::pair<const char*, std::string> waits[] = {
        {R"({"kind":"waiting","seconds":99999,"for":"CI"})", waited(3600)},
        {R"({"kind":"waiting","seconds":"90","for":"CI"})", waited(90)},
        {R"({"kind":"waiting","seconds":45.9,"for":"CI"})", waited(45)},
        {R"({"kind":"waiting","seconds":-4,"for":"CI"})", waited(10)},
        {R"({"kind":"waiting","seconds":60,"for":"CI","done":"ok","need":"x"})", waited(60)},
        {R"({"kind":"final"})", "Recorded state all_done."},
        {R"({"kind":"block"})", "Recorded state need_human."},
        {R"({"kind":"waiting","seconds":5,"for":"CI 跑完","about":"1.1"})", waited(10)},
    };
    for (const auto& [arguments, want] : waits) EXPECT_EQ(said(arguments), want) << arguments;
    auto waiting = turn_ends("c1:s-1");
    EXPECT_EQ(waiting.ending, "waiting");
    EXPECT_EQ(waiting.wait_seconds, 10);
    EXPECT_EQ(waiting.wait_for, "CI 跑完");
    EXPECT_EQ(waiting.about, (store::TurnAbout{first, 1, "1.1"}));

    // need_human without about takes the newest open card of the session's threads (a person's
    // message answers a card, so the cards come after the turn's message).
    turn_runs("c1:s-1", first, "1.4");
    card(second, "2.5", "c1:s-1", 1'000);
    auto new_card = card(first, "1.5", "c1:s-1", 2'000);
    ASSERT_EQ(said(R"({"kind":"need_help","need":"选统计口径"})"), "Recorded state need_human.");
    auto asked = turn_ends("c1:s-1");
    EXPECT_EQ(asked.ending, "need_help");
    EXPECT_EQ(asked.need, "选统计口径");
    EXPECT_EQ(asked.about, (store::TurnAbout{first, new_card, "1.5"}));

    // The actor stays, its turn has ended: a state now changes nothing.
    auto late = state(R"({"kind":"all_done","done":"已合进 main 82f108a5"})");
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().full(), kTurnEnded);
    auto still = *ok(store->last_turn("c1:s-1"));
    EXPECT_EQ(still.ending, "need_help");
    EXPECT_EQ(still.need, "选统计口径");
}

TEST_F(ChatState, APostWithAKindSaysWhetherItRecordedTheState) {
    add("c1:s-1");
    auto own = thread("1.0", "c1:s-1");
    auto post = [&](const char* arguments) {
        auto got = run(chat_post(*hub, "c1:s-1", args(arguments)));
        return got ? *got : "error: " + got.error().full();
    };
    const char* done = R"({"to":"C1/1.0","text":"Shipped.","kind":"all_done","done":"已合进 main 82f108a5"})";
    // The post goes out and keeps its kind; no turn records the state.
    EXPECT_EQ(post(done), "Posted to C1/1.0; no state recorded: this session is not running here, so no turn is there "
                          "for the state to end.");
    EXPECT_EQ(ok(store->last_turn("c1:s-1")), std::nullopt);
    EXPECT_EQ(post(R"({"to":"C1/1.0","text":"halfway"})"), "Posted to C1/1.0.");

    turn_runs("c1:s-1", own, "1.1");
    EXPECT_EQ(post(done), "Posted to C1/1.0, and recorded state all_done.");
    EXPECT_EQ(turn_ends("c1:s-1").ending, "all_done");
    EXPECT_EQ(post(done), "Posted to C1/1.0; no state recorded: no turn of this session is running (its last one has "
                          "ended), so no turn is there for the state to end.");
    auto entries = ok(store->entries_before(own, std::nullopt, 10));
    ASSERT_FALSE(entries.empty());
    EXPECT_EQ(entries.back().declared, "all_done");
}

}  // namespace
}  // namespace orvane::hub::tools_test
