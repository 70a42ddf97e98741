#pragma once
// The mesh endpoint: how members' clients and the workspace's stations reach this station and it
// reaches them. An endpoint is an Ed25519 identity that accepts connections on a TCP listener and
// through the relays it registers at, and connects to other endpoints by id, directly or through a
// relay. Each connection is TLS 1.3 with both ends proving their endpoint ids and one ALPN, and
// carries bidirectional streams in HTTP/2 framing: only the connecting side opens streams.
//
// Invariants:
// 1. Every operation of an endpoint, a connection and a stream runs on the endpoint's executor
//    (the event loop), and so does every background coroutine it starts; an accepted
//    connection's runs in a lane of that loop until it is admitted (Incoming::executor), on the
//    loop's thread as well.
// 2. Endpoints, connections and streams are handles: an endpoint and a connection copy cheaply;
//    a stream half moves. When the last handle of an endpoint goes, the endpoint closes; when the
//    last handle of a connection (its streams included) goes, the connection closes with code 0.
// 3. A connection's peer is the key its certificate carries; a dialler gets a connection only when
//    that key is the id it dialled, and only with the one ALPN it asked for and the acceptor offers.
// 4. Every wait on the peer is bounded: an acceptor's wait for the ClientHello by `hello_limit`, a
//    handshake by `handshake_limit`, everything after it by the keep-alive, which closes a
//    connection whose PING goes unanswered for `keepalive_timeout`.
// 5. Memory per stream is bounded by the flow-control windows: the window is returned only as the
//    reader consumes, so a reader that stops reading stops its writer. Until its application
//    admits it, an accepted connection allows one stream and 64 KiB.
// 6. A stream's reader sees its end only when the writer finished it; a writer that drops its half
//    unfinished resets the stream, so a cut-off stream always reads as an error.
// 7. A connection closes once, with one reason: the first of an application close (by either side,
//    with a code and a reason), the keep-alive's time-out, or a transport error.
// 8. No source fills the door: handshakes under way and connections not admitted yet have places
//    per address (per relay) and in all, separate for direct and relayed attempts; a newcomer
//    takes the oldest one's place when they are full, and the endpoint holds no more connections
//    than `max_connections`.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace boost::asio {
class thread_pool;
}

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/lazy_pool.hpp"
#include "base/steady_time.hpp"
#include "endpoint_id.hpp"
#include "relay_url.hpp"

