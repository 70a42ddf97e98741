#include "connection.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <sstream>
#include <thread>

#include "error_of.hpp"
#include "mesh_fixture.hpp"
#include "process_run.hpp"
#include "tls.hpp"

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

TEST_F(ConnectionTest, AThousandStreamsAtOnceAllEchoWhole) {
    auto c = connected();
    asio::co_spawn(
        loop.io,
        [](Connection there) -> asio::awaitable<void> {
            auto ex = co_await asio::this_coro::executor;
            while (auto s = co_await there.accept_bi()) asio::co_spawn(ex, echo_stream(std::move(*s)), asio::detached);
        }(**there),
        asio::detached);
    constexpr int kStreams = 1'000;
    auto answers = std::make_shared<std::vector<std::optional<Result<std::string>>>>(kStreams);
    for (int i = 0; i < kStreams; ++i)
        asio::co_spawn(
            loop.io,
            [](Connection c, auto answers, int i) -> asio::awaitable<void> {
                auto answer = co_await exchange(c, pattern(1024, static_cast<unsigned>(i)));
                (*answers)[static_cast<std::size_t>(i)] = std::move(answer);
            }(c, answers, i),
            asio::detached);
    ASSERT_TRUE(until([&] { return std::ranges::all_of(*answers, [](const auto& a) { return a.has_value(); }); }));
    for (int i = 0; i < kStreams; ++i) {
        const auto& a = *(*answers)[static_cast<std::size_t>(i)];
        ASSERT_TRUE(a) << i << ": " << error_of(a);
        EXPECT_TRUE(*a == pattern(1024, static_cast<unsigned>(i))) << i;
    }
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
    o.transport.stream_start = 256 * 1024;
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

// Bytes still waiting to go out when a finished stream is let go reach the peer, then its end: the
// peer must never read a stream cut short as complete.
TEST_F(ConnectionTest, AFinishedStreamLetGoBeforeItsBytesWentOutDeliversThemWhole) {
    auto c = connected();
    const auto o = options();
    const auto body = pattern(o.transport.stream_start + o.transport.send_buffer, 3);
    for (bool whole_stream : {false, true}) {
        SCOPED_TRACE(whole_stream ? "both halves let go" : "the sending half let go");
        auto s = run(c.open_bi());
        ASSERT_TRUE(s);
        // The peer reads nothing yet: most of the body waits in the stream.
        ASSERT_TRUE(run(s->send.write_all(body)));
        ASSERT_TRUE(s->send.finish());
        if (whole_stream) {
            auto dropped = std::move(*s);
        } else {
            auto dropped = std::move(s->send);
        }
        auto a = run((*there)->accept_bi());
        ASSERT_TRUE(a) << error_of(a);
        auto got = run(a->recv.read_to_end(body.size() + 1));
        ASSERT_TRUE(got) << error_of(got);
        EXPECT_EQ(got->size(), body.size());
        EXPECT_TRUE(*got == body);
    }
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
    o.transport.keepalive_timeout = 2s;
    auto client = bind(std::move(o));
    auto c = run(client.connect(peer.addr, std::string(kAdmin)));
    ASSERT_TRUE(c) << error_of(c);
    EXPECT_EQ(run(exchange(*c, "awake")).value_or(""), "awake");
    auto s = run(c->open_bi());
    ASSERT_TRUE(s);
    peer.stop();
    auto reason = run(c->closed());
    EXPECT_EQ(reason.kind, CloseReason::Kind::timed_out);
    EXPECT_EQ(reason.text(), "timed out: no answer to a keep-alive PING within 2s");
    // Every wait on the connection ends with it.
    auto read = run(s->recv.read_to_end(10));
    ASSERT_FALSE(read);
    EXPECT_TRUE(read.error().is(kClosed)) << error_of(read);
}


// ---- hostile peers ----

// HTTP/2 frames written by hand.
// 63 streams whose reader waits for something else cannot take the connection's window from the
// one stream that is read: each holds its start window, and the read one's grows.
TEST_F(ConnectionTest, StreamsNobodyReadsLeaveTheConnectionsWindowToTheOneThatIsRead) {
    auto o = options();
    o.transport.send_buffer = 16 * 1024;
    auto c = connected(o, o);
    constexpr int kUnread = 63;
    struct Unread {
        std::shared_ptr<std::size_t> sent = std::make_shared<std::size_t>(0);
        std::shared_ptr<bool> finished = std::make_shared<bool>(false);
    };
    std::vector<Unread> unread(kUnread);
    for (auto& u : unread) {
        auto s = run(c.open_bi());
        ASSERT_TRUE(s);
        asio::co_spawn(loop.io, write_counted(std::move(s->send), pattern(1u << 20, 9), u.sent, u.finished),
                       asio::detached);
    }
    auto taken = std::make_shared<std::vector<BiStream>>();
    auto read = std::make_shared<std::optional<Result<std::string>>>();
    asio::co_spawn(
        loop.io,
        [](Connection server, std::shared_ptr<std::vector<BiStream>> kept,
           std::shared_ptr<std::optional<Result<std::string>>> out) -> asio::awaitable<void> {
            for (int i = 0; i < kUnread; ++i) {
                auto s = co_await server.accept_bi();
                if (!s) co_return;
                kept->push_back(std::move(*s));
            }
            auto s = co_await server.accept_bi();
            if (!s) co_return;
            *out = co_await s->recv.read_to_end(16u << 20);
        }(**there, taken, read),
        asio::detached);
    ASSERT_TRUE(until([&] { return taken->size() == kUnread; }));
    const auto body = pattern(12u << 20, 4);
    auto s = run(c.open_bi());
    ASSERT_TRUE(s);
    ASSERT_TRUE(run(s->send.write_all(body)));
    ASSERT_TRUE(s->send.finish());
    ASSERT_TRUE(until([&] { return read->has_value(); }));
    ASSERT_TRUE(**read) << error_of(**read);
    EXPECT_TRUE(***read == body);
    for (const auto& u : unread) {
        EXPECT_LE(*u.sent, o.transport.stream_start + o.transport.send_buffer);
        EXPECT_FALSE(*u.finished);
    }
}

TEST_F(ConnectionTest, AnAcceptedConnectionTakesOneStreamAndASmallWindowUntilItIsAdmitted) {
    auto server_options = options();
    server_options.transport.admission = true;
    auto client_options = options();
    client_options.transport.send_buffer = 16 * 1024;
    auto c = connected(server_options, client_options);
    EXPECT_FALSE((*there)->admitted());
    EXPECT_TRUE(c.admitted()) << "a dialled connection has nothing to be admitted to";

    // Nobody reads the first stream: its writer gets as far as 64 KiB and its own buffer.
    const std::size_t total = 2u << 20;
    auto first = run(c.open_bi());
    ASSERT_TRUE(first);
    auto sent = std::make_shared<std::size_t>(0);
    auto finished = std::make_shared<bool>(false);
    asio::co_spawn(loop.io, write_counted(std::move(first->send), pattern(total, 5), sent, finished), asio::detached);
    auto taken = run((*there)->accept_bi());
    ASSERT_TRUE(taken) << error_of(taken);
    // A second stream waits in the client until the first limits are lifted.
    auto second = run(c.open_bi());
    ASSERT_TRUE(second);
    ASSERT_TRUE(run(second->send.write_all("second")));
    ASSERT_TRUE(second->send.finish());
    auto more = std::make_shared<std::optional<Result<BiStream>>>();
    asio::co_spawn(
        loop.io,
        [](Connection server, std::shared_ptr<std::optional<Result<BiStream>>> out) -> asio::awaitable<void> {
            *out = co_await server.accept_bi();
        }(**there, more),
        asio::detached);
    ASSERT_TRUE(until([&] { return *sent >= 48 * 1024; }));
    for (int i = 0; i < 20; ++i) loop.step(1ms);
    EXPECT_LE(*sent, 64u * 1024 + client_options.transport.send_buffer);
    EXPECT_FALSE(more->has_value());

    (*there)->admit();
    EXPECT_TRUE((*there)->admitted());
    ASSERT_TRUE(until([&] { return more->has_value(); }));
    ASSERT_TRUE(**more) << error_of(**more);
    EXPECT_EQ(run((**more)->recv.read_to_end(64)).value_or(""), "second");
    auto got = run(taken->recv.read_to_end(total));
    ASSERT_TRUE(got) << error_of(got);
    EXPECT_TRUE(*got == pattern(total, 5));
}

namespace h2 {
constexpr std::uint8_t kData = 0, kHeaders = 1, kRstStream = 3, kSettings = 4, kPing = 6, kGoaway = 7,
                       kContinuation = 9;
constexpr std::uint8_t kEndStream = 0x1, kEndHeaders = 0x4, kAck = 0x1;

// A frame whose header claims `length` (the payload's own by default).
std::string frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream, std::string_view payload,
                  std::optional<std::uint32_t> length = std::nullopt) {
    std::uint32_t n = length.value_or(static_cast<std::uint32_t>(payload.size()));
    std::string out{static_cast<char>(n >> 16), static_cast<char>(n >> 8), static_cast<char>(n), static_cast<char>(type),
                    static_cast<char>(flags), static_cast<char>(stream >> 24), static_cast<char>(stream >> 16),
                    static_cast<char>(stream >> 8), static_cast<char>(stream)};
    return out.append(payload);
}

// The client's preface and its (empty) SETTINGS; no ACK of the endpoint's settings follows.
std::string preface() { return std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") + frame(kSettings, 0, 0, ""); }

// A header block of `count` literal fields of 100 bytes each, never indexed.
std::string fields(int count) {
    std::string out;
    for (int i = 0; i < count; ++i) {
        std::string name = "x" + std::to_string(i);
        out += '\0';
        out += static_cast<char>(name.size());
        out += name;
        out += static_cast<char>(100);
        out += std::string(100, 'v');
    }
    return out;
}

struct Frame {
    std::uint8_t type;
    std::uint32_t stream;
    std::string payload;
    // RST_STREAM's and GOAWAY's error code.
    std::uint32_t code() const {
        std::size_t at = type == kGoaway ? 4 : 0;
        std::uint32_t c = 0;
        for (std::size_t i = at; i < at + 4 && i < payload.size(); ++i) c = (c << 8) | static_cast<unsigned char>(payload[i]);
        return c;
    }
};

std::vector<Frame> frames_of(std::string_view bytes) {
    std::vector<Frame> out;
    while (bytes.size() >= 9) {
        auto b = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])); };
        std::uint32_t length = (b(0) << 16) | (b(1) << 8) | b(2);
        if (bytes.size() < 9 + length) break;
        out.push_back(Frame{static_cast<std::uint8_t>(b(3)), ((b(5) & 0x7f) << 24) | (b(6) << 16) | (b(7) << 8) | b(8),
                            std::string(bytes.substr(9, length))});
        bytes.remove_prefix(9 + length);
    }
    return out;
}
}  // namespace h2

