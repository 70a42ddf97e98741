#pragma once
// A mesh endpoint for a test: a fresh key, the ALPNs it accepts, the relays it registers at, a
// listener on 127.0.0.1 (unless without IP transports) and the quick transport (tests only).
#include <boost/asio/any_io_executor.hpp>

#include <stdexcept>
#include <string>
#include <vector>

#include "endpoint.hpp"
#include "quick_transport.hpp"

namespace orvane::testing {

inline mesh::MeshEndpoint test_endpoint(const boost::asio::any_io_executor& executor, std::vector<std::string> alpns,
                                        std::vector<mesh::RelayUrl> relays = {}, bool ip_transports = true) {
    mesh::EndpointOptions o;
    o.secret = *mesh::random_seed();
    o.alpns = std::move(alpns);
    o.relays = std::move(relays);
    o.ip_transports = ip_transports;
    o.listen = mesh::DirectAddr{"127.0.0.1", 0};
    o.transport = quick_transport();
    auto e = mesh::MeshEndpoint::bind(executor, std::move(o));
    if (!e) throw std::runtime_error(e.error().full());
    return *e;
}

}  // namespace orvane::testing
