#include "connection.hpp"

#include <nghttp2/nghttp2.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <array>
#include <cstring>

#include "base/blocking.hpp"
#include "base/text.hpp"
#include "base/thread_scratch.hpp"

namespace orvane::mesh::detail {

namespace asio = boost::asio;

namespace {

// Application close codes travel in GOAWAY's error code above HTTP/2's own codes, so that neither
// is taken for the other.
constexpr std::uint32_t kAppBase = 0x4000'0000;
// The reason of a close as debug data: at most this much of it is sent or kept.
constexpr std::size_t kMaxReason = 1'024;
// The peer's header block of one stream (our streams carry none).
constexpr std::size_t kMaxHeaderBytes = 1'024;
// The writer hands TLS this much at a time, gathered from nghttp2's frames.
constexpr std::size_t kWriteBatch = 64 * 1024;
// Records read (or batches written) before the driver lets the loop's other work run.
constexpr int kYieldEvery = 32;
// Until its application admits it, an accepted connection's peer may open one stream (a member's
// credential stream) and send HTTP/2's initial 64 KiB ahead of the reader: room for a credential
// line (16 KiB at most), while a stranger's connection holds next to nothing of ours.
constexpr std::uint32_t kUnadmittedStreams = 1;
constexpr std::uint32_t kUnadmittedWindow = NGHTTP2_INITIAL_WINDOW_SIZE;

Error tagged(std::string message, std::string_view tag) {
    Error e(std::move(message));
    e.tag(tag);
    return e;
}

ConnCore* core_of(void* user_data) { return static_cast<ConnCore*>(user_data); }

int cb_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    if (frame->hd.type != NGHTTP2_HEADERS) return 0;
    return core_of(user_data)->on_begin_headers(frame->hd.stream_id, frame->headers.cat == NGHTTP2_HCAT_REQUEST);
}

int cb_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t*, std::size_t namelen,
              const std::uint8_t*, std::size_t valuelen, std::uint8_t, void* user_data) {
    return core_of(user_data)->on_header(frame->hd.stream_id, namelen + valuelen + 32);
}

int cb_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    return core_of(user_data)->on_frame_recv(frame);
}

int cb_data(nghttp2_session*, std::uint8_t, std::int32_t stream_id, const std::uint8_t* data, std::size_t len,
            void* user_data) {
    return core_of(user_data)->on_data(stream_id, data, len);
}

int cb_stream_close(nghttp2_session*, std::int32_t stream_id, std::uint32_t error_code, void* user_data) {
    return core_of(user_data)->on_stream_close(stream_id, error_code);
}

int cb_frame_send(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    return core_of(user_data)->on_frame_send(frame);
}

ssize_t cb_read_data(nghttp2_session*, std::int32_t stream_id, std::uint8_t* buf, std::size_t length,
                     std::uint32_t* flags, nghttp2_data_source*, void* user_data) {
    return core_of(user_data)->on_read_data(stream_id, buf, length, flags);
}

// DATA frames as large as the peer takes and the windows allow (nghttp2 stops at 16 KiB otherwise).
ssize_t cb_read_length(nghttp2_session*, std::uint8_t, std::int32_t, std::int32_t session_window,
                       std::int32_t stream_window, std::uint32_t max_frame, void*) {
    return std::max<ssize_t>(1, std::min<ssize_t>({session_window, stream_window, static_cast<ssize_t>(max_frame)}));
}

const nghttp2_session_callbacks* callbacks() {
    static nghttp2_session_callbacks* cbs = [] {
        nghttp2_session_callbacks* c = nullptr;
        if (::nghttp2_session_callbacks_new(&c) != 0) return c;
        ::nghttp2_session_callbacks_set_on_begin_headers_callback(c, cb_begin_headers);
        ::nghttp2_session_callbacks_set_on_header_callback(c, cb_header);
        ::nghttp2_session_callbacks_set_on_frame_recv_callback(c, cb_frame_recv);
        ::nghttp2_session_callbacks_set_on_data_chunk_recv_callback(c, cb_data);
        ::nghttp2_session_callbacks_set_on_stream_close_callback(c, cb_stream_close);
        ::nghttp2_session_callbacks_set_on_frame_send_callback(c, cb_frame_send);
        ::nghttp2_session_callbacks_set_data_source_read_length_callback(c, cb_read_length);
        return c;
    }();
    return cbs;
}

nghttp2_data_provider provider() {
    nghttp2_data_provider p{};
    p.read_callback = cb_read_data;
    return p;
}

std::string code_name(std::uint32_t code) { return ::nghttp2_http2_strerror(code); }

}  // namespace

// ---- spares ----

namespace spares {

namespace {
constexpr std::size_t kSmallest = 16 * 1024, kLargest = 128 * 1024, kKept = 64;
thread_local std::vector<std::string> kept;
}  // namespace

std::string take(std::size_t capacity) {
    for (auto it = kept.rbegin(); it != kept.rend(); ++it) {
        if (it->capacity() < capacity) continue;
        std::string s = std::move(*it);
        kept.erase(std::next(it).base());
        return s;
    }
    std::string s;
    s.reserve(capacity);
    return s;
}

void give(std::string&& s) {
    if (s.capacity() < kSmallest || s.capacity() > kLargest || kept.size() >= kKept) {
        std::string().swap(s);
        return;
    }
    s.clear();
    kept.push_back(std::move(s));
}

}  // namespace spares