// A peer with a good identity that speaks HTTP/2 by hand: it sends `script` and then collects what
// the endpoint sends until the connection ends. It runs on a thread of its own with a blocking
// socket (every wait capped at 20 s) while the endpoint runs on the test's loop.
class HandWrittenPeer {
public:
    HandWrittenPeer(const MeshEndpoint& server, std::string script)
        : thread_([this, id = server.id(), port = server.direct_addresses()[0].port, script = std::move(script)] {
              talk(id, port, script);
              done_ = true;
          }) {}
    ~HandWrittenPeer() { thread_.join(); }

    bool done() const { return done_; }
    // The frames the endpoint sent so far (its connection preface's SETTINGS first).
    std::vector<h2::Frame> frames() const {
        std::lock_guard lock(mutex_);
        return h2::frames_of(received_);
    }
    std::size_t count(std::uint8_t type) const {
        auto all = frames();
        return static_cast<std::size_t>(std::count_if(all.begin(), all.end(), [&](const auto& f) { return f.type == type; }));
    }

private:
    void talk(const EndpointId& id, std::uint16_t port, const std::string& script) {
        asio::io_context io;
        asio::ip::tcp::socket socket(io);
        boost::system::error_code ec;
        socket.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
        if (ec) return;
        timeval tv{20, 0};
        ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        auto tls = detail::PeerTls::make(*random_seed(), {std::string(kAdmin)});
        if (!tls) return;
        auto ssl = (*tls)->client(socket.native_handle(), nullptr, id, kAdmin);
        if (!ssl || detail::handshake(ssl->get()).io != detail::Io::done) return;
        for (std::size_t at = 0; at < script.size();) {
            auto w = detail::write(ssl->get(), script.data() + at, script.size() - at);
            if (w.io != detail::Io::done) break;
            at += w.n;
        }
        std::array<char, 16 * 1024> buf;
        for (;;) {
            auto r = detail::read(ssl->get(), buf.data(), buf.size());
            if (r.io != detail::Io::done) return;
            std::lock_guard lock(mutex_);
            received_.append(buf.data(), r.n);
        }
    }

