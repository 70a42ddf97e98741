#include "fake_slack_socket.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/json.hpp>

#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include "loopback.hpp"

namespace orvane::fakes {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::ip::tcp;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// What the test asks of a connection, done in order on the server's thread.
struct Out {
    enum class Kind { text, close, drop } kind;
    std::string text;
};

// One accepted connection, plain or TLS; only the server's thread touches it.
struct Link {
    virtual ~Link() = default;
    // Does one thing the test asked.
    virtual asio::awaitable<boost::system::error_code> perform(Out out) = 0;

    // The TLS settings the stream uses (none for plain ones): it outlives the stream.
    std::shared_ptr<asio::ssl::context> tls;
    std::deque<Out> outbox;
    bool writing = false;
    bool open = true;
};

template <class Next>
struct LinkOver final : Link {
    explicit LinkOver(tcp::socket s) : ws(std::move(s)) {}
    LinkOver(tcp::socket s, std::shared_ptr<asio::ssl::context> context) : ws(std::move(s), *context) {
        tls = std::move(context);
    }

    asio::awaitable<boost::system::error_code> perform(Out out) override {
        boost::system::error_code ec;
        if (out.kind == Out::Kind::text) {
            ws.text(true);
            std::tie(ec, std::ignore) = co_await ws.async_write(asio::buffer(out.text), use_tuple);
        } else if (out.kind == Out::Kind::close) {
            std::tie(ec) = co_await ws.async_close(websocket::close_code::normal, use_tuple);
            open = false;
        } else {
            beast::get_lowest_layer(ws).close(ec);
            open = false;
        }
        co_return ec;
    }

    websocket::stream<Next> ws;
};

using PlainLink = LinkOver<tcp::socket>;
using TlsLink = LinkOver<beast::ssl_stream<tcp::socket>>;

}  // namespace

struct FakeSlackSocket::Impl {
    asio::io_context io;
    tcp::acceptor acceptor{io};
    unsigned short port = 0;
    std::thread thread;

    mutable std::mutex mutex;
    bool silent = false;
    // Set: connections accepted from now on speak TLS with these settings.
    std::shared_ptr<asio::ssl::context> tls;
    std::string host = "127.0.0.1";
    std::size_t opened = 0;
    std::vector<std::string> frames;
    std::vector<std::chrono::steady_clock::time_point> arrivals;
    std::vector<std::chrono::steady_clock::time_point> pings;
    std::vector<std::chrono::steady_clock::time_point> opened_at;
    std::vector<std::string> server_names;
    // The newest connection (server thread only).
    std::shared_ptr<Link> newest;
    std::vector<std::shared_ptr<Link>> parked;

    asio::awaitable<void> write_all(std::shared_ptr<Link> link) {
        link->writing = true;
        while (!link->outbox.empty() && link->open) {
            Out out = std::move(link->outbox.front());
            link->outbox.pop_front();
            if (co_await link->perform(std::move(out))) link->open = false;
        }
        link->writing = false;
    }

    void push(Out out) {
        asio::post(io, [this, out = std::move(out)]() mutable {
            auto link = newest;
            if (!link || !link->open) return;
            link->outbox.push_back(std::move(out));
            if (!link->writing) asio::co_spawn(io, write_all(link), asio::detached);
        });
    }

    template <class L>
    asio::awaitable<void> serve(std::shared_ptr<L> link) {
        link->ws.control_callback([this](websocket::frame_type kind, beast::string_view) {
            if (kind != websocket::frame_type::ping) return;
            std::lock_guard lock(mutex);
            pings.push_back(std::chrono::steady_clock::now());
        });
        // Taken before the handshake: the client cannot have seen the connection open earlier.
        const auto began = std::chrono::steady_clock::now();
        auto [aec] = co_await link->ws.async_accept(use_tuple);
        if (aec) co_return;
        bool quiet;
        {
            std::lock_guard lock(mutex);
            ++opened;
            opened_at.push_back(began);
            quiet = silent;
        }
        newest = link;
        if (quiet) {
            // Holds the connection without a word (and reads nothing) until the test drops it.
            parked.push_back(link);
            co_return;
        }
        link->outbox.push_back({Out::Kind::text, R"({"type":"hello","num_connections":1})"});
        asio::co_spawn(io, write_all(link), asio::detached);
        beast::flat_buffer buffer;
        for (;;) {
            buffer.clear();
            auto [ec, n] = co_await link->ws.async_read(buffer, use_tuple);
            if (ec) break;
            std::lock_guard lock(mutex);
            frames.push_back(beast::buffers_to_string(buffer.data()));
            arrivals.push_back(std::chrono::steady_clock::now());
        }
        link->open = false;
    }

