#include "handoff.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/field.hpp>

#include "asio_test.hpp"
#include "eventually.hpp"
#include "log_capture.hpp"
#include "manual_time.hpp"
#include "break_listener.hpp"
#include "ports.hpp"

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
using orvane::handoff::Door;
using orvane::testing::eventually;
using orvane::testing::run_async;
using orvane::testing::sleep_for;

namespace {

// What a test door is made of; the door's connections record their descriptors' flags.
struct DoorSetup {
    std::chrono::milliseconds delay{0};  // the service waits this long, then answers "ok"
    orvane::handoff::Reading reading{};
    std::shared_ptr<std::vector<int>> accepted_flags = std::make_shared<std::vector<int>>();
    // Answers this many bytes instead of "ok" when not 0.
    std::size_t answer_size = 0;
    // When set, the service answers only once it holds.
    std::shared_ptr<bool> gate;
};

orvane::handoff::Service ok_service(const DoorSetup& setup) {
    return [delay = setup.delay, size = setup.answer_size, gate = setup.gate](
               orvane::handoff::Request&) -> asio::awaitable<orvane::handoff::Response> {
        co_await sleep_for(delay);
        if (gate) {
            EXPECT_TRUE(co_await eventually([&gate] { return *gate; }, std::chrono::seconds(20), asio::use_awaitable));
        }
        orvane::handoff::Response res{http::status::ok, 11};
        res.body() = size == 0 ? std::string("ok") : std::string(size, 'x');
        co_return res;
    };
}

std::shared_ptr<Door> make_door(asio::io_context& io, const DoorSetup& setup, std::uint16_t* port) {
    auto listener = orvane::ports::listen(io.get_executor(), "127.0.0.1", 0);
    EXPECT_TRUE(listener);
    *port = listener->local_endpoint().port();
    auto tally = std::make_shared<orvane::handoff::Tally>();
    auto room = orvane::handoff::make_room(setup.reading, tally);
    auto service = ok_service(setup);
    return Door::create(
        std::move(*listener),
        [room, service, flags = setup.accepted_flags](tcp::socket s, orvane::watch::Receiver<bool> closing) {
            flags->push_back(::fcntl(s.native_handle(), F_GETFD));
            orvane::handoff::admit(room, std::move(s), std::move(closing), service);
        },
        tally);
}

// A door whose service waits `delay` and then answers "ok".
std::shared_ptr<Door> make_door(asio::io_context& io, std::chrono::milliseconds delay, std::uint16_t* port) {
    return make_door(io, DoorSetup{.delay = delay}, port);
}

// Reads an answer's head and body ("ok").
asio::awaitable<std::string> read_ok(tcp::socket& s) {
    std::string got;
    char buf[1024];
    while (got.find("\r\n\r\nok") == std::string::npos) {
        auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
        if (ec) break;
        got.append(buf, n);
    }
    co_return got;
}

// Sends one keep-alive request and reads the whole answer head and body ("ok").
asio::awaitable<std::string> get(tcp::socket& s) {
    std::string req = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
    co_await asio::async_write(s, asio::buffer(req), asio::use_awaitable);
    co_return co_await read_ok(s);
}

asio::awaitable<tcp::socket> connect(std::uint16_t port) {
    tcp::socket s(co_await asio::this_coro::executor);
    co_await s.async_connect({asio::ip::make_address("127.0.0.1"), port}, asio::use_awaitable);
    co_return s;
}

// Connects, sends `text` and waits until the door counts one request under way.
asio::awaitable<tcp::socket> under_way(Door& door, std::uint16_t port, std::string text) {
    auto s = co_await connect(port);
    co_await asio::async_write(s, asio::buffer(text), asio::use_awaitable);
    EXPECT_TRUE(co_await eventually([&] { return door.in_flight() == 1; }, std::chrono::seconds(10), asio::use_awaitable));
    co_return s;
}

// Whether the peer closes the connection (a read ends with an error or end of file), whatever
// it sends first.
asio::awaitable<bool> closed_by_peer(tcp::socket& s) {
    char buf[1024];
    for (;;) {
        auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
        if (ec || n == 0) co_return true;
    }
}

// The same within a limit: false when the connection is still open after it.
asio::awaitable<bool> closed_within(tcp::socket& s, std::chrono::milliseconds limit) {
    auto r = co_await (closed_by_peer(s) || sleep_for(limit));
    co_return r.index() == 0 && std::get<0>(r);
}

TEST(Door, PauseKeepAndResume) {
    run_async([](asio::io_context& io) -> asio::awaitable<void> {
        std::uint16_t port = 0;
        auto door = make_door(io, std::chrono::milliseconds(0), &port);
        auto kept_early = door->keep();
        EXPECT_FALSE(kept_early);
        if (!kept_early) {
            EXPECT_EQ(kept_early.error().full(), "the door is not paused");
        }

        auto idle = co_await connect(port);
        EXPECT_NE((co_await get(idle)).find("200 OK"), std::string::npos);

        auto paused = co_await door->pause(std::chrono::seconds(10));
        EXPECT_TRUE(paused);
        // An idle keep-alive connection is closed as soon as the door pauses.
        EXPECT_TRUE(co_await closed_by_peer(idle));

        auto kept = door->keep();
        EXPECT_TRUE(kept);
        if (kept) {
            int flags = ::fcntl(*kept, F_GETFD);
            EXPECT_GE(flags, 0);
            EXPECT_EQ(flags & FD_CLOEXEC, 0) << "the kept descriptor must survive exec";
            ::close(*kept);
        }
        // A second pause with nothing under way succeeds again.
        EXPECT_TRUE(co_await door->pause(std::chrono::seconds(1)));

        door->resume();
        auto fresh = co_await connect(port);
        EXPECT_NE((co_await get(fresh)).find("200 OK"), std::string::npos);
    });
}

TEST(Door, PauseFailsWhileARequestOutlastsTheLimitAndAcceptsAgain) {
    run_async([](asio::io_context& io) -> asio::awaitable<void> {
        std::uint16_t port = 0;
        // Long enough to outlast the pause below even on a slow machine.
        auto door = make_door(io, std::chrono::seconds(2), &port);
        auto slow = co_await under_way(*door, port, "GET / HTTP/1.1\r\nHost: x\r\n\r\n");

        auto paused = co_await door->pause(std::chrono::milliseconds(200));
        EXPECT_FALSE(paused);
        if (!paused) {
            EXPECT_EQ(paused.error().full(), "requests still under way after 0 s");
        }
        EXPECT_TRUE(door->running());

        // The request in progress still gets its answer.
        EXPECT_NE((co_await read_ok(slow)).find("200 OK"), std::string::npos);
        EXPECT_EQ(door->in_flight(), 0u);
    });
}

// Everything the peer sends until it closes.
asio::awaitable<std::string> read_all(tcp::socket& s) {
    std::string got;
    char buf[1024];
    for (;;) {
        auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
        if (ec) break;
        got.append(buf, n);
    }
    co_return got;
}

TEST(Door, ABodyOverTheLimitIsAnsweredWhenTheDoorSaysHowElseTheConnectionCloses) {
    run_async([](asio::io_context& io) -> asio::awaitable<void> {
        const std::string req = "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n0123456789";
        orvane::handoff::Reading answering{.body_limit = 4, .unreadable_body = [](std::string_view error) {
                                               orvane::handoff::Response res{http::status::bad_request, 11};
                                               res.body() = std::string(error);
                                               return res;
                                           }};
        std::uint16_t port = 0;
        auto door = make_door(io, DoorSetup{.reading = answering}, &port);
        auto s = co_await connect(port);
        co_await asio::async_write(s, asio::buffer(req), asio::use_awaitable);
        auto got = co_await read_all(s);
        EXPECT_TRUE(got.starts_with("HTTP/1.1 400 Bad Request\r\n")) << got;
        EXPECT_NE(got.find("Connection: close\r\n"), std::string::npos) << got;
        EXPECT_TRUE(got.ends_with("\r\n\r\nbody limit exceeded")) << got;

        std::uint16_t quiet_port = 0;
        auto quiet = make_door(io, DoorSetup{.reading = {.body_limit = 4}}, &quiet_port);
        auto q = co_await connect(quiet_port);
        co_await asio::async_write(q, asio::buffer(req), asio::use_awaitable);
        EXPECT_EQ(co_await read_all(q), "");

        // Within the limit the request is served.
        auto fine = co_await connect(port);
        const std::string small = "POST / HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: 4\r\n\r\nabcd";
        co_await asio::async_write(fine, asio::buffer(small), asio::use_awaitable);
        EXPECT_TRUE((co_await read_all(fine)).ends_with("\r\n\r\nok"));
    });
}

TEST(Door, ARequestArrivingAtThePauseIsServedWhenItComesWholeWithinTheLastCall) {
    run_async([](asio::io_context& io) -> asio::awaitable<void> {
        std::uint16_t port = 0;
        auto door = make_door(io, std::chrono::milliseconds(0), &port);
        auto upload = co_await under_way(
            *door, port, "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n01234");
        bool paused = false;
        asio::co_spawn(
            io, [&]() -> asio::awaitable<void> { paused = static_cast<bool>(co_await door->pause(std::chrono::seconds(20))); },
            asio::detached);
        co_await asio::async_write(upload, asio::buffer(std::string("56789")), asio::use_awaitable);
        auto got = co_await read_ok(upload);
        EXPECT_NE(got.find("200 OK"), std::string::npos) << got;
        EXPECT_TRUE(co_await eventually([&] { return paused; }, std::chrono::seconds(20), asio::use_awaitable));
        EXPECT_EQ(door->in_flight(), 0u);
    });
}

// A request whose head or body is still arriving has reached no service: a paused door waits for
// it no longer than its last call, however long its reading limits are.
TEST(Door, APauseCutsARequestStillArrivingAfterTheLastCall) {
    struct Case {
        std::string what;
        std::string sent;
    };
    for (const auto& c : std::vector<Case>{
             {"half a head", "POST / HTTP/1.1\r\nHost: x\r\nContent-Le"},
             {"half a body", "POST /healthz HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n{"},
             {"a chunk that never ends", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n10\r\nabc"},
         }) {
        run_async([&](asio::io_context& io) -> asio::awaitable<void> {
            std::uint16_t port = 0;
            DoorSetup setup{.reading = {.head = std::chrono::minutes(10),
                                        .body = std::chrono::minutes(10),
                                        .last_call = std::chrono::milliseconds(200)}};
            auto door = make_door(io, setup, &port);
            auto slow = co_await under_way(*door, port, c.sent);
            auto paused = co_await door->pause(std::chrono::seconds(20));
            EXPECT_TRUE(paused) << c.what << ": " << (paused ? "" : paused.error().full());
            EXPECT_EQ(co_await read_all(slow), "") << c.what;
            EXPECT_EQ(door->connections(), 0u) << c.what;
        });
    }
}

// A call sent on a kept-alive connection just as the door pauses (its bytes wait in the socket,
// or are still on their way) is answered, and the connection closes after it: a client may not
// send a POST again.
TEST(Door, ACallSentOnAKeptAliveConnectionAtThePauseIsAnsweredThenTheConnectionCloses) {
    run_async([](asio::io_context& io) -> asio::awaitable<void> {
        auto listener = orvane::ports::listen(io.get_executor(), "127.0.0.1", 0);
        EXPECT_TRUE(listener);
        if (!listener) co_return;
        auto room = orvane::handoff::make_room({}, std::make_shared<orvane::handoff::Tally>());
        orvane::watch::Sender<bool> closing(std::make_shared<const bool>(false));
        auto client = co_await connect(listener->local_endpoint().port());
        auto served = co_await listener->async_accept(asio::use_awaitable);
        orvane::handoff::admit(room, std::move(served), closing.subscribe(), ok_service({}));
        EXPECT_NE((co_await get(client)).find("200 OK"), std::string::npos);

        // The next call is in the socket before the door closes, with no chance for the loop to
        // read it first.
        const std::string call = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
        EXPECT_EQ(::send(client.native_handle(), call.data(), call.size(), MSG_NOSIGNAL), static_cast<ssize_t>(call.size()));
        closing.send(std::make_shared<const bool>(true));
        auto last = co_await read_all(client);
        EXPECT_TRUE(last.starts_with("HTTP/1.1 200 OK\r\n")) << last;
        EXPECT_NE(last.find("Connection: close\r\n"), std::string::npos) << last;
        EXPECT_TRUE(last.ends_with("\r\n\r\nok")) << last;
    });
}

TEST(Door, APausedDoorWaitsTheLastCallOnlyForAClientAnsweredWithinIt) {
    run_async([](asio::io_context& io) -> asio::awaitable<void> {
        std::uint16_t port = 0;
        // A last call longer than the test: the connection holds the pause to its limit.
        auto door = make_door(io, DoorSetup{.reading = {.last_call = std::chrono::minutes(10)}}, &port);
        auto idle = co_await connect(port);
        EXPECT_NE((co_await get(idle)).find("200 OK"), std::string::npos);
        auto paused = co_await door->pause(std::chrono::milliseconds(300));
        EXPECT_FALSE(paused) << "a client answered a moment ago may be sending its next call";

        DoorSetup quick{.reading = {.last_call = std::chrono::milliseconds(100)}};
        auto other = make_door(io, quick, &port);
        auto quiet = co_await connect(port);
        EXPECT_NE((co_await get(quiet)).find("200 OK"), std::string::npos);
        // The pause waits out the short last call, then ends the connection that sent nothing.
        EXPECT_TRUE(co_await other->pause(std::chrono::seconds(20)));
        EXPECT_TRUE(co_await closed_by_peer(quiet));
    });
}

TEST(Door, AClientThatSendsNothingInTimeLosesItsConnection) {
    struct Case {
        std::string what;
        std::string sent;
    };
    for (const auto& c : std::vector<Case>{
             {"no head", ""},
             {"half a head", "GET / HTTP/1.1\r\nHo"},
             {"half a body", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n01234"},
             {"nothing after an answer", "GET / HTTP/1.1\r\nHost: x\r\n\r\n"},
         }) {
        run_async([&](asio::io_context& io) -> asio::awaitable<void> {
            std::uint16_t port = 0;
            DoorSetup setup{.reading = {.idle = std::chrono::milliseconds(200),
                                        .head = std::chrono::milliseconds(200),
                                        .body = std::chrono::milliseconds(200)}};
            auto door = make_door(io, setup, &port);
            auto silent = co_await connect(port);
            if (!c.sent.empty()) co_await asio::async_write(silent, asio::buffer(c.sent), asio::use_awaitable);
            EXPECT_TRUE(co_await closed_within(silent, std::chrono::seconds(10))) << c.what;
            EXPECT_TRUE(co_await eventually([&] { return door->in_flight() == 0; }, std::chrono::seconds(10),
                                            asio::use_awaitable))
                << c.what;
        });
    }
}

TEST(Door, AClientThatStopsReadingTheAnswerLosesItsConnection) {
    run_async([&](asio::io_context& io) -> asio::awaitable<void> {
        std::uint16_t port = 0;
        // Far more than the two ends' socket buffers hold: the write waits on the client.
        DoorSetup setup{.reading = {.write = std::chrono::milliseconds(200)}, .answer_size = 64u << 20};
        auto door = make_door(io, setup, &port);
        auto deaf = co_await connect(port);
        deaf.set_option(asio::socket_base::receive_buffer_size(4096));
        const std::string req = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
        co_await asio::async_write(deaf, asio::buffer(req), asio::use_awaitable);
        EXPECT_TRUE(co_await eventually([&] { return door->connections() == 0; }, std::chrono::seconds(10),
                                        asio::use_awaitable));
    });
}

TEST(Door, ANewcomerPushesOutTheConnectionThatWaitedLongestOnItsClient) {
    run_async([](asio::io_context& io) -> asio::awaitable<void> {
        std::uint16_t port = 0;
        auto door = make_door(io, DoorSetup{.reading = {.max_connections = 3}}, &port);
        std::vector<tcp::socket> silent;
        for (std::uint64_t i = 1; i <= 3; ++i) {
            silent.push_back(co_await connect(port));
            EXPECT_TRUE(co_await eventually([&] { return door->connections() == i; }, std::chrono::seconds(10),
                                            asio::use_awaitable));
        }
        // A caller gets in; the oldest silent socket goes, the others stay.
        auto caller = co_await connect(port);
        EXPECT_NE((co_await get(caller)).find("200 OK"), std::string::npos);
        EXPECT_TRUE(co_await closed_within(silent[0], std::chrono::seconds(10)));
        EXPECT_EQ(door->connections(), 3u);
        // The caller waits on its client again: as the newest, it is the last to go.
        auto next = co_await connect(port);
        EXPECT_NE((co_await get(next)).find("200 OK"), std::string::npos);
        EXPECT_TRUE(co_await closed_within(silent[1], std::chrono::seconds(10)));
        EXPECT_NE((co_await get(caller)).find("200 OK"), std::string::npos);
    });
}

TEST(Door, ANewcomerIsTurnedAwayOnlyWhenEveryConnectionIsBeingAnswered) {
    run_async([](asio::io_context& io) -> asio::awaitable<void> {
        std::uint16_t port = 0;
        DoorSetup setup{.reading = {.max_connections = 2}, .gate = std::make_shared<bool>(false)};
        auto door = make_door(io, setup, &port);
        const std::string call = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
        std::vector<tcp::socket> busy;
        for (int i = 0; i < 2; ++i) {
            busy.push_back(co_await connect(port));
            co_await asio::async_write(busy.back(), asio::buffer(call), asio::use_awaitable);
        }
        EXPECT_TRUE(co_await eventually([&] { return door->in_flight() == 2; }, std::chrono::seconds(10),
                                        asio::use_awaitable));
        auto late = co_await connect(port);
        auto refused = co_await read_all(late);
        EXPECT_TRUE(refused.starts_with("HTTP/1.1 503 Service Unavailable\r\n")) << refused;
        *setup.gate = true;
        for (auto& s : busy) EXPECT_NE((co_await read_ok(s)).find("200 OK"), std::string::npos);
    });
}

// A listener that cannot take connections (out of descriptors) fails at its retry pace: the first
// failure is written at once, the rest of the minute as one line with their count.
TEST(Door, FailedAcceptsAreWrittenOnceAMinuteWithTheirCount) {
    orvane::testing::LogCapture capture;
    orvane::testing::ManualTime clock;
    auto failures = [&] {
        const auto lines = capture.lines();
        return std::count_if(lines.begin(), lines.end(),
                             [](const std::string& l) { return l.find("accept failed") != std::string::npos; });
    };
    auto pausing = [&] {
        auto w = clock.waits();
        return std::find(w.begin(), w.end(), std::chrono::milliseconds(50)) != w.end();
    };
    run_async([&](asio::io_context& io) -> asio::awaitable<void> {
        auto listener = orvane::ports::listen(io.get_executor(), "127.0.0.1", 0);
        EXPECT_TRUE(listener);
        if (!listener) co_return;
        const std::uint16_t port = listener->local_endpoint().port();
        auto tally = std::make_shared<orvane::handoff::Tally>();
        auto door = Door::create(
            std::move(*listener), [](tcp::socket, orvane::watch::Receiver<bool>) {}, tally, clock.time());
        EXPECT_TRUE(orvane::testing::break_listener(port));
        for (int retry = 0; retry < 3; ++retry) {
            EXPECT_TRUE(co_await eventually(pausing, std::chrono::seconds(20), asio::use_awaitable));
            clock.advance(std::chrono::milliseconds(50));
        }
        EXPECT_TRUE(co_await eventually(pausing, std::chrono::seconds(20), asio::use_awaitable));
        EXPECT_EQ(failures(), 1);
        // Four failures so far: the first line, and the other three once the minute is over.
        clock.advance(std::chrono::seconds(60));
        EXPECT_TRUE(co_await eventually([&] { return capture.contains("accept failed count=3 over=60s"); },
                                        std::chrono::seconds(20), asio::use_awaitable))
            << capture.lines().back();
        // A pause ends the loop: the tally stops with it.
        (void)co_await door->pause(std::chrono::seconds(1));
    });
}

TEST(Door, ListenersAndConnectionsAreClosedOnExec) {
    run_async([](asio::io_context& io) -> asio::awaitable<void> {
        auto listener = orvane::ports::listen(io.get_executor(), "127.0.0.1", 0);
        EXPECT_TRUE(listener);
        if (!listener) co_return;
        EXPECT_NE(::fcntl(listener->native_handle(), F_GETFD) & FD_CLOEXEC, 0);
        std::uint16_t port = 0;
        DoorSetup setup;
        auto door = make_door(io, setup, &port);
        auto client = co_await connect(port);
        EXPECT_NE((co_await get(client)).find("200 OK"), std::string::npos);
        EXPECT_EQ(*setup.accepted_flags, std::vector<int>{FD_CLOEXEC});
    });
}

TEST(ClaimListener, RefusesWhatWasNotHandedOverAndMarksTheRest) {
    asio::io_context io;
    for (int fd : {-1, 987654}) {
        auto r = orvane::handoff::claim_listener(io.get_executor(), fd);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().full(), "descriptor " + std::to_string(fd) + " was not handed over");
    }
    auto listener = orvane::ports::listen(io.get_executor(), "127.0.0.1", 0);
    ASSERT_TRUE(listener);
    int inheritable = ::fcntl(listener->native_handle(), F_DUPFD, 0);
    auto claimed = orvane::handoff::claim_listener(io.get_executor(), inheritable);
    ASSERT_TRUE(claimed) << claimed.error().full();
    EXPECT_NE(::fcntl(inheritable, F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_NE(::fcntl(inheritable, F_GETFL) & O_NONBLOCK, 0);
    EXPECT_EQ(claimed->local_endpoint().port(), listener->local_endpoint().port());
}

}  // namespace
