#include "relay_server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <map>
#include <utility>
#include <vector>

#include "base/async_mutex.hpp"
#include "base/posix.hpp"
#include "base/log.hpp"
#include "base/log_tally.hpp"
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

constexpr std::size_t kMaxDialsPerEndpoint = 64;
constexpr std::size_t kSpliceBuffer = 64 * 1024;
// A spliced pair that carries nothing either way for this long is dropped; the endpoints' own
// keep-alive sends something every 15 s.
constexpr std::chrono::minutes kSpliceIdle{10};
// At most this many connections in all (fewer when the descriptors the process may open are
// fewer, keeping kRelayOwnDescriptors of them for the relay itself). A quarter of them may wait on
// their clients (no head read yet, or a registration before its signature), a quarter of those
// and no more than kWaitingPerSource from one address; the rest are kept for registered endpoints and the dials to them and from them,
// an eighth of all from one address.
constexpr std::size_t kMaxConnections = 4'096;
constexpr std::size_t kRelayOwnDescriptors = 64;
constexpr std::size_t kWaitingPerSource = 64;
// A socket that sends nothing for this long after it connected is closed; once its head began it
// has relay::kHeadTime for the rest.
constexpr std::chrono::seconds kSilentTime{3};
// A listener that fails to accept (out of descriptors) tries again after this.
constexpr std::chrono::milliseconds kAcceptRetry{100};
// Why a registration or a dial is refused when its address holds all the places it may.
constexpr std::string_view kTooMany = "too many connections from this address";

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

// Reads until `buffer` holds something: false when the connection ends first.
asio::awaitable<std::optional<bool>> first_bytes(tcp::socket& s, std::string& buffer) {
    if (!buffer.empty()) co_return true;
    std::array<char, 1024> chunk;
    auto [ec, n] = co_await s.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return std::nullopt;
    buffer.append(chunk.data(), n);
    co_return true;
}

template <class T>
asio::awaitable<std::optional<T>> within(const SteadyTime& time, std::chrono::milliseconds limit,
                                         asio::awaitable<std::optional<T>> op) {
    auto waited = time.sleep(limit);
    auto r = co_await (std::move(op) || std::move(waited));
    if (r.index() == 0) co_return std::get<0>(std::move(r));
    co_return std::nullopt;
}

void close(tcp::socket& s) {
    boost::system::error_code ignored;
    s.close(ignored);
}

// The relay's places (base/seats.hpp), and the sockets of the connections that wait in them, to
// be closed when they are pushed out.
struct Places {
    explicit Places(Seats::Limits limits) : seats(limits) {}
    Seats seats;
    std::map<Seats::Ticket, tcp::socket*> waiting;
};

// Holds one connection's place until it ends.
class Seat {
public:
    Seat(std::shared_ptr<Places> places, Seats::Ticket ticket) : places_(std::move(places)), ticket_(ticket) {}
    Seat(Seat&& o) noexcept : places_(std::move(o.places_)), ticket_(o.ticket_) {}
    Seat& operator=(Seat&& o) noexcept {
        if (this != &o) {
            leave();
            places_ = std::move(o.places_);
            ticket_ = o.ticket_;
        }
        return *this;
    }
    ~Seat() { leave(); }

    // False once the place was given to a newcomer.
    bool held() const { return places_ && places_->seats.holds(ticket_); }
    // While the connection waits, a newcomer that takes its place closes `socket`.
    void waits_on(tcp::socket& socket) { places_->waiting.insert_or_assign(ticket_, &socket); }
    // The connection has proven what it is: it keeps its place (see Seats::serve).
    bool serve(bool capped = true) {
        places_->waiting.erase(ticket_);
        return places_->seats.serve(ticket_, capped);
    }

private:
    void leave() {
        if (!places_) return;
        places_->seats.leave(ticket_);
        places_->waiting.erase(ticket_);
        places_.reset();
    }

    std::shared_ptr<Places> places_;
    Seats::Ticket ticket_;
};

// A socket handed from the endpoint's fresh connection to the dial it answers, with what it sent
// after its head and its place.
struct Arrival {
    tcp::socket socket;
    std::string leftover;
    Seat seat;
};

struct Registration {
    Registration(tcp::socket s, EndpointId i) : socket(std::move(s)), id(i), writing(socket.get_executor()) {}

