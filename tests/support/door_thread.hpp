#pragma once
// The application's HTTP door, served on 127.0.0.1 (a free port) by an event loop on a thread
// of its own, so that a test (or a child process it starts) can talk to it with blocking calls.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "app_door.hpp"
#include "mcp.hpp"
#include "ports.hpp"

namespace orvane::testing {

class DoorThread {
public:
    // Without a jobs service the door answers "/jobs/notify" as an unknown path.
    explicit DoorThread(std::shared_ptr<const mcp::McpEndpoint> endpoint, std::shared_ptr<jobs::Jobs> jobs = nullptr)
        : DoorThread() {
        serve(std::move(endpoint), std::move(jobs));
    }
    // Listens now and serves once `serve` is called: for tools that need the door's address first
    // (an agent told where its tools are).
    DoorThread() {
        auto listener = ports::listen(io_.get_executor(), "127.0.0.1", 0);
        if (!listener) throw std::runtime_error(listener.error().full());
        port_ = listener->local_endpoint().port();
        listener_.emplace(std::move(*listener));
    }
    void serve(std::shared_ptr<const mcp::McpEndpoint> endpoint, std::shared_ptr<jobs::Jobs> jobs = nullptr) {
        door_ = app_door::serve_mcp(std::move(*listener_), std::move(endpoint), std::move(jobs));
        listener_.reset();
        thread_ = std::thread([this] { io_.run(); });
    }
    ~DoorThread() {
        work_.reset();
        io_.stop();
        if (thread_.joinable()) thread_.join();
    }
    DoorThread(const DoorThread&) = delete;
    DoorThread& operator=(const DoorThread&) = delete;

    unsigned short port() const { return port_; }
    // The door's loop: what a service it serves (the jobs service) runs its tasks on.
    boost::asio::any_io_executor executor() { return io_.get_executor(); }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/mcp"; }

private:
    boost::asio::io_context io_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{io_.get_executor()};
    std::optional<boost::asio::ip::tcp::acceptor> listener_;
    std::shared_ptr<handoff::Door> door_;
    unsigned short port_ = 0;
    std::thread thread_;
};

// The tools with each call run on `ex`, where whatever they reach lives (a hub on its loop), while
// the door answers from its own thread.
inline std::vector<mcp::Tool> calls_on(boost::asio::any_io_executor ex, std::vector<mcp::Tool> tools) {
    for (auto& tool : tools)
        tool.handler = [on = tool.handler, ex](std::string key,
                                               boost::json::object args) -> boost::asio::awaitable<Result<std::string>> {
            auto call = boost::asio::co_spawn(ex, on(std::move(key), std::move(args)), boost::asio::use_awaitable);
            co_return co_await std::move(call);
        };
    return tools;
}

}  // namespace orvane::testing
