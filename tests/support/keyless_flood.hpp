#pragma once
// A client with no credential that keeps every admin connection it gets to a station, on a thread
// and a loop of its own: `dials` at once, each connection kept (its PINGs answered by the
// transport) until the station closes it, and a new one dialled at once.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "endpoint.hpp"

namespace orvane::testing {

class KeylessFlood {
public:
    // `make` binds the client's endpoint on the flood's loop; a close with `crowded_code` counts as
    // pushed out.
    using MakeEndpoint = std::function<mesh::MeshEndpoint(const boost::asio::any_io_executor&)>;
    KeylessFlood(mesh::EndpointAddr addr, std::string alpn, int dials, MakeEndpoint make, std::uint64_t crowded_code)
        : crowded_(crowded_code),
          thread_([this, addr = std::move(addr), alpn = std::move(alpn), dials, make = std::move(make)] {
              run(addr, alpn, dials, make);
          }) {}
    // The client's endpoint is closed on its loop first, so that nothing of it is left to run when
    // the loop goes.
    ~KeylessFlood() {
        boost::asio::co_spawn(
            io_,
            [this]() -> boost::asio::awaitable<void> {
                if (endpoint_) co_await endpoint_->close();
                io_.stop();
            },
            boost::asio::detached);
        thread_.join();
    }
    KeylessFlood(const KeylessFlood&) = delete;
    KeylessFlood& operator=(const KeylessFlood&) = delete;

    // Connections made, and those the station closed because newer ones took their places.
    int connected() const { return connected_; }
    int pushed_out() const { return pushed_out_; }

private:
    void run(const mesh::EndpointAddr& addr, const std::string& alpn, int dials, const MakeEndpoint& make) {
        auto work = boost::asio::make_work_guard(io_);
        endpoint_ = make(io_.get_executor());
        for (int i = 0; i < dials; ++i) boost::asio::co_spawn(io_, dial(*endpoint_, addr, alpn), boost::asio::detached);
        io_.run();
    }
    boost::asio::awaitable<void> dial(mesh::MeshEndpoint endpoint, mesh::EndpointAddr addr, std::string alpn) {
        const auto executor = co_await boost::asio::this_coro::executor;
        boost::asio::steady_timer pause(executor);
        for (;;) {
            auto c = co_await endpoint.connect(addr, alpn);
            if (!c) {
                pause.expires_after(std::chrono::milliseconds(20));
                co_await pause.async_wait(boost::asio::use_awaitable);
                continue;
            }
            ++connected_;
            boost::asio::co_spawn(executor, keep(*c), boost::asio::detached);
        }
    }
    boost::asio::awaitable<void> keep(mesh::Connection c) {
        auto reason = co_await c.closed();
        if (reason.kind == mesh::CloseReason::Kind::application && reason.code == crowded_) ++pushed_out_;
    }

    const std::uint64_t crowded_;
    std::atomic<int> connected_{0}, pushed_out_{0};
    boost::asio::io_context io_;
    // Made and used on the flood's thread only.
    std::optional<mesh::MeshEndpoint> endpoint_;
    std::thread thread_;
};

}  // namespace orvane::testing