// ---- ByteQueue ----

void ByteQueue::append(const void* p, std::size_t n) {
    constexpr std::size_t kPiece = 16 * 1024;
    const auto* bytes = static_cast<const char*>(p);
    size_ += n;
    // Small bytes join the last piece while it has room without growing.
    if (front_ < pieces_.size()) {
        auto& last = pieces_.back();
        std::size_t room = std::min(last.capacity(), kPiece) > last.size() ? std::min(last.capacity(), kPiece) - last.size() : 0;
        std::size_t k = std::min(room, n);
        last.append(bytes, k);
        bytes += k;
        n -= k;
    }
    while (n > 0) {
        std::size_t k = std::min(n, kPiece);
        // Bytes of a transfer go into spare buffers of a whole piece, which later bytes fill up;
        // a few bytes get a piece of their own size.
        if (k >= 4096) {
            pieces_.push_back(spares::take(kPiece));
            pieces_.back().assign(bytes, k);
        } else {
            pieces_.emplace_back(bytes, k);
        }
        bytes += k;
        n -= k;
    }
}

std::size_t ByteQueue::take(char* into, std::size_t max) {
    std::size_t done = 0;
    while (done < max && front_ < pieces_.size()) {
        auto& piece = pieces_[front_];
        std::size_t k = std::min(max - done, piece.size() - offset_);
        std::memcpy(into + done, piece.data() + offset_, k);
        done += k;
        offset_ += k;
        if (offset_ == piece.size()) {
            spares::give(std::move(piece));
            ++front_;
            offset_ = 0;
        }
    }
    size_ -= done;
    if (front_ == pieces_.size()) {
        pieces_.clear();
        front_ = 0;
    } else if (front_ > 16 && front_ > pieces_.size() / 2) {
        // Only the pieces' handles move.
        pieces_.erase(pieces_.begin(), pieces_.begin() + static_cast<std::ptrdiff_t>(front_));
        front_ = 0;
    }
    return done;
}

void ByteQueue::clear() {
    for (std::size_t i = front_; i < pieces_.size(); ++i) spares::give(std::move(pieces_[i]));
    std::vector<std::string>().swap(pieces_);
    front_ = offset_ = size_ = 0;
}

// ---- ConnCore: establishing ----

ConnCore::ConnCore(Handshake&& h, Ssl ssl, EndpointId remote_id, std::string chosen_alpn)
    : server(h.server),
      config(h.config),
      tls(h.tls),
      remote(remote_id),
      alpn(std::move(chosen_alpn)),
      path(h.path),
      lane_(h.lane),
      pipe_(std::move(h.pipe)),
      ssl_(std::move(ssl)),
      keepalive_timer_(lane_ ? lane_->executor() : h.group->executor()),
      close_timer_(lane_ ? lane_->executor() : h.group->executor()) {}

ConnCore::~ConnCore() {
    if (h2_) ::nghttp2_session_del(h2_);
    ssl_.reset();
}

void Cut::operator()() {
    done = true;
    if (auto c = core.lock()) c->break_off(CloseReason::Kind::transport, std::string(kPushedOut));
    else if (pipe) pipe->cancel();
}

