#include "endpoint.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <gtest/gtest.h>

#include "error_of.hpp"
#include "manual_time.hpp"
#include "mesh_fixture.hpp"
#include "relay_process.hpp"
#include "tls_terminator.hpp"

namespace orvane::mesh::testing {
namespace {

using orvane::testing::error_of;
using orvane::testing::RelayProcess;

RelayUrl url_of(const RelayProcess& relay) { return *RelayUrl::parse(relay.url()); }

class EndpointTest : public MeshTest {
protected:
    // Both ends see the ALPN, each other's id and the path; small streams and a large one echo whole.
    void expect_echoes(Connection c, const MeshEndpoint& server, const MeshEndpoint& client) {
        EXPECT_EQ(c.alpn(), kAdmin);
        EXPECT_EQ(c.remote_id(), server.id());
        ASSERT_TRUE(until([&] { return !accepted->empty(); }));
        const auto& there = accepted->back();
        EXPECT_EQ(there.alpn(), kAdmin);
        EXPECT_EQ(there.remote_id(), client.id());
        for (unsigned i = 0; i < 3; ++i) {
            auto body = pattern(100 + i, i);
            EXPECT_EQ(run(exchange(c, body)).value_or("(failed)"), body);
        }
        auto large = pattern(5u << 20, 7);
        auto back = run(exchange(c, large));
        ASSERT_TRUE(back) << error_of(back);
        EXPECT_TRUE(*back == large);
    }
};

TEST_F(EndpointTest, ConnectsDirectlyByIdAndAddress) {
    auto server = bind();
    auto client = bind();
    serve_echo(server);
    auto c = run(client.connect(EndpointAddr{server.id(), {}, server.direct_addresses()}, std::string(kAdmin)));
    ASSERT_TRUE(c) << error_of(c);
    auto paths = c->paths();
    ASSERT_EQ(paths.size(), 1u);
    EXPECT_EQ(paths[0].kind, Path::Kind::direct);
    EXPECT_EQ(paths[0].where, server.direct_addresses()[0].text());
    EXPECT_TRUE(paths[0].selected);
    expect_echoes(*c, server, client);
    EXPECT_EQ(accepted->back().paths()[0].kind, Path::Kind::direct);
}

TEST_F(EndpointTest, ConnectsThroughTheRelayProcess) {
    RelayProcess relay;
    auto server = echo_at(relay);
    auto client = bind();
    auto c = run(client.connect(EndpointAddr{server.id(), {url_of(relay)}, {}}, std::string(kAdmin)));
    ASSERT_TRUE(c) << error_of(c);
    EXPECT_EQ(c->paths()[0].kind, Path::Kind::relay);
    EXPECT_EQ(c->paths()[0].where, url_of(relay).text());
    expect_echoes(*c, server, client);
    EXPECT_EQ(accepted->back().paths()[0].kind, Path::Kind::relay);
}

TEST_F(EndpointTest, ConnectsThroughAnHttpsRelayCheckedAgainstTheTrustStore) {
    RelayProcess relay;
    fakes::TlsTerminator terminator(loop.io.get_executor(), fakes::trusted_authority().issue("127.0.0.1"), relay.port());
    auto https = *RelayUrl::parse("https://127.0.0.1:" + std::to_string(terminator.port()));
    auto o = options();
    o.ip_transports = false;
    o.relays = {https};
    auto server = bind(std::move(o));
    serve_echo(server);
    ASSERT_TRUE(run(server.online(20s)));
    auto client = bind();
    auto c = run(client.connect(server.addr(), std::string(kAdmin)));
    ASSERT_TRUE(c) << error_of(c);
    EXPECT_EQ(c->paths()[0].where, https.text());
    auto body = pattern(256 * 1024, 5);
    EXPECT_TRUE(run(exchange(*c, body)).value_or("") == body);

    // A terminator whose certificate no trusted authority made is not a relay.
    fakes::TlsAuthority stranger;
    fakes::TlsTerminator impostor(loop.io.get_executor(), stranger.issue("127.0.0.1"), relay.port());
    auto fake = *RelayUrl::parse("https://127.0.0.1:" + std::to_string(impostor.port()));
    auto refused = run(client.connect(EndpointAddr{server.id(), {fake}, {}}, std::string(kAdmin)));
    ASSERT_FALSE(refused);
    EXPECT_NE(error_of(refused).find("certificate verify failed"), std::string::npos) << error_of(refused);
}

TEST_F(EndpointTest, ADeadDirectAddressFallsBackToTheRelay) {
    RelayProcess relay;
    auto server = echo_at(relay);
    auto client = bind();
    // A port nothing listens on: taken and given back.
    boost::asio::ip::tcp::acceptor spare(loop.io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    DirectAddr dead{"127.0.0.1", spare.local_endpoint().port()};
    spare.close();
    auto c = run(client.connect(EndpointAddr{server.id(), {url_of(relay)}, {dead}}, std::string(kAdmin)));
    ASSERT_TRUE(c) << error_of(c);
    EXPECT_EQ(c->paths()[0].kind, Path::Kind::relay);
}

TEST_F(EndpointTest, ADiallerExpectingAnotherIdIsRefusedAndTheAcceptorGoesOn) {
    auto server = bind();
    auto client = bind();
    serve_echo(server);
    auto other = public_key_of(*random_seed());
    auto c = run(client.connect(EndpointAddr{other, {}, server.direct_addresses()}, std::string(kAdmin)));
    ASSERT_FALSE(c);
    EXPECT_NE(error_of(c).find("the peer is not the endpoint dialled"), std::string::npos) << error_of(c);
    auto good = run(client.connect(EndpointAddr{server.id(), {}, server.direct_addresses()}, std::string(kAdmin)));
    ASSERT_TRUE(good) << error_of(good);
    EXPECT_EQ(run(exchange(*good, "still here")).value_or(""), "still here");
}

TEST_F(EndpointTest, AForeignAlpnFromOurOwnDiallerIsRefusedInTheHandshake) {
    auto server = bind();
    auto client = bind(options({"orvane/keep/1"}));
    serve_echo(server);
    auto c = run(client.connect(EndpointAddr{server.id(), {}, server.direct_addresses()}, "orvane/keep/1"));
    ASSERT_FALSE(c);
    EXPECT_NE(error_of(c).find("no application protocol"), std::string::npos) << error_of(c);
}

TEST_F(EndpointTest, TheAcceptorPicksFromItsOwnList) {
    auto server = bind(options({"orvane/admin/1", "tovik/admin/1", "orvane/station/1"}));
    auto client = bind();
    serve_echo(server);
    for (std::string alpn : {"tovik/admin/1", "orvane/station/1"}) {
        auto c = run(client.connect(EndpointAddr{server.id(), {}, server.direct_addresses()}, alpn));
        ASSERT_TRUE(c) << error_of(c);
        EXPECT_EQ(c->alpn(), alpn);
    }
}

TEST_F(EndpointTest, ASilentTcpClientIsDroppedAtTheHandshakeLimitWhileOthersAreAccepted) {
    // The server's handshakes are timed by a clock the test moves: nothing times out until it does.
    orvane::testing::ManualTime time;
    auto o = options();
    o.transport.time = time.time();
    auto server = bind(std::move(o));
    auto client = bind();
    serve_echo(server);
    boost::asio::ip::tcp::socket quiet(loop.io);
    quiet.connect({boost::asio::ip::make_address("127.0.0.1"), server.direct_addresses()[0].port});
    // Accepted after the silent one, so that one is waiting by the time this one is through.
    auto c = run(client.connect(EndpointAddr{server.id(), {}, server.direct_addresses()}, std::string(kAdmin)));
    ASSERT_TRUE(c) << error_of(c);
    EXPECT_EQ(run(exchange(*c, "meanwhile")).value_or(""), "meanwhile");
    EXPECT_TRUE(refused->empty()) << "the silent attempt is still waiting";
    time.advance(options().transport.handshake_limit - 1ms);
    for (int i = 0; i < 20; ++i) loop.step(1ms);
    EXPECT_TRUE(refused->empty()) << "not yet at the limit";
    time.advance(1ms);
    ASSERT_TRUE(until([&] { return !refused->empty(); }));
    EXPECT_EQ(refused->front(), "the TLS handshake timed out");
    EXPECT_EQ(accepted->size(), 1u) << "the connection made meanwhile stays";
    EXPECT_FALSE(accepted->front().close_reason());
}

TEST_F(EndpointTest, AnEndpointWithoutIpTransportsIsReachableThroughItsRelayOnly) {
    RelayProcess relay;
    auto server = echo_at(relay, false);
    EXPECT_TRUE(server.direct_addresses().empty());
    auto client = bind();
    auto c = run(client.connect(server.addr(), std::string(kAdmin)));
    ASSERT_TRUE(c) << error_of(c);
    EXPECT_EQ(c->paths()[0].kind, Path::Kind::relay);
    EXPECT_EQ(run(exchange(*c, "through")).value_or(""), "through");
}

TEST_F(EndpointTest, OnlineWaitsForARelayAndGivesUpAtItsLimit) {
    auto alone = bind();
    EXPECT_FALSE(run(alone.online(50ms))) << "no relay, never online";
}

TEST_F(EndpointTest, ARemovedRelayNoLongerReachesTheEndpoint) {
    RelayProcess relay;
    auto server = echo_at(relay, false);
    auto client = bind();
    server.remove_relay(url_of(relay).text());
    EXPECT_TRUE(server.relays().empty());
    // The relay forgets it once its registration connection is gone (a dial that meets the
    // registration while it goes fails otherwise).
    std::string last;
    EXPECT_TRUE(until([&] {
        auto c = run(client.connect(EndpointAddr{server.id(), {url_of(relay)}, {}}, std::string(kAdmin)));
        last = error_of(c);
        return last.find("endpoint not registered here") != std::string::npos;
    })) << last;
    EXPECT_FALSE(run(server.online(10ms)));
    server.add_relay(url_of(relay));
    EXPECT_TRUE(run(server.online(20s)));
}

TEST_F(EndpointTest, AKilledRelayIsRegisteredAtAgainOnceItIsBack) {
    RelayProcess relay;
    auto server = echo_at(relay);
    auto client = bind();
    auto c = run(client.connect(EndpointAddr{server.id(), {url_of(relay)}, {}}, std::string(kAdmin)));
    ASSERT_TRUE(c) << error_of(c);
    relay.kill();
    // The relayed connection ends with the relay, as a transport error.
    auto reason = run(c->closed());
    EXPECT_EQ(reason.kind, CloseReason::Kind::transport) << reason.text();
    ASSERT_TRUE(until([&] { return !run(server.online(1ms)); }));
    relay.restart();
    EXPECT_TRUE(run(server.online(20s)));
    auto again = run(client.connect(EndpointAddr{server.id(), {url_of(relay)}, {}}, std::string(kAdmin)));
    ASSERT_TRUE(again) << error_of(again);
    EXPECT_EQ(run(exchange(*again, "back")).value_or(""), "back");
}

TEST_F(EndpointTest, ClosingTheEndpointEndsAcceptAndClosesItsConnections) {
    auto server = bind();
    auto client = bind();
    std::optional<Connection> there;
    auto c = [&] {
        asio::co_spawn(
            loop.io,
            [](MeshEndpoint s, std::optional<Connection>& out) -> asio::awaitable<void> {
                auto in = co_await s.accept();
                auto conn = co_await std::move(*in).complete();
                if (conn) out = *conn;
            }(server, there),
            asio::detached);
        return run(client.connect(EndpointAddr{server.id(), {}, server.direct_addresses()}, std::string(kAdmin)));
    }();
    ASSERT_TRUE(c) << error_of(c);
    ASSERT_TRUE(until([&] { return there.has_value(); }));
    run(server.close());
    EXPECT_FALSE(run(server.accept()).has_value());
    auto reason = run(c->closed());
    EXPECT_EQ(reason.kind, CloseReason::Kind::application);
    EXPECT_EQ(reason.code, 0u);
    EXPECT_EQ(reason.reason, "endpoint closed");
    EXPECT_EQ(there->close_reason()->kind, CloseReason::Kind::local);
}

}  // namespace
}  // namespace orvane::mesh::testing