    // One frame at a time; a registration that takes nothing for the dial wait is dropped.
    asio::awaitable<bool> send(std::string bytes, const SteadyTime& time) {
        auto guard = co_await writing.lock();
        if (!socket.is_open()) co_return false;
        auto writing_all = write_all(socket, bytes);
        auto waited = time.sleep(relay::kDialWait);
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
    State(asio::any_io_executor ex, tcp::acceptor a, SteadyTime t, Seats::Limits limits)
        : executor(ex),
          acceptor(std::move(a)),
          time(std::move(t)),
          group(ex, "relay"),
          places(std::make_shared<Places>(limits)),
          accept_failures(std::make_shared<LogTally>(spdlog::level::warn, "accepting a connection failed")) {}

    static asio::awaitable<void> accept_loop(std::shared_ptr<State> self);
    static asio::awaitable<void> serve(std::shared_ptr<State> self, tcp::socket s, Seat seat);
    asio::awaitable<void> registration(tcp::socket s, std::string leftover, Seat& seat);
    asio::awaitable<void> dial(tcp::socket s, std::string id_text, std::string leftover, Seat& seat);
    asio::awaitable<void> accept_dial(tcp::socket s, std::string token, std::string leftover, Seat seat);
    asio::awaitable<void> splice(tcp::socket& a, std::string a_left, tcp::socket& b, std::string b_left);

    const asio::any_io_executor executor;
    tcp::acceptor acceptor;
    const SteadyTime time;
    std::string url;
    TaskGroup group;
    const std::shared_ptr<Places> places;
    // Once descriptors run out the listener fails at its retry pace: a line a minute with a count.
    const std::shared_ptr<LogTally> accept_failures;
    std::map<EndpointId, std::shared_ptr<Registration>> registrations;
    std::map<std::string, oneshot::Sender<Arrival>, std::less<>> waiting;
};

RelayServer::RelayServer(std::shared_ptr<State> state) : state_(std::move(state)) {}
RelayServer::~RelayServer() = default;

Seats::Limits relay_places(std::size_t open_files) {
    const std::size_t total =
        std::clamp<std::size_t>(open_files > 2 * kRelayOwnDescriptors ? open_files - kRelayOwnDescriptors : open_files / 2,
                                16, kMaxConnections);
    return Seats::Limits{.total = total,
                         .waiting_total = total / 4,
                         .waiting_per_source = std::min(kWaitingPerSource, total / 16),
                         .served_per_source = total / 8};
}

std::string source_of(asio::ip::address address) {
    if (address.is_v6() && address.to_v6().is_v4_mapped())
        address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
    if (address.is_v4()) return address.to_string();
    // One machine is given a whole /64 as a matter of course.
    auto bytes = address.to_v6().to_bytes();
    std::fill(bytes.begin() + 8, bytes.end(), 0);
    return asio::ip::address_v6(bytes).to_string() + "/64";
}

Result<std::shared_ptr<RelayServer>> RelayServer::bind(asio::any_io_executor executor, std::string_view listen,
                                                       SteadyTime time) {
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
    auto state =
        std::make_shared<State>(executor, std::move(acceptor), std::move(time), relay_places(posix::open_files_limit()));
    std::string shown = address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
    state->url = "http://" + shown + ":" + std::to_string(bound.port());
    return std::shared_ptr<RelayServer>(new RelayServer(std::move(state)));
}

std::string RelayServer::url() const { return state_->url; }

void RelayServer::start() {
    state_->group.spawn(State::accept_loop(state_));
    state_->group.spawn(LogTally::flushing(state_->accept_failures, state_->time));
}

asio::awaitable<void> RelayServer::stop() {
    boost::system::error_code ignored;
    state_->acceptor.close(ignored);
    state_->accept_failures->stop();
    co_await state_->group.shutdown(TaskGroup::kStopLimit);
}

asio::awaitable<void> RelayServer::State::accept_loop(std::shared_ptr<State> self) {
    for (;;) {
        auto [ec, s] = co_await self->acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
        if (ec == asio::error::operation_aborted || !self->acceptor.is_open()) co_return;
        if (ec) {
            self->accept_failures->note(self->time.now(), {{"error", ec.message()}});
            co_await self->time.sleep(kAcceptRetry);
            continue;
        }
        auto remote = s.remote_endpoint(ec);
        if (ec) {
            close(s);
            continue;
        }
        auto& places = *self->places;
        auto entry = places.seats.enter(source_of(remote.address()));
        if (entry.pushed_out) {
            if (auto it = places.waiting.find(*entry.pushed_out); it != places.waiting.end()) {
                close(*it->second);
                places.waiting.erase(it);
            }
        }
        // Every place holds a registration or a dial: the newcomer goes.
        if (!entry.ticket) {
            close(s);
            continue;
        }
        self->group.spawn(serve(self, std::move(s), Seat(self->places, *entry.ticket)));
    }
}

asio::awaitable<void> RelayServer::State::serve(std::shared_ptr<State> self, tcp::socket s, Seat seat) {
    // Pushed out before it started.
    if (!seat.held()) co_return;
    seat.waits_on(s);
    boost::system::error_code ignored;
    s.set_option(tcp::no_delay(true), ignored);

    // A socket that says nothing goes soon; one that began its head has the head's time.
    std::string buffer;
    auto saying = first_bytes(s, buffer);
    if (!co_await within<bool>(self->time, kSilentTime, std::move(saying))) co_return;
    auto reading = read_head(s, buffer);
    auto end = co_await within<std::size_t>(self->time, relay::kHeadTime, std::move(reading));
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
        auto serving = self->registration(std::move(s), std::move(leftover), seat);
        co_await std::move(serving);
    } else if (dialling) {
        auto serving = self->dial(std::move(s), std::string(path.substr(6)), std::move(leftover), seat);
        co_await std::move(serving);
    } else {
        auto serving = self->accept_dial(std::move(s), std::string(path.substr(8)), std::move(leftover), std::move(seat));
        co_await std::move(serving);
    }
}

