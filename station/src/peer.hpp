#pragma once
// Peer RPC: the stations of one workspace call each other over the mesh. A caller opens a stream
// on a connection with the station ALPN, writes one envelope {"workspace", "request"} and reads one
// answer {"result"} or {"error"}. Both sides check that the other is a station of this station's
// workspace, as the cloud's roster says; what a request means belongs to the remote-task service.
//
// Invariants:
// 1. A connection is served one request at a time: the next stream is taken only after the last
//    answer was taken by the caller (or its wait ran out).
// 2. Every wait on the other station is bounded: the next stream, the envelope, the answer's
//    taking, and a whole call.
// 3. A caller's connection cache is touched on the loop only; a failed call drops its target's
//    connection, except for the target's own refusal, which proves the connection works.
#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "cloud.hpp"
#include "endpoint.hpp"
#include "remote/remote.hpp"

namespace orvane::station {

// The tag of an error that is the target's own answer {"error": text}: the call reached the
// target, which refused it. The remote-task service tells it by the same tag.
inline constexpr std::string_view kPeerRefused = remote::kRefused;

// The largest envelope a caller writes and a server reads, and the largest answer a caller reads.
inline constexpr std::size_t kPeerMessageLimit = 1'048'576;

// The waits of both sides; tests shorten them.
struct PeerLimits {
    // The server's wait for the caller's next stream, for its envelope, and for the caller to take
    // the answer.
    std::chrono::milliseconds next_stream{60'000};
    std::chrono::milliseconds envelope{15'000};
    std::chrono::milliseconds taken{10'000};
    // A whole call, connecting included.
    std::chrono::milliseconds call{30'000};
};

// Whether `station` is another station of this station's workspace (and, when given, `workspace`
// is that workspace): this station's workspace id, or the refusal's text.
Result<std::string> peer_workspace(const SharedCloud& cloud, std::string_view station,
                                   std::optional<std::string_view> workspace);

// Serves one connection that came with the station ALPN from `caller` until it ends; the error
// that ended it.
boost::asio::awaitable<Error> serve_peer(mesh::Connection connection, std::string caller,
                                         std::shared_ptr<SharedCloud> cloud, PeerLimits limits = {});

// One request on a connection made with the station ALPN: a stream, the envelope and the answer.
// The target's result; an error tagged kPeerRefused when the target refused.
boost::asio::awaitable<Result<boost::json::value>> peer_request(mesh::Connection& connection,
                                                                const std::string& workspace,
                                                                const boost::json::value& request);

// How the remote-task service calls other stations. Lives on the loop and outlives its calls.
class PeerCaller {
public:
    PeerCaller(mesh::MeshEndpoint endpoint, std::weak_ptr<SharedCloud> cloud, PeerLimits limits = {});

    // The target's result; an error tagged kPeerRefused when the target refused. The empty target
    // with the method "peers" answers from the roster here, without a connection.
    boost::asio::awaitable<Result<boost::json::value>> call(std::string target, boost::json::value request);

private:
    // One exchange with the target: its connection (cached, or made through every relay of the
    // workspace), a stream, the envelope and the answer.
    boost::asio::awaitable<Result<boost::json::value>> peer_exchange(const SharedCloud& cloud, const std::string& target,
                                                                     const std::string& workspace,
                                                                     const boost::json::value& request);

    mesh::MeshEndpoint endpoint_;
    std::weak_ptr<SharedCloud> cloud_;
    PeerLimits limits_;
    // Connections by target station id; one may have closed since.
    std::map<std::string, mesh::Connection> cache_;
};

// The application's answer to other stations: its remote-task service once the application is
// up, "station is starting" before.
PeerAnswer answer_by_app(AppSlot slot);

struct PeerTaskSettings {
    // How often the application's slot is looked at until it is filled.
    std::chrono::milliseconds app_poll{100};
    // Between two sweeps of the tasks other stations run here (tests shorten it).
    std::chrono::milliseconds sweep{5'000};
};

// Joins the application's remote-task service to the mesh: once the application is up it gives
// the service a caller over `endpoint` (with the waits of `limits`), then sweeps at once and every `settings.sweep`, stopping
// the jobs of callers that lost their right to run here. Ends with the mesh's group.
boost::asio::awaitable<void> peer_task(std::shared_ptr<SharedCloud> cloud, mesh::MeshEndpoint endpoint,
                                       PeerLimits limits = {}, PeerTaskSettings settings = {});

}  // namespace orvane::station
