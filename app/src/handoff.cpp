#include "handoff.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include <algorithm>
#include <array>
#include <map>

#include "base/lazy_deadline.hpp"
#include "base/log.hpp"
#include "base/log_tally.hpp"
#include "base/posix.hpp"
#include "base/seats.hpp"

namespace orvane::handoff {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

// The running accept loop: it owns the listener and hands it back when told to stop.
struct Door::Accepting {
    watch::Sender<bool> stop{std::make_shared<const bool>(false)};
    bool finished = false;
    std::optional<tcp::acceptor> returned;
    std::optional<std::string> failure;
    watch::Sender<bool> done{std::make_shared<const bool>(false)};
};

namespace {

// A listener that fails to accept (out of descriptors) tries again after this.
constexpr std::chrono::milliseconds kAcceptRetry{50};

// Accepts until told to stop; the failure that ended it, if one did. Failures to accept go
// through `failures`, which is stopped at the end.
asio::awaitable<std::optional<std::string>> accepting(tcp::acceptor& listener, const std::shared_ptr<Door::Handler>& handler,
                                                      watch::Receiver<bool>& stop,
                                                      const std::shared_ptr<watch::Sender<bool>>& closing,
                                                      const std::shared_ptr<LogTally>& failures, const SteadyTime& time) {
    struct StopTally {
        LogTally& tally;
        ~StopTally() { tally.stop(); }
    } stop_tally{*failures};
    try {
        for (;;) {
            if (*stop.borrow()) break;
            auto result = co_await (listener.async_wait(tcp::acceptor::wait_read, asio::as_tuple(asio::use_awaitable)) ||
                                    stop.changed());
            if (result.index() == 1) break;
            auto [ec] = std::get<0>(result);
            tcp::socket socket(listener.get_executor());
            if (!ec) {
                // accept4 marks the connection close-on-exec as it is made; a child started at the
                // same moment cannot inherit it.
                int fd = ::accept4(listener.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
                if (fd < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNABORTED || errno == EINTR))
                    continue;  // the connection went away before it was taken
                if (fd < 0) ec.assign(errno, boost::system::system_category());
                else socket.assign(listener.local_endpoint(ec).protocol(), fd, ec);
                if (ec && fd >= 0) ::close(fd);
            }
            if (ec) {
                // Out of descriptors, this fails at the retry's pace: a line a minute with a count.
                failures->note(time.now(), {{"error", ec.message()}});
                auto pausing = time.sleep(kAcceptRetry);
                auto stopping = stop.changed();
                co_await (std::move(pausing) || std::move(stopping));
                continue;
            }
            (*handler)(std::move(socket), closing->subscribe());
        }
    } catch (const std::exception& e) {
        co_return std::string(e.what());
    }
    co_return std::nullopt;
}

asio::awaitable<void> accept_loop(tcp::acceptor listener, std::shared_ptr<Door::Handler> handler,
                                  watch::Receiver<bool> stop, std::shared_ptr<watch::Sender<bool>> closing,
                                  SteadyTime time,
                                  std::function<void(std::optional<tcp::acceptor>, std::optional<std::string>)> finish) {
    // The tally's count is written when its interval is over, and what is left when the loop ends.
    auto failures = std::make_shared<LogTally>(spdlog::level::warn, "accept failed");
    auto running = accepting(listener, handler, stop, closing, failures, time);
    auto flushing = LogTally::flushing(failures, time);
    auto failure = co_await (std::move(running) && std::move(flushing));
    if (failure) finish(std::nullopt, std::move(failure));
    else finish(std::move(listener), std::nullopt);
}

}  // namespace

Door::Door(tcp::acceptor listener, Handler handler, std::shared_ptr<Tally> tally, SteadyTime time)
    : tally_(std::move(tally)), time_(std::move(time)), handler_(std::move(handler)), listener_(std::move(listener)) {}

std::shared_ptr<Door> Door::create(tcp::acceptor listener, Handler handler, std::shared_ptr<Tally> tally,
                                   SteadyTime time) {
    auto door = std::shared_ptr<Door>(
        new Door(std::move(listener), std::move(handler), std::move(tally), std::move(time)));
    door->start();
    return door;
}

void Door::start() {
    if (!listener_) return;
    tcp::acceptor listener = std::move(*listener_);
    listener_.reset();
    closing_->send(std::make_shared<const bool>(false));
    auto acc = std::make_shared<Accepting>();
    auto executor = listener.get_executor();
    auto handler = std::make_shared<Handler>(handler_);
    std::weak_ptr<Accepting> weak = acc;
    // Ends by itself when `pause` tells it to stop, handing the listener back.
    asio::co_spawn(executor,
                   accept_loop(std::move(listener), handler, acc->stop.subscribe(), closing_, time_,
                               [weak](std::optional<tcp::acceptor> l, std::optional<std::string> failure) {
                                   if (auto a = weak.lock()) {
                                       a->returned = std::move(l);
                                       a->failure = std::move(failure);
                                       a->finished = true;
                                       a->done.send(std::make_shared<const bool>(true));
                                   }
                               }),
                   asio::detached);
    accepting_ = std::move(acc);
}

asio::awaitable<Status> Door::pause(std::chrono::milliseconds limit) {
    auto self = shared_from_this();
    if (auto acc = std::exchange(accepting_, nullptr)) {
        auto done = acc->done.subscribe();
        acc->stop.send(std::make_shared<const bool>(true));
        while (!acc->finished && co_await done.changed()) {
        }
        if (!acc->returned) {
            co_return fail("accept loop failed: " + acc->failure.value_or("the loop ended without its listener"));
        }
        listener_ = std::move(acc->returned);
    }
    closing_->send(std::make_shared<const bool>(true));
    auto deadline = std::chrono::steady_clock::now() + limit;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        if (tally_->connections.load() == 0) co_return Status{};
        if (std::chrono::steady_clock::now() > deadline) {
            resume();
            co_return fail("requests still under way after " +
                           std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limit).count()) + " s");
        }
        timer.expires_after(std::chrono::milliseconds(20));
        co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    }
}

