#pragma once
// The relay: endpoints register their ids at it, and a dial of a registered id is spliced, byte for
// byte, to a fresh connection the endpoint opens for it. It never sees inside the TLS it carries.
// The wire form: relay_wire.hpp.
//
// Invariants:
// 1. Loop only. One registration per id: a newer one replaces the older, which is told and closed.
// 2. Every wait on a client is bounded: its first byte (3 s), its request head (10 s more), a
//    registration's answer to the challenge (10 s), a registration's silence (90 s), a dial's
//    wait for its endpoint (10 s).
// 3. Connections, dials waiting per endpoint and bytes buffered per spliced pair are bounded.
//    Connections hold places (base/seats.hpp; relay_places): those that have not yet proven
//    anything may be pushed out by newcomers, and one address holds a bounded share of each kind.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/seats.hpp"
#include "base/steady_time.hpp"

namespace orvane::mesh {

class RelayServer {
public:
    // Listens on ADDR:PORT (port 0: the system's choice). Every wait is measured by `time`.
    static Result<std::shared_ptr<RelayServer>> bind(boost::asio::any_io_executor executor, std::string_view listen,
                                                     SteadyTime time = SteadyTime::real());
    ~RelayServer();

    // http://ADDR:PORT of the listener.
    std::string url() const;
    // Serves until stop().
    void start();
    // Stops listening, drops every connection and waits for their tasks.
    boost::asio::awaitable<void> stop();

    struct State;

private:
    explicit RelayServer(std::shared_ptr<State> state);
    std::shared_ptr<State> state_;
};

// The places of a relay whose process may open `open_files` descriptors.
Seats::Limits relay_places(std::size_t open_files);

// Whom a connection's place counts against: its IPv4 address (an IPv4-mapped one as such), or the
// /64 of its IPv6 address.
std::string source_of(boost::asio::ip::address address);

}  // namespace orvane::mesh
