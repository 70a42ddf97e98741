#pragma once
// A local server's answer whose body never ends: its head, then 16 KiB pieces of `fill` paced a
// millisecond apart (so that a station gathering it would not take all the memory before a test
// ends), until the client goes, when `gone` is set.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <atomic>
#include <chrono>
#include <string>
#include <tuple>

#include "fake_http.hpp"

namespace orvane::testing {

inline fakes::Answer endless_answer(char fill, std::atomic<bool>& gone) {
    namespace asio = boost::asio;
    fakes::Answer a;
    a.takeover = [fill, &gone](asio::ip::tcp::socket socket, fakes::Request) -> asio::awaitable<void> {
        const std::string head = "HTTP/1.1 200 OK\r\ncontent-type: text/plain\r\nconnection: close\r\n\r\n";
        const std::string piece(16384, fill);
        asio::steady_timer pause(socket.get_executor());
        auto [ec, n] = co_await asio::async_write(socket, asio::buffer(head), asio::as_tuple(asio::use_awaitable));
        while (!ec) {
            std::tie(ec, n) = co_await asio::async_write(socket, asio::buffer(piece), asio::as_tuple(asio::use_awaitable));
            pause.expires_after(std::chrono::milliseconds(1));
            co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
        }
        gone = true;
    };
    return a;
}

}  // namespace orvane::testing