Result<int> Door::keep() {
    if (!listener_) return fail("the door is not paused");
    return posix::dup_for_exec(listener_->native_handle());
}

Result<tcp::acceptor> claim_listener(asio::any_io_executor executor, int fd) {
    if (auto claimed = posix::claim_handed(fd); !claimed) return fail(std::move(claimed.error()));
    int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
        auto e = Error::os(errno, "setting the listener non-blocking");
        ::close(fd);
        return fail(std::move(e));
    }
    boost::system::error_code ec;
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return fail(Error::os(errno, "reading the listener's address"));
    tcp protocol = addr.ss_family == AF_INET6 ? tcp::v6() : tcp::v4();
    tcp::acceptor acceptor(executor);
    acceptor.assign(protocol, fd, ec);
    if (ec) return fail(Error::from(ec, "registering the listener"));
    return acceptor;
}

std::size_t connection_cap(std::size_t most, std::size_t share) {
    return std::clamp<std::size_t>(posix::open_files_limit() / std::max<std::size_t>(share, 1), 8,
                                   std::max<std::size_t>(most, 8));
}

namespace {

using Clock = std::chrono::steady_clock;

// What the first read of a request asks for; the parser reads on from the buffer.
constexpr std::size_t kFirstRead = 4'096;
// After a refusal the client may still be sending the body it was refused: so much of it, for so
// long, is read and dropped before the connection closes, so that the answer is not lost to the
// reset that closing over unread bytes sends.
constexpr std::uint64_t kLingerBytes = 1024 * 1024;
constexpr std::chrono::milliseconds kLinger{1'000};

// Counts one request under way while it lives.
class Counted {
public:
    explicit Counted(std::atomic<std::uint64_t>& counter) : counter_(&counter) { counter_->fetch_add(1); }
    Counted(const Counted&) = delete;
    Counted& operator=(const Counted&) = delete;
    ~Counted() { release(); }
    void release() {
        if (counter_) counter_->fetch_sub(1);
        counter_ = nullptr;
    }

private:
    std::atomic<std::uint64_t>* counter_;
};

struct Connection;

}  // namespace

// Loop only: the room's places and its open connections change as connections come and go.
class Room {
public:
    Room(Reading r, std::shared_ptr<Tally> t)
        : reading(std::move(r)),
          tally(std::move(t)),
          seats(Seats::Limits{reading.max_connections, reading.max_connections, reading.max_connections,
                              reading.max_connections}) {}

