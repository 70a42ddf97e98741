#include "relay_server.hpp"

#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "base/text.hpp"
#include "endpoint_id.hpp"
#include "process_run.hpp"
#include "relay_process.hpp"
#include "relay_wire.hpp"

namespace orvane::mesh {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using orvane::testing::RelayProcess;

// A blocking client of the relay's wire form, for what an endpoint would never send. Every read
// gives up after 20 s, so a relay that stays silent fails the test instead of hanging it.
class RawClient {
public:
    explicit RawClient(const RelayProcess& relay) : socket_(io_) {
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

// An endpoint registered at the relay, and a dial of its id that the relay has passed on to it.
struct Dialled {
    explicit Dialled(const RelayProcess& relay) : registered(relay), dialler(relay) {
        auto seed = *random_seed();
        if (registered.register_as(public_key_of(seed), seed).type != relay::Frame::registered)
            throw std::runtime_error("not registered");
        dialler.upgrade("/dial/" + to_text(public_key_of(seed)));
        dial = registered.frame();
        if (dial.type != relay::Frame::dial) throw std::runtime_error("the dial was not passed on");
    }
    RawClient registered, dialler;
    relay::Parsed dial{};
};

TEST(RelayServer, ADialIsSplicedByteForByteToTheConnectionThatAnswersIt) {
    RelayProcess relay;
    Dialled d(relay);
    auto& [registered, dialler, dial] = d;
    RawClient answer(relay);
    answer.upgrade("/accept/" + text::hex(dial.payload.data(), dial.payload.size()));
    EXPECT_EQ(answer.head().status, 101);
    EXPECT_EQ(dialler.head().status, 101);
    dialler.send("hello there");
    EXPECT_EQ(answer.body(11), "hello there");
    answer.send("and back");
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

}  // namespace
}  // namespace orvane::mesh
