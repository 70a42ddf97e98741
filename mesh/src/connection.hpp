#pragma once
// One mesh connection inside: the TLS session on its pipe, the HTTP/2 session (nghttp2, driven
// through its memory interface) and the streams, moved by three coroutines on the loop: the reader
// (TLS records into nghttp2), the writer (nghttp2's frames into TLS records) and the keep-alive.
//
// Invariants:
// 1. Everything here is touched on the loop only; nghttp2's callbacks run inside the reader's and
//    the writer's calls and in the user operations that submit frames.
// 2. A stream's received bytes are given back to the peer's window only when the reader takes them
//    (or drops them with its half), so what waits here is bounded by the stream and connection
//    windows; a writer waits once `send_buffer` bytes wait in its stream. A stream's window grows
//    only while its reader waits, and the sum of all streams' windows stays within the
//    connection's.
// 3. `closed_` is set once and never cleared; from then on no frame from the peer is looked at,
//    every stream operation fails with the close (bytes already received stay readable), and the
//    pipe is dropped: at once, or after flushing our GOAWAY (bounded by `close_limit`).
// 4. The writer never loses a wake-up: `kicked_` stays set until it has gathered again.
// 5. The drivers hold the core; user handles hold a ConnUse, whose end closes the connection.
// 6. An accepted connection (with admission on) is announced to its peer with one stream and a
//    64 KiB window, and no more until admit(); `settled_` runs once, at the admission or the
//    close, whichever comes first.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/error.hpp"
#include "base/event.hpp"
#include "base/lane.hpp"
#include "base/task_group.hpp"
#include "endpoint.hpp"
#include "pipe.hpp"
#include "tls.hpp"

struct nghttp2_session;

namespace orvane::mesh::detail {

// Buffers of 16 KiB to 128 KiB that the loop's thread keeps for reuse (at most 64): a busy
// transfer takes and gives them back instead of returning memory to the system and faulting it in
// again for every record.
namespace spares {
std::string take(std::size_t capacity);
void give(std::string&& s);
}  // namespace spares

// Bytes in order: appended at the back, taken from the front, kept in pieces of at most 16 KiB so
// that taking never moves what stays and memory goes as the bytes go.
class ByteQueue {
public:
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    void append(const void* p, std::size_t n);
    // Copies up to `max` bytes out and drops them.
    std::size_t take(char* into, std::size_t max);
    // Drops everything and the memory with it.
    void clear();

private:
    std::vector<std::string> pieces_;
    std::size_t front_ = 0;   // the first piece still in use
    std::size_t offset_ = 0;  // bytes of it already taken
    std::size_t size_ = 0;
};

struct StreamCore {
    StreamCore(std::int32_t stream_id, std::uint32_t start) : id(stream_id), window(start) {}
    const std::int32_t id;
    // What the peer may send ahead of the reader (see TransportConfig::stream_start).
    std::uint32_t window;

    // Receiving.
    ByteQueue received;
    bool fin_received = false;
    bool recv_dropped = false;
    std::optional<Error> recv_error;
    Event readable;

    // Sending.
    ByteQueue pending;
    bool send_started = false;   // HEADERS and the data source are submitted
    bool finished = false;       // finish() was called
    bool end_sent = false;       // the frame with END_STREAM went out
    bool send_dropped = false;   // the sending half was dropped
    bool stop_after_end = false; // the receiving half was dropped early: stop the peer once we ended
    bool reset_by_peer = false;  // the peer sent RST_STREAM
    std::optional<Error> send_error;
    std::uint64_t end_ping = 0;  // the PING that follows our end, once received() asked
    bool wants_received = false;
    Event writable;

    // The peer's header block, bounded.
    std::size_t header_bytes = 0;
    bool closed = false;         // nghttp2 closed the stream
    bool queued = false;         // waits in the accept queue
};

struct ConnCore;

// What an acceptor's attempt ends with when newer attempts took its place.
inline constexpr std::string_view kPushedOut = "pushed out by newer connection attempts";

// How an acceptor's handshake is broken off when a newer attempt takes its place: the wait on its
// socket is cancelled, or, once the connection exists, the connection broken off.
struct Cut {
    bool done = false;
    Pipe* pipe = nullptr;
    std::weak_ptr<ConnCore> core;
    void operator()();
};

struct Handshake {
    std::shared_ptr<PeerTls> tls;
    TransportConfig config;
    bool server = false;
    Pipe pipe;
    Path path;
    EndpointId expected{};  // a dialler's
    std::string alpn;       // a dialler's
    Clock::time_point deadline;
    TaskGroup* group = nullptr;
    // An acceptor's: when the peer's whole ClientHello must be in, and its cut.
    std::optional<Clock::time_point> hello_deadline;
    std::shared_ptr<Cut> cut;
    // Where an acceptor's handshake steps run (see EndpointOptions::handshake_pool).
    boost::asio::thread_pool* pool = nullptr;
    // An acceptor's lane: its connection runs there until admitted (Incoming::executor).
    std::optional<Lane> lane;
};

struct ConnCore : std::enable_shared_from_this<ConnCore> {
    ConnCore(Handshake&& h, Ssl ssl, EndpointId remote, std::string alpn);
    ~ConnCore();

