#include "drain.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/files.hpp"
#include "base/log.hpp"
#include "data_dir.hpp"

namespace orvane::station {

namespace asio = boost::asio;

asio::awaitable<void> drain_task(std::filesystem::path run_dir, std::shared_ptr<server::App> app,
                                 std::shared_ptr<std::atomic<bool>> drain_flag, DrainTimes times) {
    log::info("draining: no new turns; waiting for running ones to end");
    app->hold();
    asio::steady_timer timer(co_await asio::this_coro::executor);
    auto deadline = std::chrono::steady_clock::now() + times.wait_limit;
    while (app->any_running() && std::chrono::steady_clock::now() < deadline) {
        timer.expires_after(times.poll);
        co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    const char* said = app->any_running() ? "timeout" : "idle";
    log::info("drained", {{"said", said}});
    auto drained = data_dir::Run{run_dir}.drained();
    (void)files::write_in_place(drained, std::string(said) + "\n");
    timer.expires_after(times.drained_for);
    // Told to stop (the station is stopping): the mark stays for the next start.
    if (auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable)); ec) co_return;
    log::warn("drained but not stopped; taking turns again");
    std::error_code ec;
    std::filesystem::remove(drained, ec);
    app->release();
    drain_flag->store(false, std::memory_order_release);
}

}  // namespace orvane::station
