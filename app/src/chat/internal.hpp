#pragma once
// The built-in chat: the surface of the station's own conversations, reached through the connect
// "tovik". It talks to no outside service: the store keeps its messages, so the surface only hands
// out timestamps, refuses threads that are not its own and answers people's names.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "chat/chat.hpp"

namespace orvane::chat::internal {

// The connect name of the built-in chat, its bot's user id and the channel of its threads.
inline constexpr std::string_view kConnect = "tovik";
inline constexpr std::string_view kBotUserId = "UTOVIK";
inline constexpr std::string_view kChannel = "TOVIK";

// A counter of microseconds since the epoch that hands out strictly increasing values.
//
// Invariants:
// 1. Every value handed out is at least the clock reading it was given (in whole milliseconds,
//    times 1000) and greater than every value handed out before, by any thread.
// 2. The counter is one atomic word, moved only by `next`'s compare-and-swap; no lock.
class TsCounter {
public:
    // The next value for a clock reading of `now_ms` milliseconds since the epoch.
    std::uint64_t next(std::uint64_t now_ms);

private:
    std::atomic<std::uint64_t> last_{0};
};

// Seconds, a point and six digits of microseconds: "1700000000.000123".
std::string format_ts(std::uint64_t micros);

// The next message timestamp of the built-in chat, from the one counter of the process and the
// system clock (a clock before the epoch counts as 0).
std::string next_ts();

// Display name of a user id; never fails.
using Names = std::function<std::string(std::string_view)>;

class InternalChat final : public ChatSurface {
public:
    explicit InternalChat(std::shared_ptr<const Names> names) : names_(std::move(names)) {}

    std::string bot_user_id() const override { return std::string(kBotUserId); }
    // Nothing to start: this surface never delivers events through a handler.
    boost::asio::awaitable<Status> start(std::shared_ptr<ChatSurface> self, InboundHandler inbound) override;
    // A fresh timestamp for a thread of this chat (channel exactly "TOVIK"); the message itself
    // is stored by the caller.
    boost::asio::awaitable<Result<std::string>> post(ThreadRef thread, std::string text,
                                                     std::vector<store::Attachment> attachments) override;
    // None for the bot itself, else the names function's answer.
    boost::asio::awaitable<std::optional<std::string>> user_name(std::string user) override;
    boost::asio::awaitable<void> stop() override;

private:
    const std::shared_ptr<const Names> names_;
};

}  // namespace orvane::chat::internal
