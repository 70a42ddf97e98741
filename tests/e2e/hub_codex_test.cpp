// The hub over the real store, the built-in chat and the station's Codex driver running the real
// Codex command-line tool against the loopback Responses API, with the agents' tools served to it:
// a watcher of a session sees its next turn run live, its post and its timeline.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <boost/json.hpp>

#include "agent_hub.hpp"
#include "asio_test.hpp"
#include "config.hpp"
#include "e2e_support.hpp"
#include "fake_responses.hpp"
#include "hub/hub.hpp"
#include "live.hpp"
#include "live_turn.hpp"
#include "runtime/codex.hpp"
#include "slack_proof.hpp"
#include "store.hpp"
#include "temp_dir.hpp"

namespace orvane::hub {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using fakes::ModelReply;

class HubOverCodex : public ::testing::Test, protected orvane::testing::Loop {
protected:
    void SetUp() override {
        // Anything that tries an outside host fails at once on a closed loopback port.
        ::setenv("HTTPS_PROXY", "http://127.0.0.1:9", 1);
        ::setenv("HTTP_PROXY", "http://127.0.0.1:9", 1);
        ::setenv("NO_PROXY", "127.0.0.1,localhost", 1);
        // A chat message asking for a slow answer is posted into its chat first; the answer after
        // the post streams its pieces 600 ms apart, long enough for the live view to measure a speed.
        model.answer_with([](const boost::json::value& body) {
            if (fakes::tool_output(body))
                return ModelReply::text({"Done, slowly ", "and steadily, ", "piece by piece."}).paced(600ms);
            auto texts = fakes::user_texts(body);
            const std::string last = texts.empty() ? std::string() : texts.back();
            if (last.find("slowly") != std::string::npos)
                if (auto to = e2e::slack_proof::thread_of(last))
                    return ModelReply::call("chat_post", "mcp__tovik", {{"to", *to}, {"text", "On it."}});
            return ModelReply::text({"Done."});
        });
        auto opened = store::Store::open((work.path() / "tovik.db").string());
        ASSERT_TRUE(opened) << opened.error().full();
        store = *opened;
        config->data_dir = work.path() / "data";
        config->agent_home = work.path() / "agents";
        config->max_nudges = 0;
        config::Profile p;
        p.id = "e2e";
        p.name = "E2E";
        p.access = AccessKind::env;
        p.runtimes = {RuntimeKind::codex};
        p.runtime = RuntimeKind::codex;
        p.home = work.path() / "home";
        p.envs["codex"] = {{"FAKE_KEY", "fake-key"}};
        e2e::write_codex_config(p.home, model.base_url());
        config->profiles = {p};
        hub = e2e::agent_hub(io.get_executor(),
                             std::make_shared<runtime::codex::CodexDriver>(io.get_executor(), store, e2e::codex_program(),
                                                                           work.path() / "skills"),
                             store, config, door);
    }
    void TearDown() override {
        if (hub) run(hub->shutdown());
    }

    fakes::FakeResponses model;
    orvane::testing::TempDir work{e2e::work_base()};
    testing::DoorThread door;
    std::shared_ptr<store::Store> store;
    std::shared_ptr<config::Config> config = std::make_shared<config::Config>();
    std::shared_ptr<Hub> hub;
};

TEST_F(HubOverCodex, AWatcherSeesTheNextTurnRunItsPostAndItsTimeline) {
    NewSessionRequest request;
    request.runtime = RuntimeKind::codex;
    request.created_by = "u-1";
    auto made = hub->new_session(request);
    ASSERT_TRUE(made) << made.error().full();
    const auto key = made->first;
    const auto chat = made->second.id;
    // The first turn leaves a transcript, which the subscription replays.
    ASSERT_TRUE(hub->say(chat, "u-1", "hello there", {}, {}, std::nullopt));
    auto ended = [&] {
        auto turns = store->list_turns(key);
        return turns && turns->size() == 1 && turns->begin()->second.outcome == "completed";
    };
    ASSERT_TRUE(until(ended, 120s));
    auto [tx, rx] = queue::channel<live::LiveHub::Shared>(io.get_executor());
    run(hub->live()->subscribe(key, 0, std::nullopt, std::move(tx)));
    ASSERT_TRUE(hub->say(chat, "u-1", "answer slowly please", {}, {}, std::nullopt));

    e2e::LiveTurn watch(std::move(rx));
    ASSERT_TRUE(until([&] { return watch.done("piece by piece"); }, 120s)) << watch.dump();
    watch.check();
}

}  // namespace
}  // namespace orvane::hub
