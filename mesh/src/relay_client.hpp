#pragma once
// An endpoint's side of a relay (the wire form: relay_wire.hpp): its registration, kept alive with
// pings, and the connections it opens through the relay, dialling or answering a dial.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <functional>
#include <string>

#include "base/error.hpp"
#include "endpoint.hpp"
#include "pipe.hpp"

namespace orvane::mesh::detail {

// A connection to `id` through the relay: spliced to that endpoint, ready for TLS.
boost::asio::awaitable<Result<Pipe>> relay_dial(boost::asio::any_io_executor executor, const RelayUrl& relay,
                                                const EndpointId& id);
// A fresh connection that answers the relay's dial `token`: spliced to the dialler.
boost::asio::awaitable<Result<Pipe>> relay_answer(boost::asio::any_io_executor executor, const RelayUrl& relay,
                                                  const std::string& token);

// The tag of a registration that another registration of the same id replaced.
inline constexpr std::string_view kReplaced = "replaced";

struct RegistrationHooks {
    std::function<void()> registered;
    // A dial's token (hexadecimal) to answer with relay_answer.
    std::function<void(std::string token)> dial;
};

// Registers at the relay and keeps the registration until it is lost: the relay's refusal, the
// connection's end, or no pong within the keep-alive time-out. Always ends with the error.
boost::asio::awaitable<Error> relay_register(boost::asio::any_io_executor executor, const RelayUrl& relay,
                                             const SecretSeed& seed, const TransportConfig& config,
                                             const RegistrationHooks& hooks);

}  // namespace orvane::mesh::detail
