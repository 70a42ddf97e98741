#pragma once
// Not only the hand-over: this holds the HTTP server every door listens with.
// Listening doors: a listening socket served with a count of its connections, that can be paused,
// resumed and kept open across exec for the next binary.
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
#include "base/steady_time.hpp"
#include "base/watch.hpp"

namespace orvane::handoff {

using Request = boost::beast::http::request<boost::beast::http::string_body>;
using Response = boost::beast::http::response<boost::beast::http::string_body>;
// Answers one request of a connection.
using Service = std::function<boost::asio::awaitable<Response>(Request&)>;

// What a door's pause waits on, shared by the door and its connections. Atomic so that a test
// may read it from another thread; only the loop changes it.
struct Tally {
    // Connections open: a pause ends when none is left.
    std::atomic<std::uint64_t> connections{0};
    // Requests under way: from their first byte until their answer was written.
    std::atomic<std::uint64_t> requests{0};
};

class Door : public std::enable_shared_from_this<Door> {
public:
    using Handler = std::function<void(boost::asio::ip::tcp::socket, watch::Receiver<bool>)>;

    // `tally` is what the handler's connections count in; `time` paces the retries of a listener
    // that fails to accept (out of descriptors) and the tally of their log lines.
    static std::shared_ptr<Door> create(boost::asio::ip::tcp::acceptor listener, Handler handler,
                                        std::shared_ptr<Tally> tally = std::make_shared<Tally>(),
                                        SteadyTime time = SteadyTime::real());

    void start();
    void resume() { start(); }
    // Stops accepting, tells open connections to finish and waits until none is left open; after
    // the limit the door accepts again and the pause fails.
    boost::asio::awaitable<Status> pause(std::chrono::milliseconds limit);
    // A duplicate of the paused listener's descriptor that survives exec.
    Result<int> keep();

    std::uint64_t in_flight() const { return tally_->requests.load(); }
    std::uint64_t connections() const { return tally_->connections.load(); }
    bool running() const { return static_cast<bool>(accepting_); }

private:
    struct Accepting;
    Door(boost::asio::ip::tcp::acceptor listener, Handler handler, std::shared_ptr<Tally> tally, SteadyTime time);

    std::shared_ptr<Tally> tally_;
    const SteadyTime time_;
    std::shared_ptr<watch::Sender<bool>> closing_ =
        std::make_shared<watch::Sender<bool>>(std::make_shared<const bool>(false));
    Handler handler_;
    std::shared_ptr<Accepting> accepting_;
    std::optional<boost::asio::ip::tcp::acceptor> listener_;
};

// Takes up a listening socket handed over by the previous binary.
Result<boost::asio::ip::tcp::acceptor> claim_listener(boost::asio::any_io_executor executor, int fd);

// What a door makes of a request's head, before its body is read.
struct Screened {
    // Answered at once, the body left unread; the connection closes after it.
    std::optional<Response> refusal;
    // Else the most bytes the request's body may hold.
    std::uint64_t body_limit = 0;
};

// How a door's connections read requests.
struct Reading {
    // The most bytes a request's body may hold, unless `screen` says otherwise.
    std::uint64_t body_limit = 1024 * 1024;
    // Looks at each request's head before its body is read (a credential, the body's limit).
    std::function<Screened(const Request& head)> screen;
    // Answers a request whose head was read but whose body could not be (the reader's message);
    // the connection closes after it. Without it such a connection just closes.
    std::function<Response(std::string_view error)> unreadable_body;
    // How long a kept-alive connection may wait for its next request's first byte. Longer than
    // the agents' HTTP clients keep an idle connection (Node's fetch 4 s, reqwest 90 s): the client, not
    // the door, closes an idle connection, so a call is never sent on one the door is closing.
    std::chrono::milliseconds idle{120'000};
    // How long a request's head may take from its first byte (for a connection's first request,
    // from the accept: a client that connects sends at once), and then its body.
    std::chrono::milliseconds head{10'000};
    std::chrono::milliseconds body{60'000};
    // How long an answer may take to be written: a client that stops reading loses its connection.
    std::chrono::milliseconds write{60'000};
    // Once the door pauses, how long a request whose bytes have begun to arrive may take to
    // arrive whole, and how long after its last answer a client may still send its next call
    // (its bytes may be on their way). Any other connection waiting on its client closes at once.
    std::chrono::milliseconds last_call{1'000};
    // The most connections the door holds. A newcomer past it pushes out the connection that has
    // waited on its client longest; it is turned away only when every connection is being answered.
    std::size_t max_connections = 256;
};

// The most connections a local door holds: `most`, or 1/`share` of the descriptors the process
// may open when that is less (at least 8), leaving the rest to the mesh, the store, the agents
// and the jobs.
std::size_t connection_cap(std::size_t most, std::size_t share);

// A door's connections: their reading rules, their places and their counts.
class Room;
std::shared_ptr<Room> make_room(Reading reading, std::shared_ptr<Tally> tally);

// Serves HTTP/1.1 on a connection the door accepted, in the room's places, until it ends or the
// door closes (then gracefully). A room that is full pushes out the connection that has waited on
// its client longest, or turns this one away.
void admit(const std::shared_ptr<Room>& room, boost::asio::ip::tcp::socket stream, watch::Receiver<bool> closing,
           Service service);

// Opens a door on the listener whose connections are served with `service`.
std::shared_ptr<Door> serve(boost::asio::ip::tcp::acceptor listener, Service service, Reading reading = {});

}  // namespace orvane::handoff
