#pragma once
// Keepers: for each relay of the workspace the station holds a connection from its own endpoint,
// through that relay, to a short-lived endpoint of its own that only that relay can reach. While
// it stands the station is "held on this relay"; when it cannot be made or ends, the keeper tries
// again after a growing delay.
//
// Invariants:
// 1. A keeper set has at most one keeper per relay text; only `follow` changes it, on the loop.
// 2. A keeper runs attempts until it is aborted (its relay left the list, or the set went): an
//    abort drops the attempt's connection and keeper endpoint without the graceful close.
// 3. Every attempt ends with an error, after its connection ends were dropped and its keeper
//    endpoint closed gracefully.
// 4. The keeper endpoint takes only a connection from the station's own endpoint id.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/steady_time.hpp"
#include "base/task_group.hpp"
#include "endpoint.hpp"

namespace orvane::station::keep {

inline constexpr std::string_view kKeepAlpn = "orvane/keep/1";

struct Settings {
    SteadyTime time = SteadyTime::real();
    // For the keeper endpoint to come online at its relay, and for the connection through it.
    std::chrono::milliseconds online_limit{20'000};
    std::chrono::milliseconds connect_limit{20'000};
    mesh::TransportConfig transport = mesh::mesh_transport_config();
};

// One attempt on one relay; always ends with the error that ended it.
boost::asio::awaitable<Error> hold(mesh::MeshEndpoint station, mesh::RelayUrl relay, Settings settings);

// Attempts for ever with delays of 1, 2, 4 … 60 s, back to 1 s after an attempt of 60 whole
// seconds or more.
boost::asio::awaitable<void> keeper(mesh::MeshEndpoint station, mesh::RelayUrl relay, Settings settings);

// The keeper set: one keeper per relay. Dropping it aborts every keeper without waiting for them;
// its owner's stop awaits `shutdown` first, so that no keeper outlives it.
class Keepers {
public:
    Keepers(boost::asio::any_io_executor executor, Settings settings);
    ~Keepers();
    Keepers(const Keepers&) = delete;
    Keepers& operator=(const Keepers&) = delete;

    // The relays that have a keeper, in text order.
    std::vector<std::string> relays() const;

    // Aborts every keeper, those `follow` aborted already included, and waits until all have
    // ended or `limit` passed; answers how many still run (and logs them). The set is empty afterwards; a later
    // `follow` starts keepers again.
    boost::asio::awaitable<std::size_t> shutdown(std::chrono::milliseconds limit = TaskGroup::kStopLimit);

private:
    friend void follow(Keepers& keepers, const mesh::MeshEndpoint& station, const std::vector<mesh::RelayUrl>& list);
    boost::asio::any_io_executor executor_;
    Settings settings_;
    std::map<std::string, std::unique_ptr<TaskGroup>> running_;
    // Keepers aborted by `follow` that may still be unwinding; dropped once they have ended.
    std::vector<std::unique_ptr<TaskGroup>> leaving_;
};

// Makes the set match the list: keepers of relays not in it are aborted (the empty list aborts
// them all), then each relay of the list without a keeper gets one, in list order. A keeper that
// stays is left untouched, whatever it is doing.
void follow(Keepers& keepers, const mesh::MeshEndpoint& station, const std::vector<mesh::RelayUrl>& list);

}  // namespace orvane::station::keep
