#pragma once
// The running station: its lock, loopback port, application and signals.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <memory>

#include "base/error.hpp"
#include "cli.hpp"

namespace orvane::station {

// `pool` runs the blocking work; its owner joins it before the event loop is destroyed.
boost::asio::awaitable<Status> run_station(boost::asio::io_context& io, boost::asio::thread_pool& pool, RunArgs args);

}  // namespace orvane::station
