#include "base/commands.hpp"

#include <boost/asio/this_coro.hpp>

#include "base/async_mutex.hpp"

namespace orvane {

namespace asio = boost::asio;

namespace {

// "<program> <args> timed out", keeping the tag, for a command that ran out of its limit.
asio::awaitable<Result<spawn::Ran>> run_now(spawn::SpawnRequest request, std::chrono::milliseconds limit) {
    std::string line = request.program;
    for (const auto& a : request.args) line += " " + a;
    auto ex = co_await asio::this_coro::executor;
    // Named: see base/gcc12_await.hpp.
    auto running = spawn::run(ex, std::move(request), limit);
    auto ran = co_await std::move(running);
    if (!ran && ran.error().is("timeout")) co_return fail(Error(line + " timed out").tag("timeout"));
    co_return ran;
}

}  // namespace

Commands::Commands(const asio::any_io_executor& executor, std::size_t at_once)
    : places_(std::make_unique<AsyncMutex>(executor, at_once == 0 ? 1 : at_once)) {}

Commands::~Commands() = default;

asio::awaitable<Result<spawn::Ran>> Commands::run(spawn::SpawnRequest request, std::chrono::milliseconds limit) {
    auto taking = places_->lock();
    auto place = co_await std::move(taking);
    auto running = run_now(std::move(request), limit);
    co_return co_await std::move(running);
}

asio::awaitable<Result<spawn::Ran>> run_command(Commands* commands, spawn::SpawnRequest request,
                                                std::chrono::milliseconds limit) {
    if (commands) {
        auto running = commands->run(std::move(request), limit);
        co_return co_await std::move(running);
    }
    auto running = run_now(std::move(request), limit);
    co_return co_await std::move(running);
}

}  // namespace orvane
