#include "preview.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/optional/optional.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>

#include "base/random.hpp"
#include "base/utf8.hpp"
#include "base/websocket.hpp"
#include "local_websocket.hpp"

namespace orvane::preview {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;

namespace {

// A relay may last as long as the member keeps it (a streamed body has no end of its own), so the
// relay as a whole has no time limit; every wait on the local server is capped instead:
// connecting, sending the request, the answer's head (a dev server may compile on its first
// request), and each pause inside a streamed body (a live-reload stream sends now and then).
constexpr auto kConnect = std::chrono::seconds(20);
constexpr auto kSend = std::chrono::seconds(60);
constexpr auto kHead = std::chrono::seconds(300);
constexpr auto kBodyPause = std::chrono::seconds(300);
constexpr std::size_t kHeadLimit = 65'536;
constexpr std::size_t kPiece = 65'536;

constexpr std::array<std::string_view, 12> kHop = {
    "te",         "host",       "upgrade",     "trailer",       "connection",       "keep-alive",
    "tracestate", "traceparent", "authorization", "proxy-connection", "transfer-encoding", "accept-encoding",
};

// Visible ASCII (32 to 126) or tab throughout.
bool visible_ascii(std::string_view value) {
    return std::ranges::all_of(value, [](char c) {
        const auto b = static_cast<unsigned char>(c);
        return b == '\t' || (b >= 0x20 && b <= 0x7e);
    });
}

std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// An HTTP method: one token of the characters RFC 9110 allows.
bool method_token(std::string_view method) {
    if (method.empty()) return false;
    return std::ranges::all_of(method, [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
    });
}

// The local server's body, handed on as it arrives.
class Relay : public answers::FrameSource {
public:
    Relay(beast::tcp_stream stream, beast::flat_buffer buffer,
          std::unique_ptr<http::response_parser<http::buffer_body>> parser)
        : stream_(std::move(stream)), buffer_(std::move(buffer)), parser_(std::move(parser)) {}

