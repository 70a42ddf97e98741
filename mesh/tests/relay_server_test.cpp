#include "relay_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "asio_test.hpp"
#include "base/text.hpp"
#include "break_listener.hpp"
#include "endpoint_id.hpp"
#include "eventually.hpp"
#include "log_capture.hpp"
#include "manual_time.hpp"
#include "process_run.hpp"
#include "relay_process.hpp"
#include "relay_wire.hpp"

namespace orvane::mesh {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using orvane::testing::RelayProcess;
using namespace std::chrono_literals;

// A blocking client of the relay's wire form, for what an endpoint would never send. Every read
// gives up after 20 s, so a relay that stays silent fails the test instead of hanging it.
class RawClient {
public:
    // From `from`, an address of the loopback network: the relay tells sources apart by address.
    explicit RawClient(const RelayProcess& relay, const char* from = "127.0.0.1") : socket_(io_) {
        socket_.open(tcp::v4());
        socket_.bind({asio::ip::make_address(from), 0});
        socket_.connect({asio::ip::make_address("127.0.0.1"), relay.port()});
        timeval tv{20, 0};
        ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    void send(std::string_view bytes) { asio::write(socket_, asio::buffer(bytes.data(), bytes.size())); }
    void upgrade(const std::string& path) { send(relay::upgrade_request("relay", path)); }
    // The answer's head and status.
    relay::Head head() {
        std::string text;
        char c = 0;
        while (!text.ends_with("\r\n\r\n") && asio::read(socket_, asio::buffer(&c, 1)) == 1) text += c;
        auto h = relay::parse_answer(text);
        if (!h) throw std::runtime_error("no answer head: " + text);
        return *h;
    }
    std::string body(std::size_t n) {
        std::string out(n, '\0');
        asio::read(socket_, asio::buffer(out));
        return out;
    }
    relay::Parsed frame() {
        std::string head(3, '\0');
        asio::read(socket_, asio::buffer(head));
        std::size_t length = (static_cast<unsigned char>(head[1]) << 8) | static_cast<unsigned char>(head[2]);
        std::string buffer = head + body(length);
        auto f = relay::take_frame(buffer);
        if (!f || !*f) throw std::runtime_error("not a frame");
        return **f;
    }
    // True once the relay has closed the connection.
    bool closed() {
        char c = 0;
        boost::system::error_code ec;
        socket_.read_some(asio::buffer(&c, 1), ec);
        return ec == asio::error::eof;
    }
    // Registers `id`, signing the challenge with `signer`; the relay's answer frame.
    relay::Parsed register_as(const EndpointId& id, const SecretSeed& signer) {
        upgrade("/register");
        if (head().status != 101) throw std::runtime_error("no upgrade");
        auto challenge = frame();
        auto signature = sign(signer, relay::signed_text(challenge.payload));
        std::string hello(reinterpret_cast<const char*>(id.data()), id.size());
        hello.append(reinterpret_cast<const char*>(signature.data()), signature.size());
        send(relay::frame(relay::Frame::hello, hello));
        return frame();
    }

private:
    asio::io_context io_;
    tcp::socket socket_;
};

TEST(RelayServer, AnswersPingForCurl) {
    RelayProcess relay;
    auto out = orvane::testing::run({{"/usr/bin/curl", "-s", "-i", relay.url() + "/ping"}});
    EXPECT_EQ(out.status, 0) << out.err;
    EXPECT_TRUE(out.out.starts_with("HTTP/1.1 200 ")) << out.out;
    EXPECT_TRUE(out.out.ends_with("pong\n")) << out.out;
}

TEST(RelayServer, ARegistrationSignedByAnotherKeyIsRefused) {
    RelayProcess relay;
    auto seed = *random_seed(), other = *random_seed();
    RawClient client(relay);
    auto answer = client.register_as(public_key_of(seed), other);
    EXPECT_EQ(answer.type, relay::Frame::refused);
    EXPECT_EQ(answer.payload, "the signature does not match the endpoint id");
    EXPECT_TRUE(client.closed());
    // Not registered: a dial of that id finds nobody.
    RawClient dialler(relay);
    dialler.upgrade("/dial/" + to_text(public_key_of(seed)));
    EXPECT_EQ(dialler.head().status, 404);
}

TEST(RelayServer, ADialToAnUnknownIdIsRefusedAtOnce) {
    RelayProcess relay;
    RawClient dialler(relay);
    dialler.upgrade("/dial/" + to_text(public_key_of(*random_seed())));
    auto head = dialler.head();
    EXPECT_EQ(head.status, 404);
    EXPECT_EQ(dialler.body(head.content_length().value_or(0)), "endpoint not registered here");
}

TEST(RelayServer, TheNewerOfTwoRegistrationsOfAnIdWins) {
    RelayProcess relay;
    auto seed = *random_seed();
    auto id = public_key_of(seed);
    RawClient older(relay), newer(relay);
    ASSERT_EQ(older.register_as(id, seed).type, relay::Frame::registered);
    ASSERT_EQ(newer.register_as(id, seed).type, relay::Frame::registered);
    auto dropped = older.frame();
    EXPECT_EQ(dropped.type, relay::Frame::refused);
    EXPECT_EQ(dropped.payload, "replaced by a newer registration");
    EXPECT_TRUE(older.closed());
    // A dial now goes to the newer one.
    RawClient dialler(relay);
    dialler.upgrade("/dial/" + to_text(id));
    auto dial = newer.frame();
    EXPECT_EQ(dial.type, relay::Frame::dial);
    EXPECT_EQ(dial.payload.size(), relay::kTokenSize);
}

// An endpoint registered at the relay, and a dial of its id (from `from`) that the relay has
// passed on to it.
struct Dialled {
    explicit Dialled(const RelayProcess& relay, const char* from = "127.0.0.1")
        : registered(relay), dialler(relay, from) {
        auto seed = *random_seed();
        if (registered.register_as(public_key_of(seed), seed).type != relay::Frame::registered)
            throw std::runtime_error("not registered");
        dialler.upgrade("/dial/" + to_text(public_key_of(seed)));
        dial = registered.frame();
        if (dial.type != relay::Frame::dial) throw std::runtime_error("the dial was not passed on");
    }
    // The endpoint answers the dial on a connection of its own, and both sides are switched over.
    std::unique_ptr<RawClient> answer(const RelayProcess& relay) {
        auto answering = std::make_unique<RawClient>(relay);
        answering->upgrade("/accept/" + text::hex(dial.payload.data(), dial.payload.size()));
        EXPECT_EQ(answering->head().status, 101);
        EXPECT_EQ(dialler.head().status, 101);
        return answering;
    }

