#pragma once
// Not only the hand-over: this holds the HTTP server every door listens with.
// Listening doors: a listening socket served with a count of requests under way, that can be
// paused, resumed and kept open across exec for the next binary.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "base/error.hpp"
#include "base/watch.hpp"

namespace orvane::handoff {

using Request = boost::beast::http::request<boost::beast::http::string_body>;
using Response = boost::beast::http::response<boost::beast::http::string_body>;
// Answers one request of a connection.
using Service = std::function<boost::asio::awaitable<Response>(Request&)>;

class Door;

// Set once, after the door exists, so that services reach its counter without keeping it alive.
struct DoorCell {
    std::weak_ptr<Door> door;
};

// Holds one request under way on a door; lowers the count when dropped.
class InFlight {
public:
    InFlight() = default;
    explicit InFlight(std::shared_ptr<std::atomic<std::uint64_t>> c) : counter_(std::move(c)) {
        if (counter_) counter_->fetch_add(1);
    }
    InFlight(InFlight&&) noexcept = default;
    InFlight& operator=(InFlight&& o) noexcept {
        release();
        counter_ = std::move(o.counter_);
        return *this;
    }
    ~InFlight() { release(); }
    void release() {
        if (counter_) counter_->fetch_sub(1);
        counter_.reset();
    }

private:
    std::shared_ptr<std::atomic<std::uint64_t>> counter_;
};

// Counts a request on the door in the cell, when the door can be reached.
InFlight count_request(const std::shared_ptr<DoorCell>& cell);

class Door : public std::enable_shared_from_this<Door> {
public:
    using Handler = std::function<void(boost::asio::ip::tcp::socket, watch::Receiver<bool>)>;

    static std::shared_ptr<Door> create(boost::asio::ip::tcp::acceptor listener, Handler handler);

    void start();
    void resume() { start(); }
    // Stops accepting, tells open connections to finish and waits until no request is under
    // way; after the limit the door accepts again and the pause fails.
    boost::asio::awaitable<Status> pause(std::chrono::milliseconds limit);
    // A duplicate of the paused listener's descriptor that survives exec.
    Result<int> keep();

    std::uint64_t in_flight() const { return in_flight_->load(); }
    const std::shared_ptr<std::atomic<std::uint64_t>>& counter() const { return in_flight_; }
    bool running() const { return static_cast<bool>(accepting_); }

private:
    struct Accepting;
    Door(boost::asio::ip::tcp::acceptor listener, Handler handler);

    std::shared_ptr<std::atomic<std::uint64_t>> in_flight_ = std::make_shared<std::atomic<std::uint64_t>>(0);
    std::shared_ptr<watch::Sender<bool>> closing_ =
        std::make_shared<watch::Sender<bool>>(std::make_shared<const bool>(false));
    Handler handler_;
    std::shared_ptr<Accepting> accepting_;
    std::optional<boost::asio::ip::tcp::acceptor> listener_;
};

// Takes up a listening socket handed over by the previous binary.
Result<boost::asio::ip::tcp::acceptor> claim_listener(boost::asio::any_io_executor executor, int fd);

// How a door's connections read requests.
struct Reading {
    std::uint64_t body_limit = 1024 * 1024;
    // Answers a request whose head was read but whose body could not be (the reader's message);
    // the connection closes after it. Without it such a connection just closes.
    std::function<Response(std::string_view error)> unreadable_body;
    // How long a connection may take to send a request's head (from the moment it is awaited, so
    // this also bounds an idle keep-alive connection) and then its body.
    std::chrono::milliseconds head{30'000};
    std::chrono::milliseconds body{60'000};
    // How long an answer may take to be written: a client that stops reading loses its connection.
    std::chrono::milliseconds write{60'000};
};

// Serves HTTP/1.1 on one connection until it ends or the door closes (then gracefully). A
// request counts as under way on the door from its head until its answer is ready.
boost::asio::awaitable<void> serve_connection(boost::asio::ip::tcp::socket stream, watch::Receiver<bool> closing,
                                              Service service, std::shared_ptr<DoorCell> cell, Reading reading = {});

// Opens a door on the listener whose connections are served with `service`; the door's
// counter is reachable from the service's requests once this returns.
std::shared_ptr<Door> serve(boost::asio::ip::tcp::acceptor listener, Service service, Reading reading = {});

}  // namespace orvane::handoff
