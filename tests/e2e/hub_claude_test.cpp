// The hub over the real store, the built-in chat and the station's Claude driver running the real
// Claude Code command-line tool against the loopback Messages API: a session made by the admin
// road, a person's message in its chat, an input turn that completes and the station's notice that
// the turn gave no result.
#include <gtest/gtest.h>

#include "asio_test.hpp"
#include "chat/internal.hpp"
#include "config.hpp"
#include "e2e_support.hpp"
#include "fake_anthropic.hpp"
#include "hub/hub.hpp"
#include "runtime/claude.hpp"
#include "store.hpp"

namespace orvane::hub {
namespace {

using namespace std::chrono_literals;
using fakes::Call;
using fakes::Reply;

class HubOverClaude : public ::testing::Test, protected orvane::testing::Loop {
protected:
    void SetUp() override {
        auto opened = store::Store::open((home.dir / "tovik.db").string());
        ASSERT_TRUE(opened) << opened.error().full();
        store = *opened;
        config->data_dir = home.dir / "data";
        config->agent_home = home.dir / "agents";
        config->max_nudges = 0;
        config::Profile p;
        p.id = "e2e";
        p.name = "E2E";
        p.access = AccessKind::env;
        p.runtimes = {RuntimeKind::claude};
        p.home = home.config;
        p.envs["claude"] = home.env;
        p.envs["claude"]["PATH"] = "/usr/bin:/bin";
        config->profiles = {p};
        runtime::claude::ClaudeDriver::Options options;
        options.keychain.tool = home.dir / "no-keychain-tool";
        options.keychain.temp_dir = home.dir;
        driver = std::make_shared<runtime::claude::ClaudeDriver>(store, e2e::claude_program(), options);
        Hub::Parts parts;
        parts.executor = io.get_executor();
        parts.drivers = {driver};
        parts.mcp_url = "http://127.0.0.1:9/mcp";
        parts.config = [this] { return std::shared_ptr<const config::Config>(config); };
        parts.store = store;
        parts.internal_chat = std::make_shared<chat::internal::InternalChat>(
            std::make_shared<const chat::internal::Names>([](std::string_view id) { return std::string(id); }));
        hub = Hub::create(std::move(parts));
    }
    void TearDown() override { run(hub->shutdown()); }

    fakes::FakeAnthropic api{[](const Call&) { return Reply::text("Done."); }};
    e2e::ClaudeHome home{api.origin()};
    std::shared_ptr<store::Store> store;
    std::shared_ptr<config::Config> config = std::make_shared<config::Config>();
    std::shared_ptr<runtime::claude::ClaudeDriver> driver;
    std::shared_ptr<Hub> hub;
};

TEST_F(HubOverClaude, ANewSessionsChatMessageRunsATurnAndTheNoResultNoticeArrives) {
    NewSessionRequest request;
    request.created_by = "u-1";
    auto made = hub->new_session(request);
    ASSERT_TRUE(made) << made.error().full();
    const auto& [key, chat] = *made;
    auto said = hub->say(chat.id, "u-1", "hello there", {}, {}, std::nullopt);
    ASSERT_TRUE(said) << said.error().full();
    auto notice = [&] {
        auto messages = store->messages_before(chat.id, std::nullopt, 100);
        if (!messages) return false;
        for (const auto& m : *messages)
            if (m.author_kind == store::AuthorKind::Tovik && m.text.find("没有给出结果") != std::string::npos) return true;
        return false;
    };
    ASSERT_TRUE(until(notice, 120s));
    auto turns = store->list_turns(key);
    ASSERT_TRUE(turns);
    ASSERT_EQ(turns->size(), 1u);
    EXPECT_EQ(turns->begin()->second.kind, "input");
    EXPECT_EQ(turns->begin()->second.outcome, "completed");
    auto calls = api.calls();
    ASSERT_FALSE(calls.empty());
    EXPECT_NE(calls.back().last_text.find("hello there"), std::string::npos) << calls.back().last_text;
}

}  // namespace
}  // namespace orvane::hub