    RawClient registered, dialler;
    relay::Parsed dial{};
};

TEST(RelayServer, ADialIsSplicedByteForByteToTheConnectionThatAnswersIt) {
    RelayProcess relay;
    Dialled d(relay);
    auto& [registered, dialler, dial] = d;
    auto answer = d.answer(relay);
    dialler.send("hello there");
    EXPECT_EQ(answer->body(11), "hello there");
    answer->send("and back");
    EXPECT_EQ(dialler.body(8), "and back");
    // A token serves once.
    RawClient again(relay);
    again.upgrade("/accept/" + text::hex(dial.payload.data(), dial.payload.size()));
    EXPECT_EQ(again.head().status, 404);
}

TEST(RelayServer, SplicedDialsNoLongerCountAsWaiting) {
    RelayProcess relay;
    auto seed = *random_seed();
    RawClient registered(relay);
    ASSERT_EQ(registered.register_as(public_key_of(seed), seed).type, relay::Frame::registered);
    // More live connections to one endpoint than dials may wait for it at once.
    std::vector<std::unique_ptr<RawClient>> open;
    for (int i = 0; i < 80; ++i) {
        auto& dialler = *open.emplace_back(std::make_unique<RawClient>(relay));
        dialler.upgrade("/dial/" + to_text(public_key_of(seed)));
        auto dial = registered.frame();
        ASSERT_EQ(dial.type, relay::Frame::dial) << i;
        auto& answer = *open.emplace_back(std::make_unique<RawClient>(relay));
        answer.upgrade("/accept/" + text::hex(dial.payload.data(), dial.payload.size()));
        ASSERT_EQ(answer.head().status, 101) << i;
        ASSERT_EQ(dialler.head().status, 101) << i;
    }
    open[0]->send("first");
    EXPECT_EQ(open[1]->body(5), "first");
}

TEST(RelayServer, ADialWhoseEndpointDoesNotComeFailsAfterTheDialWait) {
    RelayProcess relay;
    Dialled d(relay);  // asked, and never answers
    auto head = d.dialler.head();
    EXPECT_EQ(head.status, 504);
    EXPECT_EQ(d.dialler.body(head.content_length().value_or(0)), "the endpoint did not come within 10s");
}

TEST(RelayServer, HostileRequestsAreRefused) {
    RelayProcess relay;
    {
        // A head that never ends is cut off at its limit.
        RawClient client(relay);
        client.send(std::string(relay::kHeadLimit + 1024, 'A'));
        EXPECT_TRUE(client.closed());
    }
    {
        RawClient client(relay);
        client.send("GET /register HTTP/1.1\r\nHost: relay\r\n\r\n");
        EXPECT_EQ(client.head().status, 426) << "a registration needs the upgrade";
    }
    {
        RawClient client(relay);
        client.upgrade("/dial/not-an-id");
        EXPECT_EQ(client.head().status, 400);
    }
    {
        // A frame of an unknown type where the hello belongs.
        RawClient client(relay);
        client.upgrade("/register");
        ASSERT_EQ(client.head().status, 101);
        client.frame();
        client.send(std::string("\x09\x00\x00", 3));
        EXPECT_TRUE(client.closed());
    }
}


// A relay on 127.0.0.1 whose waits `time` measures, started; none when it could not listen.
std::shared_ptr<RelayServer> started_relay(asio::io_context& io, SteadyTime time) {
    auto bound = RelayServer::bind(io.get_executor(), "127.0.0.1:0", std::move(time));
    EXPECT_TRUE(bound) << bound.error().full();
    if (!bound) return nullptr;
    (*bound)->start();
    return *bound;
}

// Where a relay bound in the test on 127.0.0.1 listens.
tcp::endpoint listening_at(const RelayServer& relay) {
    const auto url = relay.url();
    return {asio::ip::make_address("127.0.0.1"), static_cast<std::uint16_t>(std::stoi(url.substr(url.rfind(':') + 1)))};
}

TEST(RelayServer, ASocketThatSaysNothingGoesSoonWhileABegunHeadHasTheHeadsTime) {
    orvane::testing::ManualTime clock;
    orvane::testing::run_async([&](asio::io_context& io) -> asio::awaitable<void> {
        auto relay = started_relay(io, clock.time());
        if (!relay) co_return;
        const auto at = listening_at(*relay);
        tcp::socket silent(io), talking(io);
        co_await silent.async_connect(at, asio::use_awaitable);
        co_await talking.async_connect(at, asio::use_awaitable);
        co_await asio::async_write(talking, asio::buffer(std::string("GET /ping HTTP/1.1\r\n")), asio::use_awaitable);
        // The silent socket waits for its first byte, the other for the rest of its head.
        const std::vector<std::chrono::milliseconds> both{3s, 10s};
        EXPECT_TRUE(co_await orvane::testing::eventually(
            [&] {
                auto w = clock.waits();
                std::sort(w.begin(), w.end());
                return w == both;
            },
            20s, asio::use_awaitable));
        clock.advance(3s);
        char c = 0;
        auto [ec, n] = co_await silent.async_read_some(asio::buffer(&c, 1), asio::as_tuple(asio::use_awaitable));
        EXPECT_EQ(ec, asio::error::eof) << "the silent socket is closed";
        // The head that began before is still read, within its own time.
        co_await asio::async_write(talking, asio::buffer(std::string("Host: relay\r\n\r\n")), asio::use_awaitable);
        std::string answer;
        for (;;) {
            std::array<char, 256> buf;
            auto [rec, rn] = co_await talking.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
            if (rec) break;
            answer.append(buf.data(), rn);
        }
        EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 ")) << answer;
        EXPECT_TRUE(answer.ends_with("pong\n")) << answer;
        co_await relay->stop();
    });
}

// A listener that cannot take connections (out of descriptors) fails at its retry pace: the first
// failure is written at once, the rest of the minute as one line with their count.
TEST(RelayServer, FailedAcceptsAreWrittenOnceAMinuteWithTheirCount) {
    orvane::testing::LogCapture capture;
    orvane::testing::ManualTime clock;
    const std::string failed = "accepting a connection failed";
    auto failures = [&] {
        const auto lines = capture.lines();
        return std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(failed) != std::string::npos; });
    };
    // The listener waits out its pause after a failure.
    auto pausing = [&] {
        auto w = clock.waits();
        return std::find(w.begin(), w.end(), 100ms) != w.end();
    };
    orvane::testing::run_async([&](asio::io_context& io) -> asio::awaitable<void> {
        auto relay = started_relay(io, clock.time());
        if (!relay) co_return;
        EXPECT_TRUE(orvane::testing::break_listener(listening_at(*relay).port()));
        for (int retry = 0; retry < 3; ++retry) {
            EXPECT_TRUE(co_await orvane::testing::eventually(pausing, 20s, asio::use_awaitable));
            clock.advance(100ms);
        }
        EXPECT_TRUE(co_await orvane::testing::eventually(pausing, 20s, asio::use_awaitable));
        EXPECT_EQ(failures(), 1);
        // Four failures so far: the first line, and the other three once the minute is over.
        clock.advance(60s);
        EXPECT_TRUE(co_await orvane::testing::eventually([&] { return capture.contains(failed + " count=3 over=60s"); },
                                                         20s, asio::use_awaitable))
            << capture.lines().back();
        co_await relay->stop();
    });
}

