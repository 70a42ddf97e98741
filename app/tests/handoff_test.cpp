#include "handoff.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/field.hpp>

#include "asio_test.hpp"
#include "ports.hpp"

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;
using orvane::handoff::Door;
using orvane::testing::run_async;
using orvane::testing::sleep_for;

namespace {

// A door whose service waits `delay` and then answers "ok".
std::shared_ptr<Door> make_door(asio::io_context& io, std::chrono::milliseconds delay, std::uint16_t* port,
                                orvane::handoff::Reading reading = {}) {
    auto listener = orvane::ports::listen(io.get_executor(), "127.0.0.1", 0);
    EXPECT_TRUE(listener);
    *port = listener->local_endpoint().port();
    orvane::handoff::Service service = [delay](orvane::handoff::Request&) -> asio::awaitable<orvane::handoff::Response> {
        co_await sleep_for(delay);
        orvane::handoff::Response res{http::status::ok, 11};
        res.body() = "ok";
        co_return res;
    };
    return orvane::handoff::serve(std::move(*listener), std::move(service), std::move(reading));
}

// Sends one keep-alive request and reads the whole answer head and body ("ok").
asio::awaitable<std::string> get(tcp::socket& s) {
    std::string req = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
    co_await asio::async_write(s, asio::buffer(req), asio::use_awaitable);
    std::string got;
    char buf[1024];
    while (got.find("\r\n\r\nok") == std::string::npos) {
        auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
        if (ec) break;
        got.append(buf, n);
    }
    co_return got;
}

asio::awaitable<tcp::socket> connect(std::uint16_t port) {
    tcp::socket s(co_await asio::this_coro::executor);
    co_await s.async_connect({asio::ip::make_address("127.0.0.1"), port}, asio::use_awaitable);
    co_return s;
}

// Whether the peer has closed the connection (a read ends with an error or end of file).
asio::awaitable<bool> closed_by_peer(tcp::socket& s) {
    char c;
    auto [ec, n] = co_await s.async_read_some(asio::buffer(&c, 1), asio::as_tuple(asio::use_awaitable));
    co_return ec || n == 0;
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
        auto door = make_door(io, std::chrono::milliseconds(600), &port);
        auto slow = co_await connect(port);
        std::string req = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
        co_await asio::async_write(slow, asio::buffer(req), asio::use_awaitable);
        co_await sleep_for(std::chrono::milliseconds(100));
        EXPECT_EQ(door->in_flight(), 1u);

        auto paused = co_await door->pause(std::chrono::milliseconds(200));
        EXPECT_FALSE(paused);
        if (!paused) {
            EXPECT_EQ(paused.error().full(), "requests still under way after 0 s");
        }
        EXPECT_TRUE(door->running());

        // The request in progress still gets its answer.
        std::string got;
        char buf[1024];
        while (got.find("\r\n\r\nok") == std::string::npos) {
            auto [ec, n] = co_await slow.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
            if (ec) break;
            got.append(buf, n);
        }
        EXPECT_NE(got.find("200 OK"), std::string::npos);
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
        auto door = make_door(io, std::chrono::milliseconds(0), &port, answering);
        auto s = co_await connect(port);
        co_await asio::async_write(s, asio::buffer(req), asio::use_awaitable);
        auto got = co_await read_all(s);
        EXPECT_TRUE(got.starts_with("HTTP/1.1 400 Bad Request\r\n")) << got;
        EXPECT_NE(got.find("Connection: close\r\n"), std::string::npos) << got;
        EXPECT_TRUE(got.ends_with("\r\n\r\nbody limit exceeded")) << got;

        std::uint16_t quiet_port = 0;
        auto quiet = make_door(io, std::chrono::milliseconds(0), &quiet_port, {.body_limit = 4});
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
