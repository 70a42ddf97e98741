#pragma once
// A hub on a real store with a scripted driver and a recording Slack chat, for the tests of the
// agent tools: sessions, their threads and messages are seeded straight into the store.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "asio_test.hpp"
#include "config.hpp"
#include "hub/hub.hpp"
#include "script_driver.hpp"
#include "session_deps.hpp"
#include "store.hpp"
#include "store_fixture.hpp"
#include "temp_dir.hpp"

namespace orvane::hub::tools_test {

using store::testing::ok;

class HubTools : public ::testing::Test, protected orvane::testing::Loop {
protected:
    void SetUp() override {
        store = ok(store::Store::open((dir.path() / "tovik.db").string()));
        config->data_dir = dir.path() / "data";
        config->agent_home = dir.path() / "agents";
        config::Profile p;
        p.id = "p1";
        p.name = "First";
        p.runtimes = {RuntimeKind::claude};
        config->profiles = {p};
        Hub::Parts parts;
        parts.executor = io.get_executor();
        parts.drivers = {driver};
        parts.mcp_url = "http://127.0.0.1:9/mcp";
        parts.config = [this] { return std::shared_ptr<const config::Config>(config); };
        parts.store = store;
        parts.chats = [this](std::string_view connect) -> std::shared_ptr<chat::ChatSurface> {
            return connect == "c1" ? chat : nullptr;
        };
        hub = Hub::create(std::move(parts));
    }

    store::SessionRow add(const std::string& key) {
        store::SessionRow row{.key = key, .connect = "c1", .runtime = "claude", .profile = "p1",
                              .workspace = dir.path().string(), .token = "t-" + key};
        row.created_at = 1;
        row.last_active_at = 1;
        ok(store->insert_session(row));
        return row;
    }
    // A Slack thread C1/<ts> that `key` joins through "c1"; an existing one is joined again.
    std::int64_t thread(const std::string& key, const std::string& ts, const std::string& channel = "C1") {
        auto id = ok(store->open_thread_of("slack:T1", channel, ts, std::nullopt, std::nullopt, std::nullopt)).id;
        ok(store->join_thread(id, key, "c1"));
        return id;
    }
    std::int64_t message(std::int64_t thread, const std::string& ts, const std::string& text,
                         store::AuthorKind kind = store::AuthorKind::Person, const std::string& author = "U1") {
        return ok(store->insert_message(store::NewMessage(thread, ts, kind, author, text))).n;
    }
    // An agent's message carrying an open card, posted at `at` ms.
    std::int64_t card(std::int64_t thread, const std::string& ts, const std::string& author, std::int64_t at) {
        store::NewMessage m(thread, ts, store::AuthorKind::Agent, author, "choose");
        m.card = boost::json::parse(R"({"type":"options","options":[{"label":"A"},{"label":"B"}]})");
        m.at = at;
        return ok(store->insert_message(std::move(m))).n;
    }
    boost::json::object args(std::string_view json) { return boost::json::parse(json).as_object(); }

    orvane::testing::TempDir dir;
    std::shared_ptr<store::Store> store;
    std::shared_ptr<config::Config> config = std::make_shared<config::Config>();
    std::shared_ptr<orvane::testing::ScriptDriver> driver = std::make_shared<orvane::testing::ScriptDriver>();
    std::shared_ptr<chat::ChatSurface> chat = std::make_shared<orvane::testing::RecordingChat>();
    std::shared_ptr<Hub> hub;
};

}  // namespace orvane::hub::tools_test
