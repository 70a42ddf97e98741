#include "relay_server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <charconv>
#include <map>
#include <utility>
#include <vector>

#include "base/async_mutex.hpp"
#include "base/log.hpp"
#include "base/oneshot.hpp"
#include "base/random.hpp"
#include "base/task_group.hpp"
#include "base/text.hpp"
#include "endpoint_id.hpp"
#include "relay_wire.hpp"

namespace orvane::mesh {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kMaxConnections = 4'096;
constexpr std::size_t kMaxDialsPerEndpoint = 64;
constexpr std::size_t kSpliceBuffer = 64 * 1024;
// A spliced pair that carries nothing either way for this long is dropped; the endpoints' own
// keep-alive sends something every 15 s.
constexpr std::chrono::minutes kSpliceIdle{10};

asio::awaitable<void> sleep_for(Clock::duration d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(asio::use_awaitable);
}

asio::awaitable<bool> write_all(tcp::socket& s, std::string_view bytes) {
    auto [ec, n] = co_await asio::async_write(s, asio::buffer(bytes.data(), bytes.size()), asio::as_tuple(asio::use_awaitable));
    (void)n;
    co_return !ec;
}

// An HTTP answer with a short text body; the connection closes after it. (The texts are made here,
// not in the caller's co_await expression: GCC 12 may end such a temporary early.)
asio::awaitable<void> answer(tcp::socket& s, int status, std::string_view reason, std::string_view body) {
    auto text = relay::text_answer(status, reason, body);
    co_await write_all(s, text);
}

// Reads until `buffer` holds a whole head: its length with the blank line, or nothing when the
// connection ends or the head grows too large first.
asio::awaitable<std::optional<std::size_t>> read_head(tcp::socket& s, std::string& buffer) {
    std::array<char, 1024> chunk;
    for (;;) {
        auto end = buffer.find("\r\n\r\n");
        if (end != std::string::npos) co_return end + 4;
        if (buffer.size() > relay::kHeadLimit) co_return std::nullopt;
        auto [ec, n] = co_await s.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
        if (ec) co_return std::nullopt;
        buffer.append(chunk.data(), n);
    }
}

asio::awaitable<std::optional<relay::Parsed>> read_frame(tcp::socket& s, std::string& buffer) {
    std::array<char, 1024> chunk;
    for (;;) {
        auto got = relay::take_frame(buffer);
        if (!got) co_return std::nullopt;
        if (*got) co_return std::move(**got);
        auto [ec, n] = co_await s.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
        if (ec) co_return std::nullopt;
        buffer.append(chunk.data(), n);
    }
}

template <class T>
asio::awaitable<std::optional<T>> within(Clock::duration limit, asio::awaitable<std::optional<T>> op) {
    auto waited = sleep_for(limit);
    auto r = co_await (std::move(op) || std::move(waited));
    if (r.index() == 0) co_return std::get<0>(std::move(r));
    co_return std::nullopt;
}

void close(tcp::socket& s) {
    boost::system::error_code ignored;
    s.close(ignored);
}

// A socket handed from the endpoint's fresh connection to the dial it answers, with what it sent
// after its head.
struct Arrival {
    tcp::socket socket;
    std::string leftover;
};

struct Registration {
    Registration(tcp::socket s, EndpointId i) : socket(std::move(s)), id(i), writing(socket.get_executor()) {}

    // One frame at a time; a registration that takes nothing for the dial wait is dropped.
    asio::awaitable<bool> send(std::string bytes) {
        auto guard = co_await writing.lock();
        if (!socket.is_open()) co_return false;
        auto writing_all = write_all(socket, bytes);
        auto waited = sleep_for(relay::kDialWait);
        auto r = co_await (std::move(writing_all) || std::move(waited));
        if (r.index() == 0 && std::get<0>(r)) co_return true;
        close(socket);
        co_return false;
    }

    tcp::socket socket;
    const EndpointId id;
    AsyncMutex writing;
    std::size_t dials = 0;
};

}  // namespace