namespace orvane::mesh {

// The transport's settings. The defaults are the station's; tests shorten the limits.
struct TransportConfig {
    // A TLS handshake and the HTTP/2 settings exchange after it, from the TCP connection on.
    std::chrono::milliseconds handshake_limit{10'000};
    // An acceptor's peer sends its whole ClientHello within this of its arrival (of the relay's
    // hand-over, through a relay). A client sends it at once in one packet or two; 3 s leaves room
    // for a slow path and a busy station, while a silent socket holds its place no longer.
    std::chrono::milliseconds hello_limit{3'000};
    // A connection sends a PING this long after the last one was answered...
    std::chrono::milliseconds keepalive_interval{15'000};
    // ...and one unanswered for this long closes it as dead. A relay registration pings its relay
    // at the same pace (the relay drops a registration silent for 90 s).
    std::chrono::milliseconds keepalive_timeout{15'000};
    // How long a close waits to flush its GOAWAY before dropping the socket.
    std::chrono::milliseconds close_limit{2'000};
    // The first and the longest wait before registering again at a relay that was lost.
    std::chrono::milliseconds relay_retry_first{1'000};
    std::chrono::milliseconds relay_retry_max{60'000};
    // Streams the peer may have open at once on one admitted connection. A member's client runs a
    // few requests at once; each open stream may hold up to its window here.
    std::uint32_t max_streams = 64;
    // Accepted connections start un-admitted: one stream and a 64 KiB window, until the
    // application admits them (Connection::admit). Off: they start admitted (the transport's own
    // tests and benchmarks, which serve anyone).
    bool admission = true;
    // Flow-control windows: bytes a peer may send before the reader has consumed them. A stream
    // starts with `stream_start`; while its reader keeps up (finds nothing left to read) its window
    // doubles, up to `stream_window`, so that one busy stream moves fast and a stream nobody reads
    // holds little. The streams' growth stays within what the start windows of `max_streams`
    // streams leave of `connection_window`: streams whose readers wait for something else can never
    // hold the whole connection's window, and the one that is read always gets its bytes.
    std::uint32_t stream_start = 64u << 10;
    std::uint32_t stream_window = 1u << 20;
    std::uint32_t connection_window = 8u << 20;
    // The largest HTTP/2 frame payload we accept.
    std::uint32_t max_frame_size = 16'384;
    // Bytes a writer may have waiting in its stream before it waits for the connection to take them.
    std::uint32_t send_buffer = 256u << 10;
    // The clock that the handshake limit (and a relay's answer to a registration or dial) is
    // measured by; tests give their own.
    SteadyTime time = SteadyTime::real();
};

// The settings of every mesh endpoint of the station.
const TransportConfig& mesh_transport_config();

// A direct address: an IP address (v4 or v6) and a port.
struct DirectAddr {
    std::string ip;
    std::uint16_t port = 0;
    std::string text() const;
};

// Where to find an endpoint: its id, relays it is registered at, and addresses it listens on.
struct EndpointAddr {
    EndpointId id{};
    std::vector<RelayUrl> relays;
    std::vector<DirectAddr> direct;
};

// The relays an endpoint registers at, in order. This transport's relays have no settings of their
// own: a relay is its URL.
using RelayMap = std::vector<RelayUrl>;

// A relay map with `relay` as its only entry: the home relay of an endpoint that has no other.
RelayMap relay_map_of(const RelayUrl& relay);

struct EndpointOptions {
    SecretSeed secret{};
    // The ALPNs the endpoint accepts, in its order of preference.
    std::vector<std::string> alpns;
    // The relays it registers at from the start.
    RelayMap relays;
    // What `default_relays()` hands back: the public relays a caller may fall back to.
    std::vector<RelayUrl> public_relays;
    // Without IP transports the endpoint has no listener and dials no direct address: it is
    // reachable through its relays only.
    bool ip_transports = true;
    // Where the listener binds: all interfaces at a port the system picks.
    DirectAddr listen{"0.0.0.0", 0};
    TransportConfig transport = mesh_transport_config();
    // Connections (handshakes under way included) the endpoint holds at once; 0: the share of the
    // process's descriptor limit at bind that connection_cap gives.
    std::size_t max_connections = 0;
    // How an un-admitted connection is closed when a newer one takes its place.
    std::uint64_t crowded_code = 0;
    std::string crowded_reason = "crowded out";
    // Where accepted connections' TLS handshakes do their work (the key exchange, the signature,
    // the peer's certificate: a millisecond or two of a processor each), so that strangers'
    // handshakes never hold the loop that members' requests run on; none: on the loop. It must
    // outlive the endpoint; a LazyPool starts its threads with the first stranger's handshake.
    PoolRef handshake_pool;
};

// The connections an endpoint may hold when the process may open `open_files` descriptors: the
// rest is kept for the store, the local doors, the agents and the jobs.
std::size_t connection_cap(std::size_t open_files);

// One network path of a connection.
struct Path {
    enum class Kind { direct, relay };
    Kind kind = Kind::direct;
    // The peer's address for a direct path, the relay's URL for a relayed one.
    std::string where;
    bool selected = false;
};

// Why a connection closed.
struct CloseReason {
    enum class Kind {
        application,  // the peer closed it with `code` and `reason`
        local,        // this side closed it with `code` and `reason`
        timed_out,    // the peer stopped answering; `reason` says what was waited for
        transport,    // the connection failed; `reason` is the transport's error
    };
    Kind kind = Kind::transport;
    std::uint64_t code = 0;
    std::string reason;

    // How it reads in a log line: "closed by the peer (code 42): bye", "timed out: ...", or the
    // transport's error.
    std::string text() const;
};

// The largest application close code; larger ones are sent as this one.
inline constexpr std::uint64_t kMaxCloseCode = 0xBFFF'FFFF;

// Tags of stream errors that callers tell apart (Error::is).
inline constexpr std::string_view kReset = "reset";        // the peer reset the stream
inline constexpr std::string_view kClosed = "closed";      // the connection closed
inline constexpr std::string_view kTooLong = "too long";   // read_to_end passed its limit

namespace detail {
struct ConnCore;
struct ConnUse;
struct StreamCore;
struct EndpointCore;
struct EndpointUse;
struct PendingIncoming;
}  // namespace detail

class SendStream {
public:
    SendStream(SendStream&&) noexcept;
    SendStream& operator=(SendStream&&) noexcept;
    // A half dropped unfinished resets the stream.
    ~SendStream();

    // Waits until every byte is taken into the stream (flow control may make it wait).
    boost::asio::awaitable<Status> write_all(std::string_view bytes);
    // Ends the sending half: the peer reads the end after the last byte.
    Status finish();
    // Waits until the peer's transport has received everything written and the end (or the peer
    // stopped the stream: an error tagged kReset). Call it after finish().
    boost::asio::awaitable<Status> received();
    std::int32_t id() const;

private:
    friend struct detail::ConnCore;
    SendStream(std::shared_ptr<detail::ConnUse> conn, std::shared_ptr<detail::StreamCore> stream);
    void release();
    std::shared_ptr<detail::ConnUse> conn_;
    std::shared_ptr<detail::StreamCore> stream_;
};

class RecvStream {
public:
    RecvStream(RecvStream&&) noexcept;
    RecvStream& operator=(RecvStream&&) noexcept;
    // A half dropped before the end tells the peer to stop sending.
    ~RecvStream();

    // Reads what has arrived into `into` (waiting until something has): the count, 0 at the end.
    boost::asio::awaitable<Result<std::size_t>> read(std::span<char> into);
    // Reads to the end: an error tagged kTooLong once more than `limit` bytes came, never a cut.
    boost::asio::awaitable<Result<std::string>> read_to_end(std::size_t limit);
    // Waits until bytes have arrived or the stream ended, and takes none: how many the next read
    // can take at once, 0 at the end. Their window goes back to the writer only as they are read.
    boost::asio::awaitable<Result<std::size_t>> ready();
    std::int32_t id() const;

private:
    friend struct detail::ConnCore;
    RecvStream(std::shared_ptr<detail::ConnUse> conn, std::shared_ptr<detail::StreamCore> stream);
    void release();
    std::shared_ptr<detail::ConnUse> conn_;
    std::shared_ptr<detail::StreamCore> stream_;
};

struct BiStream {
    SendStream send;
    RecvStream recv;
};

class Connection {
public:
    // The negotiated ALPN.
    const std::string& alpn() const;
    // The peer's endpoint id, proven by its certificate.
    const EndpointId& remote_id() const;
    // Its one path, selected.
    std::vector<Path> paths() const;

    // Opens a stream (the connecting side only).
    boost::asio::awaitable<Result<BiStream>> open_bi();
    // The next stream the peer opened, in order (the accepting side only); the connection's error
    // once it closed.
    boost::asio::awaitable<Result<BiStream>> accept_bi();

    // Closes the connection: the peer's close reason is `code` and `reason`. Pending stream data
    // is dropped.
    void close(std::uint64_t code, std::string_view reason);
    // Lifts an accepted connection's first limits (see TransportConfig::admission): its peer may
    // then open `max_streams` streams with the full windows, and the connection no longer counts
    // among those that wait for admission. Once; nothing on a closed connection.
    void admit();
    bool admitted() const;
    // Waits until the connection has closed.
    boost::asio::awaitable<CloseReason> closed() const;
    // The close reason once closed: nothing while the connection is open.
    std::optional<CloseReason> close_reason() const;

private:
    friend struct detail::ConnCore;
    explicit Connection(std::shared_ptr<detail::ConnUse> use);
    std::shared_ptr<detail::ConnUse> use_;
};

// A connection attempt that has reached the endpoint: its handshake is still to come.
class Incoming {
public:
    Incoming(Incoming&&) noexcept;
    Incoming& operator=(Incoming&&) noexcept;
    ~Incoming();

    // Shakes hands within the handshake limit (counted from its arrival): TLS with the peer's key
    // and ALPN checked, then the HTTP/2 settings.
    boost::asio::awaitable<Result<Connection>> complete() &&;
    // Where it came from: the peer's address, or the relay's URL.
    const std::string& remote() const;
    // Where the attempt's work belongs until its connection is admitted: a lane of the endpoint's
    // loop that gives way to the loop's other work (base/lane.hpp), so that strangers' handshakes,
    // refusals and closes never crowd out the members' requests. The connection's own work runs
    // there; its application runs `complete()` and what it does before admitting it there too.
    boost::asio::any_io_executor executor() const;

private:
    friend class MeshEndpoint;
    explicit Incoming(std::unique_ptr<detail::PendingIncoming> pending);
    std::unique_ptr<detail::PendingIncoming> pending_;
};

class MeshEndpoint {
public:
    // Binds the listener (unless without IP transports), makes the TLS identity and starts
    // registering at each relay.
    static Result<MeshEndpoint> bind(boost::asio::any_io_executor executor, EndpointOptions options);

    const EndpointId& id() const;
    std::string id_text() const;
    // The listener's addresses (none without IP transports); an address on all interfaces is given
    // as 127.0.0.1.
    std::vector<DirectAddr> direct_addresses() const;
    // This endpoint's address: its id, relays and listener.
    EndpointAddr addr() const;

    // Waits until the endpoint is registered at one relay at least; false when `limit` passed first.
    boost::asio::awaitable<bool> online(std::chrono::milliseconds limit) const;
    // The next connection attempt; nothing once the endpoint is closing.
    boost::asio::awaitable<std::optional<Incoming>> accept() const;
    // Connects with the ALPN: the direct addresses first, then each relay in order.
    boost::asio::awaitable<Result<Connection>> connect(EndpointAddr addr, std::string alpn) const;

    // Registers at a relay, or leaves one, while the endpoint runs.
    void add_relay(const RelayUrl& url) const;
    void remove_relay(std::string_view url) const;
    std::vector<RelayUrl> relays() const;
    // The public relays given at construction.
    std::vector<RelayUrl> default_relays() const;

    // Stops accepting, closes every connection with code 0 "endpoint closed", leaves every relay
    // and waits for all of it.
    boost::asio::awaitable<void> close() const;

private:
    explicit MeshEndpoint(std::shared_ptr<detail::EndpointUse> use);
    std::shared_ptr<detail::EndpointUse> use_;
};

}  // namespace orvane::mesh
