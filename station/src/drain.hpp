#pragma once
// A drain: hold new turns, wait for running ones, say so in run/drained, and take turns again
// if nobody stops the station meanwhile.
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>

#include "server.hpp"

namespace orvane::station {

struct DrainTimes {
    std::chrono::milliseconds wait_limit = std::chrono::seconds(600);
    std::chrono::milliseconds poll = std::chrono::milliseconds(500);
    std::chrono::milliseconds drained_for = std::chrono::seconds(300);
};

boost::asio::awaitable<void> drain_task(std::filesystem::path run_dir, std::shared_ptr<server::App> app,
                                        std::shared_ptr<std::atomic<bool>> drain_flag, DrainTimes times = {});

}  // namespace orvane::station