asio::awaitable<Result<Connection>> ConnCore::establish(Handshake h) {
    Result<Ssl> ssl = fail("no TLS");
    if (h.server) {
        // Making an SSL takes OpenSSL a good part of a handshake's work: it goes to the pool too.
        auto making = offload_or_here(h.pool, [tls = h.tls, fd = h.pipe.fd(), outer = h.pipe.outer()] {
            return tls->server(fd, outer);
        });
        ssl = co_await std::move(making);
    } else {
        ssl = h.tls->client(h.pipe.fd(), h.pipe.outer(), h.expected, h.alpn);
    }
    if (!ssl) co_return fail(std::move(ssl.error()));
    // A cut while the TLS handshake runs cancels the wait on this frame's pipe.
    auto cut = h.cut;
    if (cut) cut->pipe = &h.pipe;
    struct Unhook {
        Cut* cut;
        ~Unhook() {
            if (cut) cut->pipe = nullptr;
        }
    } unhook{cut.get()};

    // To the end of the handshake, or, with `until_hello`, until the ClientHello is in. Each step
    // runs on the pool when there is one: the SSL and its socket are touched by that step alone
    // while it runs (a cut only cancels waits on the socket, and this frame owns both).
    auto shake = [](Pipe& pipe, ssl_st* s, const Cut* cut, bool until_hello,
                    asio::thread_pool* pool) -> asio::awaitable<Status> {
        for (;;) {
            if (cut && cut->done) co_return fail(std::string(kPushedOut));
            auto stepping = offload_or_here(pool, [s] { return handshake(s); });
            auto r = co_await std::move(stepping);
            if (r.io == Io::done) co_return Status{};
            if (r.io == Io::want_read || r.io == Io::want_write) {
                if (until_hello && hello_received(s)) co_return Status{};
                if (auto ec = co_await pipe.wait(r.io)) {
                    if (cut && cut->done) co_return fail(std::string(kPushedOut));
                    co_return fail(Error::from(ec, "TLS handshake"));
                }
                continue;
            }
            co_return fail(handshake_error(s, r));
        }
    };
    if (h.hello_deadline) {
        auto hearing = shake(h.pipe, ssl->get(), cut.get(), true, h.pool);
        auto heard = co_await within(h.config.time, std::min(*h.hello_deadline, h.deadline), std::move(hearing),
                                     "the ClientHello");
        if (!heard) co_return fail(std::move(heard.error()));
    }
    auto shaking = shake(h.pipe, ssl->get(), cut.get(), false, h.pool);
    auto shaken = co_await within(h.config.time, h.deadline, std::move(shaking), "the TLS handshake");
    if (!shaken) co_return fail(std::move(shaken.error()));

    auto key = peer_key(ssl->get());
    if (!key) co_return fail("the peer's certificate carries no Ed25519 key");
    auto chosen = selected_alpn(ssl->get());
    if (h.server && chosen.empty()) co_return fail("the peer offered no ALPN");
    if (!h.server && chosen != h.alpn) co_return fail("the peer did not take the ALPN " + h.alpn);

    auto deadline = h.deadline;
    auto time = h.config.time;
    TaskGroup* group = h.group;
    auto core = std::make_shared<ConnCore>(std::move(h), std::move(*ssl), *key, std::move(chosen));
    if (cut) {
        cut->pipe = nullptr;
        cut->core = core;
    }
    if (auto s = core->start_session(); !s) co_return fail(std::move(s.error()));
    // The drivers run in the endpoint's group, which waits for them when the endpoint closes, on
    // the connection's lane until it is admitted.
    const auto on = core->lane_ ? core->lane_->executor() : group->executor();
    if (!group->spawn(read_loop(core), on) || !group->spawn(write_loop(core), on)) {
        core->drop();
        co_return fail("the endpoint is closing");
    }
    group->spawn(keepalive_loop(core), on);
    core->kick();

    auto settled = [](std::shared_ptr<ConnCore> c) -> asio::awaitable<Status> {
        while (!c->settings_seen_ && !c->closed_) co_await c->settings_ev_.wait();
        if (c->closed_) co_return fail(c->closed_->text());
        co_return Status{};
    };
    auto settling = settled(core);
    auto exchanged = co_await within(time, deadline, std::move(settling), "the HTTP/2 settings exchange");
    if (!exchanged) {
        core->break_off(CloseReason::Kind::transport, exchanged.error().full());
        co_return fail(std::move(exchanged.error()));
    }
    auto use = std::make_shared<ConnUse>(core);
    core->use_ = use;
    co_return Connection(std::move(use));
}

Status ConnCore::start_session() {
    const auto* cbs = callbacks();
    if (!cbs) return fail("cannot set up HTTP/2");
    nghttp2_option* opt = nullptr;
    if (::nghttp2_option_new(&opt) != 0) return fail("cannot set up HTTP/2");
    // Our streams are byte streams, not HTTP messages; the window goes back only as readers read.
    ::nghttp2_option_set_no_http_messaging(opt, 1);
    ::nghttp2_option_set_no_auto_window_update(opt, 1);
    ::nghttp2_option_set_no_closed_streams(opt, 1);
    ::nghttp2_option_set_max_deflate_dynamic_table_size(opt, 0);
    int rv = server ? ::nghttp2_session_server_new2(&h2_, cbs, this, opt)
                    : ::nghttp2_session_client_new2(&h2_, cbs, this, opt);
    ::nghttp2_option_del(opt);
    if (rv != 0) return fail(std::string("cannot set up HTTP/2: ") + ::nghttp2_strerror(rv));
    // An accepted connection waits for its application's admission under small limits.
    admitted_ = !(server && config.admission);
    if (admitted_ && lane_) lane_->open();
    std::vector<nghttp2_settings_entry> iv{
        {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, admitted_ ? config.max_streams : kUnadmittedStreams},
        {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, admitted_ ? config.stream_start : std::min(config.stream_start, kUnadmittedWindow)},
        {NGHTTP2_SETTINGS_MAX_FRAME_SIZE, config.max_frame_size},
        {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<std::uint32_t>(kMaxHeaderBytes)},
    };
    if (!server) iv.push_back({NGHTTP2_SETTINGS_ENABLE_PUSH, 0});
    rv = ::nghttp2_submit_settings(h2_, NGHTTP2_FLAG_NONE, iv.data(), iv.size());
    if (rv == 0 && admitted_ && config.connection_window > NGHTTP2_INITIAL_CONNECTION_WINDOW_SIZE)
        rv = ::nghttp2_session_set_local_window_size(h2_, NGHTTP2_FLAG_NONE, 0,
                                                     static_cast<std::int32_t>(config.connection_window));
    if (rv != 0) return fail(std::string("cannot set up HTTP/2: ") + ::nghttp2_strerror(rv));
    if (admitted_) open_growth();
    return {};
}

void ConnCore::open_growth() {
    const std::size_t starts = std::size_t{config.max_streams} * config.stream_start;
    growth_left_ = config.connection_window > starts ? config.connection_window - starts : 0;
}

