#include "local_websocket.hpp"

#include <openssl/evp.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/error.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>

#include "base/async_mutex.hpp"
#include "base/base64.hpp"
#include "base/random.hpp"
#include "base/utf8.hpp"

namespace orvane::local_websocket {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace bws = beast::websocket;
using boost::system::error_code;

// The largest message taken from the local server, as large as the largest frame a member sends.
constexpr std::size_t kDefaultLimit = 16'777'216;
constexpr std::size_t kAnswerHeadLimit = 16'384;
constexpr std::string_view kAcceptGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

enum Opcode : unsigned char { kContinuation = 0x0, kText = 0x1, kBinary = 0x2, kClose = 0x8, kPing = 0x9, kPong = 0xA };

// The Sec-WebSocket-Accept value that answers `key`.
std::string accept_for(std::string_view key) {
    const std::string text = std::string(key) + std::string(kAcceptGuid);
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int size = 0;
    if (EVP_Digest(text.data(), text.size(), digest.data(), &size, EVP_sha1(), nullptr) != 1) return {};
    return base64::encode(std::string_view(reinterpret_cast<const char*>(digest.data()), size));
}

class LocalWebSocket final : public websocket::WebSocket {
public:
    explicit LocalWebSocket(const asio::any_io_executor& executor) : stream_(executor), write_lock_(executor) {}

    void handshake_headers(Headers headers) override { headers_ = std::move(headers); }
    void read_limit(std::size_t bytes) override { limit_ = bytes; }

    asio::awaitable<error_code> open(std::string host, std::string port, std::string target,
                                     std::chrono::steady_clock::time_point deadline, std::chrono::seconds) override {
        for (const auto& [name, value] : headers_)
            if (!carriable(name) || !carriable(value)) co_return http::error::bad_value;
        std::uint16_t number = 0;
        const auto [end, parsed] = std::from_chars(port.data(), port.data() + port.size(), number);
        if (parsed != std::errc() || end != port.data() + port.size() || number == 0)
            co_return asio::error::invalid_argument;
        // The deadline covers the whole opening, the connect included.
        stream_.expires_at(deadline);
        auto [cec, ep] = co_await stream_.async_connect(loopback(number), asio::as_tuple(asio::use_awaitable));
        (void)ep;
        if (cec) co_return cec;

        std::array<unsigned char, 16> nonce{};
        if (!random::bytes(nonce.data(), nonce.size())) co_return asio::error::no_memory;
        const std::string key = base64::encode(std::string_view(reinterpret_cast<const char*>(nonce.data()), nonce.size()));
        http::request<http::empty_body> request{http::verb::get, target, 11};
        request.set(http::field::host, host);
        request.set(http::field::upgrade, "websocket");
        request.set(http::field::connection, "Upgrade");
        request.set(http::field::sec_websocket_key, key);
        request.set(http::field::sec_websocket_version, "13");
        for (const auto& [name, value] : headers_) request.insert(name, value);
        auto [wec, written] = co_await http::async_write(stream_, request, asio::as_tuple(asio::use_awaitable));
        (void)written;
        if (wec) co_return wec;

        http::response_parser<http::empty_body> parser;
        parser.header_limit(kAnswerHeadLimit);
        // An answer to an upgrade has no body; a refusal's body is not read.
        parser.skip(true);
        auto [hec, read] = co_await http::async_read_header(stream_, buffer_, parser, asio::as_tuple(asio::use_awaitable));
        (void)read;
        if (hec) co_return hec;
        const auto& answer = parser.get();
        if (answer.result_int() != 101) {
            refused_ = answer.result_int();
            co_return bws::error::upgrade_declined;
        }
        if (!http::token_list(answer[http::field::upgrade]).exists("websocket") ||
            !http::token_list(answer[http::field::connection]).exists("upgrade"))
            co_return bws::error::no_upgrade;
        if (answer[http::field::sec_websocket_accept] != accept_for(key)) co_return bws::error::bad_sec_accept;
        protocol_ = std::string(answer[http::field::sec_websocket_protocol]);
        stream_.expires_never();
        // Bytes past the answer's head (the server's first frames) stay in `buffer_` for `read`.
        co_return error_code{};
    }