    asio::awaitable<Result<std::optional<std::string>>> next() override {
        std::string piece(kPiece, '\0');
        while (!parser_->is_done()) {
            auto& body = parser_->get().body();
            body.data = piece.data();
            body.size = piece.size();
            stream_.expires_after(kBodyPause);
            auto [ec, n] = co_await http::async_read_some(stream_, buffer_, *parser_, asio::as_tuple(asio::use_awaitable));
            (void)n;
            if (ec == http::error::need_buffer) ec = {};
            if (ec) co_return fail(Error("the local answer broke off: " + ec.message()));
            const std::size_t got = piece.size() - parser_->get().body().size;
            if (got > 0) {
                piece.resize(got);
                co_return std::optional<std::string>(std::move(piece));
            }
        }
        co_return std::optional<std::string>();
    }

private:
    beast::tcp_stream stream_;
    beast::flat_buffer buffer_;
    std::unique_ptr<http::response_parser<http::buffer_body>> parser_;
};

}  // namespace

std::optional<Target> preview_target(std::string_view path) {
    constexpr std::string_view kPrefix = "/preview/";
    if (path.size() < kPrefix.size() || !path.starts_with(kPrefix)) return std::nullopt;
    std::string_view rest = path.substr(kPrefix.size());
    const auto slash = rest.find('/');
    const std::string_view port_text = slash == std::string_view::npos ? rest : rest.substr(0, slash);
    if (port_text.empty() || port_text.size() > 5) return std::nullopt;
    unsigned port = 0;
    for (char c : port_text) {
        if (c < '0' || c > '9') return std::nullopt;
        port = port * 10 + static_cast<unsigned>(c - '0');
    }
    if (port < 1 || port > 65535) return std::nullopt;
    return Target{static_cast<std::uint16_t>(port),
                  slash == std::string_view::npos ? std::string("/") : std::string(rest.substr(slash))};
}

answers::Answer plain(unsigned status, std::string text) {
    handoff::Response head{static_cast<http::status>(status), 11};
    head.set(http::field::content_type, "text/plain; charset=utf-8");
    head.body() = std::move(text);
    head.prepare_payload();
    return answers::Answer(std::move(head));
}

bool dropped_request_header(std::string_view name) {
    const std::string n = lower(name);
    return std::ranges::find(kHop, n) != kHop.end() || n.starts_with("x-orvane-") || n.starts_with("x-tovik-");
}

std::optional<std::string> relayed_answer_header(std::string_view name, std::string_view value, std::uint16_t port) {
    const std::string n = lower(name);
    if (n != "accept-encoding" && std::ranges::find(kHop, n) != kHop.end()) return std::nullopt;
    if (n == "content-security-policy" || n == "content-security-policy-report-only" || n == "x-frame-options")
        return std::nullopt;
    if (!visible_ascii(value)) return std::nullopt;
    if (n == "location")
        for (std::string_view origin : {"http://localhost:", "https://localhost:", "http://127.0.0.1:",
                                        "https://127.0.0.1:", "http://[::1]:", "https://[::1]:"}) {
            // The origin must end there: localhost:30001 is not the origin of port 3000.
            const std::string prefix = fmt::format("{}{}", origin, port);
            if (!value.starts_with(prefix)) continue;
            const std::string_view rest = value.substr(prefix.size());
            if (rest.starts_with('/')) return std::string(rest);
            // An origin with no path names its root: relayed bare, "" would send the browser back to the page
            // it is on, and "?q" or "#f" would resolve against that page instead of the root.
            if (rest.empty() || rest.starts_with('?') || rest.starts_with('#')) return "/" + std::string(rest);
        }
    return std::string(value);
}

asio::awaitable<answers::Answer> forward(std::uint16_t port, std::string method, std::string path,
                                       std::vector<std::pair<std::string, std::string>> headers, std::string body) {
    if (!method_token(method)) co_return plain(400, "不认识的请求方法 " + method);
    auto unreachable = [port](std::string_view why) {
        return plain(502, fmt::format("这台机器上的 localhost:{} 没有回应：{}", port, why));
    };

    http::request<http::string_body> request;
    request.method_string(method);
    request.target(path);
    request.version(11);
    for (const auto& [name, value] : headers)
        if (!dropped_request_header(name)) request.insert(name, value);
    request.set(http::field::host, fmt::format("localhost:{}", port));
    request.set(http::field::accept_encoding, "identity");
    request.keep_alive(false);
    request.body() = std::move(body);
    if (!request.body().empty() || request.has_content_length()) request.prepare_payload();

    const auto executor = co_await asio::this_coro::executor;
    // Loopback only, whatever "localhost" names elsewhere: no proxy, no other host.
    beast::tcp_stream stream(executor);
    stream.expires_after(kConnect);
    auto [connect_error, reached] = co_await stream.async_connect(local_websocket::loopback(port), asio::as_tuple(asio::use_awaitable));
    (void)reached;
    if (connect_error) co_return unreachable(connect_error.message());

    stream.expires_after(kSend);
    auto [write_error, written] = co_await http::async_write(stream, request, asio::as_tuple(asio::use_awaitable));
    (void)written;
    if (write_error) co_return unreachable(write_error.message());

    // Reads take what room the buffer has: left at the head's size, a large answer came a few
    // KiB per read and per turn of the loop.
    beast::flat_buffer buffer;
    buffer.reserve(kPiece);
    auto parser = std::make_unique<http::response_parser<http::buffer_body>>();
    parser->header_limit(kHeadLimit);
    parser->body_limit(boost::none);
    // The answer to HEAD has a head only, whatever its content-length says.
    if (method == "HEAD") parser->skip(true);
    stream.expires_after(kHead);
    auto [read_error, read] = co_await http::async_read_header(stream, buffer, *parser, asio::as_tuple(asio::use_awaitable));
    (void)read;
    if (read_error) co_return unreachable(read_error.message());

    const auto& answer = parser->get();
    handoff::Response head;
    head.result(answer.result_int());
    head.version(11);
    for (const auto& field : answer)
        if (auto value = relayed_answer_header(field.name_string(), field.value(), port))
            head.insert(lower(field.name_string()), *value);
    co_return answers::Answer(std::move(head), std::make_shared<Relay>(std::move(stream), std::move(buffer), std::move(parser)));
}

namespace {

constexpr std::array<std::string_view, 3> kSocketPass = {"cookie", "user-agent", "sec-websocket-protocol"};

// Reads exactly `into.size()` bytes: false at a clean end before the first byte, an error at an
// end inside them.
asio::awaitable<Result<bool>> read_exact(SocketStream& stream, std::span<char> into) {
    std::size_t got = 0;
    while (got < into.size()) {
        auto n = co_await stream.read(into.subspan(got));
        if (!n) co_return fail(std::move(n.error()));
        if (*n == 0) {
            if (got == 0) co_return false;
            co_return fail("stream ended inside a frame");
        }
        got += *n;
    }
    co_return true;
}

std::string close_payload(std::uint16_t code, std::string_view reason) {
    std::string out;
    out.push_back(static_cast<char>(code >> 8));
    out.push_back(static_cast<char>(code & 0xff));
    out += reason;
    return out;
}

// Member to local: frames become messages; its end (or failure) closes the local side with 1001.
// The close is only sent: the other direction goes on reading what the local server still sends.
asio::awaitable<void> member_to_local(SocketStream& stream, websocket::WebSocket& ws) {
    std::string payload;
    for (;;) {
        std::array<char, 5> head;
        auto got = co_await read_exact(stream, head);
        if (!got || !*got) break;
        const std::uint32_t length = (std::uint32_t(static_cast<unsigned char>(head[1])) << 24) |
                                     (std::uint32_t(static_cast<unsigned char>(head[2])) << 16) |
                                     (std::uint32_t(static_cast<unsigned char>(head[3])) << 8) |
                                     std::uint32_t(static_cast<unsigned char>(head[4]));
        // Checked before the buffer is sized: a peer's length never allocates more than the limit.
        if (length > kFrameLimit) break;
        payload.resize(length);
        auto body = co_await read_exact(stream, payload);
        if (!body || (!*body && length > 0)) break;
        const auto kind = static_cast<unsigned char>(head[0]);
        if (kind == 1) {
            if (co_await ws.write_text(utf8::lossy(payload))) co_return;
        } else if (kind == 2) {
            if (co_await ws.write_binary(payload)) co_return;
        } else if (kind == 8) {
            std::uint16_t code = 1000;
            std::string reason;
            if (payload.size() >= 2) {
                code = static_cast<std::uint16_t>((static_cast<unsigned char>(payload[0]) << 8) |
                                                  static_cast<unsigned char>(payload[1]));
                reason = utf8::lossy(std::string_view(payload).substr(2));
            }
            (void)co_await ws.close_with(code, reason);
            co_return;
        }
    }
    (void)co_await ws.close_with(1001, "");
}

// Local to member: messages become frames; a close becomes a close frame and the end.
asio::awaitable<void> local_to_member(SocketStream& stream, websocket::WebSocket& ws) {
    std::string message;
    for (;;) {
        const auto ec = co_await ws.read(message);
        if (ec) {
            // The local server's close, also its answer to ours: the member gets that close.
            if (websocket::WebSocket::closed_by_peer(ec)) {
                const std::uint16_t code = ws.close_code();
                // A close without a code is told to the member as 1005.
                auto payload = code == 0 ? close_payload(1005, "") : close_payload(code, ws.close_reason());
                (void)co_await stream.write_all(frame(8, payload));
            } else if (!websocket::WebSocket::ended_cleanly(ec)) {
                (void)co_await stream.write_all(frame(8, close_payload(1006, "")));
            }
            (void)stream.finish();
            co_return;
        }
        if (!co_await stream.write_all(frame(ws.got_text() ? 1 : 2, message))) co_return;
    }
}

asio::awaitable<void> member_then_linger(SocketStream& stream, websocket::WebSocket& ws,
                                         std::chrono::milliseconds linger) {
    co_await member_to_local(stream, ws);
    asio::steady_timer timer(co_await asio::this_coro::executor, linger);
    (void)co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

}  // namespace

std::string frame(unsigned char kind, std::string_view payload) {
    std::string out;
    out.reserve(5 + payload.size());
    const auto n = static_cast<std::uint32_t>(payload.size());
    out.push_back(static_cast<char>(kind));
    out.push_back(static_cast<char>(n >> 24));
    out.push_back(static_cast<char>((n >> 16) & 0xff));
    out.push_back(static_cast<char>((n >> 8) & 0xff));
    out.push_back(static_cast<char>(n & 0xff));
    out += payload;
    return out;
}

asio::awaitable<void> socket(std::uint16_t port, std::string path, std::vector<std::pair<std::string, std::string>> headers,
                             SocketStream& stream, SocketLimits limits) {
    using namespace asio::experimental::awaitable_operators;
    // The target goes on the request line as it is: a byte that would break the line is refused.
    if (path.empty() || path[0] != '/' ||
        std::ranges::any_of(path, [](char c) { return static_cast<unsigned char>(c) <= 0x20 || c == 0x7f; })) {
        (void)co_await stream.refuse(400, fmt::format("地址不对：{}", "invalid request target"));
        co_return;
    }
    websocket::WebSocket::Headers pass;
    for (auto& [name, value] : headers)
        if (std::ranges::find(kSocketPass, name) != kSocketPass.end() && websocket::WebSocket::carriable(value))
            pass.emplace_back(name, value);
    pass.emplace_back("origin", fmt::format("http://localhost:{}", port));
    const auto executor = co_await asio::this_coro::executor;
    auto ws = local_websocket::local_websocket(executor);
    ws->handshake_headers(std::move(pass));
    const auto deadline = std::chrono::steady_clock::now() + limits.open;
    const auto ec = co_await ws->open("localhost", std::to_string(port), path, deadline, std::chrono::seconds(5));
    if (ec) {
        if (ec == beast::error::timeout || std::chrono::steady_clock::now() >= deadline) {
            (void)co_await stream.refuse(502, fmt::format("这台机器上的 localhost:{} 没有回应", port));
        } else if (const unsigned s = ws->refused_status(); s != 0) {
            (void)co_await stream.refuse(static_cast<std::uint16_t>(s >= 400 && s <= 999 ? s : 502),
                                         fmt::format("localhost:{} 没有接受这个 WebSocket（{}）", port, s));
        } else {
            (void)co_await stream.refuse(502, fmt::format("这台机器上的 localhost:{} 没有回应：{}", port, ec.message()));
        }
        co_return;
    }
    std::string protocol = ws->chosen_protocol();
    if (!visible_ascii(protocol)) protocol.clear();
    if (!co_await stream.opened(protocol)) {
        ws->drop();
        co_return;
    }
    // Which direction is started first is drawn each time, so that neither starves the other.
    unsigned char coin = 0;
    (void)random::bytes(&coin, 1);
    if (coin & 1) (void)co_await (local_to_member(stream, *ws) || member_then_linger(stream, *ws, limits.linger));
    else (void)co_await (member_then_linger(stream, *ws, limits.linger) || local_to_member(stream, *ws));
    ws->drop();
}

}  // namespace orvane::preview