void ConnCore::grow(StreamCore& s) {
    if (closed_ || s.closed || s.fin_received || s.recv_error || s.window >= config.stream_window || growth_left_ == 0)
        return;
    const auto add = static_cast<std::uint32_t>(
        std::min<std::size_t>({s.window, config.stream_window - s.window, growth_left_}));
    if (::nghttp2_session_set_local_window_size(h2_, NGHTTP2_FLAG_NONE, s.id, static_cast<std::int32_t>(s.window + add)) != 0)
        return;
    s.window += add;
    growth_left_ -= add;
    kick();
}

// ---- drivers ----

asio::awaitable<void> ConnCore::read_loop(std::shared_ptr<ConnCore> self) {
    auto& c = *self;
    auto executor = co_await asio::this_coro::executor;
    // One record at a time goes straight into nghttp2, so one buffer serves every connection.
    struct Record : std::array<char, 16 * 1024 + 256> {};
    int records = 0;
    while (!c.dropped_) {
        // Taken afresh after every wait: the loop may resume on another thread.
        auto& buf = thread_scratch<Record>();
        auto r = detail::read(c.ssl_.get(), buf.data(), buf.size());
        switch (r.io) {
        case Io::done: {
            if (!c.closed_) {
                auto rv = ::nghttp2_session_mem_recv(c.h2_, reinterpret_cast<const std::uint8_t*>(buf.data()), r.n);
                if (rv < 0) {
                    c.break_off(CloseReason::Kind::transport, std::string("HTTP/2 framing error: ") + ::nghttp2_strerror(static_cast<int>(rv)));
                    break;
                }
                c.kick();
            }
            if (++records % kYieldEvery == 0) co_await asio::post(executor, asio::use_awaitable);
            break;
        }
        case Io::want_read:
        case Io::want_write:
            if (auto ec = co_await c.pipe_.wait(r.io)) {
                if (!c.closed_) c.break_off(CloseReason::Kind::transport, Error::from(ec, "reading").full());
                co_return;
            }
            break;
        case Io::eof:
            if (!c.closed_) c.break_off(CloseReason::Kind::transport, "the peer closed the connection");
            c.drop();
            co_return;
        case Io::failed:
            if (!c.closed_) c.break_off(CloseReason::Kind::transport, "TLS: " + r.error);
            c.drop();
            co_return;
        }
    }
}

asio::awaitable<void> ConnCore::write_loop(std::shared_ptr<ConnCore> self) {
    auto& c = *self;
    auto executor = co_await asio::this_coro::executor;
    // Frames are gathered into one buffer that every connection of the thread shares and written
    // at once; only what the socket did not take is kept by the connection until it can.
    static thread_local std::string batch;
    int batches = 0;
    while (!c.dropped_) {
        c.kicked_ = false;
        std::string_view out;
        if (!c.out_.empty()) {
            out = std::string_view(c.out_).substr(c.out_off_);
        } else {
            batch.clear();
            while (batch.size() < kWriteBatch) {
                const std::uint8_t* data = nullptr;
                auto n = ::nghttp2_session_mem_send(c.h2_, &data);
                if (n < 0) {
                    if (!c.closed_) c.break_off(CloseReason::Kind::transport, std::string("HTTP/2: ") + ::nghttp2_strerror(static_cast<int>(n)));
                    c.drop();
                    co_return;
                }
                if (n == 0) break;
                batch.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
            }
            out = batch;
        }
        if (out.empty()) {
            if (c.flush_then_drop_) {
                send_close(c.ssl_.get());
                c.drop();
                co_return;
            }
            if (c.kicked_) continue;
            co_await c.write_ev_.wait();
            continue;
        }
        // As much as the socket takes now.
        std::size_t written = 0;
        IoResult r;
        do {
            r = detail::write(c.ssl_.get(), out.data() + written, out.size() - written);
            if (r.io == Io::done) written += r.n;
        } while (r.io == Io::done && written < out.size());
        if (!c.out_.empty()) {
            c.out_off_ += written;
            if (c.out_off_ == c.out_.size()) {
                spares::give(std::move(c.out_));
                c.out_.clear();
                c.out_off_ = 0;
            }
        } else if (written < out.size()) {
            // The shared batch is reused by the next connection: the rest moves here.
            c.out_ = spares::take(out.size() - written);
            c.out_.assign(out.substr(written));
            c.out_off_ = 0;
        }
        switch (r.io) {
        case Io::done:
            if (++batches % kYieldEvery == 0) co_await asio::post(executor, asio::use_awaitable);
            break;
        case Io::want_read:
        case Io::want_write:
            if (auto ec = co_await c.pipe_.wait(r.io)) {
                if (!c.closed_) c.break_off(CloseReason::Kind::transport, Error::from(ec, "writing").full());
                co_return;
            }
            break;
        case Io::eof:
        case Io::failed:
            if (!c.closed_)
                c.break_off(CloseReason::Kind::transport, r.io == Io::eof ? "the peer closed the connection" : "TLS: " + r.error);
            c.drop();
            co_return;
        }
    }
}

