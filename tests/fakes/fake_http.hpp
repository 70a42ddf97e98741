#pragma once
// A loopback HTTP/1.1 server on a thread of its own, answering with a function the test gives:
// the base of every loopback fake. An answer is a whole response, optionally delayed, or a stream
// of server-sent events. Connections are kept alive between requests when the client asks so.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace orvane::fakes {

using Request = boost::beast::http::request<boost::beast::http::string_body>;
using Response = boost::beast::http::response<boost::beast::http::string_body>;

// One server-sent event ("event: <name>", "data: <data>"), written after `pause`.
struct Event {
    std::string name;
    std::string data;
    std::chrono::milliseconds pause{0};
};

// A body of server-sent events, sent in chunks as they come; the connection closes after it.
struct EventStream {
    std::vector<Event> events;
    // When set, the stream stays open after `events` until this answers true (asked every few
    // milliseconds) and then goes on with `tail`; a client that leaves first ends it.
    std::function<bool()> hold;
    std::vector<Event> tail;
};

// A body of known length sent in two parts, for a download a client is watched growing: the bytes
// before `split`, then, once `hold` answers true (asked every few milliseconds), the rest; the
// connection closes after it. The bytes are shared, not copied, for each answer.
struct HeldBody {
    std::shared_ptr<const std::string> bytes;
    std::size_t split = 0;
    std::function<bool()> hold;
};

struct Answer {
    Response response;
    // Wait this long before answering (a hanging server).
    std::chrono::milliseconds delay{0};
    // When set, the body is this stream; `response` gives the status and the headers.
    std::optional<EventStream> stream;
    // When set, nothing is written: the connection and the request just read are handed to this
    // (a WebSocket upgrade), which owns them from then on and runs on the server's thread.
    std::function<boost::asio::awaitable<void>(boost::asio::ip::tcp::socket, Request)> takeover;
    // When set, the body is this one; `response` gives the status and the headers.
    std::optional<HeldBody> held;
};

class FakeHttp {
public:
    // Called on the server's thread, one request at a time per connection.
    using Handler = std::function<Answer(const Request&)>;
    explicit FakeHttp(Handler handler);
    ~FakeHttp();
    FakeHttp(const FakeHttp&) = delete;
    FakeHttp& operator=(const FakeHttp&) = delete;

    unsigned short port() const { return port_; }
    std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
    // Every request received so far.
    std::vector<Request> requests() const;
    // How many connections clients opened so far.
    std::size_t connections() const;

    static Response json(unsigned status, std::string body);
    static Response text(unsigned status, std::string body);
    // The head of an event stream: 200, "text/event-stream", no caching.
    static Response events();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    unsigned short port_ = 0;
};

}  // namespace orvane::fakes
