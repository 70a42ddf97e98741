#include "tls_terminator.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>

namespace orvane::fakes {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

struct TlsTerminator::State {
    State(asio::any_io_executor ex, const TlsIdentity& identity, std::uint16_t backend)
        : acceptor(ex, {asio::ip::make_address("127.0.0.1"), 0}), context(asio::ssl::context::tls_server),
          backend_port(backend) {
        context.use_certificate_chain(asio::buffer(identity.certificate));
        context.use_private_key(asio::buffer(identity.key), asio::ssl::context::pem);
    }
    tcp::acceptor acceptor;
    asio::ssl::context context;
    std::uint16_t backend_port;
};

namespace {

template <class From, class To>
asio::awaitable<void> pump(From& from, To& to) {
    std::array<char, 16 * 1024> buf;
    for (;;) {
        auto [ec, n] = co_await from.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
        auto [wec, written] = co_await asio::async_write(to, asio::buffer(buf.data(), n), asio::as_tuple(asio::use_awaitable));
        (void)written;
        if (wec) co_return;
    }
}

asio::awaitable<void> serve(std::shared_ptr<TlsTerminator::State> state, tcp::socket client) {
    asio::ssl::stream<tcp::socket> tls(std::move(client), state->context);
    auto [hec] = co_await tls.async_handshake(asio::ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
    if (hec) co_return;
    tcp::socket backend(tls.get_executor());
    tcp::endpoint where(asio::ip::make_address("127.0.0.1"), state->backend_port);
    auto [cec] = co_await backend.async_connect(where, asio::as_tuple(asio::use_awaitable));
    if (cec) co_return;
    auto up = pump(tls, backend);
    auto down = pump(backend, tls);
    co_await (std::move(up) || std::move(down));
}

asio::awaitable<void> accept_loop(std::shared_ptr<TlsTerminator::State> state) {
    for (;;) {
        auto [ec, s] = co_await state->acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
        asio::co_spawn(state->acceptor.get_executor(), serve(state, std::move(s)), asio::detached);
    }
}

}  // namespace

TlsTerminator::TlsTerminator(asio::any_io_executor executor, const TlsIdentity& identity, std::uint16_t backend_port)
    : state_(std::make_shared<State>(executor, identity, backend_port)) {
    asio::co_spawn(executor, accept_loop(state_), asio::detached);
}

TlsTerminator::~TlsTerminator() {
    boost::system::error_code ignored;
    state_->acceptor.close(ignored);
}

std::uint16_t TlsTerminator::port() const { return state_->acceptor.local_endpoint().port(); }

}  // namespace orvane::fakes