asio::awaitable<void> ConnCore::keepalive_loop(std::shared_ptr<ConnCore> self) {
    auto& c = *self;
    auto& timer = c.keepalive_timer_;
    timer.expires_after(c.config.keepalive_interval);
    (void)co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    while (!c.closed_) {
        auto id = c.send_ping();
        auto sent = Clock::now();
        timer.expires_at(sent + c.config.keepalive_timeout);
        (void)co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        if (c.closed_) co_return;
        if (c.ping_acked_ < id) {
            c.break_off(CloseReason::Kind::timed_out,
                   "no answer to a keep-alive PING within " + text::duration_text(c.config.keepalive_timeout));
            co_return;
        }
        if (c.config.keepalive_interval > c.config.keepalive_timeout) {
            timer.expires_at(sent + c.config.keepalive_interval);
            (void)co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        }
    }
}

void ConnCore::kick() {
    kicked_ = true;
    write_ev_.notify();
}

std::uint64_t ConnCore::send_ping() {
    auto id = ++ping_sent_;
    std::array<std::uint8_t, 8> opaque{};
    for (int i = 0; i < 8; ++i) opaque[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(id >> (56 - 8 * i));
    ::nghttp2_submit_ping(h2_, NGHTTP2_FLAG_NONE, opaque.data());
    kick();
    return id;
}

// ---- closing ----

Error ConnCore::closed_error() const {
    return tagged("connection closed: " + (closed_ ? closed_->text() : std::string("unknown reason")), kClosed);
}

void ConnCore::settle() {
    if (auto settled = std::exchange(settled_, nullptr)) settled();
}

void ConnCore::admit() {
    if (admitted_ || closed_) return;
    admitted_ = true;
    // From now on its work is a member's: it runs as the loop's own.
    if (lane_) lane_->open();
    settle();
    const std::array<nghttp2_settings_entry, 2> iv{{
        {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, config.max_streams},
        {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, config.stream_start},
    }};
    int rv = ::nghttp2_submit_settings(h2_, NGHTTP2_FLAG_NONE, iv.data(), iv.size());
    if (rv == 0 && config.connection_window > NGHTTP2_INITIAL_CONNECTION_WINDOW_SIZE)
        rv = ::nghttp2_session_set_local_window_size(h2_, NGHTTP2_FLAG_NONE, 0,
                                                     static_cast<std::int32_t>(config.connection_window));
    if (rv != 0) {
        break_off(CloseReason::Kind::transport, std::string("cannot lift the limits: ") + ::nghttp2_strerror(rv));
        return;
    }
    // The stream open now (the credential stream) keeps its window: it grows like any other.
    for (auto& [id, stream] : streams_) stream->window = config.stream_start;
    open_growth();
    kick();
}

void ConnCore::set_closed(CloseReason reason) {
    if (closed_) return;
    closed_ = std::move(reason);
    settle();
    auto error = closed_error();
    for (auto& [id, s] : streams_) {
        if (!s->recv_error && !s->fin_received) s->recv_error = error;
        if (!s->send_error && !s->end_sent) s->send_error = error;
        s->readable.notify();
        s->writable.notify();
    }
    for (auto& s : ack_waiters_) s->writable.notify();
    incoming_ev_.notify();
    settings_ev_.notify();
    closed_ev_.notify();
    keepalive_timer_.cancel();
}

void ConnCore::break_off(CloseReason::Kind kind, std::string text) {
    set_closed(CloseReason{kind, 0, std::move(text)});
    drop();
}

void ConnCore::drop() {
    if (dropped_) return;
    dropped_ = true;
    pipe_.close();
    keepalive_timer_.cancel();
    close_timer_.cancel();
    write_ev_.notify();
}

void ConnCore::close(std::uint64_t code, std::string_view reason) {
    if (closed_) return;
    if (reason.size() > kMaxReason) reason = reason.substr(0, kMaxReason);
    auto wire = kAppBase + static_cast<std::uint32_t>(std::min(code, kMaxCloseCode));
    ::nghttp2_submit_goaway(h2_, NGHTTP2_FLAG_NONE, ::nghttp2_session_get_last_proc_stream_id(h2_), wire,
                            reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size());
    set_closed(CloseReason{CloseReason::Kind::local, std::min(code, kMaxCloseCode), std::string(reason)});
    // The GOAWAY is flushed, then the socket dropped; a peer that takes nothing cannot hold it.
    flush_then_drop_ = true;
    close_timer_.expires_after(config.close_limit);
    close_timer_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
        if (!ec) self->drop();
    });
    kick();
}

asio::awaitable<CloseReason> ConnCore::closed() {
    auto self = shared_from_this();
    while (!closed_) co_await closed_ev_.wait();
    co_return *closed_;
}

// ---- streams ----

std::shared_ptr<StreamCore> ConnCore::find(std::int32_t id) const {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second;
}

BiStream ConnCore::make_stream(const std::shared_ptr<StreamCore>& s) {
    // Both halves keep the connection in use, as its handles do.
    auto use = use_.lock();
    return BiStream{SendStream(use, s), RecvStream(use, s)};
}

asio::awaitable<Result<BiStream>> ConnCore::open_bi() {
    if (server) co_return fail("only the connecting side opens streams");
    if (closed_) co_return fail(closed_error());
    auto prd = provider();
    auto id = ::nghttp2_submit_request(h2_, nullptr, nullptr, 0, &prd, nullptr);
    if (id < 0) co_return fail(std::string("cannot open a stream: ") + ::nghttp2_strerror(id));
    auto s = std::make_shared<StreamCore>(id, config.stream_start);
    s->send_started = true;
    streams_.emplace(id, s);
    kick();
    co_return make_stream(s);
}

