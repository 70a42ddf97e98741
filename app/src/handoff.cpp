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

#include "base/lazy_deadline.hpp"
#include "base/log.hpp"
#include "base/posix.hpp"

namespace orvane::handoff {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

InFlight count_request(const std::shared_ptr<DoorCell>& cell) {
    if (!cell) return {};
    auto door = cell->door.lock();
    if (!door) return {};
    return InFlight(door->counter());
}

// The running accept loop: it owns the listener and hands it back when told to stop.
struct Door::Accepting {
    watch::Sender<bool> stop{std::make_shared<const bool>(false)};
    bool finished = false;
    std::optional<tcp::acceptor> returned;
    std::optional<std::string> failure;
    watch::Sender<bool> done{std::make_shared<const bool>(false)};
};

namespace {

asio::awaitable<void> accept_loop(tcp::acceptor listener, std::shared_ptr<Door::Handler> handler,
                                  watch::Receiver<bool> stop, std::shared_ptr<watch::Sender<bool>> closing,
                                  std::function<void(std::optional<tcp::acceptor>, std::optional<std::string>)> finish) {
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
                log::warn("accept failed", {{"error", ec.message()}});
                asio::steady_timer pause(listener.get_executor(), std::chrono::milliseconds(50));
                co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
                continue;
            }
            (*handler)(std::move(socket), closing->subscribe());
        }
    } catch (const std::exception& e) {
        finish(std::nullopt, std::string(e.what()));
        co_return;
    }
    finish(std::move(listener), std::nullopt);
}

}  // namespace

Door::Door(tcp::acceptor listener, Handler handler) : handler_(std::move(handler)), listener_(std::move(listener)) {}