TEST(RelayServer, ASourceIsAnIpv4AddressOrTheSlash64OfAnIpv6One) {
    const std::pair<const char*, const char*> cases[] = {
        {"192.0.2.7", "192.0.2.7"},
        {"::ffff:192.0.2.7", "192.0.2.7"},
        {"2001:db8:1:2:aaaa:bbbb:cccc:dddd", "2001:db8:1:2::/64"},
        {"2001:db8:1:2::1", "2001:db8:1:2::/64"},
        {"2001:db8:1:3::1", "2001:db8:1:3::/64"},
    };
    for (const auto& [address, source] : cases) EXPECT_EQ(source_of(asio::ip::make_address(address)), source) << address;
}

// Silent connections from one address, opened again as fast as the relay closes them, on a thread
// of their own until the flood ends.
class Flood {
public:
    Flood(std::uint16_t port, const char* from, std::size_t sockets)
        : thread_([this, port, from, sockets] { run(port, from, sockets); }) {}
    ~Flood() {
        stop_ = true;
        thread_.join();
    }
    std::size_t opened() const { return opened_; }
    std::size_t closed_by_relay() const { return closed_; }

private:
    void run(std::uint16_t port, const char* from, std::size_t sockets) {
        sockaddr_in local{}, relay{};
        local.sin_family = relay.sin_family = AF_INET;
        ::inet_pton(AF_INET, from, &local.sin_addr);
        ::inet_pton(AF_INET, "127.0.0.1", &relay.sin_addr);
        relay.sin_port = htons(port);
        std::vector<int> fds(sockets, -1);
        while (!stop_) {
            for (auto& fd : fds) {
                if (fd >= 0) {
                    char c;
                    auto n = ::recv(fd, &c, 1, MSG_DONTWAIT | MSG_PEEK);
                    if (n > 0 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOTCONN))) continue;
                    ::close(fd);
                    fd = -1;
                    ++closed_;
                }
                fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
                if (fd < 0) continue;
                if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
                    (::connect(fd, reinterpret_cast<sockaddr*>(&relay), sizeof relay) != 0 && errno != EINPROGRESS)) {
                    ::close(fd);
                    fd = -1;
                    continue;
                }
                ++opened_;
            }
            std::this_thread::sleep_for(2ms);
        }
        for (int fd : fds)
            if (fd >= 0) ::close(fd);
    }

    std::atomic<bool> stop_{false};
    std::atomic<std::size_t> opened_{0}, closed_{0};
    std::thread thread_;
};

