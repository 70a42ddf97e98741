// The preview's WebSocket client against a raw server that writes the bytes a test gives after
// the upgrade: messages in pieces with control frames between them, and frames no server may send.
#include "local_websocket.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/websocket/error.hpp>

#include <array>
#include <mutex>
#include <thread>

#include "asio_test.hpp"
#include "base/base64.hpp"
#include "eventually.hpp"

namespace orvane::local_websocket {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

std::string frame(unsigned char first, std::string_view payload) {
    std::string out(1, static_cast<char>(first));
    out.push_back(static_cast<char>(payload.size()));
    out += payload;
    return out;
}

// The client's frames, unmasked: (opcode, payload) each.
std::vector<std::pair<int, std::string>> client_frames(std::string_view bytes) {
    std::vector<std::pair<int, std::string>> out;
    while (bytes.size() >= 6) {
        const int opcode = static_cast<unsigned char>(bytes[0]) & 0x0F;
        const std::size_t n = static_cast<unsigned char>(bytes[1]) & 0x7F;  // small frames only here
        if (bytes.size() < 6 + n) break;
        std::string payload(bytes.substr(6, n));
        for (std::size_t i = 0; i < n; ++i) payload[i] = static_cast<char>(payload[i] ^ bytes[2 + i % 4]);
        out.emplace_back(opcode, std::move(payload));
        bytes.remove_prefix(6 + n);
    }
    return out;
}

// One connection on a thread of its own: the upgrade answered, `after` written, then everything
// the client sends kept until it ends the connection (or, with `end`, the connection ended at once).
class RawServer {
public:
    explicit RawServer(std::string after, bool end = false, asio::ip::address at = asio::ip::make_address("127.0.0.1"))
        : acceptor_(io_, {at, 0}) {
        thread_ = std::thread([this, after = std::move(after), end] {
            tcp::socket socket(io_);
            acceptor_.accept(socket);
            asio::streambuf in;
            boost::system::error_code ec;
            const std::size_t head_size = asio::read_until(socket, in, "\r\n\r\n", ec);
            if (ec) return;
            std::string head(asio::buffers_begin(in.data()), asio::buffers_begin(in.data()) + static_cast<long>(head_size));
            in.consume(head_size);
            const std::string name = "Sec-WebSocket-Key: ";
            const auto at = head.find(name);
            if (at == std::string::npos) return;
            const std::string key = head.substr(at + name.size(), head.find("\r\n", at) - at - name.size());
            const std::string text = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
            std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
            unsigned int size = 0;
            EVP_Digest(text.data(), text.size(), digest.data(), &size, EVP_sha1(), nullptr);
            const std::string accept = base64::encode(std::string_view(reinterpret_cast<char*>(digest.data()), size));
            asio::write(socket,
                        asio::buffer("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                     "Sec-WebSocket-Accept: " + accept + "\r\n\r\n" + after),
                        ec);
            if (end) return;
            std::string got(asio::buffers_begin(in.data()), asio::buffers_end(in.data()));
            std::array<char, 4096> area;
            for (;;) {
                const std::size_t n = socket.read_some(asio::buffer(area), ec);
                if (ec) break;
                got.append(area.data(), n);
                std::lock_guard lock(mutex_);
                received_ = got;
            }
        });
    }
    ~RawServer() { thread_.join(); }
    std::string port() const { return std::to_string(acceptor_.local_endpoint().port()); }
    tcp::endpoint endpoint() const { return acceptor_.local_endpoint(); }
    std::vector<std::pair<int, std::string>> received() const {
        std::lock_guard lock(mutex_);
        return client_frames(received_);
    }

private:
    asio::io_context io_;
    tcp::acceptor acceptor_;
    std::thread thread_;
    mutable std::mutex mutex_;
    std::string received_;
};

class LocalWebSocketTest : public ::testing::Test, protected testing::Loop {
protected:
    std::unique_ptr<websocket::WebSocket> open(const RawServer& server) {
        auto ws = local_websocket(io.get_executor());
        const auto ec = run(ws->open("127.0.0.1", server.port(), "/", std::chrono::steady_clock::now() + std::chrono::seconds(30),
                                     std::chrono::seconds(5)));
        EXPECT_FALSE(ec) << ec.message();
        return ws;
    }
    std::pair<boost::system::error_code, std::string> read(websocket::WebSocket& ws) {
        std::string message;
        auto ec = run(ws.read(message));
        return {ec, message};
    }
};

TEST_F(LocalWebSocketTest, AMessageInPiecesComesWholeAndPingsAreAnswered) {
    RawServer server(frame(0x01, "hel") + frame(0x89, "p") + frame(0x00, "lo, ") + frame(0x80, "wörld") +
                     frame(0x82, std::string("\0\1", 2)) + frame(0x88, std::string("\x03\xe8" "bye", 5)));
    auto ws = open(server);
    auto [ec, message] = read(*ws);
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_TRUE(ws->got_text());
    EXPECT_EQ(message, "hello, wörld");
    std::tie(ec, message) = read(*ws);
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_FALSE(ws->got_text());
    EXPECT_EQ(message, std::string("\0\1", 2));
    std::tie(ec, message) = read(*ws);
    EXPECT_TRUE(websocket::WebSocket::closed_by_peer(ec)) << ec.message();
    EXPECT_EQ(ws->close_code(), 1000);
    EXPECT_EQ(ws->close_reason(), "bye");
    // The pong carried the ping's payload; the peer's close was answered with its code, once.
    ASSERT_TRUE(testing::eventually([&] { return server.received().size() == 2; }));
    EXPECT_EQ(server.received()[0], (std::pair<int, std::string>{0xA, "p"}));
    EXPECT_EQ(server.received()[1], (std::pair<int, std::string>{0x8, "\x03\xe8"}));
    (void)run(ws->close_with(1001, ""));
    ws->drop();
    EXPECT_EQ(server.received().size(), 2u);
}

// After its own close the client still reads what the server sends, up to the server's close.
TEST_F(LocalWebSocketTest, MessagesAfterItsOwnCloseAreStillRead) {
    RawServer server(frame(0x81, "late") + frame(0x88, std::string("\x03\xe9", 2)));
    auto ws = open(server);
    ASSERT_FALSE(run(ws->close_with(1001, "")));
    auto [ec, message] = read(*ws);
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_EQ(message, "late");
    std::tie(ec, message) = read(*ws);
    EXPECT_TRUE(websocket::WebSocket::closed_by_peer(ec));
    EXPECT_EQ(ws->close_code(), 1001);
    ws->drop();
    ASSERT_TRUE(testing::eventually([&] { return !server.received().empty(); }));
    EXPECT_EQ(server.received(), (std::vector<std::pair<int, std::string>>{{0x8, "\x03\xe9"}}));
}

TEST_F(LocalWebSocketTest, FramesNoServerMaySendFailTheRead) {
    struct Case {
        std::string name;
        std::string bytes;
    };
    const std::string huge_length = std::string("\x82\x7f\x7f\xff\xff\xff\xff\xff\xff\xff", 10);
    for (const auto& c : std::vector<Case>{
             {"a masked frame", std::string("\x81\x82\x01\x02\x03\x04" "ab", 8)},
             {"a length past the limit", huge_length},
             {"a continuation with nothing to continue", frame(0x80, "x")},
             {"a control frame in pieces", frame(0x09, "p")},
             {"a reserved bit", frame(0xC1, "x")},
             {"an unknown opcode", frame(0x83, "x")},
             {"a new message inside one", frame(0x01, "a") + frame(0x81, "b")},
             {"text that is not UTF-8", frame(0x81, "\xff")},
             {"a close with a one-byte payload", frame(0x88, "x")},
         }) {
        RawServer server(c.bytes);
        auto ws = open(server);
        auto [ec, message] = read(*ws);
        EXPECT_TRUE(ec) << c.name;
        EXPECT_FALSE(websocket::WebSocket::closed_by_peer(ec)) << c.name;
        EXPECT_FALSE(websocket::WebSocket::ended_cleanly(ec)) << c.name;
        ws->drop();
    }
}

TEST_F(LocalWebSocketTest, AConnectionEndedWithoutACloseEndsCleanly) {
    RawServer server(frame(0x81, "last"), true);
    auto ws = open(server);
    EXPECT_EQ(read(*ws).second, "last");
    const auto ec = read(*ws).first;
    EXPECT_TRUE(websocket::WebSocket::ended_cleanly(ec)) << ec.message();
    EXPECT_FALSE(websocket::WebSocket::closed_by_peer(ec));
    ws->drop();
}

// The connection goes to 127.0.0.1 or ::1 themselves, whatever the host says: a host the resolver
// would place elsewhere (another loopback address, as a hosts file may name "localhost"), one it
// cannot place at all, and "localhost" with a server on ::1 alone (a hosts file that gives
// "localhost" only 127.0.0.1).
TEST_F(LocalWebSocketTest, ConnectsToTheLoopbackAddressesWithoutTheResolver) {
    struct Case {
        std::string host;
        std::string server;
    };
    for (const auto& c : std::vector<Case>{{"127.0.0.2", "127.0.0.1"},
                                           {"nowhere.invalid", "127.0.0.1"},
                                           {"localhost", "::1"}}) {
        std::unique_ptr<RawServer> server;
        try {
            server = std::make_unique<RawServer>(frame(0x81, "hi"), false, asio::ip::make_address(c.server));
        } catch (const boost::system::system_error&) {
            continue;  // No IPv6 loopback on this machine.
        }
        auto ws = local_websocket(io.get_executor());
        const auto ec = run(ws->open(c.host, server->port(), "/", std::chrono::steady_clock::now() + std::chrono::seconds(30),
                                     std::chrono::seconds(5)));
        EXPECT_FALSE(ec) << c.host << ": " << ec.message();
        if (ec) {
            // The server still waits for its one connection.
            tcp::socket poke(io);
            boost::system::error_code ignored;
            poke.connect(server->endpoint(), ignored);
            continue;
        }
        EXPECT_EQ(read(*ws).second, "hi") << c.host;
        ws->drop();
    }
    // A port that is no port fails the opening.
    for (std::string port : {"0", "65536", "80x", ""}) {
        auto ws = local_websocket(io.get_executor());
        EXPECT_TRUE(run(ws->open("localhost", port, "/", std::chrono::steady_clock::now() + std::chrono::seconds(30),
                                 std::chrono::seconds(5))))
            << port;
    }
}

}  // namespace
}  // namespace orvane::local_websocket
