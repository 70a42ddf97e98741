#pragma once
// What a session actor needs of the station, for tests: a `SessionDeps` whose answers the test
// sets, and a chat surface that records what it is asked to post and show.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "chat/chat.hpp"
#include "config.hpp"
#include "session/session.hpp"
#include "store.hpp"

namespace orvane::testing {

// A chat that keeps what it is asked to post and show.
class RecordingChat final : public chat::ChatSurface {
public:
    std::string bot_user_id() const override { return "UBOT"; }
    std::string bot_name() const override { return "scout"; }
    boost::asio::awaitable<Status> start(std::shared_ptr<ChatSurface>, chat::InboundHandler) override {
        co_return Status{};
    }
    boost::asio::awaitable<Result<std::string>> post(chat::ThreadRef thread, std::string text,
                                                     std::vector<store::Attachment>) override {
        std::lock_guard lock(mutex_);
        posts_.push_back(thread.thread_ts + " " + text);
        co_return "1700000000." + std::to_string(100000 + posts_.size());
    }
    boost::asio::awaitable<std::optional<std::string>> user_name(std::string user) override {
        bool held = false;
        {
            std::lock_guard lock(mutex_);
            held = hold_names_;
        }
        if (held) {
            boost::asio::steady_timer gate(co_await boost::asio::this_coro::executor,
                                           boost::asio::steady_timer::time_point::max());
            {
                std::lock_guard lock(mutex_);
                gates_.push_back(&gate);
            }
            (void)co_await gate.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
            std::lock_guard lock(mutex_);
            std::erase(gates_, &gate);
        }
        if (user == "U1") co_return "Ann";
        co_return std::nullopt;
    }
    void working(const chat::ThreadRef& thread, const std::optional<std::string>& ts,
                 const std::string& status) override {
        std::lock_guard lock(mutex_);
        statuses_.push_back(thread.thread_ts + " " + ts.value_or("-") + " " + status);
    }
    boost::asio::awaitable<void> stop() override { co_return; }

    // Name lookups wait from here until `release_names`, as those of a slow chat would.
    void hold_names() {
        std::lock_guard lock(mutex_);
        hold_names_ = true;
    }
    // Ends the waits (they go on when the loop runs next) and holds no more lookups.
    void release_names() {
        std::lock_guard lock(mutex_);
        hold_names_ = false;
        for (auto* gate : gates_) gate->cancel();
    }
    std::size_t names_waiting() const {
        std::lock_guard lock(mutex_);
        return gates_.size();
    }

    std::vector<std::string> posts() const {
        std::lock_guard lock(mutex_);
        return posts_;
    }
    // "THREAD_TS MESSAGE_TS STATUS" of every status shown, oldest first.
    std::vector<std::string> statuses() const {
        std::lock_guard lock(mutex_);
        return statuses_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> posts_;
    std::vector<std::string> statuses_;
    bool hold_names_ = false;
    std::vector<boost::asio::steady_timer*> gates_;
};

// The station as a session actor sees it, every answer set by the test.
class TestDeps final : public session::SessionDeps {
public:
    std::shared_ptr<store::Store> store() override { return store_; }
    std::shared_ptr<chat::ChatSurface> chat(std::string_view connect) override {
        auto found = chats.find(std::string(connect));
        return found == chats.end() ? nullptr : found->second;
    }
    Result<std::shared_ptr<runtime::AgentDriver>> driver(RuntimeKind) override {
        if (!driver_) return fail("no driver for this runtime");
        return driver_;
    }
    Result<std::shared_ptr<const config::Profile>> run_on(std::string_view) override {
        return std::shared_ptr<const config::Profile>(profile);
    }
    Result<std::optional<std::pair<std::string, std::string>>> spend(std::string_view) override {
        ++spends;
        return spent;
    }
    std::string mcp_url() override { return "http://127.0.0.1:9/mcp"; }
    std::filesystem::path repos_dir() override { return "/agents/repos"; }
    std::filesystem::path memory_path() override { return "/agents/MEMORY.md"; }
    std::uint32_t max_nudges() override { return nudges; }
    bool background_on_message(std::string_view) override { return true; }
    std::shared_ptr<live::LiveHub> live() override { return live_hub; }
    void idle(std::string_view) override { ++idles; }
    bool held() override { return hold; }
    boost::asio::awaitable<Status> stop_jobs(std::string) override {
        ++jobs_stopped;
        co_return Status{};
    }

    std::shared_ptr<store::Store> store_;
    std::map<std::string, std::shared_ptr<chat::ChatSurface>> chats;
    std::shared_ptr<runtime::AgentDriver> driver_;
    // None unless a test watches the session's live view.
    std::shared_ptr<live::LiveHub> live_hub;
    std::shared_ptr<config::Profile> profile = std::make_shared<config::Profile>();
    Result<std::optional<std::pair<std::string, std::string>>> spent = std::nullopt;
    std::uint32_t nudges = 3;
    bool hold = false;
    int idles = 0;
    int spends = 0;
    int jobs_stopped = 0;
};

}  // namespace orvane::testing
