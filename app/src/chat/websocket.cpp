#include "chat/websocket.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/websocket/error.hpp>

namespace orvane::chat {

bool WebSocket::ended_cleanly(const boost::system::error_code& ec) {
    return ec == boost::beast::websocket::error::closed || ec == boost::asio::error::eof ||
           ec == boost::asio::ssl::error::stream_truncated;
}

}  // namespace orvane::chat