asio::awaitable<void> RelayServer::State::registration(tcp::socket s, std::string buffer, Seat& seat) {
    seat.waits_on(s);
    std::string challenge(relay::kChallengeSize, '\0');
    if (!random::bytes(challenge.data(), challenge.size())) co_return;
    auto opening = relay::switching_answer() + relay::frame(relay::Frame::challenge, challenge);
    if (!co_await write_all(s, opening)) co_return;
    auto reading = read_frame(s, buffer);
    auto hello = co_await within<relay::Parsed>(time, relay::kHeadTime, std::move(reading));
    if (!hello) co_return;
    EndpointId id{};
    bool good = hello->type == relay::Frame::hello && hello->payload.size() == id.size() + 64;
    if (good) {
        std::copy_n(hello->payload.begin(), id.size(), id.begin());
        good = verify(id, relay::signed_text(challenge), std::string_view(hello->payload).substr(id.size()));
    }
    if (!good) {
        // Anyone may try: a line each would let strangers fill the log.
        log::debug("registration refused", {{"error", "bad signature"}});
        auto refusal = relay::frame(relay::Frame::refused, "the signature does not match the endpoint id");
        co_await write_all(s, refusal);
        co_return;
    }
    // A registered endpoint keeps its place, within what one address may hold.
    if (!seat.serve()) {
        auto refusal = relay::frame(relay::Frame::refused, kTooMany);
        co_await write_all(s, refusal);
        co_return;
    }
    auto reg = std::make_shared<Registration>(std::move(s), id);
    auto& slot = registrations[id];
    if (auto older = std::exchange(slot, reg)) {
        // The newer registration wins; the older one learns why it was dropped.
        group.spawn([](std::shared_ptr<Registration> r, SteadyTime t) -> asio::awaitable<void> {
            auto refusal = relay::frame(relay::Frame::refused, relay::kReplaced);
            auto sending = r->send(std::move(refusal), t);
            co_await std::move(sending);
            close(r->socket);
        }(older, time));
    }
    auto id_text = to_text(id);
    log::info("endpoint registered", {{"id", id_text}});
    auto registered = relay::frame(relay::Frame::registered, "");
    auto sending = reg->send(std::move(registered), time);
    if (co_await std::move(sending)) {
        for (;;) {
            auto next = read_frame(reg->socket, buffer);
            auto f = co_await within<relay::Parsed>(time, relay::kRegistrationIdle, std::move(next));
            if (!f || f->type != relay::Frame::ping) break;
            auto pong = relay::frame(relay::Frame::pong, f->payload);
            auto ponging = reg->send(std::move(pong), time);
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

asio::awaitable<void> RelayServer::State::dial(tcp::socket s, std::string id_text, std::string leftover, Seat& seat) {
    seat.waits_on(s);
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
    // A dial of a registered endpoint keeps its place, within what one address may hold.
    if (!seat.serve()) {
        co_await answer(s, 503, "Service Unavailable", kTooMany);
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
    auto dialling = reg->send(std::move(dial_frame), time);
    if (!co_await std::move(dialling)) {
        co_await answer(s, 502, "Bad Gateway", "the endpoint's registration failed");
        co_return;
    }
    auto arriving = rx.recv();
    auto waited = time.sleep(relay::kDialWait);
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

asio::awaitable<void> RelayServer::State::accept_dial(tcp::socket s, std::string token, std::string leftover,
                                                     Seat seat) {
    seat.waits_on(s);
    auto found = waiting.find(token);
    if (found == waiting.end()) {
        co_await answer(s, 404, "Not Found", "no dial waits under this token");
        co_return;
    }
    auto tx = std::move(found->second);
    waiting.erase(found);
    // The endpoint answers a dial it was asked for: bounded by the dials, not by its address.
    seat.serve(false);
    tx.send(Arrival{std::move(s), std::move(leftover), std::move(seat)});
}

namespace {

asio::awaitable<void> pump(tcp::socket& from, tcp::socket& to, Clock::time_point& last, const SteadyTime& time) {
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
        last = time.now();
        if (!co_await write_all(to, std::string_view(buf.data(), n))) break;
    }
    close(from);
    close(to);
}

asio::awaitable<void> idle_watch(const Clock::time_point& last, const SteadyTime& time) {
    for (;;) {
        co_await time.sleep(kSpliceIdle / 4);
        if (time.now() - last > kSpliceIdle) co_return;
    }
}

}  // namespace

asio::awaitable<void> RelayServer::State::splice(tcp::socket& a, std::string a_left, tcp::socket& b, std::string b_left) {
    if (!a_left.empty() && !co_await write_all(b, a_left)) co_return;
    if (!b_left.empty() && !co_await write_all(a, b_left)) co_return;
    auto last = time.now();
    auto there = pump(a, b, last, time);
    auto back = pump(b, a, last, time);
    auto both = std::move(there) && std::move(back);
    auto idle = idle_watch(last, time);
    co_await (std::move(both) || std::move(idle));
    close(a);
    close(b);
}

}  // namespace orvane::mesh