    // TLS, the key and ALPN, HTTP/2 settings, all by the handshake's deadline.
    static boost::asio::awaitable<Result<Connection>> establish(Handshake h);
    static std::shared_ptr<ConnCore> of(const Connection& c);

    // Connection operations (the public handles forward here).
    boost::asio::awaitable<Result<BiStream>> open_bi();
    boost::asio::awaitable<Result<BiStream>> accept_bi();
    void close(std::uint64_t code, std::string_view reason);
    boost::asio::awaitable<CloseReason> closed();
    std::optional<CloseReason> close_reason() const { return closed_; }
    void admit();
    bool admitted() const { return admitted_; }
    // Runs `settled` once, when the connection is admitted or closed, whichever comes first.
    void on_settled(std::function<void()> settled) { settled_ = std::move(settled); }
    // Until the pipe is dropped, the connection holds a descriptor.
    bool holds_socket() const { return !dropped_; }
    // Breaks the connection off as a transport failure with `text`.
    void break_off(CloseReason::Kind kind, std::string text);

    // Stream operations.
    boost::asio::awaitable<Status> write_all(StreamCore& s, std::string_view bytes);
    Status finish(StreamCore& s);
    boost::asio::awaitable<Status> received(const std::shared_ptr<StreamCore>& s);
    boost::asio::awaitable<Result<std::size_t>> read(StreamCore& s, std::span<char> into);
    boost::asio::awaitable<Result<std::size_t>> ready(StreamCore& s);
    void drop_send(StreamCore& s);
    void drop_recv(StreamCore& s);

    // nghttp2's callbacks.
    int on_begin_headers(std::int32_t stream_id, bool request);
    int on_header(std::int32_t stream_id, std::size_t bytes);
    int on_frame_recv(const void* frame);
    int on_data(std::int32_t stream_id, const std::uint8_t* data, std::size_t len);
    int on_stream_close(std::int32_t stream_id, std::uint32_t error_code);
    int on_frame_send(const void* frame);
    long on_read_data(std::int32_t stream_id, std::uint8_t* buf, std::size_t length, std::uint32_t* flags);

    // Constant after establishment.
    const bool server;
    const TransportConfig config;
    const std::shared_ptr<PeerTls> tls;  // keeps the context's callbacks' data alive
    const EndpointId remote;
    const std::string alpn;
    const Path path;

private:
    static boost::asio::awaitable<void> read_loop(std::shared_ptr<ConnCore> self);
    static boost::asio::awaitable<void> write_loop(std::shared_ptr<ConnCore> self);
    static boost::asio::awaitable<void> keepalive_loop(std::shared_ptr<ConnCore> self);

    Status start_session();
    BiStream make_stream(const std::shared_ptr<StreamCore>& s);
    std::shared_ptr<StreamCore> find(std::int32_t id) const;
    Status ensure_started(StreamCore& s);
    void mark_end(StreamCore& s);
    std::uint64_t send_ping();
    void kick();
    void rst(StreamCore& s, std::uint32_t code);
    // Doubles the stream's window within the connection's growth room: its reader waits for bytes.
    void grow(StreamCore& s);
    // The room the streams' windows may grow by: what the start windows leave of the connection's.
    void open_growth();
    // Closes for good: records the reason, fails every stream and wakes everyone.
    void set_closed(CloseReason reason);
    void settle();
    // Drops the pipe: the drivers end.
    void drop();
    Error closed_error() const;

    // Loop only.
    // The user handles' share: streams handed out join it.
    std::weak_ptr<ConnUse> use_;
    // Where the drivers and timers run: an acceptor's lane, opened at the admission; else the loop.
    std::optional<Lane> lane_;
    Pipe pipe_;
    Ssl ssl_;
    nghttp2_session* h2_ = nullptr;
    std::unordered_map<std::int32_t, std::shared_ptr<StreamCore>> streams_;
    std::deque<std::shared_ptr<StreamCore>> incoming_;
    Event incoming_ev_;
    std::string out_;
    std::size_t out_off_ = 0;
    bool kicked_ = false;
    Event write_ev_;
    bool settings_seen_ = false;
    Event settings_ev_;
    std::optional<CloseReason> closed_;
    Event closed_ev_;
    bool flush_then_drop_ = false;
    bool dropped_ = false;
    // An accepted connection is admitted by its application; a dialled one from the start.
    bool admitted_ = true;
    // What the streams' windows may still grow by, together.
    std::size_t growth_left_ = 0;
    std::function<void()> settled_;
    std::uint64_t ping_sent_ = 0, ping_acked_ = 0;
    std::vector<std::shared_ptr<StreamCore>> ack_waiters_;
    boost::asio::steady_timer keepalive_timer_;
    boost::asio::steady_timer close_timer_;
};

// What user handles hold: the last one gone closes the connection.
struct ConnUse {
    explicit ConnUse(std::shared_ptr<ConnCore> c) : core(std::move(c)) {}
    ~ConnUse() { core->close(0, ""); }
    std::shared_ptr<ConnCore> core;
};

inline std::shared_ptr<ConnCore> ConnCore::of(const Connection& c) { return c.use_->core; }

}  // namespace orvane::mesh::detail