// One address floods a relay that may open only 256 descriptors (so 192 connections) with
// silent sockets, and another registers endpoints until it holds all the places one address may:
// the members' registrations and dials from elsewhere, and /ping, still get through.
TEST(RelayServer, AFloodFromOneAddressLeavesRoomForOthersRegistrationsDialsAndPing) {
    RelayProcess relay(256);
    Flood flood(relay.port(), "127.0.0.2", 300);
    ASSERT_TRUE(orvane::testing::eventually([&] { return flood.opened() >= 300 && flood.closed_by_relay() > 0; }));

    // Registered endpoints keep their places, an eighth of them from one address.
    std::vector<std::unique_ptr<RawClient>> hoard;
    relay::Parsed last{};
    for (int i = 0; i < 40; ++i) {
        auto seed = *random_seed();
        last = hoard.emplace_back(std::make_unique<RawClient>(relay, "127.0.0.4"))->register_as(public_key_of(seed), seed);
        if (last.type != relay::Frame::registered) break;
    }
    EXPECT_EQ(last.type, relay::Frame::refused);
    EXPECT_EQ(last.payload, "too many connections from this address");
    EXPECT_EQ(hoard.size(), 25u) << "192 places, 24 of them served for one address";

    auto ping = orvane::testing::run({{"/usr/bin/curl", "-s", "-i", "--max-time", "20", relay.url() + "/ping"}});
    EXPECT_TRUE(ping.out.starts_with("HTTP/1.1 200 ")) << ping.out << ping.err;

    Dialled member(relay, "127.0.0.3");
    auto answer = member.answer(relay);
    member.dialler.send("through the flood");
    EXPECT_EQ(answer->body(17), "through the flood");
}

}  // namespace
}  // namespace orvane::mesh