struct RelayServer::State : std::enable_shared_from_this<State> {
    State(asio::any_io_executor ex, tcp::acceptor a) : executor(ex), acceptor(std::move(a)), group(ex, "relay") {}

    static asio::awaitable<void> accept_loop(std::shared_ptr<State> self);
    static asio::awaitable<void> serve(std::shared_ptr<State> self, tcp::socket s);
    asio::awaitable<void> registration(tcp::socket s, std::string leftover);
    asio::awaitable<void> dial(tcp::socket s, std::string id_text, std::string leftover);
    void accept_dial(tcp::socket s, std::string_view token, std::string leftover);
    asio::awaitable<void> splice(tcp::socket& a, std::string a_left, tcp::socket& b, std::string b_left);

    const asio::any_io_executor executor;
    tcp::acceptor acceptor;
    std::string url;
    TaskGroup group;
    std::size_t connections = 0;
    std::map<EndpointId, std::shared_ptr<Registration>> registrations;
    std::map<std::string, oneshot::Sender<Arrival>, std::less<>> waiting;
};

RelayServer::RelayServer(std::shared_ptr<State> state) : state_(std::move(state)) {}
RelayServer::~RelayServer() = default;

Result<std::shared_ptr<RelayServer>> RelayServer::bind(asio::any_io_executor executor, std::string_view listen) {
    auto colon = listen.rfind(':');
    if (colon == std::string_view::npos) return fail("the listen address must be ADDR:PORT");
    std::string host(listen.substr(0, colon));
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    unsigned port = 0;
    auto port_text = listen.substr(colon + 1);
    auto [p, pec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    if (pec != std::errc() || p != port_text.data() + port_text.size() || port > 65535)
        return fail("the listen address must be ADDR:PORT");
    boost::system::error_code ec;
    auto address = asio::ip::make_address(host, ec);
    if (ec) return fail("not an IP address: " + host);
    tcp::acceptor acceptor(executor);
    tcp::endpoint where(address, static_cast<std::uint16_t>(port));
    acceptor.open(where.protocol(), ec);
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(where, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return fail(Error::from(ec, "listening on " + std::string(listen)));
    auto bound = acceptor.local_endpoint(ec);
    auto state = std::make_shared<State>(executor, std::move(acceptor));
    std::string shown = address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
    state->url = "http://" + shown + ":" + std::to_string(bound.port());
    return std::shared_ptr<RelayServer>(new RelayServer(std::move(state)));
}

std::string RelayServer::url() const { return state_->url; }

void RelayServer::start() { state_->group.spawn(State::accept_loop(state_)); }

asio::awaitable<void> RelayServer::stop() {
    boost::system::error_code ignored;
    state_->acceptor.close(ignored);
    co_await state_->group.shutdown(TaskGroup::kStopLimit);
}

asio::awaitable<void> RelayServer::State::accept_loop(std::shared_ptr<State> self) {
    for (;;) {
        auto [ec, s] = co_await self->acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
        if (ec == asio::error::operation_aborted || !self->acceptor.is_open()) co_return;
        if (ec) {
            log::warn("accepting a connection failed", {{"error", ec.message()}});
            co_await sleep_for(std::chrono::milliseconds(100));
            continue;
        }
        if (self->connections >= kMaxConnections) {
            close(s);
            continue;
        }
        self->group.spawn(serve(self, std::move(s)));
    }
}

asio::awaitable<void> RelayServer::State::serve(std::shared_ptr<State> self, tcp::socket s) {
    ++self->connections;
    struct Count {
        State& st;
        ~Count() { --st.connections; }
    } count{*self};
    boost::system::error_code ignored;
    s.set_option(tcp::no_delay(true), ignored);

    std::string buffer;
    auto reading = read_head(s, buffer);
    auto end = co_await within<std::size_t>(relay::kHeadTime, std::move(reading));
    if (!end) co_return;
    auto head = relay::parse_request(std::string_view(buffer).substr(0, *end));
    std::string leftover = buffer.substr(*end);
    if (!head) {
        auto why = head.error().message();
        co_await answer(s, 400, "Bad Request", why);
        co_return;
    }
    std::string_view path = head->target;
    path = path.substr(0, path.find('?'));
    if (head->method != "GET") {
        co_await answer(s, 405, "Method Not Allowed", "only GET is served");
        co_return;
    }
    if (path == "/ping") {
        co_await answer(s, 200, "OK", "pong\n");
        co_return;
    }
    bool registering = path == "/register", dialling = path.starts_with("/dial/"), answering = path.starts_with("/accept/");
    if (!registering && !dialling && !answering) {
        co_await answer(s, 404, "Not Found", "no such path");
        co_return;
    }
    if (!head->upgrade()) {
        co_await answer(s, 426, "Upgrade Required", "upgrade to orvane-relay/1");
        co_return;
    }
    if (registering) {
        auto serving = self->registration(std::move(s), std::move(leftover));
        co_await std::move(serving);
    } else if (dialling) {
        auto serving = self->dial(std::move(s), std::string(path.substr(6)), std::move(leftover));
        co_await std::move(serving);
    } else {
        self->accept_dial(std::move(s), path.substr(8), std::move(leftover));
    }
}

asio::awaitable<void> RelayServer::State::registration(tcp::socket s, std::string buffer) {
    std::string challenge(relay::kChallengeSize, '\0');
    if (!random::bytes(challenge.data(), challenge.size())) co_return;
    auto opening = relay::switching_answer() + relay::frame(relay::Frame::challenge, challenge);
    if (!co_await write_all(s, opening)) co_return;
    auto reading = read_frame(s, buffer);
    auto hello = co_await within<relay::Parsed>(relay::kHeadTime, std::move(reading));
    if (!hello) co_return;
    EndpointId id{};
    bool good = hello->type == relay::Frame::hello && hello->payload.size() == id.size() + 64;
    if (good) {
        std::copy_n(hello->payload.begin(), id.size(), id.begin());
        good = verify(id, relay::signed_text(challenge), std::string_view(hello->payload).substr(id.size()));
    }
    if (!good) {
        log::info("registration refused", {{"error", "bad signature"}});
        auto refusal = relay::frame(relay::Frame::refused, "the signature does not match the endpoint id");
        co_await write_all(s, refusal);
        co_return;
    }
    auto reg = std::make_shared<Registration>(std::move(s), id);
    auto& slot = registrations[id];
    if (auto older = std::exchange(slot, reg)) {
        // The newer registration wins; the older one learns why it was dropped.
        group.spawn([](std::shared_ptr<Registration> r) -> asio::awaitable<void> {
            auto refusal = relay::frame(relay::Frame::refused, relay::kReplaced);
            auto sending = r->send(std::move(refusal));
            co_await std::move(sending);
            close(r->socket);
        }(older));
    }
    auto id_text = to_text(id);
    log::info("endpoint registered", {{"id", id_text}});
    auto registered = relay::frame(relay::Frame::registered, "");
    auto sending = reg->send(std::move(registered));
    if (co_await std::move(sending)) {
        for (;;) {
            auto next = read_frame(reg->socket, buffer);
            auto f = co_await within<relay::Parsed>(relay::kRegistrationIdle, std::move(next));
            if (!f || f->type != relay::Frame::ping) break;
            auto pong = relay::frame(relay::Frame::pong, f->payload);
            auto ponging = reg->send(std::move(pong));
            if (!co_await std::move(ponging)) break;
        }
    }
    auto found = registrations.find(id);
    if (found != registrations.end() && found->second == reg) {
        registrations.erase(found);
        log::info("endpoint left", {{"id", id_text}});
    }
    close(reg->socket);
}

asio::awaitable<void> RelayServer::State::dial(tcp::socket s, std::string id_text, std::string leftover) {
    auto id = parse_endpoint_id(id_text);
    if (!id) {
        co_await answer(s, 400, "Bad Request", "not an endpoint id");
        co_return;
    }
    auto found = registrations.find(*id);
    if (found == registrations.end()) {
        co_await answer(s, 404, "Not Found", "endpoint not registered here");
        co_return;
    }
    auto reg = found->second;
    if (reg->dials >= kMaxDialsPerEndpoint) {
        co_await answer(s, 503, "Service Unavailable", "too many dials wait for this endpoint");
        co_return;
    }
    std::string token(relay::kTokenSize, '\0');
    if (!random::bytes(token.data(), token.size())) co_return;
    auto token_text = text::hex(token.data(), token.size());
    auto [tx, rx] = oneshot::channel<Arrival>(executor);
    waiting.emplace(token_text, std::move(tx));
    ++reg->dials;
    // A dial counts against its endpoint only while it waits: once spliced it is a connection.
    struct Leave {
        State& st;
        Registration& reg;
        const std::string& token;
        bool left = false;
        void now() {
            if (std::exchange(left, true)) return;
            st.waiting.erase(token);
            --reg.dials;
        }
        ~Leave() { now(); }
    } leave{*this, *reg, token_text};
    auto dial_frame = relay::frame(relay::Frame::dial, token);
    auto dialling = reg->send(std::move(dial_frame));
    if (!co_await std::move(dialling)) {
        co_await answer(s, 502, "Bad Gateway", "the endpoint's registration failed");
        co_return;
    }
    auto arriving = rx.recv();
    auto waited = sleep_for(relay::kDialWait);
    auto came = co_await (std::move(arriving) || std::move(waited));
    if (came.index() != 0 || !std::get<0>(came)) {
        co_await answer(s, 504, "Gateway Timeout", "the endpoint did not come within 10s");
        co_return;
    }
    auto arrival = std::move(*std::get<0>(came));
    leave.now();
    auto granted = relay::switching_answer();
    if (!co_await write_all(arrival.socket, granted) || !co_await write_all(s, granted)) co_return;
    log::debug("dial spliced", {{"id", to_text(*id)}});
    auto splicing = splice(s, std::move(leftover), arrival.socket, std::move(arrival.leftover));
    co_await std::move(splicing);
}

void RelayServer::State::accept_dial(tcp::socket s, std::string_view token, std::string leftover) {
    auto found = waiting.find(token);
    if (found == waiting.end()) {
        group.spawn([](tcp::socket s) -> asio::awaitable<void> {
            co_await answer(s, 404, "Not Found", "no dial waits under this token");
        }(std::move(s)));
        return;
    }
    auto tx = std::move(found->second);
    waiting.erase(found);
    tx.send(Arrival{std::move(s), std::move(leftover)});
}

namespace {

asio::awaitable<void> pump(tcp::socket& from, tcp::socket& to, Clock::time_point& last) {
    std::vector<char> buf(kSpliceBuffer);
    for (;;) {
        auto [ec, n] = co_await from.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
        if (ec == asio::error::eof) {
            // Half-closed: the other direction goes on until it ends too.
            boost::system::error_code ignored;
            to.shutdown(tcp::socket::shutdown_send, ignored);
            co_return;
        }
        if (ec) break;
        last = Clock::now();
        if (!co_await write_all(to, std::string_view(buf.data(), n))) break;
    }
    close(from);
    close(to);
}

asio::awaitable<void> idle_watch(const Clock::time_point& last) {
    for (;;) {
        co_await sleep_for(kSpliceIdle / 4);
        if (Clock::now() - last > kSpliceIdle) co_return;
    }
}

}  // namespace

asio::awaitable<void> RelayServer::State::splice(tcp::socket& a, std::string a_left, tcp::socket& b, std::string b_left) {
    if (!a_left.empty() && !co_await write_all(b, a_left)) co_return;
    if (!b_left.empty() && !co_await write_all(a, b_left)) co_return;
    auto last = Clock::now();
    auto there = pump(a, b, last);
    auto back = pump(b, a, last);
    auto both = std::move(there) && std::move(back);
    auto idle = idle_watch(last);
    co_await (std::move(both) || std::move(idle));
    close(a);
    close(b);
}

}  // namespace orvane::mesh
