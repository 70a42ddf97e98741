// The agents' slack_api tool against a real Slack surface and the loopback Slack: which calls
// reach Slack, and which threads the station keeps for them.
#include <gtest/gtest.h>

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
    }
    Result<std::string> call(std::string_view arguments) { return run(hub->slack_api("s1", args(arguments))); }
    std::size_t made(std::string_view method) { return fake.calls(method).size(); }
    bool kept(std::string_view channel, std::string_view ts) {
        return ok(store->thread_at("slack:T1", channel, ts)).has_value();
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
    };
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
}

TEST_F(SlackApi, CallsOnMessagesKeepTheMessagesOwnThread) {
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
        {"a reaction on a message the station does not know: its own thread",
         R"({"method":"reactions.add","params":{"channel":"C8","timestamp":"800.5","name":"eyes"}})", "reactions.add",
         "C8", "800.5"},
        {"a reply into a thread named by it",
         R"({"method":"chat.postMessage","params":{"channel":"C9","thread_ts":"900.1","text":"hello"}})",
         "chat.postMessage", "C9", "900.1"},
    };
    for (const auto& c : cases) {
        const std::size_t before = made(c.method);
        auto answer = call(c.arguments);
        ASSERT_TRUE(answer) << c.name << ": " << answer.error().full();
        EXPECT_EQ(made(c.method), before + 1) << c.name;
        auto thread = ok(store->thread_at("slack:T1", c.channel, c.thread_ts));
        ASSERT_TRUE(thread) << c.name;
        bool follows = false;
        for (const auto& m : ok(store->thread_sessions(thread->id))) follows |= m.session == "s1";
        EXPECT_TRUE(follows) << c.name;
    }
    // A timestamp Slack answers with that could not name a thread keeps none.
    fake.queue("chat.postMessage", fakes::SlackAnswer::ok({{"ts", "../x"}}));
    ASSERT_TRUE(call(R"({"method":"chat.postMessage","params":{"channel":"C10","text":"hi"}})"));
    EXPECT_FALSE(kept("C10", "../x"));
}

}  // namespace hub_slack_api_test
}  // namespace orvane::hub
