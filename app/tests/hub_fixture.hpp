#pragma once
// A hub over a real store and a temporary data directory, with the scriptable driver, a Slack-like
// recording chat for the connect "c1", when asked the built-in chat, and a blocking pool (on which
// posted images are decoded too); sessions, their threads and messages are seeded straight into
// the store.
#include <boost/asio/thread_pool.hpp>
#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>

#include "asio_test.hpp"
#include "chat/internal.hpp"
#include "config.hpp"
#include "hub/hub.hpp"
#include "recording_chat.hpp"
#include "script_driver.hpp"
#include "session_deps.hpp"
#include "session_row.hpp"
#include "store.hpp"
#include "store_fixture.hpp"
#include "temp_dir.hpp"
#include "thumbs.hpp"

namespace orvane::testing {

using store::testing::ok;


// A Slack-like chat of workspace "T1" that also answers history reads from a list the test fills,
// and people's names from a table the test fills.
inline std::shared_ptr<RecordingChat> history_chat() {
    auto chat = std::make_shared<RecordingChat>();
    chat->name.clear();
    chat->team = "T1";
    chat->names.clear();
    chat->post_seconds = "1800000000";
    chat->posts_name_channel = true;
    chat->keeps_history = true;
    return chat;
}

inline config::Profile test_profile(std::string id, std::string name, RuntimeKind runtime = RuntimeKind::claude,
                                    std::vector<std::string> models = {}) {
    config::Profile p;
    p.id = std::move(id);
    p.name = std::move(name);
    p.runtimes = {runtime};
    p.runtime = runtime;
    p.models = std::move(models);
    return p;
}

class HubFixture : public ::testing::Test, protected Loop {
protected:
    void SetUp() override {
        store = ok(store::Store::open((dir.path() / "tovik.db").string()));
        config->data_dir = dir.path() / "data";
        config->agent_home = dir.path() / "agents";
        config->profiles = {test_profile("p1", "First"), test_profile("p2", "Second")};
        config::Connect c1;
        c1.id = "c1";
        c1.kind = "slack";
        config->connects = {c1};
        hub = make(true);
    }

    // Work on the pool may still use the fixture's configuration: it ends first, and the tasks
    // waiting for it finish on the loop, so that none outlives the loop's services.
    void TearDown() override {
        pool.join();
        io.restart();
        while (io.poll() > 0) {
        }
    }

    std::shared_ptr<hub::Hub> make(bool with_internal = true, hub::LinkFn link = {}) {
        hub::Hub::Wiring wiring;
        wiring.executor = io.get_executor();
        wiring.drivers = {driver};
        wiring.mcp_url = "http://127.0.0.1:9/mcp";
        wiring.config = [this] { return std::shared_ptr<const config::Config>(config); };
        wiring.store = store;
        wiring.pool = &pool;
        wiring.images = thumbs::Scanner::create(io.get_executor(), pool);
        wiring.chats = [this](std::string_view connect) -> std::shared_ptr<chat::ChatSurface> {
            if (connect != "c1") return nullptr;
            return c1_chat ? c1_chat : slack;
        };
        if (with_internal)
            wiring.internal_chat = std::make_shared<chat::internal::InternalChat>(std::make_shared<const chat::internal::Names>(
                [](std::string_view id) { return std::string(id); }));
        wiring.link = std::move(link);
        wiring.env = env;
        return hub::Hub::create(std::move(wiring));
    }

    // A session of connect "c1" whose workspace is `workspace` (by default "workspace" in its own
    // directory under the data directory's "sessions", made).
    store::SessionRow add(std::string key, std::filesystem::path workspace = {}, std::string runtime = "claude") {
        auto row = session_row(std::move(key));
        row.runtime = std::move(runtime);
        if (workspace.empty()) {
            workspace = config->data_dir / "sessions" / row.key / "workspace";
            std::filesystem::create_directories(workspace);
        }
        row.workspace = workspace.string();
        row.token = "t-" + row.key;
        ok(store->insert_session(row));
        return row;
    }

    // The Slack thread <channel>/<ts> of "c1", which the session follows (none when `key` is
    // empty); an existing one is joined again.
    std::int64_t thread(std::string ts, std::string key = {}, std::string channel = "C1") {
        auto id = ok(store->open_thread("slack:T1", channel, ts, std::nullopt, std::nullopt)).id;
        if (!key.empty()) ok(store->join_thread(id, key, "c1"));
        return id;
    }

    // Entry n of the message stored in the thread.
    std::int64_t message(std::int64_t thread, const std::string& ts, const std::string& text,
                         store::AuthorKind kind = store::AuthorKind::Person, const std::string& author = "U1") {
        return ok(store->insert_message(store::NewMessage(thread, ts, kind, author, text))).n;
    }
    std::int64_t person_says(std::int64_t thread, std::string text) {
        return message(thread, std::to_string(++serial_) + ".5", text);
    }
    // An agent's message carrying an open card, posted at `at` ms.
    std::int64_t card(std::int64_t thread, const std::string& ts, const std::string& author, std::int64_t at) {
        store::NewMessage m(thread, ts, store::AuthorKind::Agent, author, "choose");
        m.card = boost::json::parse(R"({"type":"options","options":[{"label":"A"},{"label":"B"}]})");
        m.at = at;
        return ok(store->insert_message(std::move(m))).n;
    }
    boost::json::object args(std::string_view json) { return boost::json::parse(json).as_object(); }

    TempDir dir;
    boost::asio::thread_pool pool{2};
    std::shared_ptr<store::Store> store;
    std::shared_ptr<config::Config> config = std::make_shared<config::Config>();
    std::shared_ptr<ScriptDriver> driver = std::make_shared<ScriptDriver>();
    std::shared_ptr<RecordingChat> slack = history_chat();
    // When set, the surface of "c1" in hubs made from now on, in place of `slack`.
    std::shared_ptr<chat::ChatSurface> c1_chat;
    // When set, the station's environment in hubs made from now on, in place of the process's.
    std::optional<profiles::Env> env;
    std::shared_ptr<hub::Hub> hub;

private:
    int serial_ = 1000;
};

}  // namespace orvane::testing
