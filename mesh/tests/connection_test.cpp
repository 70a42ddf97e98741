#include "connection.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/steady_timer.hpp>

#include <gtest/gtest.h>

#include <sstream>

#include "error_of.hpp"
#include "mesh_fixture.hpp"
#include "process_run.hpp"

namespace orvane::mesh::testing {
namespace {

using orvane::testing::error_of;

// An echo endpoint in a process of its own (tests/helpers/mesh_peer_helper), to be stopped or
// killed under a connection.
class PeerProcess {
public:
    PeerProcess() {
        running_ = orvane::testing::start(orvane::testing::Launch{{ORVANE_MESH_PEER_BIN, std::string(kAdmin)}, {}});
        std::string line;
        pollfd p{running_.out_fd, POLLIN, 0};
        char c = 0;
        while (line.find('\n') == std::string::npos && ::poll(&p, 1, 30'000) > 0 && ::read(running_.out_fd, &c, 1) == 1)
            line += c;
        std::istringstream in(line);
        std::string id;
        unsigned port = 0;
        in >> id >> port;
        auto parsed = parse_endpoint_id(id);
        if (!parsed || port == 0) throw std::runtime_error("the peer helper did not start: " + line);
        addr.id = *parsed;
        addr.direct = {DirectAddr{"127.0.0.1", static_cast<std::uint16_t>(port)}};
    }
    ~PeerProcess() {
        ::kill(running_.pid, SIGCONT);
        ::kill(running_.pid, SIGKILL);
        int status = 0;
        ::waitpid(running_.pid, &status, 0);
        ::close(running_.out_fd);
        ::close(running_.err_fd);
    }
    void stop() { ::kill(running_.pid, SIGSTOP); }
    void resume() { ::kill(running_.pid, SIGCONT); }

    EndpointAddr addr;

private:
    orvane::testing::Running running_;
};

class ConnectionTest : public MeshTest {
protected:
    // A connection from a fresh client to a fresh server whose accepted side is `there`.
    Connection connected(EndpointOptions server_options, EndpointOptions client_options) {
        auto server = bind(std::move(server_options));
        auto client = bind(std::move(client_options));
        asio::co_spawn(
            loop.io,
            [](MeshEndpoint s, std::shared_ptr<std::optional<Connection>> out) -> asio::awaitable<void> {
                auto in = co_await s.accept();
                auto c = co_await std::move(*in).complete();
                if (c) *out = *c;
            }(server, there),
            asio::detached);
        auto c = run(client.connect(EndpointAddr{server.id(), {}, server.direct_addresses()}, std::string(kAdmin)));
        if (!c) throw std::runtime_error(c.error().full());
        if (!until([&] { return there->has_value(); })) throw std::runtime_error("not accepted");
        return *c;
    }
    Connection connected() { return connected(options(), options()); }

    std::shared_ptr<std::optional<Connection>> there = std::make_shared<std::optional<Connection>>();
};

asio::awaitable<bool> done_within(asio::awaitable<Status> op, std::chrono::milliseconds limit) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer t(co_await asio::this_coro::executor, limit);
    auto waited = t.async_wait(asio::use_awaitable);
    auto r = co_await (std::move(op) || std::move(waited));
    co_return r.index() == 0;
}

TEST_F(ConnectionTest, AnApplicationCloseReachesThePeerWithItsCodeAndReason) {
    auto c = connected();
    c.close(42, "bye");
    EXPECT_EQ(c.close_reason()->kind, CloseReason::Kind::local);
    auto reason = run((*there)->closed());
    EXPECT_EQ(reason.kind, CloseReason::Kind::application);
    EXPECT_EQ(reason.code, 42u);
    EXPECT_EQ(reason.reason, "bye");
    EXPECT_EQ(reason.text(), "closed by the peer (code 42): bye");
}

TEST_F(ConnectionTest, DroppingTheLastHandleClosesWithCodeZero) {
    std::optional<Connection> c = connected();
    c.reset();
    auto reason = run((*there)->closed());
    EXPECT_EQ(reason.kind, CloseReason::Kind::application);
    EXPECT_EQ(reason.code, 0u);
}

TEST_F(ConnectionTest, OnlyTheConnectingSideOpensAndOnlyTheAcceptingSideAccepts) {
    auto c = connected();
    EXPECT_FALSE(run((*there)->open_bi()));
    EXPECT_FALSE(run(c.accept_bi()));
}

TEST_F(ConnectionTest, StreamsAreAcceptedInTheOrderTheyWereOpened) {
    auto c = connected();
    std::vector<std::int32_t> opened, taken;
    std::vector<BiStream> keep;
    for (int i = 0; i < 3; ++i) {
        auto s = run(c.open_bi());
        ASSERT_TRUE(s);
        opened.push_back(s->send.id());
        keep.push_back(std::move(*s));
    }
    // The stream is made known to the peer by its first bytes.
    for (auto& s : keep) ASSERT_TRUE(run(s.send.write_all("x")));
    for (int i = 0; i < 3; ++i) {
        auto s = run((*there)->accept_bi());
        ASSERT_TRUE(s) << error_of(s);
        taken.push_back(s->recv.id());
    }
    EXPECT_EQ(taken, opened);
}

// Writes the body in chunks, noting how much write_all took, then finishes and waits until the peer
// has it all.
asio::awaitable<void> write_counted(SendStream send, std::string body, std::shared_ptr<std::size_t> sent,
                                    std::shared_ptr<bool> finished) {
    constexpr std::size_t chunk = 16 * 1024;
    for (std::size_t at = 0; at < body.size(); at += chunk) {
        if (!co_await send.write_all(std::string_view(body).substr(at, chunk))) co_return;
        *sent = at + chunk;
    }
    if (!send.finish()) co_return;
    auto received = co_await send.received();
    *finished = received.has_value();
}

TEST_F(ConnectionTest, AReaderThatStopsReadingStopsItsWriterWhileOtherStreamsGoOn) {
    auto o = options();
    o.transport.stream_window = 256 * 1024;
    o.transport.send_buffer = 64 * 1024;
    auto c = connected(o, o);
    const std::size_t total = 2u << 20;
    const auto body = pattern(total, 3);

    // The writer counts what write_all took.
    auto stalled = run(c.open_bi());
    ASSERT_TRUE(stalled);
    auto sent = std::make_shared<std::size_t>(0);
    auto finished = std::make_shared<bool>(false);
    asio::co_spawn(loop.io, write_counted(std::move(stalled->send), body, sent, finished), asio::detached);
    auto a = run((*there)->accept_bi());
    ASSERT_TRUE(a);

    // Nobody reads: the writer gets as far as the peer's window and its own buffer, no further.
    ASSERT_TRUE(until([&] { return *sent >= o.transport.stream_window; }));
    asio::co_spawn(
        loop.io,
        [](Connection server) -> asio::awaitable<void> {
            auto s = co_await server.accept_bi();
            if (s) co_await echo_stream(std::move(*s));
        }(**there),
        asio::detached);
    auto other = run(exchange(c, "another stream"));
    EXPECT_EQ(other.value_or(""), "another stream") << error_of(other);
    EXPECT_LE(*sent, o.transport.stream_window + o.transport.send_buffer);
    EXPECT_FALSE(*finished);

    // Reading lets it go on to the end.
    auto got = run(a->recv.read_to_end(total));
    ASSERT_TRUE(got) << error_of(got);
    EXPECT_TRUE(*got == body);
    EXPECT_TRUE(until([&] { return *finished; }));
}

TEST_F(ConnectionTest, ASendingHalfDroppedUnfinishedResetsTheStream) {
    auto c = connected();
    auto s = run(c.open_bi());
    ASSERT_TRUE(s);
    ASSERT_TRUE(run(s->send.write_all("a cut-off answer")));
    auto a = run((*there)->accept_bi());
    ASSERT_TRUE(a);
    { auto dropped = std::move(s->send); }
    auto got = run(a->recv.read_to_end(1024));
    ASSERT_FALSE(got) << "a cut stream never reads as complete";
    EXPECT_TRUE(got.error().is(kReset)) << error_of(got);
}

TEST_F(ConnectionTest, ReadToEndPastItsLimitFailsInsteadOfCutting) {
    auto c = connected();
    auto s = run(c.open_bi());
    ASSERT_TRUE(s);
    ASSERT_TRUE(run(s->send.write_all(pattern(1025))));
    ASSERT_TRUE(s->send.finish());
    auto a = run((*there)->accept_bi());
    ASSERT_TRUE(a);
    auto got = run(a->recv.read_to_end(1024));
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().is(kTooLong)) << error_of(got);

