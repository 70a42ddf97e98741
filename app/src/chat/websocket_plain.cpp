// The WebSocket interface over plain TCP (ws).
#include "chat/websocket_stream.hpp"

namespace orvane::chat {

namespace {
// No per-message compression: it is never offered, so its code need not be built.
using PlainWs = boost::beast::websocket::stream<boost::beast::tcp_stream, false>;
}  // namespace

template <>
boost::asio::awaitable<boost::system::error_code> detail::BeastWebSocket<PlainWs>::prepare(const std::string&) {
    co_return boost::system::error_code{};
}

std::unique_ptr<WebSocket> plain_websocket(const boost::asio::any_io_executor& executor) {
    return std::make_unique<detail::BeastWebSocket<PlainWs>>(executor);
}

}  // namespace orvane::chat