    asio::awaitable<void> serve(tcp::socket s) {
        std::shared_ptr<asio::ssl::context> context;
        {
            std::lock_guard lock(mutex);
            context = tls;
        }
        if (!context) co_return co_await serve(std::make_shared<PlainLink>(std::move(s)));
        auto link = std::make_shared<TlsLink>(std::move(s), std::move(context));
        // A client that refuses the certificate ends here.
        auto [hec] = co_await link->ws.next_layer().async_handshake(asio::ssl::stream_base::server, use_tuple);
        if (hec) co_return;
        {
            const char* name = SSL_get_servername(link->ws.next_layer().native_handle(), TLSEXT_NAMETYPE_host_name);
            std::lock_guard lock(mutex);
            server_names.emplace_back(name ? name : "");
        }
        co_await serve(std::move(link));
    }

    asio::awaitable<void> accept() {
        for (;;) {
            auto [ec, s] = co_await acceptor.async_accept(use_tuple);
            if (ec) co_return;
            asio::co_spawn(io, serve(std::move(s)), asio::detached);
        }
    }
};

FakeSlackSocket::FakeSlackSocket() : impl_(std::make_unique<Impl>()) {
    impl_->port = listen_loopback(impl_->acceptor);
    asio::co_spawn(impl_->io, impl_->accept(), asio::detached);
    impl_->thread = std::thread([this] { impl_->io.run(); });
}

FakeSlackSocket::~FakeSlackSocket() {
    impl_->io.stop();
    impl_->thread.join();
}

std::string FakeSlackSocket::url() const {
    std::lock_guard lock(impl_->mutex);
    return (impl_->tls ? "wss://" : "ws://") + impl_->host + ":" + std::to_string(impl_->port) + "/link";
}

void FakeSlackSocket::tls(const TlsIdentity& identity, std::string host) {
    auto context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
    context->use_certificate_chain(asio::buffer(identity.certificate));
    context->use_private_key(asio::buffer(identity.key), asio::ssl::context::pem);
    std::lock_guard lock(impl_->mutex);
    impl_->tls = std::move(context);
    impl_->host = std::move(host);
}

void FakeSlackSocket::silent(bool on) {
    std::lock_guard lock(impl_->mutex);
    impl_->silent = on;
}

std::size_t FakeSlackSocket::opened() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->opened;
}

bool FakeSlackSocket::open() const {
    std::promise<bool> answer;
    auto got = answer.get_future();
    asio::post(impl_->io, [&] { answer.set_value(impl_->newest && impl_->newest->open); });
    return got.get();
}

void FakeSlackSocket::send(std::string frame) { impl_->push({Out::Kind::text, std::move(frame)}); }

void FakeSlackSocket::envelope(const std::string& id_json, const boost::json::object& event) {
    send(R"({"type":"events_api","envelope_id":)" + id_json + R"(,"payload":{"event":)" +
         boost::json::serialize(event) + "}}");
}

void FakeSlackSocket::disconnect(const std::string& reason) {
    send(boost::json::serialize(boost::json::object{{"type", "disconnect"}, {"reason", reason}}));
}

void FakeSlackSocket::close() { impl_->push({Out::Kind::close, {}}); }

void FakeSlackSocket::drop() { impl_->push({Out::Kind::drop, {}}); }

std::vector<std::string> FakeSlackSocket::frames() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->frames;
}

std::vector<std::chrono::steady_clock::time_point> FakeSlackSocket::arrivals() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->arrivals;
}

std::vector<std::string> FakeSlackSocket::server_names() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->server_names;
}

std::vector<std::chrono::steady_clock::time_point> FakeSlackSocket::opened_at() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->opened_at;
}

std::vector<std::chrono::steady_clock::time_point> FakeSlackSocket::pings() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->pings;
}

}  // namespace orvane::fakes
