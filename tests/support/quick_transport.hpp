#pragma once
// The mesh transport with the retries and the close short enough for tests that wait for a relay
// to come back or an endpoint to close (tests only).
#include <chrono>

#include "endpoint.hpp"

namespace orvane::testing {

inline mesh::TransportConfig quick_transport() {
    using namespace std::chrono_literals;
    auto c = mesh::mesh_transport_config();
    c.relay_retry_first = 20ms;
    c.relay_retry_max = 200ms;
    c.close_limit = 1s;
    return c;
}

}  // namespace orvane::testing
