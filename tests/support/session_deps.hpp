#pragma once
// What a session actor needs of the station, for tests: a `SessionDeps` whose answers the test
// sets, and the recording chat surface its tests post to.
#include <boost/asio/awaitable.hpp>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "chat/chat.hpp"
#include "config.hpp"
#include "recording_chat.hpp"
#include "session/session.hpp"
#include "store.hpp"

namespace orvane::testing {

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