asio::awaitable<Result<BiStream>> ConnCore::accept_bi() {
    if (!server) co_return fail("the connecting side accepts no streams");
    auto self = shared_from_this();
    for (;;) {
        if (!incoming_.empty()) {
            auto s = std::move(incoming_.front());
            incoming_.pop_front();
            s->queued = false;
            co_return make_stream(s);
        }
        if (closed_) co_return fail(closed_error());
        co_await incoming_ev_.wait();
    }
}

Status ConnCore::ensure_started(StreamCore& s) {
    if (s.send_started) return {};
    auto prd = provider();
    int rv = ::nghttp2_submit_response(h2_, s.id, nullptr, 0, &prd);
    if (rv != 0) {
        s.send_error = tagged(std::string("cannot answer on the stream: ") + ::nghttp2_strerror(rv), kReset);
        return fail(*s.send_error);
    }
    s.send_started = true;
    return {};
}

asio::awaitable<Status> ConnCore::write_all(StreamCore& s, std::string_view bytes) {
    auto self = shared_from_this();
    if (s.finished) co_return fail("the stream was finished");
    while (!bytes.empty()) {
        if (s.send_error) co_return fail(*s.send_error);
        if (closed_) co_return fail(closed_error());
        std::size_t room = config.send_buffer > s.pending.size() ? config.send_buffer - s.pending.size() : 0;
        if (room == 0) {
            co_await s.writable.wait();
            continue;
        }
        auto take = std::min(room, bytes.size());
        s.pending.append(bytes.data(), take);
        bytes.remove_prefix(take);
        if (auto st = ensure_started(s); !st) co_return st;
        ::nghttp2_session_resume_data(h2_, s.id);
        kick();
    }
    co_return Status{};
}

Status ConnCore::finish(StreamCore& s) {
    if (s.send_error) return fail(*s.send_error);
    if (closed_) return fail(closed_error());
    if (s.finished) return {};
    s.finished = true;
    if (auto st = ensure_started(s); !st) return st;
    ::nghttp2_session_resume_data(h2_, s.id);
    kick();
    return {};
}

asio::awaitable<Status> ConnCore::received(const std::shared_ptr<StreamCore>& s) {
    auto self = shared_from_this();
    if (!s->finished) co_return fail("the stream is not finished");
    if (!s->wants_received) {
        s->wants_received = true;
        // A PING sent after our last frame, answered, shows that the peer has read past it.
        if (s->end_sent) s->end_ping = send_ping();
    }
    ack_waiters_.push_back(s);
    struct Leave {
        std::vector<std::shared_ptr<StreamCore>>& list;
        StreamCore* me;
        ~Leave() {
            auto it = std::find_if(list.begin(), list.end(), [&](const auto& p) { return p.get() == me; });
            if (it != list.end()) list.erase(it);
        }
    } leave{ack_waiters_, s.get()};
    for (;;) {
        if (s->end_ping != 0 && ping_acked_ >= s->end_ping) co_return Status{};
        if (s->reset_by_peer) co_return fail(tagged("the peer stopped the stream", kReset));
        if (s->send_error) co_return fail(*s->send_error);
        if (closed_) co_return fail(closed_error());
        co_await s->writable.wait();
    }
}

asio::awaitable<Result<std::size_t>> ConnCore::read(StreamCore& s, std::span<char> into) {
    auto self = shared_from_this();
    if (into.empty()) co_return fail("reading into an empty buffer");
    for (;;) {
        if (!s.received.empty()) {
            auto n = s.received.take(into.data(), into.size());
            if (!closed_) {
                ::nghttp2_session_consume(h2_, s.id, n);
                kick();
            }
            co_return n;
        }
        if (s.fin_received) co_return std::size_t{0};
        if (s.recv_error) co_return fail(*s.recv_error);
        if (closed_) co_return fail(closed_error());
        grow(s);
        co_await s.readable.wait();
    }
}

asio::awaitable<Result<std::size_t>> ConnCore::ready(StreamCore& s) {
    auto self = shared_from_this();
    for (;;) {
        if (!s.received.empty()) co_return s.received.size();
        if (s.fin_received) co_return std::size_t{0};
        if (s.recv_error) co_return fail(*s.recv_error);
        if (closed_) co_return fail(closed_error());
        grow(s);
        co_await s.readable.wait();
    }
}

void ConnCore::rst(StreamCore& s, std::uint32_t code) {
    if (s.closed || closed_) return;
    ::nghttp2_submit_rst_stream(h2_, NGHTTP2_FLAG_NONE, s.id, code);
    kick();
}

void ConnCore::drop_send(StreamCore& s) {
    s.send_dropped = true;
    // A finished half still sends what waits and then its end (the stream keeps it until then):
    // dropping those bytes would end the stream short and the peer would take it for the whole.
    if (s.finished && !s.send_error) return;
    s.pending.clear();
    if (!s.send_error) {
        // Cut off: the peer must not take what it got for the whole.
        s.send_error = tagged("the sending half was dropped", kReset);
        rst(s, NGHTTP2_CANCEL);
    } else if (s.stop_after_end && !s.end_sent) {
        rst(s, NGHTTP2_NO_ERROR);
    }
}