    asio::awaitable<error_code> read(std::string& message) override {
        std::string assembling;
        bool assembling_text = false, started = false;
        for (;;) {
            Frame f;
            if (auto ec = co_await next_frame(f)) co_return ec;
            switch (f.opcode) {
                case kPing: {
                    // Answered as it comes; a write failing here shows at the next write.
                    (void)co_await send_frame(kPong, f.payload);
                    if (on_control_) on_control_();
                    continue;
                }
                case kPong:
                    if (on_control_) on_control_();
                    continue;
                case kClose: {
                    if (on_control_) on_control_();
                    if (f.payload.size() == 1) co_return fail_protocol();
                    if (f.payload.size() >= 2) {
                        close_code_ = static_cast<std::uint16_t>((static_cast<unsigned char>(f.payload[0]) << 8) |
                                                                 static_cast<unsigned char>(f.payload[1]));
                        close_reason_ = f.payload.substr(2);
                    }
                    // The peer started the closing handshake: its close is answered with its code.
                    if (!close_sent_) (void)co_await send_close(f.payload.substr(0, std::min<std::size_t>(f.payload.size(), 2)));
                    co_return bws::error::closed;
                }
                case kText:
                case kBinary:
                    if (started) co_return fail_protocol();
                    started = true;
                    assembling_text = f.opcode == kText;
                    assembling = std::move(f.payload);
                    break;
                case kContinuation:
                    if (!started) co_return fail_protocol();
                    if (f.payload.size() > limit_ - assembling.size()) co_return fail(bws::error::message_too_big);
                    assembling += f.payload;
                    break;
                default: co_return fail_protocol();
            }
            if (!f.fin) continue;
            if (assembling_text && !utf8::valid(assembling)) co_return fail(bws::error::bad_frame_payload);
            got_text_ = assembling_text;
            message = std::move(assembling);
            co_return error_code{};
        }
    }

    bool got_text() const override { return got_text_; }

    asio::awaitable<error_code> write_text(std::string_view text) override { co_return co_await send_frame(kText, text); }
    asio::awaitable<error_code> write_binary(std::string_view bytes) override { co_return co_await send_frame(kBinary, bytes); }
    asio::awaitable<error_code> ping() override { co_return co_await send_frame(kPing, {}); }
    asio::awaitable<error_code> close() override { co_return co_await close_with(1000, ""); }
    asio::awaitable<error_code> close_without_code() override { co_return co_await send_close({}); }

    // Sends the close and returns: the reads go on until the peer's close or the connection's end.
    asio::awaitable<error_code> close_with(std::uint16_t code, std::string_view reason) override {
        // A close frame holds at most 123 bytes of reason: a longer one is cut at a character's start.
        reason = utf8::first_bytes(reason, 123);
        std::string payload;
        payload.push_back(static_cast<char>(code >> 8));
        payload.push_back(static_cast<char>(code & 0xff));
        payload += reason;
        co_return co_await send_close(payload);
    }

    void drop() override {
        error_code ignored;
        stream_.socket().close(ignored);
    }
    void on_control(std::function<void()> callback) override { on_control_ = std::move(callback); }
    unsigned refused_status() const override { return refused_; }
    std::uint16_t close_code() const override { return close_code_; }
    std::string close_reason() const override { return close_reason_; }
    std::string chosen_protocol() const override { return protocol_; }

private:
    struct Frame {
        bool fin = false;
        unsigned char opcode = 0;
        std::string payload;
    };

