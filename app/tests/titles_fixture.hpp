#pragma once
// A hub over a real store in a temporary directory, with a scripted Claude driver and a recording
// chat as connect "c1", for the tests of the hub's operations.
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "asio_test.hpp"
#include "config.hpp"
#include "hub/hub.hpp"
#include "script_driver.hpp"
#include "session_deps.hpp"
#include "store.hpp"
#include "store_fixture.hpp"
#include "temp_dir.hpp"

namespace orvane::testing {

using store::testing::ok;

class TitlesFixture : public ::testing::Test, protected Loop {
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
        hub = make();
    }

    std::shared_ptr<hub::Hub> make() {
        hub::Hub::Parts parts;
        parts.executor = io.get_executor();
        parts.drivers = {driver};
        parts.mcp_url = "http://127.0.0.1:9/mcp";
        parts.config = [this] { return std::shared_ptr<const config::Config>(config); };
        parts.store = store;
        parts.chats = [this](std::string_view connect) -> std::shared_ptr<chat::ChatSurface> {
            return connect == "c1" ? chat : nullptr;
        };
        return hub::Hub::create(std::move(parts));
    }

    // A session of connect "c1" whose workspace is `workspace` (its own directory under the data
    // directory's "sessions" when empty).
    store::SessionRow add(std::string key, std::filesystem::path workspace = {}, std::string runtime = "claude") {
        store::SessionRow row;
        row.key = std::move(key);
        row.connect = "c1";
        row.runtime = std::move(runtime);
        row.profile = "p1";
        if (workspace.empty()) {
            workspace = config->data_dir / "sessions" / row.key;
            std::filesystem::create_directories(workspace);
        }
        row.workspace = workspace.string();
        row.token = "t-" + row.key;
        row.created_at = 1;
        row.last_active_at = 1;
        ok(store->insert_session(row));
        return row;
    }

    // A Slack thread of "c1" that the session follows (none when `key` is empty).
    std::int64_t thread(std::string ts, std::string key = {}) {
        auto id = ok(store->open_thread("slack:T1", "C1", ts, std::nullopt, std::nullopt)).id;
        if (!key.empty()) ok(store->join_thread(id, key, "c1"));
        return id;
    }

    std::int64_t person_says(std::int64_t thread, std::string text) {
        store::NewMessage m(thread, std::to_string(++serial_) + ".5", store::AuthorKind::Person, "U1", text);
        return ok(store->insert_message(m)).n;
    }

    TempDir dir;
    std::shared_ptr<store::Store> store;
    std::shared_ptr<config::Config> config = std::make_shared<config::Config>();
    std::shared_ptr<ScriptDriver> driver = std::make_shared<ScriptDriver>();
    std::shared_ptr<RecordingChat> chat = std::make_shared<RecordingChat>();
    std::shared_ptr<hub::Hub> hub;

private:
    int serial_ = 1000;
};

}  // namespace orvane::testing