std::shared_ptr<Door> Door::create(tcp::acceptor listener, Handler handler) {
    auto door = std::shared_ptr<Door>(new Door(std::move(listener), std::move(handler)));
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
                   accept_loop(std::move(listener), handler, acc->stop.subscribe(), closing_,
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
        if (in_flight_->load() == 0) co_return Status{};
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

namespace {

// One connection as its reader, its closing watch and its read deadline share it.
struct Connection {
    explicit Connection(tcp::socket s) : stream(std::move(s)), timer(stream.get_executor()) {}
    tcp::socket stream;
    // True while the connection waits for (or reads) a request's head rather than answering one.
    bool reading = false;
    // True until the first request's head is read: a client that connected has sent it, or is
    // about to, and the door's pause must not drop it.
    bool first = true;
    // Ends the closing watch when the connection ends first.
    asio::cancellation_signal stop_watch;
    // Cancels the read or write under way when it takes longer than its limit.
    asio::steady_timer timer;
    LazyDeadline deadline;
};

// A closing door ends a connection that waits for a request at once; one that is answering
// finishes its answer (the reader sees the flag afterwards). One watch for the whole connection
// keeps the requests themselves free of a race per read.
asio::awaitable<void> watch_closing(std::shared_ptr<Connection> conn, watch::Receiver<bool> closing) {
    try {
        while (!*closing.borrow())
            if (!co_await closing.changed()) co_return;
    } catch (const std::exception&) {
        co_return;  // the connection ended first
    }
    boost::system::error_code ignored;
    // A first request already on its way is read and answered; an idle connection just closes.
    if (conn->reading && !(conn->first && conn->stream.available(ignored) > 0)) conn->stream.cancel(ignored);
}

// Sets the connection's timer to `at` and waits: when it fires, the deadline decides. Setting it
// ends an outstanding wait, whose callback then sees the cancellation.
void wait_until(const std::shared_ptr<Connection>& conn, LazyDeadline::time_point at) {
    conn->timer.expires_at(at);
    conn->timer.async_wait([weak = std::weak_ptr<Connection>(conn)](boost::system::error_code ec) {
        // Cancelled: set again (its new wait stands) or the connection ended.
        if (ec) return;
        auto c = weak.lock();
        if (!c) return;
        switch (c->deadline.fired(std::chrono::steady_clock::now())) {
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
void arm(const std::shared_ptr<Connection>& conn, std::chrono::milliseconds limit) {
    if (auto at = conn->deadline.arm(std::chrono::steady_clock::now() + limit)) wait_until(conn, *at);
}

// A body the reader refused (too large, badly framed) after a good head is answered when the
// door says how; the connection closes either way. A declared length over the limit is refused
// as soon as the head is read.
asio::awaitable<void> refuse_body(tcp::socket& stream, const Reading& reading, boost::system::error_code ec,
                                  const http::request_parser<http::string_body>& parser) {
    const bool bad_body = ec == http::error::body_limit ||
                          (parser.is_header_done() &&
                           ec.category() == http::make_error_code(http::error::body_limit).category());
    if (!reading.unreadable_body || !bad_body) co_return;
    Response res = reading.unreadable_body(ec.message());
    res.version(parser.get().version());
    res.keep_alive(false);
    res.prepare_payload();
    co_await http::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
}

}  // namespace

asio::awaitable<void> serve_connection(tcp::socket socket, watch::Receiver<bool> closing, Service service,
                                       std::shared_ptr<DoorCell> cell, Reading reading) {
    auto conn = std::make_shared<Connection>(std::move(socket));
    auto& stream = conn->stream;
    // Ends with the connection: told to stop through `stop_watch` below.
    asio::co_spawn(stream.get_executor(), watch_closing(conn, closing),
                   asio::bind_cancellation_slot(conn->stop_watch.slot(), asio::detached));
    boost::beast::flat_buffer buffer;
    // The first request counts as under way from the accept on: a pause waits for it to be read
    // (or for the connection to close, when nothing came).
    InFlight first = count_request(cell);
    try {
        for (;;) {
            if (*closing.borrow() && !conn->first) break;
            http::request_parser<http::string_body> parser;
            parser.body_limit(reading.body_limit);
            // Waiting for a request: a closing door ends an idle connection at once, and a client
            // that sends no head in time loses its connection.
            conn->reading = true;
            arm(conn, reading.head);
            auto [hec, hn] = co_await http::async_read_header(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
            conn->deadline.clear();
            conn->reading = false;
            (void)hn;
            if (hec) {
                arm(conn, reading.write);
                co_await refuse_body(stream, reading, hec, parser);
                break;
            }
            // The request is under way from its head on, so a pause waits for a slow upload.
            InFlight counted = count_request(cell);
            conn->first = false;
            first.release();
            if (!parser.is_done()) {
                arm(conn, reading.body);
                auto [bec, bn] = co_await http::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
                conn->deadline.clear();
                (void)bn;
                if (bec) {
                    arm(conn, reading.write);
                    co_await refuse_body(stream, reading, bec, parser);
                    break;
                }
            }
            Request req = parser.release();
            Response res = co_await service(req);
            counted.release();
            res.version(req.version());
            bool keep_alive = req.keep_alive() && !*closing.borrow();
            res.keep_alive(keep_alive);
            res.prepare_payload();
            arm(conn, reading.write);
            auto [wec, wn] = co_await http::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
            conn->deadline.clear();
            (void)wn;
            if (wec || !keep_alive) break;
        }
    } catch (const std::exception& e) {
        log::debug("connection ended", {{"error", e.what()}});
    }
    conn->stop_watch.emit(asio::cancellation_type::terminal);
    conn->timer.cancel();
    boost::system::error_code ignored;
    stream.shutdown(tcp::socket::shutdown_send, ignored);
    stream.close(ignored);
}

std::shared_ptr<Door> serve(tcp::acceptor listener, Service service, Reading reading) {
    auto cell = std::make_shared<DoorCell>();
    auto door = Door::create(std::move(listener), [cell, service = std::move(service), reading = std::move(reading)](
                                                      tcp::socket s, watch::Receiver<bool> closing) {
        auto executor = s.get_executor();
        // Ends by itself: every read and write has a deadline, and a closing door ends it.
        asio::co_spawn(executor, serve_connection(std::move(s), std::move(closing), service, cell, reading),
                       asio::detached);
    });
    cell->door = door;
    return door;
}

}  // namespace orvane::handoff
