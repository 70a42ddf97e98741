#pragma once
// A hub over a real store and a temporary data directory, with the scriptable driver, a Slack-like
// recording chat for the connect "c1", when asked the built-in chat, and a blocking pool.
#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <stdexcept>

#include "asio_test.hpp"
#include "chat/internal.hpp"
#include "config.hpp"
#include "hub/hub.hpp"
#include "script_driver.hpp"
#include "session_deps.hpp"
#include "store.hpp"
#include "store_fixture.hpp"
#include "temp_dir.hpp"

namespace orvane::testing {

using store::testing::ok;


// A Slack-like chat that also answers history reads from a list the test fills.
class HistoryChat final : public chat::ChatSurface {
public:
    std::string bot_user_id() const override { return "UBOT"; }
    std::optional<std::string> workspace() const override { return "T1"; }
    boost::asio::awaitable<Status> start(std::shared_ptr<ChatSurface>, chat::InboundHandler) override {
        co_return Status{};
    }
    boost::asio::awaitable<Result<std::string>> post(chat::ThreadRef thread, std::string text,
                                                     std::vector<store::Attachment>) override {
        std::lock_guard lock(mutex_);
        if (failing_posts) co_return fail("post refused");
        posts_.push_back(thread.channel + "/" + thread.thread_ts + " " + text);
        co_return "1800000000." + std::to_string(100000 + posts_.size());
    }
    boost::asio::awaitable<std::optional<std::string>> user_name(std::string) override { co_return std::nullopt; }
    boost::asio::awaitable<std::optional<Result<std::vector<chat::HistoryMessage>>>> history(
        chat::ThreadRef, std::string before, std::size_t limit) override {
        std::lock_guard lock(mutex_);
        history_asks_.push_back(before + "/" + std::to_string(limit));
        std::vector<chat::HistoryMessage> out;
        for (const auto& m : earlier)
            if (m.ts < before) out.push_back(m);
        co_return Result<std::vector<chat::HistoryMessage>>(std::move(out));
    }
    boost::asio::awaitable<void> stop() override { co_return; }

    std::vector<std::string> posts() const {
        std::lock_guard lock(mutex_);
        return posts_;
    }
    std::vector<std::string> history_asks() const {
        std::lock_guard lock(mutex_);
        return history_asks_;
    }

    std::vector<chat::HistoryMessage> earlier;
    bool failing_posts = false;

private:
    mutable std::mutex mutex_;
    std::vector<std::string> posts_;
    std::vector<std::string> history_asks_;
};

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
        hub::Hub::Parts parts;
        parts.executor = io.get_executor();
        parts.drivers = {driver};
        parts.mcp_url = "http://127.0.0.1:9/mcp";
        parts.config = [this] { return std::shared_ptr<const config::Config>(config); };
        parts.store = store;
        parts.pool = &pool;
        parts.chats = [this](std::string_view connect) -> std::shared_ptr<chat::ChatSurface> {
            return connect == "c1" ? slack : nullptr;
        };
        if (with_internal)
            parts.internal_chat = std::make_shared<chat::internal::InternalChat>(std::make_shared<const chat::internal::Names>(
                [](std::string_view id) { return std::string(id); }));
        parts.link = std::move(link);
        return hub::Hub::create(std::move(parts));
    }

    // A session of connect "c1" whose workspace is `workspace` (by default "workspace" in its own
    // directory under the data directory's "sessions", made).
    store::SessionRow add(std::string key, std::filesystem::path workspace = {}, std::string runtime = "claude") {
        store::SessionRow row;
        row.key = std::move(key);
        row.connect = "c1";
        row.runtime = std::move(runtime);
        row.profile = "p1";
        if (workspace.empty()) {
            workspace = config->data_dir / "sessions" / row.key / "workspace";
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
    boost::asio::thread_pool pool{2};
    std::shared_ptr<store::Store> store;
    std::shared_ptr<config::Config> config = std::make_shared<config::Config>();
    std::shared_ptr<ScriptDriver> driver = std::make_shared<ScriptDriver>();
    std::shared_ptr<HistoryChat> slack = std::make_shared<HistoryChat>();
    std::shared_ptr<hub::Hub> hub;

private:
    int serial_ = 1000;
};

}  // namespace orvane::testing
