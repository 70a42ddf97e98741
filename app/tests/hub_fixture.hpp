#pragma once
// A hub over a real store and a temporary data directory, with the scriptable driver, a Slack-like
// recording chat for the connect "c1" and, when asked, the built-in chat.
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
#include "temp_dir.hpp"

namespace orvane::testing {

template <class T>
T must(Result<T> r) {
    if (!r) throw std::runtime_error(r.error().full());
    return std::move(*r);
}
inline void must(Status s) {
    if (!s) throw std::runtime_error(s.error().full());
}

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
        store = must(store::Store::open((dir.path() / "tovik.db").string()));
        config->data_dir = dir.path() / "data";
        config->agent_home = dir.path() / "agents";
        config->profiles = {test_profile("p1", "First"), test_profile("p2", "Second")};
        config::Connect c1;
        c1.id = "c1";
        c1.kind = "slack";
        config->connects = {c1};
        hub = make(true);
    }

    std::shared_ptr<hub::Hub> make(bool with_internal, hub::LinkFn link = {}) {
        hub::Hub::Parts parts;
        parts.executor = io.get_executor();
        parts.drivers = {driver};
        parts.mcp_url = "http://127.0.0.1:9/mcp";
        parts.config = [this] { return std::shared_ptr<const config::Config>(config); };
        parts.store = store;
        parts.chats = [this](std::string_view connect) -> std::shared_ptr<chat::ChatSurface> {
            return connect == "c1" ? slack : nullptr;
        };
        if (with_internal)
            parts.internal_chat = std::make_shared<chat::internal::InternalChat>(std::make_shared<const chat::internal::Names>(
                [](std::string_view id) { return std::string(id); }));
        parts.link = std::move(link);
        return hub::Hub::create(std::move(parts));
    }

    TempDir dir;
    std::shared_ptr<store::Store> store;
    std::shared_ptr<config::Config> config = std::make_shared<config::Config>();
    std::shared_ptr<ScriptDriver> driver = std::make_shared<ScriptDriver>();
    std::shared_ptr<HistoryChat> slack = std::make_shared<HistoryChat>();
    std::shared_ptr<hub::Hub> hub;
};

}  // namespace orvane::testing