    // At least `n` bytes in the buffer.
    asio::awaitable<error_code> fill(std::size_t n) {
        while (buffer_.size() < n) {
            auto space = buffer_.prepare(std::max<std::size_t>(n - buffer_.size(), 65'536));
            auto [ec, got] = co_await stream_.async_read_some(space, asio::as_tuple(asio::use_awaitable));
            buffer_.commit(got);
            if (ec) co_return ec;
        }
        co_return error_code{};
    }

    std::string_view buffered() const {
        return {static_cast<const char*>(buffer_.data().data()), buffer_.size()};
    }

    asio::awaitable<error_code> next_frame(Frame& f) {
        if (auto ec = co_await fill(2)) co_return ec;
        auto head = buffered();
        const auto b0 = static_cast<unsigned char>(head[0]);
        const auto b1 = static_cast<unsigned char>(head[1]);
        f.fin = (b0 & 0x80) != 0;
        f.opcode = b0 & 0x0F;
        // No extension was agreed, and a server's frames are never masked.
        if ((b0 & 0x70) != 0 || (b1 & 0x80) != 0) co_return fail_protocol();
        std::size_t at = 2;
        std::uint64_t length = b1 & 0x7F;
        if (length == 126) {
            if (auto ec = co_await fill(4)) co_return ec;
            head = buffered();
            length = (std::uint64_t(static_cast<unsigned char>(head[2])) << 8) | static_cast<unsigned char>(head[3]);
            at = 4;
        } else if (length == 127) {
            if (auto ec = co_await fill(10)) co_return ec;
            head = buffered();
            length = 0;
            for (int i = 2; i < 10; ++i) length = (length << 8) | static_cast<unsigned char>(head[i]);
            at = 10;
        }
        const bool control = (f.opcode & 0x08) != 0;
        if (control && (!f.fin || length > 125)) co_return fail_protocol();
        // Checked before the payload is read: a peer's length never allocates more than the limit.
        if (length > limit_) co_return fail(bws::error::message_too_big);
        buffer_.consume(at);
        if (auto ec = co_await fill(static_cast<std::size_t>(length))) co_return ec;
        f.payload.assign(buffered().substr(0, static_cast<std::size_t>(length)));
        buffer_.consume(static_cast<std::size_t>(length));
        co_return error_code{};
    }

    asio::awaitable<error_code> send_close(std::string_view payload) {
        if (close_sent_) co_return error_code{};
        close_sent_ = true;
        co_return co_await send_frame(kClose, payload);
    }

    // One whole frame, masked as a client's frames are.
    asio::awaitable<error_code> send_frame(unsigned char opcode, std::string_view payload) {
        std::array<unsigned char, 4> mask{};
        if (!random::bytes(mask.data(), mask.size())) co_return asio::error::no_memory;
        std::string frame;
        frame.reserve(payload.size() + 14);
        frame.push_back(static_cast<char>(0x80 | opcode));
        if (payload.size() < 126) {
            frame.push_back(static_cast<char>(0x80 | payload.size()));
        } else if (payload.size() <= 0xFFFF) {
            frame.push_back(static_cast<char>(0x80 | 126));
            frame.push_back(static_cast<char>(payload.size() >> 8));
            frame.push_back(static_cast<char>(payload.size() & 0xFF));
        } else {
            frame.push_back(static_cast<char>(0x80 | 127));
            for (int shift = 56; shift >= 0; shift -= 8)
                frame.push_back(static_cast<char>((static_cast<std::uint64_t>(payload.size()) >> shift) & 0xFF));
        }
        frame.append(reinterpret_cast<const char*>(mask.data()), mask.size());
        const std::size_t start = frame.size();
        frame.append(payload);
        for (std::size_t i = 0; i < payload.size(); ++i) frame[start + i] = static_cast<char>(frame[start + i] ^ mask[i % 4]);
        auto guard = co_await write_lock_.lock();
        auto [ec, n] = co_await asio::async_write(stream_, asio::buffer(frame), asio::as_tuple(asio::use_awaitable));
        (void)n;
        co_return ec;
    }

    error_code fail(error_code ec) {
        drop();
        return ec;
    }
    error_code fail_protocol() { return fail(bws::error::bad_opcode); }

    beast::tcp_stream stream_;
    beast::flat_buffer buffer_;
    AsyncMutex write_lock_;
    Headers headers_;
    std::size_t limit_ = kDefaultLimit;
    std::function<void()> on_control_;
    unsigned refused_ = 0;
    std::uint16_t close_code_ = 0;
    std::string close_reason_;
    std::string protocol_;
    bool got_text_ = false;
    bool close_sent_ = false;
};

}  // namespace

std::array<asio::ip::tcp::endpoint, 2> loopback(std::uint16_t port) {
    return {asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), port),
            asio::ip::tcp::endpoint(asio::ip::address_v6::loopback(), port)};
}

std::unique_ptr<websocket::WebSocket> local_websocket(const asio::any_io_executor& executor) {
    return std::make_unique<LocalWebSocket>(executor);
}

}  // namespace orvane::local_websocket