    mutable std::mutex mutex_;
    std::string received_;
    std::atomic<bool> done_ = false;
    std::thread thread_;
};

class HostilePeerTest : public ConnectionTest {
protected:
    // A server whose accepted connections are kept in `accepted` with the streams taken from them,
    // and the errors of the handshakes that failed in `refused`.
    MeshEndpoint server(EndpointOptions o) {
        auto e = bind(std::move(o));
        asio::co_spawn(
            loop.io,
            [](MeshEndpoint e, std::shared_ptr<std::vector<Connection>> kept,
               std::shared_ptr<std::vector<std::string>> refused,
               std::shared_ptr<std::vector<BiStream>> streams) -> asio::awaitable<void> {
                auto in = co_await e.accept();
                auto c = co_await std::move(*in).complete();
                if (!c) {
                    refused->push_back(c.error().full());
                    co_return;
                }
                kept->push_back(*c);
                while (auto s = co_await c->accept_bi()) streams->push_back(std::move(*s));
            }(e, accepted, refused, streams),
            asio::detached);
        return e;
    }
    std::shared_ptr<std::vector<BiStream>> streams = std::make_shared<std::vector<BiStream>>();
};

TEST_F(HostilePeerTest, BrokenFramesEndTheConnectionAsATransportError) {
    struct Case {
        std::string name;
        std::string script;
        std::string reason;  // in the close reason's text
    };
    std::string headers = h2::frame(h2::kHeaders, h2::kEndHeaders, 1, "");
    std::string endless = h2::frame(h2::kHeaders, 0, 1, h2::fields(1));
    for (int i = 0; i < 64; ++i) endless += h2::frame(h2::kContinuation, 0, 1, h2::fields(1));
    std::vector<Case> cases{
        // Only the frame's header is sent: the length alone ends it.
        {"a frame longer than the largest frame", headers + h2::frame(h2::kData, 0, 1, "x", 0xFF'FFFF),
         "FRAME_SIZE_ERROR"},
        {"a header block that never ends", endless, "HTTP/2"},
        {"a window update past the largest window",
         h2::frame(8, 0, 0, std::string("\x7f\xff\xff\xff", 4)) + h2::frame(8, 0, 0, std::string("\x7f\xff\xff\xff", 4)),
         "FLOW_CONTROL_ERROR"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        accepted->clear();
        refused->clear();
        streams->clear();
        auto s = server(options());
        HandWrittenPeer peer(s, h2::preface() + c.script);
        // The broken frame may come while the handshake still waits for the peer's settings.
        ASSERT_TRUE(until([&] { return !accepted->empty() || !refused->empty(); }));
        if (!accepted->empty()) {
            auto reason = run(accepted->back().closed());
            EXPECT_EQ(reason.kind, CloseReason::Kind::transport);
            EXPECT_NE(reason.text().find(c.reason), std::string::npos) << reason.text();
        } else {
            EXPECT_NE(refused->back().find(c.reason), std::string::npos) << refused->back();
        }
        // A stream that came before the broken frame never reads as complete.
        for (auto& stream : *streams) EXPECT_FALSE(run(stream.recv.read_to_end(1024)));
        ASSERT_TRUE(until([&] { return peer.done(); })) << "the endpoint dropped the socket";
    }
}

TEST_F(HostilePeerTest, AHeaderBlockPastItsLimitResetsItsStreamAndTheConnectionGoesOn) {
    auto s = server(options());
    HandWrittenPeer peer(s, h2::preface() + h2::frame(h2::kHeaders, h2::kEndHeaders, 1, h2::fields(20)) +
                                h2::frame(h2::kHeaders, h2::kEndHeaders | h2::kEndStream, 3, ""));
    ASSERT_TRUE(until([&] { return !streams->empty(); }));
    EXPECT_EQ(streams->front().recv.id(), 3);
    ASSERT_TRUE(until([&] { return peer.count(h2::kRstStream) == 1; }));
    auto frames = peer.frames();
    auto rst = std::find_if(frames.begin(), frames.end(), [](const auto& f) { return f.type == h2::kRstStream; });
    EXPECT_EQ(rst->stream, 1u);
    EXPECT_FALSE(accepted->back().close_reason());
    accepted->back().close(0, "");
    ASSERT_TRUE(until([&] { return peer.done(); }));
}

TEST_F(HostilePeerTest, StreamsPastTheLimitAreRefusedAndTheOthersGoOn) {
    auto o = options();
    o.transport.max_streams = 4;
    auto s = server(std::move(o));
    std::string script = h2::preface();
    for (std::uint32_t id = 1; id <= 13; id += 2) script += h2::frame(h2::kHeaders, h2::kEndHeaders, id, "");
    HandWrittenPeer peer(s, script);
    // The refusals go out after every HEADERS was read: the streams taken are all there by then.
    ASSERT_TRUE(until([&] { return peer.count(h2::kRstStream) == 3 && streams->size() >= 4; }));
    for (int i = 0; i < 20; ++i) loop.step(1ms);
    ASSERT_EQ(streams->size(), 4u);
    for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(streams->at(i).recv.id(), static_cast<std::int32_t>(1 + 2 * i));
    for (const auto& f : peer.frames())
        if (f.type == h2::kRstStream) {
            EXPECT_GE(f.stream, 9u);
            EXPECT_EQ(f.code(), 7u) << "REFUSED_STREAM";
        }
    // The streams taken still work.
    ASSERT_TRUE(run(streams->front().send.write_all("still here")));
    ASSERT_TRUE(streams->front().send.finish());
    ASSERT_TRUE(until([&] { return peer.count(h2::kData) == 1; }));
    EXPECT_FALSE(accepted->back().close_reason());
    accepted->back().close(0, "");
    ASSERT_TRUE(until([&] { return peer.done(); }));
}

}  // namespace
}  // namespace orvane::mesh::testing
