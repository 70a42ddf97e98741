// A WebSocket's bytes over TLS (wss), peers checked against the system's trust store.
#include <boost/asio/ssl.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "base/websocket_stream.hpp"

namespace orvane::websocket::detail {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;

using TlsStream = beast::ssl_stream<beast::tcp_stream>;

// The system's trust store; peers are checked.
asio::ssl::context& tls_context() {
    static asio::ssl::context context = [] {
        asio::ssl::context c(asio::ssl::context::tls_client);
        c.set_default_verify_paths();
        c.set_verify_mode(asio::ssl::verify_peer);
        return c;
    }();
    return context;
}

}  // namespace

// The TLS handshake, with the server name sent and the certificate checked against the host (a
// name, or an address that the certificate must list). TLS carries host names only as the server
// name: an address is never sent there.
template <>
asio::awaitable<boost::system::error_code> ByteStreamOver<TlsStream>::prepare(const std::string& host) {
    boost::system::error_code not_address;
    asio::ip::make_address(host, not_address);
    if (not_address && !SSL_set_tlsext_host_name(stream_.native_handle(), host.c_str()))
        co_return boost::system::error_code(static_cast<int>(::ERR_get_error()), asio::error::get_ssl_category());
    stream_.set_verify_callback(asio::ssl::host_name_verification(host));
    auto [hec] = co_await stream_.async_handshake(asio::ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
    co_return hec;
}

std::unique_ptr<ByteStream> tls_bytes(const boost::asio::any_io_executor& executor) {
    return std::make_unique<ByteStreamOver<TlsStream>>(executor, tls_context());
}

}  // namespace orvane::websocket::detail
