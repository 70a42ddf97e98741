#pragma once
// The application's HTTP door, served on 127.0.0.1 (a free port) by an event loop on a thread
// of its own, so that a test (or a child process it starts) can talk to it with blocking calls.
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "app_door.hpp"
#include "mcp.hpp"
#include "ports.hpp"

namespace orvane::testing {

class DoorThread {
public:
    // Without a jobs service the door answers "/jobs/notify" as an unknown path.
    explicit DoorThread(std::shared_ptr<const mcp::McpEndpoint> endpoint, std::shared_ptr<jobs::Jobs> jobs = nullptr) {
        auto listener = ports::listen(io_.get_executor(), "127.0.0.1", 0);
        if (!listener) throw std::runtime_error(listener.error().full());
        port_ = listener->local_endpoint().port();
        door_ = app_door::serve_mcp(std::move(*listener), std::move(endpoint), std::move(jobs));
        thread_ = std::thread([this] { io_.run(); });
    }
    ~DoorThread() {
        work_.reset();
        io_.stop();
        thread_.join();
    }
    DoorThread(const DoorThread&) = delete;
    DoorThread& operator=(const DoorThread&) = delete;

    unsigned short port() const { return port_; }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/mcp"; }

private:
    boost::asio::io_context io_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{io_.get_executor()};
    std::shared_ptr<handoff::Door> door_;
    unsigned short port_ = 0;
    std::thread thread_;
};

}  // namespace orvane::testing
