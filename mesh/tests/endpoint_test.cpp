#include "endpoint.hpp"

#include <sys/socket.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/thread_pool.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <ranges>

#include "error_of.hpp"
#include "manual_time.hpp"
#include "mesh_fixture.hpp"
#include "relay_process.hpp"
#include "tls.hpp"
#include "tls_terminator.hpp"

namespace orvane::mesh::testing {
namespace {

using orvane::testing::error_of;
using orvane::testing::RelayProcess;

RelayUrl url_of(const RelayProcess& relay) { return *RelayUrl::parse(relay.url()); }

class EndpointTest : public MeshTest {
protected:
    // Where the handshakes of acceptors given it run; it outlives every endpoint of the test.
    boost::asio::thread_pool handshake_threads{2};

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

// A TCP connection to the endpoint that sends nothing, from `from` (any address of 127/8).
asio::ip::tcp::socket silent(asio::io_context& io, const MeshEndpoint& server, const char* from = "127.0.0.1") {
    asio::ip::tcp::socket s(io);
    s.open(asio::ip::tcp::v4());
    s.bind({asio::ip::make_address(from), 0});
    s.connect({asio::ip::make_address("127.0.0.1"), server.direct_addresses()[0].port});
    return s;
}

// Whether the peer has closed the socket (its end read, nothing else waiting).
bool closed_by_peer(asio::ip::tcp::socket& s) {
    char c;
    return ::recv(s.native_handle(), &c, 1, MSG_DONTWAIT | MSG_PEEK) == 0;
}

// A client that sent its ClientHello and nothing after.
struct HelloOnly {
    asio::ip::tcp::socket socket;
    detail::Ssl ssl;
};
HelloOnly hello_only(asio::io_context& io, const MeshEndpoint& server) {
    auto s = silent(io, server);
    s.non_blocking(true);
    auto tls = detail::PeerTls::make(*random_seed(), {std::string(kAdmin)});
    auto ssl = (*tls)->client(s.native_handle(), nullptr, server.id(), kAdmin);
    EXPECT_EQ(detail::handshake(ssl->get()).io, detail::Io::want_read);
    return HelloOnly{std::move(s), std::move(*ssl)};
}

TEST_F(EndpointTest, ASilentSocketGoesAtTheHelloLimitAndAStalledHandshakeAtTheHandshakeLimit) {
    // The server's handshakes are timed by a clock the test moves: nothing times out until it does.
    orvane::testing::ManualTime time;
    auto o = options();
    o.transport.time = time.time();
    const auto config = o.transport;
    auto server = bind(std::move(o));
    auto client = bind();
    serve_echo(server);
    auto quiet = silent(loop.io, server);
    auto hello = hello_only(loop.io, server);
    // The server answered the ClientHello: only the client's last flight is missing.
    ASSERT_TRUE(until([&] { return hello.socket.available() > 0; }));
    auto c = run(client.connect(EndpointAddr{server.id(), {}, server.direct_addresses()}, std::string(kAdmin)));
    ASSERT_TRUE(c) << error_of(c);
    EXPECT_EQ(run(exchange(*c, "meanwhile")).value_or(""), "meanwhile");

    struct Step {
        std::chrono::milliseconds advance;
        std::size_t refused;
    };
    const std::vector<Step> steps{{config.hello_limit - 1ms, 0},
                                  {1ms, 1},
                                  {config.handshake_limit - config.hello_limit - 1ms, 1},
                                  {1ms, 2}};
    for (const auto& step : steps) {
        time.advance(step.advance);
        for (int i = 0; i < 20; ++i) loop.step(1ms);
        ASSERT_TRUE(until([&] { return refused->size() >= step.refused; }));
        EXPECT_EQ(refused->size(), step.refused) << step.advance.count();
    }
    EXPECT_EQ(refused->at(0), "the ClientHello timed out");
    EXPECT_EQ(refused->at(1), "the TLS handshake timed out");
    EXPECT_TRUE(closed_by_peer(quiet));
    EXPECT_EQ(accepted->size(), 1u) << "the connection made meanwhile stays";
    EXPECT_FALSE(accepted->front().close_reason());
}

// An acceptor whose handshakes run on threads of their own connects directly, through a relay and
// through an https relay (its records inside the relay's), refuses what it refused on the loop, and
// keeps its ClientHello limit.
TEST_F(EndpointTest, AnAcceptorShakingHandsOnItsThreadsConnectsRefusesAndTimesOutAlike) {
    RelayProcess relay;
    fakes::TlsTerminator terminator(loop.io.get_executor(), fakes::trusted_authority().issue("127.0.0.1"), relay.port());
    orvane::testing::ManualTime time;
    auto o = options();
    o.handshake_pool = &handshake_threads;
    o.transport.time = time.time();
    o.relays = {url_of(relay), *RelayUrl::parse("https://127.0.0.1:" + std::to_string(terminator.port()))};
    const auto config = o.transport;
    auto server = bind(std::move(o));
    serve_echo(server);
    ASSERT_TRUE(until([&] { return server.addr().relays.size() == 2; }));
    auto client = bind();
    const std::vector<EndpointAddr> paths{{server.id(), {}, server.direct_addresses()},
                                          {server.id(), {server.addr().relays[0]}, {}},
                                          {server.id(), {server.addr().relays[1]}, {}}};
    for (const auto& addr : paths) {
        auto c = run(client.connect(addr, std::string(kAdmin)));
        ASSERT_TRUE(c) << error_of(c);
        SCOPED_TRACE(c->paths()[0].where);
        auto body = pattern(256 * 1024, 3);
        EXPECT_TRUE(run(exchange(*c, body)).value_or("") == body);
    }
    EXPECT_EQ(accepted->size(), paths.size());

    auto stranger = bind(options({"orvane/keep/1"}));
    auto foreign = run(stranger.connect(paths[0], "orvane/keep/1"));
    ASSERT_FALSE(foreign);
    EXPECT_NE(error_of(foreign).find("no application protocol"), std::string::npos) << error_of(foreign);
    ASSERT_TRUE(until([&] { return !refused->empty(); }));
    EXPECT_EQ(refused->back(), "TLS handshake failed: no application protocol");

    // The waits for a ClientHello under way: the stranger's may still be ending, so the silent
    // socket's is told apart by their count settling first, not by a count taken at one moment.
    auto hello_waits = [&] { return std::ranges::count(time.waits(), config.hello_limit); };
    ASSERT_TRUE(until([&] { return hello_waits() == 0; })) << hello_waits();
    auto quiet = silent(loop.io, server);
    // Its wait for the ClientHello began.
    ASSERT_TRUE(until([&] { return hello_waits() == 1; })) << hello_waits();
    const auto before = refused->size();
    time.advance(config.hello_limit);
    ASSERT_TRUE(until([&] { return refused->size() > before; }));
    EXPECT_EQ(refused->back(), "the ClientHello timed out");
    EXPECT_TRUE(until([&] { return closed_by_peer(quiet); }));
}

TEST_F(EndpointTest, SilentSocketsFromOneAddressPushOutTheirOwnAndNotAMember) {
    orvane::testing::ManualTime time;  // no deadline passes
    auto o = options();
    o.transport.time = time.time();
    auto server = bind(std::move(o));
    auto client = bind();
    serve_echo(server);
    std::vector<asio::ip::tcp::socket> quiet;
    for (int i = 0; i < 300; ++i) quiet.push_back(silent(loop.io, server));
    auto c = run(client.connect(EndpointAddr{server.id(), {}, server.direct_addresses()}, std::string(kAdmin)));
    ASSERT_TRUE(c) << error_of(c);
    EXPECT_EQ(run(exchange(*c, "in")).value_or(""), "in");
    // One address holds 16 places at the door: the older ones were closed for the newer.
    auto closed = [&] { return std::ranges::count_if(quiet, closed_by_peer); };
    ASSERT_TRUE(until([&] { return closed() >= 300 - 16; })) << closed();
    for (int i = 0; i < 20; ++i) loop.step(1ms);
    EXPECT_GE(closed(), 300 - 16);
    EXPECT_TRUE(closed_by_peer(quiet.front()));
    EXPECT_FALSE(closed_by_peer(quiet.back()));
}

TEST_F(EndpointTest, RelayedDialsShakeHandsInPlacesOfTheirOwn) {
    RelayProcess relay;
    orvane::testing::ManualTime time;
    auto o = options();
    o.transport.time = time.time();
    o.relays = relay_map_of(url_of(relay));
    auto server = bind(std::move(o));
    serve_echo(server);
    ASSERT_TRUE(run(server.online(orvane::testing::kEventuallyLimit)));
    auto client = bind();
    // 320 silent sockets from 32 addresses fill every direct place.
    std::vector<asio::ip::tcp::socket> quiet;
    for (int a = 1; a <= 32; ++a) {
        const auto from = "127.0.1." + std::to_string(a);
        for (int i = 0; i < 10; ++i) quiet.push_back(silent(loop.io, server, from.c_str()));
    }
    ASSERT_TRUE(until([&] { return std::ranges::count_if(quiet, closed_by_peer) >= 320 - 256; }));
    auto relayed = run(client.connect(EndpointAddr{server.id(), {url_of(relay)}, {}}, std::string(kAdmin)));
    ASSERT_TRUE(relayed) << error_of(relayed);
    EXPECT_EQ(run(exchange(*relayed, "through")).value_or(""), "through");
    // A direct one gets in too, in the oldest silent socket's place.
    auto direct = run(client.connect(EndpointAddr{server.id(), {}, server.direct_addresses()}, std::string(kAdmin)));
    ASSERT_TRUE(direct) << error_of(direct);
    EXPECT_TRUE(closed_by_peer(quiet[64]));
}

TEST_F(EndpointTest, ConnectionsWaitingForAdmissionAreCappedAndTheOldestIsClosedForANewOne) {
    auto o = options();
    o.transport.admission = true;
    o.crowded_code = 7;
    o.crowded_reason = "busy";
    auto server = bind(std::move(o));
    auto client = bind();
    serve_echo(server);
    const EndpointAddr addr{server.id(), {}, server.direct_addresses()};
    auto connect = [&] {
        const auto n = accepted->size();
        auto c = run(client.connect(addr, std::string(kAdmin)));
        if (!c) throw std::runtime_error(c.error().full());
        if (!until([&] { return accepted->size() > n; })) throw std::runtime_error("not accepted");
        return *c;
    };
    auto member = connect();
    accepted->back().admit();
    // 64 connections from one address may wait: the 65th closes the oldest of them.
    std::vector<Connection> waiting;
    for (int i = 0; i < 65; ++i) waiting.push_back(connect());
    auto reason = run(waiting.front().closed());
    EXPECT_EQ(reason.kind, CloseReason::Kind::application);
    EXPECT_EQ(reason.code, 7u);
    EXPECT_EQ(reason.reason, "busy");
    for (int i = 0; i < 20; ++i) loop.step(1ms);
    EXPECT_TRUE(std::ranges::none_of(waiting | std::views::drop(1), [](const auto& c) { return c.close_reason().has_value(); }));
    EXPECT_FALSE(member.close_reason()) << "an admitted connection is no one's place";
    EXPECT_EQ(run(exchange(member, "still")).value_or(""), "still");
}

TEST_F(EndpointTest, PastItsCapAnEndpointClosesAWaitingConnectionAndRefusesOnlyWhenAllAreAdmitted) {
    auto o = options();
    o.transport.admission = true;
    o.max_connections = 3;
    auto server = bind(std::move(o));
    auto client = bind();
    serve_echo(server);
    const EndpointAddr addr{server.id(), {}, server.direct_addresses()};
    auto connect = [&](bool admit) -> Result<Connection> {
        const auto n = accepted->size();
        auto c = run(client.connect(addr, std::string(kAdmin)));
        if (c && admit) {
            if (!until([&] { return accepted->size() > n; })) return fail("not accepted");
            accepted->back().admit();
        }
        return c;
    };
    auto first = connect(true);
    ASSERT_TRUE(first) << error_of(first);
    auto second = connect(true);
    ASSERT_TRUE(second) << error_of(second);
    auto waiting = connect(false);
    ASSERT_TRUE(waiting) << error_of(waiting);
    // Full: the connection that waits for admission goes for the newcomer.
    auto fourth = connect(true);
    ASSERT_TRUE(fourth) << error_of(fourth);
    EXPECT_EQ(run(waiting->closed()).kind, CloseReason::Kind::application);
    // Full of admitted connections: the newcomer is refused until one ends.
    auto refused_one = connect(true);
    EXPECT_FALSE(refused_one);
    first->close(0, "done");
    Result<Connection> again = fail("not tried");
    EXPECT_TRUE(until([&] {
        again = connect(true);
        return again.has_value();
    })) << error_of(again);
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
