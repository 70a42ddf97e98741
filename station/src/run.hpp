#pragma once
// The running station: its lock, loopback port, application and signals.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include "base/error.hpp"
#include "cli.hpp"

namespace orvane::station {

boost::asio::awaitable<Status> run_station(boost::asio::io_context& io, RunArgs args);

}  // namespace orvane::station
