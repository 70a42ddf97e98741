#pragma once
// The station on the mesh: once it belongs to a workspace it binds its endpoint from its key and
// the workspace's relays, starts the station-side tasks, and accepts connections for ever.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string_view>
#include <vector>

#include "base/lazy_pool.hpp"
#include "base/log_tally.hpp"
#include "base/task_group.hpp"
#include "body_budget.hpp"
#include "cloud.hpp"
#include "endpoint.hpp"
#include "cloud_post.hpp"
#include "peer.hpp"
#include "presence.hpp"
#include "relay_url.hpp"
#include "relay_watch.hpp"

namespace orvane::station {

// The ALPNs the station's endpoint accepts, in this order. The second is the admin ALPN's former
// name and is served exactly like the first.
inline constexpr std::string_view kAdminAlpn = "orvane/admin/1";
inline constexpr std::string_view kFormerAdminAlpn = "tovik/admin/1";
inline constexpr std::string_view kStationAlpn = "orvane/station/1";

// The record's relays: `relay_urls` when not empty, else `relay_url`; a text that does not parse
// is left out with a WARN "not a relay url". May be empty.
std::vector<mesh::RelayUrl> cloud_relays(const CloudState& state);

struct MeshArgs {
    std::filesystem::path data_dir;
    StationLinks links;
    // The owner's group: every task of the mesh (connections, watch, keepers) runs in it, so that
    // stopping it stops the whole mesh.
    TaskGroup* group = nullptr;
    // Reading the record and the key goes here, off the loop; on the loop when null (tests).
    boost::asio::thread_pool* pool = nullptr;
    // Accepted connections' TLS handshakes do their work here, off the loop; on it when null.
    PoolRef handshakes;

    // The station's settings; tests shorten the waits and bind to loopback.
    std::chrono::milliseconds workspace_poll{2'000};
    std::chrono::milliseconds online_limit{15'000};
    mesh::DirectAddr listen{"0.0.0.0", 0};
    std::vector<mesh::RelayUrl> public_relays;
    mesh::TransportConfig transport = mesh::mesh_transport_config();
    // The relay watch's settings: its probe thread (none: no watch) and its keepers'.
    WatchSettings watch;
    // The waits of peer RPC served here.
    PeerLimits peer;
    // The peer task's pace; its calls wait as long as `peer` says.
    PeerTaskSettings peer_task;
    // The presence socket's waits.
    PresenceSettings presence;
    // The cloud's signed POSTs (notices, feedback); without its threads there is no client.
    CloudClient cloud_client;
};

// The mesh task: never restarted; ends when serving fails ("mesh stopped") or the endpoint stops
// accepting.
boost::asio::awaitable<void> mesh_task(MeshArgs args);

// What the station's connections share: the room of members' request bodies, and the tallies of
// the lines that strangers set off (a failed handshake, the end of a connection never admitted).
// Without them (tests) bodies have no room of their own and every line is written.
struct ConnectionShares {
    std::shared_ptr<BodyBudget> bodies;
    std::shared_ptr<LogTally> failed;
    std::shared_ptr<LogTally> ended;
    static ConnectionShares station();
};

// One incoming connection: its handshake, then served by its ALPN until it ends. An admin
// connection's watch and request tasks run in `group` (on their own when null).
boost::asio::awaitable<void> peer_connection(mesh::Incoming incoming, std::shared_ptr<SharedCloud> cloud,
                                             PeerLimits limits = {}, TaskGroup* group = nullptr,
                                             ConnectionShares shares = {});

}  // namespace orvane::station
