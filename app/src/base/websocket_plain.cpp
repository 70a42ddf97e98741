// A WebSocket's bytes over plain TCP (ws).
#include "base/websocket_stream.hpp"

namespace orvane::websocket::detail {

template <>
boost::asio::awaitable<boost::system::error_code> ByteStreamOver<boost::beast::tcp_stream>::prepare(
    const std::string&) {
    co_return boost::system::error_code{};
}

std::unique_ptr<ByteStream> plain_bytes(const boost::asio::any_io_executor& executor) {
    return std::make_unique<ByteStreamOver<boost::beast::tcp_stream>>(executor);
}

}  // namespace orvane::websocket::detail