void ConnCore::drop_recv(StreamCore& s) {
    s.recv_dropped = true;
    if (!s.received.empty()) {
        if (!closed_) {
            ::nghttp2_session_consume(h2_, s.id, s.received.size());
            kick();
        }
        s.received.clear();
    }
    if (s.fin_received || s.recv_error) return;
    // Tell the peer to stop sending; when our own answer is still going out, only after its end,
    // so that it arrives whole.
    if (s.end_sent || s.send_error || (s.send_dropped && !s.finished)) rst(s, NGHTTP2_NO_ERROR);
    else s.stop_after_end = true;
}

void ConnCore::mark_end(StreamCore& s) {
    s.end_sent = true;
    if (s.wants_received && s.end_ping == 0) s.end_ping = send_ping();
    if (s.stop_after_end && s.recv_dropped && !s.fin_received) rst(s, NGHTTP2_NO_ERROR);
    s.writable.notify();
}

// ---- nghttp2 callbacks ----

int ConnCore::on_begin_headers(std::int32_t stream_id, bool request) {
    if (!server || !request || closed_) return 0;
    streams_.emplace(stream_id, std::make_shared<StreamCore>(stream_id, admitted_ ? config.stream_start
                                                                                    : std::min(config.stream_start, kUnadmittedWindow)));
    return 0;
}

int ConnCore::on_header(std::int32_t stream_id, std::size_t bytes) {
    auto s = find(stream_id);
    if (!s) return 0;
    s->header_bytes += bytes;
    if (s->header_bytes > kMaxHeaderBytes) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    return 0;
}

int ConnCore::on_frame_recv(const void* f) {
    const auto* frame = static_cast<const nghttp2_frame*>(f);
    switch (frame->hd.type) {
    case NGHTTP2_HEADERS:
    case NGHTTP2_DATA: {
        auto s = find(frame->hd.stream_id);
        if (!s) break;
        if (frame->hd.type == NGHTTP2_HEADERS && server && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
            s->queued = true;
            incoming_.push_back(s);
            incoming_ev_.notify();
        }
        if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) {
            s->fin_received = true;
            s->readable.notify();
        }
        break;
    }
    case NGHTTP2_RST_STREAM:
        if (auto s = find(frame->hd.stream_id)) {
            s->reset_by_peer = true;
            s->writable.notify();
        }
        break;
    case NGHTTP2_SETTINGS:
        if (!(frame->hd.flags & NGHTTP2_FLAG_ACK)) {
            settings_seen_ = true;
            settings_ev_.notify();
        }
        break;
    case NGHTTP2_PING:
        if (frame->hd.flags & NGHTTP2_FLAG_ACK) {
            std::uint64_t id = 0;
            for (auto b : frame->ping.opaque_data) id = (id << 8) | b;
            // An answer to a PING never sent counts for nothing.
            if (id <= ping_sent_ && id > ping_acked_) ping_acked_ = id;
            for (auto& s : ack_waiters_) s->writable.notify();
        }
        break;
    case NGHTTP2_GOAWAY: {
        if (closed_) break;
        const auto& g = frame->goaway;
        std::string debug(reinterpret_cast<const char*>(g.opaque_data), std::min(g.opaque_data_len, kMaxReason));
        if (g.error_code >= kAppBase) {
            set_closed(CloseReason{CloseReason::Kind::application, g.error_code - kAppBase, std::move(debug)});
        } else {
            std::string text = "the peer ended the connection with HTTP/2 error " + code_name(g.error_code);
            if (!debug.empty()) text += ": " + debug;
            set_closed(CloseReason{CloseReason::Kind::transport, 0, std::move(text)});
        }
        drop();
        break;
    }
    default:
        break;
    }
    return 0;
}

int ConnCore::on_data(std::int32_t stream_id, const std::uint8_t* data, std::size_t len) {
    auto s = find(stream_id);
    if (!s || s->recv_dropped || closed_) {
        // Nobody reads it: the window goes back at once.
        ::nghttp2_session_consume(h2_, stream_id, len);
        return 0;
    }
    s->received.append(data, len);
    s->readable.notify();
    return 0;
}

int ConnCore::on_stream_close(std::int32_t stream_id, std::uint32_t error_code) {
    auto it = streams_.find(stream_id);
    if (it == streams_.end()) return 0;
    auto s = it->second;
    streams_.erase(it);
    s->closed = true;
    // Its growth is the others' again.
    if (s->window > config.stream_start) growth_left_ += s->window - config.stream_start;
    if (!s->fin_received && !s->recv_error)
        s->recv_error = tagged("the stream was reset (" + code_name(error_code) + ")", kReset);
    if (!s->end_sent && !s->send_error)
        s->send_error = tagged("the peer stopped the stream (" + code_name(error_code) + ")", kReset);
    if (s->queued && !s->fin_received) {
        // Reset before anyone took it: it is of no use to take.
        std::erase(incoming_, s);
        s->queued = false;
    }
    s->readable.notify();
    s->writable.notify();
    return 0;
}