    // Exactly the limit is read whole.
    auto s2 = run(c.open_bi());
    ASSERT_TRUE(run(s2->send.write_all(pattern(1024))));
    ASSERT_TRUE(s2->send.finish());
    auto a2 = run((*there)->accept_bi());
    EXPECT_EQ(run(a2->recv.read_to_end(1024)).value_or(""), pattern(1024));
}

TEST_F(ConnectionTest, AReceivingHalfDroppedEarlyStopsThePeersWriterAfterOurOwnEnd) {
    auto c = connected();
    auto s = run(c.open_bi());
    ASSERT_TRUE(s);
    ASSERT_TRUE(run(s->send.write_all("request")));
    auto a = run((*there)->accept_bi());
    ASSERT_TRUE(a);
    auto writer_error = std::make_shared<std::optional<Error>>();
    asio::co_spawn(
        loop.io,
        [](SendStream send, std::shared_ptr<std::optional<Error>> out) -> asio::awaitable<void> {
            auto chunk = pattern(16 * 1024);
            for (;;) {
                if (auto w = co_await send.write_all(chunk); !w) {
                    *out = w.error();
                    co_return;
                }
            }
        }(std::move(a->send), writer_error),
        asio::detached);
    std::array<char, 1024> buf;
    ASSERT_TRUE(run(s->recv.read(buf)));
    { auto dropped = std::move(s->recv); }
    // Our own request is still unfinished: the peer may still be reading it, so it is not stopped yet.
    ASSERT_TRUE(run(s->send.write_all(" and its end")));
    ASSERT_TRUE(s->send.finish());
    EXPECT_EQ(run(a->recv.read_to_end(1024)).value_or(""), "request and its end");
    ASSERT_TRUE(until([&] { return writer_error->has_value(); }));
    EXPECT_TRUE((*writer_error)->is(kReset)) << (*writer_error)->full();
}

TEST_F(ConnectionTest, TheWaitUntilReceivedEndsOnlyOnceThePeerHasTheBytes) {
    PeerProcess peer;
    auto client = bind();
    auto c = run(client.connect(peer.addr, std::string(kAdmin)));
    ASSERT_TRUE(c) << error_of(c);
    auto s = run(c->open_bi());
    ASSERT_TRUE(s);
    peer.stop();
    ASSERT_TRUE(run(s->send.write_all("while you sleep")));
    ASSERT_TRUE(s->send.finish());
    EXPECT_FALSE(run(done_within(s->send.received(), 300ms))) << "a stopped peer has not received it";
    peer.resume();
    auto r = run(s->send.received());
    EXPECT_TRUE(r) << error_of(r);
    EXPECT_EQ(run(s->recv.read_to_end(1024)).value_or(""), "while you sleep");
}

TEST_F(ConnectionTest, AStoppedPeerIsClosedByTheKeepAlive) {
    PeerProcess peer;
    auto o = options();
    o.transport.keepalive_interval = 100ms;
    o.transport.keepalive_timeout = 500ms;
    auto client = bind(std::move(o));
    auto c = run(client.connect(peer.addr, std::string(kAdmin)));
    ASSERT_TRUE(c) << error_of(c);
    EXPECT_EQ(run(exchange(*c, "awake")).value_or(""), "awake");
    auto s = run(c->open_bi());
    ASSERT_TRUE(s);
    peer.stop();
    auto reason = run(c->closed());
    EXPECT_EQ(reason.kind, CloseReason::Kind::timed_out);
    EXPECT_EQ(reason.text(), "timed out: no answer to a keep-alive PING within 500ms");
    // Every wait on the connection ends with it.
    auto read = run(s->recv.read_to_end(10));
    ASSERT_FALSE(read);
    EXPECT_TRUE(read.error().is(kClosed)) << error_of(read);
}

}  // namespace
}  // namespace orvane::mesh::testing
