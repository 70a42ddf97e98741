#include "chat/internal.hpp"

#include <chrono>
#include <charconv>

#include "base/clock.hpp"

namespace orvane::chat::internal {

namespace asio = boost::asio;

std::uint64_t TsCounter::next(std::uint64_t now_ms) {
    const std::uint64_t now = now_ms * 1000;
    std::uint64_t last = last_.load(std::memory_order_relaxed);
    std::uint64_t want;
    do {
        want = now > last ? now : last + 1;
    } while (!last_.compare_exchange_weak(last, want, std::memory_order_relaxed));
    return want;
}

std::string format_ts(std::uint64_t micros) {
    char buf[32];
    char* end = std::to_chars(buf, buf + 24, micros / 1'000'000).ptr;
    *end++ = '.';
    std::uint64_t rest = micros % 1'000'000;
    for (int i = 5; i >= 0; --i, rest /= 10) end[i] = static_cast<char>('0' + rest % 10);
    return std::string(buf, end + 6);
}

std::string next_ts() {
    static TsCounter counter;
    return format_ts(counter.next(static_cast<std::uint64_t>(clock::now_ms())));
}

asio::awaitable<Status> InternalChat::start(std::shared_ptr<ChatSurface>, InboundHandler) { co_return Status{}; }

asio::awaitable<Result<std::string>> InternalChat::post(ThreadRef thread, std::string, std::vector<store::Attachment>) {
    if (thread.channel == kChannel) co_return next_ts();
    co_return fail("no orvane chat " + thread.channel + "/" + thread.thread_ts);
}

asio::awaitable<std::optional<std::string>> InternalChat::user_name(std::string user) {
    if (user == kBotUserId) co_return std::nullopt;
    co_return (*names_)(user);
}

asio::awaitable<void> InternalChat::stop() { co_return; }

}  // namespace orvane::chat::internal
