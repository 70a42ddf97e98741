// The agents' slack_api tool against a real Slack surface and the loopback Slack: which calls
// reach Slack, and which threads the station keeps for them.
#include <gtest/gtest.h>

#include "hub/tools.hpp"
#include "hub_slack_fixture.hpp"

namespace orvane::hub {
// Named apart: unity builds join the test files' unnamed namespaces.
namespace hub_slack_api_test {

using orvane::testing::ok;

class SlackApi : public orvane::testing::SlackHubFixture {
protected:
    void SetUp() override {
        SlackHubFixture::SetUp();
        add("owner");
        add("s1");
        const auto others = thread("500.1", "owner", "C5");
        message(others, "500.5", "a reply in the owner's thread");
        const auto own = thread("600.1", "s1", "C6");
        message(own, "600.5", "a reply in s1's thread");
        const auto beside = thread("650.1", "owner", "C6");
        message(beside, "650.5", "a reply in the owner's thread beside s1's");
        // A thread the station keeps that nobody follows.
        thread("700.1", {}, "C7");
    }
    Result<std::string> call(std::string_view arguments) { return run(slack_api(*hub, "s1", args(arguments))); }
    std::size_t made(std::string_view method) { return fake.calls(method).size(); }
    bool kept(std::string_view channel, std::string_view ts) {
        return ok(store->thread_at("slack:T1", channel, ts)).has_value();
    }
    // Whether s1 follows the thread at this address.
    bool follows(std::string_view channel, std::string_view ts) {
        auto thread = ok(store->thread_at("slack:T1", channel, ts));
        if (!thread) return false;
        const auto members = ok(store->thread_sessions(thread->id));
        return std::ranges::any_of(members, [](const auto& m) { return m.session == "s1"; });
    }
};

TEST_F(SlackApi, CallsOnAnotherSessionsThreadOrWithMadeUpAddressesNeverReachSlack) {
    struct Case {
        const char* name;
        const char* arguments;
        const char* error;
    };
    const Case cases[] = {
        {"a reaction on the other thread's message with a made-up thread",
         R"({"method":"reactions.add","params":{"channel":"C5","timestamp":"500.5","thread_ts":"1.1","name":"eyes"}})",
         "C5/500.5 is a message of the thread C5/500.1, not of thread_ts 1.1"},
        {"a deletion likewise", R"({"method":"chat.delete","params":{"channel":"C5","ts":"500.5","thread_ts":"1.1"}})",
         "C5/500.5 is a message of the thread C5/500.1, not of thread_ts 1.1"},
        {"a pin on the other thread's root with a made-up thread",
         R"({"method":"pins.add","params":{"channel":"C5","timestamp":"500.1","thread_ts":"1.1"}})",
         "C5/500.1 is a message of the thread C5/500.1, not of thread_ts 1.1"},
        {"an update that names the right thread",
         R"({"method":"chat.update","params":{"channel":"C5","ts":"500.5","thread_ts":"500.1","text":"x"}})",
         "C5/500.1 is another session's conversation: this session cannot write there"},
        {"a deletion in another letter case", R"({"method":"chat.DELETE","params":{"channel":"C5","ts":"500.5"}})",
         "C5/500.1 is another session's conversation: this session cannot write there"},
        {"a path as the timestamp",
         R"({"method":"reactions.add","params":{"channel":"C7","timestamp":"../../etc/passwd","name":"eyes"}})",
         R"(timestamp "../../etc/passwd" is not digits, a point and digits)"},
        {"a path as the thread",
         R"({"method":"chat.postMessage","params":{"channel":"C7","thread_ts":"1.2/../..","text":"x"}})",
         R"(thread_ts "1.2/../.." is not digits, a point and digits)"},
        {"app management in another letter case", R"({"method":"aDMIN.users.list"})",
         "aDMIN.users.list is not for agents: it manages the Slack app itself"},
        {"an app's keys likewise", R"({"method":"oAuth.access"})",
         "oAuth.access is not for agents: it manages the Slack app itself"},
        {"revoking the token likewise", R"({"method":"auth.Revoke"})",
         "auth.Revoke is not for agents: it manages the Slack app itself"},
        {"a channel by its name", R"({"method":"chat.postMessage","params":{"channel":"general","text":"x"}})",
         R"(channel "general" is not a Slack channel id (C, G or D, then capitals and digits))"},
        {"a channel by its name with the mark",
         R"({"method":"chat.postMessage","params":{"channel":"#general","text":"x"}})",
         R"(channel "#general" is not a Slack channel id (C, G or D, then capitals and digits))"},
        {"a channel id in small letters", R"({"method":"chat.update","params":{"channel":"c5","ts":"500.5"}})",
         R"(channel "c5" is not a Slack channel id (C, G or D, then capitals and digits))"},
        {"a channel as a number", R"({"method":"pins.add","params":{"channel":5,"timestamp":"500.5"}})",
         R"(channel "5" is not a Slack channel id (C, G or D, then capitals and digits))"},
        {"a reply's ts in place of the other thread's root",
         R"({"method":"chat.postMessage","params":{"channel":"C5","thread_ts":"500.5","text":"x"}})",
         "C5/500.1 is another session's conversation: this session cannot write there"},
        {"the thread as a number, as Slack reads it",
         R"({"method":"chat.postMessage","params":{"channel":"C5","thread_ts":500.1,"text":"x"}})",
         "C5/500.1 is another session's conversation: this session cannot write there"},
        {"own ts, but the other thread's timestamp, which reactions read",
         R"({"method":"reactions.add","params":{"channel":"C6","ts":"600.5","timestamp":"650.5","name":"eyes"}})",
         "C6/600.5 is a message of the thread C6/600.1, not of timestamp 650.5"},
        {"a stream started in the other thread",
         R"({"method":"chat.startStream","params":{"channel":"C5","thread_ts":"500.1"}})",
         "C5/500.1 is another session's conversation: this session cannot write there"},
        {"a stream appended to there", R"({"method":"chat.appendStream","params":{"channel":"C5","ts":"500.5"}})",
         "C5/500.1 is another session's conversation: this session cannot write there"},
        {"a stream stopped there", R"({"method":"chat.stopStream","params":{"channel":"C5","ts":"500.5"}})",
         "C5/500.1 is another session's conversation: this session cannot write there"},
        {"an unfurl there", R"({"method":"chat.unfurl","params":{"channel":"C5","ts":"500.5","unfurls":{}}})",
         "C5/500.1 is another session's conversation: this session cannot write there"},
        {"an unfurl by its id",
         R"({"method":"chat.unfurl","params":{"unfurl_id":"U1","source":"composer","unfurls":{}}})",
         "chat.unfurl by unfurl_id names a message the station cannot check: give channel and ts"},
        {"an upload into the other thread",
         R"({"method":"files.upload","params":{"channels":"C5","thread_ts":"500.1","content":"x"}})",
         "C5/500.1 is another session's conversation: this session cannot write there"},
        {"an upload into two channels", R"({"method":"files.upload","params":{"channels":"C6,C5","content":"x"}})",
         "files.upload names more than one channel: write in one conversation at a time"},
        {"an external upload's completion there",
         R"({"method":"files.completeUploadExternal",)"
         R"("params":{"channel_id":"C5","thread_ts":"500.5","files":[{"id":"F1"}]}})",
         "C5/500.1 is another session's conversation: this session cannot write there"},
        {"a message the station does not know: maybe a reply of a thread it follows",
         R"({"method":"reactions.add","params":{"channel":"C8","timestamp":"800.5","name":"eyes"}})",
         "C8/800.5 is no message of a conversation the station keeps: this session cannot write there"},
        {"a reply into a thread the station does not know",
         R"({"method":"chat.postMessage","params":{"channel":"C9","thread_ts":"900.1","text":"hello"}})",
         "C9/900.1 is no message of a conversation the station keeps: this session cannot write there"},
        {"a thread without its channel", R"({"method":"chat.postMessage","params":{"thread_ts":"500.1","text":"x"}})",
         "chat.postMessage names a message without its channel: give channel too"},
        {"a write on a whole channel", R"({"method":"conversations.setTopic","params":{"channel":"C5","topic":"x"}})",
         "conversations.setTopic on C5 names no thread: this session writes only in its own conversations"},
        {"a method that is not known to only read",
         R"({"method":"conversations.mark","params":{"channel":"C5","ts":"500.5"}})",
         "C5/500.1 is another session's conversation: this session cannot write there"},
    };
    // Slack would answer each post with a new message; none may be kept as a thread.
    fake.queue("chat.postMessage", fakes::SlackAnswer::ok({{"ts", "990.1"}}));
    const std::size_t before = fake.calls().size();
    for (const auto& c : cases) {
        auto answer = call(c.arguments);
        ASSERT_FALSE(answer) << c.name << ": " << *answer;
        EXPECT_EQ(answer.error().message(), c.error) << c.name;
    }
    EXPECT_EQ(fake.calls().size(), before) << "no call reached Slack";
    EXPECT_FALSE(kept("C5", "1.1"));
    EXPECT_FALSE(kept("C7", "../../etc/passwd"));
    EXPECT_FALSE(kept("C7", "1.2/../.."));
    EXPECT_EQ(ok(store->thread_sessions(ok(store->thread_at("slack:T1", "C5", "500.1"))->id)).size(), 1u)
        << "s1 joined no other session's thread";
    EXPECT_EQ(ok(store->session_threads("s1")).size(), 1u) << "no thread was kept for a refused call";
    EXPECT_FALSE(kept("C5", "500.5"));
}

TEST_F(SlackApi, CallsInTheSessionsOwnThreadsReachSlackAndKeepTheRootsThread) {
    struct Case {
        const char* name;
        const char* arguments;
        const char* method;
        const char* channel;
        const char* thread_ts;  // the thread s1 follows after the call
    };
    const Case cases[] = {
        {"a reaction in the session's own thread, the thread named",
         R"({"method":"reactions.add",)"
         R"("params":{"channel":"C6","timestamp":"600.5","thread_ts":"600.1","name":"eyes"}})",
         "reactions.add", "C6", "600.1"},
        {"a reply named by a reply's ts", R"({"method":"chat.postMessage","params":{"channel":"C6","thread_ts":"600.5"}})",
         "chat.postMessage", "C6", "600.1"},
        {"an update of a reply", R"({"method":"chat.update","params":{"channel":"C6","ts":"600.5","text":"y"}})",
         "chat.update", "C6", "600.1"},
        {"a stream", R"({"method":"chat.startStream","params":{"channel":"C6","thread_ts":"600.1"}})",
         "chat.startStream", "C6", "600.1"},
        {"an external upload's completion",
         R"({"method":"files.completeUploadExternal",)"
         R"("params":{"channel_id":"C6","channels":"C6","thread_ts":"600.1","files":[{"id":"F1"}]}})",
         "files.completeUploadExternal", "C6", "600.1"},
        {"a thread the station keeps that nobody follows",
         R"({"method":"reactions.add","params":{"channel":"C7","timestamp":"700.1","name":"eyes"}})", "reactions.add",
         "C7", "700.1"},
    };
    for (const auto& c : cases) {
        const std::size_t before = made(c.method);
        auto answer = call(c.arguments);
        ASSERT_TRUE(answer) << c.name << ": " << answer.error().full();
        EXPECT_EQ(made(c.method), before + 1) << c.name;
        EXPECT_TRUE(follows(c.channel, c.thread_ts)) << c.name;
    }
    EXPECT_FALSE(kept("C6", "600.5")) << "a reply is never kept as a thread";
    EXPECT_EQ(ok(store->session_threads("s1")).size(), 2u) << "s1 took part in C7/700.1 only";

    // A new message starts a thread of the session's own, kept by the ts Slack gives it.
    fake.queue("chat.postMessage", fakes::SlackAnswer::ok({{"ts", "1000.1"}}));
    ASSERT_TRUE(call(R"({"method":"chat.postMessage","params":{"channel":"D10","text":"hi"}})"));
    EXPECT_TRUE(follows("D10", "1000.1"));
    // A timestamp Slack answers with that could not name a thread keeps none.
    fake.queue("chat.postMessage", fakes::SlackAnswer::ok({{"ts", "../x"}}));
    ASSERT_TRUE(call(R"({"method":"chat.postMessage","params":{"channel":"C10","text":"hi"}})"));
    EXPECT_FALSE(kept("C10", "../x"));
}

TEST_F(SlackApi, ReadsAndCallsThatNameNoConversationPassWithoutAThread) {
    const char* calls[] = {
        R"({"method":"conversations.history","params":{"channel":"general"}})",
        R"({"method":"conversations.replies","params":{"channel":"C5","ts":"500.1"}})",
        R"({"method":"reactions.get","params":{"channel":"C5","timestamp":"500.5"}})",
        R"({"method":"conversations.open","params":{"users":"U1"}})",
        R"({"method":"files.getUploadURLExternal","params":{"filename":"a.txt","length":1}})",
    };
    for (const char* arguments : calls) {
        const std::size_t before = fake.calls().size();
        auto answer = call(arguments);
        EXPECT_TRUE(answer) << arguments << ": " << answer.error().full();
        EXPECT_EQ(fake.calls().size(), before + 1) << arguments;
    }
    EXPECT_EQ(ok(store->session_threads("s1")).size(), 1u);
}

}  // namespace hub_slack_api_test
}  // namespace orvane::hub