    const Reading reading;
    const std::shared_ptr<Tally> tally;
    Seats seats;
    // The connections by their places, for pushing one out.
    std::map<Seats::Ticket, std::weak_ptr<Connection>> open;
};

std::shared_ptr<Room> make_room(Reading reading, std::shared_ptr<Tally> tally) {
    return std::make_shared<Room>(std::move(reading), std::move(tally));
}

namespace {

// One connection as its reader, its closing watch and its deadline share it.
struct Connection {
    enum class Phase {
        waiting,    // for the first byte of a request
        reading,    // a request's head or body, or what follows a refusal
        answering,  // the service answers, or the answer is written
    };

    Connection(tcp::socket s, std::shared_ptr<Room> r, Seats::Ticket t)
        : stream(std::move(s)), room(std::move(r)), ticket(t), timer(stream.get_executor()) {}

    tcp::socket stream;
    const std::shared_ptr<Room> room;
    const Seats::Ticket ticket;
    boost::beast::flat_buffer buffer;
    Phase phase = Phase::waiting;
    // True until the first request was answered.
    bool first = true;
    // The accept, then the end of each answer: the client's last word from the door.
    Clock::time_point quiet_since = Clock::now();
    // Ends the closing watch when the connection ends first.
    asio::cancellation_signal stop_watch;
    // Cancels the read or write under way when it takes longer than its limit.
    asio::steady_timer timer;
    LazyDeadline deadline;
};

using Phase = Connection::Phase;

// Sets the connection's timer to `at` and waits: when it fires, the deadline decides. Setting it
// ends an outstanding wait, whose callback then sees the cancellation.
void wait_until(const std::shared_ptr<Connection>& conn, LazyDeadline::time_point at) {
    conn->timer.expires_at(at);
    conn->timer.async_wait([weak = std::weak_ptr<Connection>(conn)](boost::system::error_code ec) {
        // Cancelled: set again (its new wait stands) or the connection ended.
        if (ec) return;
        auto c = weak.lock();
        if (!c) return;
        switch (c->deadline.fired(Clock::now())) {
        case LazyDeadline::Fired::cut: {
            boost::system::error_code ignored;
            c->stream.cancel(ignored);
            break;
        }
        case LazyDeadline::Fired::again:
            wait_until(c, *c->deadline.waiting());
            break;
        case LazyDeadline::Fired::idle:
            break;
        }
    });
}

// Arms the connection's deadline for the next read or write: when it passes, the operation fails.
// A timer callback instead of a race keeps each read to one operation; the timer is set again
// only when this deadline comes before its wait ends (see LazyDeadline).
void arm_at(const std::shared_ptr<Connection>& conn, Clock::time_point at) {
    if (auto set = conn->deadline.arm(at)) wait_until(conn, *set);
}

// A read's deadline: `limit` from now, and once the door closes no later than its last call.
void arm_read(const std::shared_ptr<Connection>& conn, std::chrono::milliseconds limit, bool closing) {
    arm_at(conn, Clock::now() + (closing ? std::min(limit, conn->room->reading.last_call) : limit));
}

// Once the door closes: until when a connection that waits on its client may still take its
// request, or none when it closes at once. A request whose bytes have begun to arrive gets the
// last call to arrive whole; a client answered (or connected) within the last call may be sending
// its next request; any other connection only holds a socket.
std::optional<Clock::time_point> last_call(Connection& c, Clock::time_point now) {
    const auto limit = c.room->reading.last_call;
    boost::system::error_code ignored;
    if (c.phase == Phase::reading || c.buffer.size() > 0 || c.stream.available(ignored) > 0) return now + limit;
    if (now - c.quiet_since < limit) return c.quiet_since + limit;
    return std::nullopt;
}

// A closing door ends a connection that only holds a socket at once, gives one that waits for its
// request no more than the last call, and lets one that is being answered finish its answer (the
// reader sees the flag afterwards). One watch for the whole connection keeps the requests
// themselves free of a race per read.
asio::awaitable<void> watch_closing(std::shared_ptr<Connection> conn, watch::Receiver<bool> closing) {
    try {
        while (!*closing.borrow())
            if (!co_await closing.changed()) co_return;
    } catch (const std::exception&) {
        co_return;  // the connection ended first
    }
    if (conn->phase == Phase::answering) co_return;
    if (auto until = last_call(*conn, Clock::now())) {
        if (auto due = conn->deadline.due(); !due || *due > *until) arm_at(conn, *until);
    } else {
        boost::system::error_code ignored;
        conn->stream.cancel(ignored);
    }
}

// Answers a request the door will not read on, then reads and drops what the client may still be
// sending for a moment (see kLinger) before the connection closes.
asio::awaitable<void> refuse(std::shared_ptr<Connection> conn, Response res, unsigned version, bool closing) {
    auto& stream = conn->stream;
    conn->phase = Phase::answering;
    res.version(version);
    res.keep_alive(false);
    res.prepare_payload();
    arm_at(conn, Clock::now() + conn->room->reading.write);
    auto [wec, wn] = co_await http::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
    conn->deadline.clear();
    (void)wn;
    if (wec) co_return;
    boost::system::error_code ignored;
    stream.shutdown(tcp::socket::shutdown_send, ignored);
    conn->phase = Phase::reading;
    conn->buffer.consume(conn->buffer.size());
    arm_read(conn, kLinger, closing);
    std::array<char, 16 * 1024> dropped;
    for (std::uint64_t total = 0; total < kLingerBytes;) {
        auto [ec, n] = co_await stream.async_read_some(asio::buffer(dropped), asio::as_tuple(asio::use_awaitable));
        if (ec) break;
        total += n;
    }
    conn->deadline.clear();
}

// A body the reader refused (too large, badly framed) after a good head is answered when the
// door says how; the connection closes either way.
asio::awaitable<void> refuse_body(std::shared_ptr<Connection> conn, boost::system::error_code ec,
                                  const http::request_parser<http::string_body>& parser, bool closing) {
    const auto& reading = conn->room->reading;
    const bool bad_body = ec == http::error::body_limit ||
                          (parser.is_header_done() &&
                           ec.category() == http::make_error_code(http::error::body_limit).category());
    if (!reading.unreadable_body || !bad_body) co_return;
    co_await refuse(conn, reading.unreadable_body(ec.message()), parser.get().version(), closing);
}

// Serves the connection's requests one after another until it ends or the door closes.
asio::awaitable<void> serve_connection(std::shared_ptr<Connection> conn, watch::Receiver<bool> closing,
                                       Service service) {
    auto& stream = conn->stream;
    auto& buffer = conn->buffer;
    auto& room = *conn->room;
    const auto& reading = room.reading;
    // Ends with the connection: told to stop through `stop_watch` below.
    asio::co_spawn(stream.get_executor(), watch_closing(conn, closing),
                   asio::bind_cancellation_slot(conn->stop_watch.slot(), asio::detached));
    try {
        for (;;) {
            conn->phase = Phase::waiting;
            bool closed = *closing.borrow();
            // The next request's first byte: a kept-alive connection may wait for it for the idle
            // limit, a new one (whose client sends at once) for the head's.
            if (buffer.size() == 0) {
                const auto now = Clock::now();
                auto due = now + (conn->first ? reading.head : reading.idle);
                if (closed) {
                    auto until = last_call(*conn, now);
                    if (!until) break;
                    due = std::min(due, *until);
                }
                arm_at(conn, due);
                auto [ec, n] = co_await stream.async_read_some(buffer.prepare(kFirstRead), asio::as_tuple(asio::use_awaitable));
                conn->deadline.clear();
                if (ec) break;
                buffer.commit(n);
            }
            // A request is under way from its first byte until its answer was written.
            conn->phase = Phase::reading;
            Counted request(room.tally->requests);
            http::request_parser<http::string_body> parser;
            // The head says what the body may hold (see below); until then no limit cuts it.
            parser.body_limit(boost::none);
            arm_read(conn, reading.head, *closing.borrow());
            auto [hec, hn] = co_await http::async_read_header(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
            conn->deadline.clear();
            (void)hn;
            closed = *closing.borrow();
            if (hec) {
                co_await refuse_body(conn, hec, parser, closed);
                break;
            }
            // Credentials and limits are judged on the head: a refused or oversized body is never read.
            std::uint64_t body_limit = reading.body_limit;
            if (reading.screen) {
                auto screened = reading.screen(parser.get());
                if (screened.refusal) {
                    co_await refuse(conn, std::move(*screened.refusal), parser.get().version(), closed);
                    break;
                }
                body_limit = screened.body_limit;
            }
            if (auto length = parser.content_length(); length && *length > body_limit) {
                co_await refuse_body(conn, http::error::body_limit, parser, closed);
                break;
            }
            parser.body_limit(body_limit);
            if (!parser.is_done()) {
                arm_read(conn, reading.body, closed);
                auto [bec, bn] = co_await http::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
                conn->deadline.clear();
                (void)bn;
                if (bec) {
                    co_await refuse_body(conn, bec, parser, *closing.borrow());
                    break;
                }
            }
            // Being answered: the connection holds its place until it waits on its client again.
            // A connection pushed out meanwhile has lost its socket: its request is not run.
            if (!room.seats.serve(conn->ticket) || !stream.is_open()) break;
            conn->phase = Phase::answering;
            Request req = parser.release();
            Response res = co_await service(req);
            res.version(req.version());
            // A closing door answers, then closes the connection.
            const bool keep_alive = req.keep_alive() && !*closing.borrow();
            res.keep_alive(keep_alive);
            res.prepare_payload();
            arm_at(conn, Clock::now() + reading.write);
            auto [wec, wn] = co_await http::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
            conn->deadline.clear();
            (void)wn;
            request.release();
            conn->first = false;
            conn->quiet_since = Clock::now();
            if (wec || !keep_alive) break;
            room.seats.wait(conn->ticket);
        }
    } catch (const std::exception& e) {
        log::debug("connection ended", {{"error", e.what()}});
    }
    conn->stop_watch.emit(asio::cancellation_type::terminal);
    conn->timer.cancel();
    boost::system::error_code ignored;
    stream.shutdown(tcp::socket::shutdown_send, ignored);
    stream.close(ignored);
    room.seats.leave(conn->ticket);
    if (auto it = room.open.find(conn->ticket); it != room.open.end() && it->second.lock() == conn) room.open.erase(it);
    room.tally->connections.fetch_sub(1);
}

// A newcomer for whom every place is being answered: told so, without waiting on it.
void turn_away(tcp::socket& s) {
    static constexpr std::string_view kBusy =
        "HTTP/1.1 503 Service Unavailable\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
    (void)::send(s.native_handle(), kBusy.data(), kBusy.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    boost::system::error_code ignored;
    s.close(ignored);
}

}  // namespace

void admit(const std::shared_ptr<Room>& room, tcp::socket stream, watch::Receiver<bool> closing, Service service) {
    auto entry = room->seats.enter({});
    if (entry.pushed_out) {
        if (auto it = room->open.find(*entry.pushed_out); it != room->open.end()) {
            // Closed at once, so that its descriptor is free for the newcomer; its reader ends.
            if (auto pushed = it->second.lock()) {
                boost::system::error_code ignored;
                pushed->stream.close(ignored);
            }
            room->open.erase(it);
        }
    }
    if (!entry.ticket) {
        turn_away(stream);
        return;
    }
    auto conn = std::make_shared<Connection>(std::move(stream), room, *entry.ticket);
    room->open.emplace(*entry.ticket, conn);
    room->tally->connections.fetch_add(1);
    auto executor = conn->stream.get_executor();
    // Ends by itself: every read and write has a deadline, and a closing door ends it.
    asio::co_spawn(executor, serve_connection(std::move(conn), std::move(closing), std::move(service)), asio::detached);
}

std::shared_ptr<Door> serve(tcp::acceptor listener, Service service, Reading reading) {
    auto tally = std::make_shared<Tally>();
    auto room = make_room(std::move(reading), tally);
    return Door::create(
        std::move(listener),
        [room, service = std::move(service)](tcp::socket s, watch::Receiver<bool> closing) {
            admit(room, std::move(s), std::move(closing), service);
        },
        std::move(tally));
}

}  // namespace orvane::handoff