int ConnCore::on_frame_send(const void* f) {
    const auto* frame = static_cast<const nghttp2_frame*>(f);
    if ((frame->hd.type == NGHTTP2_DATA || frame->hd.type == NGHTTP2_HEADERS) &&
        (frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
        if (auto s = find(frame->hd.stream_id)) mark_end(*s);
    } else if (frame->hd.type == NGHTTP2_GOAWAY && !closed_) {
        // nghttp2 ends the connection itself when the peer broke the framing.
        std::string text = "HTTP/2 framing error: " + code_name(frame->goaway.error_code);
        if (frame->goaway.opaque_data_len > 0)
            text += ": " + std::string(reinterpret_cast<const char*>(frame->goaway.opaque_data),
                                       std::min(frame->goaway.opaque_data_len, kMaxReason));
        set_closed(CloseReason{CloseReason::Kind::transport, 0, std::move(text)});
        flush_then_drop_ = true;
        close_timer_.expires_after(config.close_limit);
        close_timer_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
            if (!ec) self->drop();
        });
    }
    return 0;
}

long ConnCore::on_read_data(std::int32_t stream_id, std::uint8_t* buf, std::size_t length, std::uint32_t* flags) {
    auto s = find(stream_id);
    if (!s) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    auto n = s->pending.take(reinterpret_cast<char*>(buf), length);
    if (n > 0) s->writable.notify();
    if (s->pending.empty() && s->finished) {
        *flags |= NGHTTP2_DATA_FLAG_EOF;
        return static_cast<long>(n);
    }
    if (n == 0) return NGHTTP2_ERR_DEFERRED;
    return static_cast<long>(n);
}

// ---- public handles ----

}  // namespace orvane::mesh::detail

namespace orvane::mesh {

using detail::ConnCore;
using detail::ConnUse;
using detail::StreamCore;

SendStream::SendStream(std::shared_ptr<ConnUse> conn, std::shared_ptr<StreamCore> stream)
    : conn_(std::move(conn)), stream_(std::move(stream)) {}
SendStream::SendStream(SendStream&& o) noexcept = default;
SendStream& SendStream::operator=(SendStream&& o) noexcept {
    if (this != &o) {
        release();
        conn_ = std::move(o.conn_);
        stream_ = std::move(o.stream_);
    }
    return *this;
}
SendStream::~SendStream() { release(); }
void SendStream::release() {
    if (conn_ && stream_) conn_->core->drop_send(*stream_);
    stream_.reset();
    conn_.reset();
}
boost::asio::awaitable<Status> SendStream::write_all(std::string_view bytes) {
    return conn_->core->write_all(*stream_, bytes);
}
Status SendStream::finish() { return conn_->core->finish(*stream_); }
boost::asio::awaitable<Status> SendStream::received() { return conn_->core->received(stream_); }
std::int32_t SendStream::id() const { return stream_->id; }

RecvStream::RecvStream(std::shared_ptr<ConnUse> conn, std::shared_ptr<StreamCore> stream)
    : conn_(std::move(conn)), stream_(std::move(stream)) {}
RecvStream::RecvStream(RecvStream&& o) noexcept = default;
RecvStream& RecvStream::operator=(RecvStream&& o) noexcept {
    if (this != &o) {
        release();
        conn_ = std::move(o.conn_);
        stream_ = std::move(o.stream_);
    }
    return *this;
}
RecvStream::~RecvStream() { release(); }
void RecvStream::release() {
    if (conn_ && stream_) conn_->core->drop_recv(*stream_);
    stream_.reset();
    conn_.reset();
}
boost::asio::awaitable<Result<std::size_t>> RecvStream::read(std::span<char> into) {
    return conn_->core->read(*stream_, into);
}
boost::asio::awaitable<Result<std::string>> RecvStream::read_to_end(std::size_t limit) {
    std::string out;
    std::array<char, 16 * 1024> buf;
    for (;;) {
        auto n = co_await read(buf);
        if (!n) co_return fail(std::move(n.error()));
        if (*n == 0) co_return out;
        if (out.size() + *n > limit) {
            Error e("the stream is longer than " + std::to_string(limit) + " bytes");
            e.tag(kTooLong);
            co_return fail(std::move(e));
        }
        out.append(buf.data(), *n);
    }
}
boost::asio::awaitable<Result<std::size_t>> RecvStream::ready() { return conn_->core->ready(*stream_); }
std::int32_t RecvStream::id() const { return stream_->id; }

Connection::Connection(std::shared_ptr<ConnUse> use) : use_(std::move(use)) {}
const std::string& Connection::alpn() const { return use_->core->alpn; }
const EndpointId& Connection::remote_id() const { return use_->core->remote; }
std::vector<Path> Connection::paths() const { return {use_->core->path}; }
boost::asio::awaitable<Result<BiStream>> Connection::open_bi() { return use_->core->open_bi(); }
boost::asio::awaitable<Result<BiStream>> Connection::accept_bi() { return use_->core->accept_bi(); }
void Connection::close(std::uint64_t code, std::string_view reason) { use_->core->close(code, reason); }
void Connection::admit() { use_->core->admit(); }
bool Connection::admitted() const { return use_->core->admitted(); }
boost::asio::awaitable<CloseReason> Connection::closed() const { return use_->core->closed(); }
std::optional<CloseReason> Connection::close_reason() const { return use_->core->close_reason(); }

}  // namespace orvane::mesh
