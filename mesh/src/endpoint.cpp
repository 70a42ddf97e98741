#include "endpoint.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <deque>
#include <map>

#include "base/backoff.hpp"
#include "base/event.hpp"
#include "base/log.hpp"
#include "base/log_tally.hpp"
#include "base/posix.hpp"
#include "base/task_group.hpp"
#include "base/text.hpp"
#include "connection.hpp"
#include "crowd.hpp"
#include "pipe.hpp"
#include "relay_client.hpp"
#include "tls.hpp"

namespace orvane::mesh {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

const TransportConfig& mesh_transport_config() {
    static const TransportConfig config{};
    return config;
}

RelayMap relay_map_of(const RelayUrl& relay) { return {relay}; }

namespace {
// Descriptors kept from the mesh: a quarter of the limit and at least 256, for the store's
// database and journal, the local doors' listeners and connections, and each agent's and job's
// pipes (a station with dozens of sessions holds about a hundred).
constexpr std::size_t kDescriptorReserve = 256;
}  // namespace

std::size_t connection_cap(std::size_t open_files) {
    const std::size_t reserve = std::max(kDescriptorReserve, open_files / 4);
    // Under twice the reserve, half of what there is.
    return open_files >= 2 * reserve ? open_files - reserve : open_files / 2;
}

std::string DirectAddr::text() const { return (ip.find(':') != std::string::npos ? "[" + ip + "]" : ip) + ":" + std::to_string(port); }

std::string CloseReason::text() const {
    switch (kind) {
    case Kind::application:
        return "closed by the peer (code " + std::to_string(code) + ")" + (reason.empty() ? "" : ": " + reason);
    case Kind::local:
        return "closed here (code " + std::to_string(code) + ")" + (reason.empty() ? "" : ": " + reason);
    case Kind::timed_out:
        return "timed out: " + reason;
    case Kind::transport:
        break;
    }
    return reason;
}

namespace detail {

namespace {

// The front door: handshakes under way from direct connections, 256 in all and 16 from one
// address (a member's client needs one at a time, an office behind one address a few). When
// either is full the newcomer takes the place of the oldest: a silent socket cannot keep out the
// ones after it.
constexpr std::size_t kDirectHandshakes = 256;
constexpr std::size_t kHandshakesPerAddress = 16;
// Relayed dials shake hands in places of their own, so that a flood of direct sockets cannot shut
// out the members who come through a relay, nor the reverse: as many as a relay lets wait for one
// endpoint.
constexpr std::size_t kRelayedHandshakes = 64;
// Connections that finished their handshake and wait for admission: 256 direct ones in all and 64
// from one address, 128 through one relay and 256 through all relays. A member's client presents
// its credential as soon as it is connected, so it is admitted long before that many newer
// connections from its address (or its relay) push it out: four times the handshakes one address
// may have under way, as those are what can complete meanwhile. A stranger's stays no longer.
constexpr std::size_t kWaitingDirect = 256;
constexpr std::size_t kWaitingPerAddress = 64;
constexpr std::size_t kWaitingPerRelay = 128;
constexpr std::size_t kWaitingRelayed = 256;
// Dials of one relay being answered at once: a relay cannot make us open more.
constexpr std::size_t kMaxDialsInFlight = 64;
// A listener that fails to accept (out of descriptors) tries again after this.
constexpr std::chrono::milliseconds kAcceptRetry{100};

// Where an attempt comes from, for its share of the door: the address of a direct peer (an IPv6
// one by its /64, the least a host is given), the relay of a relayed one.
std::string source_of(const tcp::endpoint& peer) {
    auto a = peer.address();
    if (a.is_v6() && a.to_v6().is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
    if (a.is_v4()) return a.to_string();
    auto bytes = a.to_v6().to_bytes();
    std::fill(bytes.begin() + 8, bytes.end(), 0);
    return asio::ip::address_v6(bytes).to_string() + "/64";
}

void mesh_log(spdlog::level::level_enum level, std::string_view message, log::Fields fields) {
    log::event(level, message, fields, "mesh");
}

asio::awaitable<void> sleep_until(Clock::time_point when) {
    asio::steady_timer t(co_await asio::this_coro::executor, when);
    co_await t.async_wait(asio::use_awaitable);
}

Status check(const TransportConfig& c) {
    if (c.max_frame_size < 16'384 || c.max_frame_size > 16'777'215) return fail("max_frame_size must be 16384 to 16777215");
    if (c.stream_window == 0 || c.stream_window > 0x7fff'ffff || c.connection_window == 0 ||
        c.connection_window > 0x7fff'ffff)
        return fail("flow-control windows must be 1 to 2147483647");
    if (c.stream_start == 0 || c.stream_start > c.stream_window) return fail("stream_start must be 1 to stream_window");
    if (c.send_buffer == 0 || c.max_streams == 0) return fail("send_buffer and max_streams must not be 0");
    return {};
}

}  // namespace

struct RelaySlot {
    explicit RelaySlot(RelayUrl u) : url(std::move(u)) {}
    const RelayUrl url;
    bool registered = false;
    bool stopping = false;
    std::size_t dials = 0;
    Event stop;
};

// Places for attempts of one kind (handshakes or connections waiting for admission, direct or
// relayed) and who holds each.
template <class Holder>
struct Door {
    explicit Door(Crowd::Limits limits) : crowd(limits) {}
    Crowd crowd;
    std::map<Crowd::Ticket, Holder> holders;
};

struct PendingIncoming {
    PendingIncoming(std::shared_ptr<EndpointCore> e, Pipe p, Path pa, std::string from, Clock::time_point at);
    ~PendingIncoming();
    std::shared_ptr<EndpointCore> endpoint;
    Pipe pipe;
    Path path;
    // Its share of the door (see source_of).
    const std::string source;
    // When the connection (or its dial) arrived, and when its pipe was ready for the handshake.
    Clock::time_point arrived;
    Clock::time_point ready;
    // Its place at the front door: none once it left or was pushed out.
    Crowd::Ticket ticket = 0;
    std::shared_ptr<Cut> cut = std::make_shared<Cut>();
    // Where the attempt and its connection run until the connection is admitted.
    std::optional<Lane> lane;
    bool relayed() const { return path.kind == Path::Kind::relay; }
};

// The endpoint inside.
//
// Invariants:
// 1. Loop only. `pending` counts the attempts that arrived and are neither completed nor dropped.
// 2. `registered` counts the slots whose `registered` is set; online means it is not 0.
// 3. `closing` is set once, by close(); from then on nothing is accepted or registered, and every
//    background coroutine of the group ends.
// 4. Every pending attempt holds a place in `shaking` or `shaking_relayed` until it leaves or is
//    pushed out; every accepted connection that is neither admitted nor closed holds one in
//    `waiting` or `waiting_relayed`. The holders' maps name exactly the tickets held.
// 5. Pending attempts and connections that hold their socket stay within `max_connections`: a
//    newcomer past it pushes out the oldest connection that waits for admission (else the oldest
//    handshake), and is refused only when every one is admitted.
struct EndpointCore : std::enable_shared_from_this<EndpointCore> {
    EndpointCore(asio::any_io_executor ex, EndpointOptions o, std::shared_ptr<PeerTls> t)
        : executor(ex),
          options(std::move(o)),
          id(public_key_of(options.secret)),
          tls(std::move(t)),
          max_connections(options.max_connections ? options.max_connections : connection_cap(posix::open_files_limit())),
          group(ex, "mesh"),
          shaking(share(kDirectHandshakes, kHandshakesPerAddress, 4)),
          shaking_relayed(share(kRelayedHandshakes, kRelayedHandshakes, 8)),
          waiting(share(kWaitingDirect, kWaitingPerAddress, 4)),
          waiting_relayed(share(kWaitingRelayed, kWaitingPerRelay, 4)),
          accept_failures(std::make_shared<LogTally>(spdlog::level::warn, "accepting a connection failed",
                                                     kTallyInterval, "mesh")) {}

    // A door's limits: the default, or a share (1/`fraction`) of the connections the endpoint may
    // hold when that is less.
    Crowd::Limits share(std::size_t total, std::size_t per_source, std::size_t fraction) const {
        const std::size_t t = std::max<std::size_t>(1, std::min(total, max_connections / fraction));
        return Crowd::Limits{t, std::min(per_source, t)};
    }

    // Takes a place at the front door for `p`, pushing out the attempt it replaces.
    void enter_door(PendingIncoming& p);
    void leave_door(PendingIncoming& p);
    // Takes a place among those that wait for admission for the accepted connection.
    void enter_waiting(const std::shared_ptr<ConnCore>& c, const std::string& source, bool relayed);
    // Connections that hold a socket, and attempts under way.
    std::size_t held();
    // Makes room for one more connection under `max_connections`; false when every one is admitted.
    bool make_room();
    void push_out_attempt(Door<PendingIncoming*>& door, Crowd::Ticket ticket);
    void push_out_waiting(Door<std::weak_ptr<ConnCore>>& door, Crowd::Ticket ticket);

    void start_relay(const RelayUrl& url);
    // A dialler's handshake on a pipe that `pipe` holds, or its error; the connection is tracked.
    asio::awaitable<Result<Connection>> attempt(Result<Pipe> pipe, Path path, EndpointId id, std::string alpn,
                                                Clock::time_point deadline);
    void push(std::unique_ptr<PendingIncoming> p);
    void track(const Connection& c);
    asio::awaitable<void> close();

    static asio::awaitable<void> accept_loop(std::shared_ptr<EndpointCore> self);
    static asio::awaitable<void> relay_loop(std::shared_ptr<EndpointCore> self, std::shared_ptr<RelaySlot> slot);
    static asio::awaitable<void> answer(std::shared_ptr<EndpointCore> self, std::shared_ptr<RelaySlot> slot,
                                        std::string token);

    // Constant after construction.
    const asio::any_io_executor executor;
    const EndpointOptions options;
    const EndpointId id;
    const std::shared_ptr<PeerTls> tls;
    const std::size_t max_connections;

    // Loop only.
    TaskGroup group;
    std::optional<tcp::acceptor> acceptor;
    std::vector<DirectAddr> direct;
    std::deque<std::unique_ptr<PendingIncoming>> queue;
    Event queue_ev;
    std::size_t pending = 0;
    std::vector<std::shared_ptr<RelaySlot>> relays;
    std::size_t registered = 0;
    Event online_ev;
    std::vector<std::weak_ptr<ConnCore>> connections;
    Door<PendingIncoming*> shaking, shaking_relayed;
    Door<std::weak_ptr<ConnCore>> waiting, waiting_relayed;
    std::shared_ptr<LogTally> accept_failures;
    bool closing = false;
    bool closed = false;
    Event closed_ev;
};

struct EndpointUse {
    explicit EndpointUse(std::shared_ptr<EndpointCore> c) : core(std::move(c)) {}
    // The last handle gone closes the endpoint.
    ~EndpointUse() {
        if (core->closing) return;
        asio::co_spawn(core->executor, [](std::shared_ptr<EndpointCore> c) -> asio::awaitable<void> {
            co_await c->close();
        }(core), asio::detached);
    }
    std::shared_ptr<EndpointCore> core;
};

PendingIncoming::PendingIncoming(std::shared_ptr<EndpointCore> e, Pipe p, Path pa, std::string from,
                                 Clock::time_point at)
    : endpoint(std::move(e)), pipe(std::move(p)), path(std::move(pa)), source(std::move(from)), arrived(at),
      ready(endpoint->options.transport.time.now()), lane(Lane::on(endpoint->executor)) {
    ++endpoint->pending;
}

PendingIncoming::~PendingIncoming() {
    endpoint->leave_door(*this);
    --endpoint->pending;
}

void EndpointCore::enter_door(PendingIncoming& p) {
    auto& door = p.relayed() ? shaking_relayed : shaking;
    auto entry = door.crowd.enter(p.source);
    p.ticket = entry.ticket;
    door.holders.emplace(entry.ticket, &p);
    if (entry.pushed_out) push_out_attempt(door, *entry.pushed_out);
}

void EndpointCore::leave_door(PendingIncoming& p) {
    if (p.ticket == 0) return;
    auto& door = p.relayed() ? shaking_relayed : shaking;
    door.crowd.leave(p.ticket);
    door.holders.erase(p.ticket);
    p.ticket = 0;
}

void EndpointCore::push_out_attempt(Door<PendingIncoming*>& door, Crowd::Ticket ticket) {
    door.crowd.leave(ticket);
    auto it = door.holders.find(ticket);
    if (it == door.holders.end()) return;
    PendingIncoming* p = it->second;
    door.holders.erase(it);
    p->ticket = 0;
    // Not taken by accept() yet: it goes with its socket. Else its handshake is cut.
    auto queued = std::find_if(queue.begin(), queue.end(), [&](const auto& q) { return q.get() == p; });
    if (queued != queue.end()) queue.erase(queued);
    else (*p->cut)();
}

void EndpointCore::enter_waiting(const std::shared_ptr<ConnCore>& c, const std::string& source, bool relayed) {
    if (c->admitted() || c->close_reason()) return;
    auto& door = relayed ? waiting_relayed : waiting;
    auto entry = door.crowd.enter(source);
    door.holders.emplace(entry.ticket, c);
    c->on_settled([weak = weak_from_this(), relayed, ticket = entry.ticket] {
        auto e = weak.lock();
        if (!e) return;
        auto& door = relayed ? e->waiting_relayed : e->waiting;
        door.crowd.leave(ticket);
        door.holders.erase(ticket);
    });
    if (entry.pushed_out) push_out_waiting(door, *entry.pushed_out);
}

void EndpointCore::push_out_waiting(Door<std::weak_ptr<ConnCore>>& door, Crowd::Ticket ticket) {
    door.crowd.leave(ticket);
    auto it = door.holders.find(ticket);
    if (it == door.holders.end()) return;
    auto c = it->second.lock();
    door.holders.erase(it);
    if (c) c->close(options.crowded_code, options.crowded_reason);
}

std::size_t EndpointCore::held() {
    std::erase_if(connections, [](const auto& w) {
        auto c = w.lock();
        return !c || !c->holds_socket();
    });
    return connections.size() + pending;
}

bool EndpointCore::make_room() {
    if (held() < max_connections) return true;
    // The oldest that waits for admission goes first, then the oldest handshake.
    for (auto* door : {&waiting, &waiting_relayed})
        if (auto oldest = door->crowd.oldest()) {
            push_out_waiting(*door, *oldest);
            return true;
        }
    for (auto* door : {&shaking, &shaking_relayed})
        if (auto oldest = door->crowd.oldest()) {
            push_out_attempt(*door, *oldest);
            return true;
        }
    return false;
}

void EndpointCore::push(std::unique_ptr<PendingIncoming> p) {
    enter_door(*p);
    queue.push_back(std::move(p));
    queue_ev.notify();
}

void EndpointCore::track(const Connection& c) {
    std::erase_if(connections, [](const auto& w) { return w.expired(); });
    connections.push_back(ConnCore::of(c));
}

asio::awaitable<Result<Connection>> EndpointCore::attempt(Result<Pipe> pipe, Path path, EndpointId peer,
                                                         std::string alpn, Clock::time_point deadline) {
    if (!pipe) co_return fail(std::move(pipe.error()));
    Handshake h{tls, options.transport, false, std::move(*pipe), std::move(path), peer, std::move(alpn), deadline, &group};
    auto establishing = ConnCore::establish(std::move(h));
    auto c = co_await std::move(establishing);
    if (c) track(*c);
    co_return c;
}

void EndpointCore::start_relay(const RelayUrl& url) {
    for (const auto& s : relays)
        if (s->url == url) return;
    auto slot = std::make_shared<RelaySlot>(url);
    relays.push_back(slot);
    group.spawn(relay_loop(shared_from_this(), slot));
}

asio::awaitable<void> EndpointCore::accept_loop(std::shared_ptr<EndpointCore> self) {
    auto& e = *self;
    for (;;) {
        auto [ec, socket] = co_await e.acceptor->async_accept(asio::as_tuple(asio::use_awaitable));
        if (e.closing) co_return;
        if (ec) {
            if (ec == asio::error::operation_aborted) co_return;
            e.accept_failures->note(e.options.transport.time.now(), {{"error", ec.message()}});
            co_await sleep_until(Clock::now() + kAcceptRetry);
            continue;
        }
        boost::system::error_code unknown;
        const auto peer = socket.remote_endpoint(unknown);
        if (unknown || !e.make_room()) {
            // Gone already, or every connection held is a member's: dropped before it costs anything.
            boost::system::error_code ignored;
            socket.close(ignored);
            continue;
        }
        Pipe pipe(std::move(socket));
        auto remote = pipe.remote();
        e.push(std::make_unique<PendingIncoming>(self, std::move(pipe), Path{Path::Kind::direct, remote, true},
                                                 source_of(peer), e.options.transport.time.now()));
    }
}

asio::awaitable<void> EndpointCore::relay_loop(std::shared_ptr<EndpointCore> self, std::shared_ptr<RelaySlot> slot) {
    auto& e = *self;
    const auto& config = e.options.transport;
    Backoff backoff(config.relay_retry_first, config.relay_retry_max);
    std::weak_ptr<EndpointCore> weak = self;
    RegistrationHooks hooks{
        [weak, slot] {
            auto e = weak.lock();
            if (!e || slot->registered) return;
            slot->registered = true;
            ++e->registered;
            e->online_ev.notify();
            mesh_log(spdlog::level::info, "registered at a relay", {{"relay", slot->url.text()}});
        },
        [weak, slot](std::string token) {
            auto e = weak.lock();
            if (!e || e->closing || slot->stopping || slot->dials >= kMaxDialsInFlight) return;
            e->group.spawn(answer(e, slot, std::move(token)));
        }};
    while (!slot->stopping && !e.closing) {
        auto registering = relay_register(e.executor, slot->url, e.options.secret, config, hooks);
        auto stopped = slot->stop.wait();
        auto ended = co_await (std::move(registering) || std::move(stopped));
        bool was_registered = slot->registered;
        if (slot->registered) {
            slot->registered = false;
            --e.registered;
        }
        if (ended.index() == 1 || slot->stopping || e.closing) break;
        const auto& error = std::get<0>(ended);
        // Another endpoint with this key took the registration: the two take turns, each waiting
        // longer, rather than at the pace of a lost connection.
        bool replaced = error.is(kReplaced);
        mesh_log(replaced ? spdlog::level::warn : spdlog::level::info, "not registered at a relay",
                 {{"relay", slot->url.text()}, {"error", error.full()}});
        if (was_registered && !replaced) backoff.reset();
        auto sleeping = sleep_until(Clock::now() + backoff.next());
        auto stopped_early = slot->stop.wait();
        auto slept = co_await (std::move(sleeping) || std::move(stopped_early));
        if (slept.index() == 1) break;
    }
}

asio::awaitable<void> EndpointCore::answer(std::shared_ptr<EndpointCore> self, std::shared_ptr<RelaySlot> slot,
                                           std::string token) {
    auto& e = *self;
    ++slot->dials;
    const auto& time = e.options.transport.time;
    auto arrived = time.now();
    auto answering = relay_answer(e.executor, slot->url, token);
    auto pipe = co_await within(time, arrived + e.options.transport.handshake_limit, std::move(answering), "answering a dial");
    --slot->dials;
    if (!pipe) {
        mesh_log(spdlog::level::info, "answering a dial failed", {{"relay", slot->url.text()}, {"error", pipe.error().full()}});
        co_return;
    }
    if (e.closing || !e.make_room()) co_return;
    e.push(std::make_unique<PendingIncoming>(self, std::move(*pipe), Path{Path::Kind::relay, slot->url.text(), true},
                                             slot->url.text(), arrived));
}

asio::awaitable<void> EndpointCore::close() {
    auto self = shared_from_this();
    if (closing) {
        while (!closed) co_await closed_ev.wait();
        co_return;
    }
    closing = true;
    if (acceptor) {
        boost::system::error_code ignored;
        acceptor->close(ignored);
    }
    queue.clear();
    queue_ev.notify();
    accept_failures->stop();
    for (auto& slot : relays) {
        slot->stopping = true;
        slot->stop.notify();
    }
    for (auto& w : connections)
        if (auto c = w.lock()) c->close(0, "endpoint closed");
    // Connections flush their GOAWAY within the close limit; a straggler is stopped after that.
    auto grace = options.transport.close_limit + std::chrono::milliseconds(500);
    co_await group.wait(grace);
    co_await group.shutdown(TaskGroup::kStopLimit);
    closed = true;
    closed_ev.notify();
}

}  // namespace detail

using detail::EndpointCore;
using detail::PendingIncoming;

// ---- Incoming ----

Incoming::Incoming(std::unique_ptr<PendingIncoming> pending) : pending_(std::move(pending)) {}
Incoming::Incoming(Incoming&&) noexcept = default;
Incoming& Incoming::operator=(Incoming&&) noexcept = default;
Incoming::~Incoming() = default;

const std::string& Incoming::remote() const { return pending_->path.where; }

asio::any_io_executor Incoming::executor() const {
    return pending_->lane ? pending_->lane->executor() : pending_->endpoint->executor;
}

asio::awaitable<Result<Connection>> Incoming::complete() && {
    auto p = std::move(pending_);
    if (!p) co_return fail("the attempt was already completed");
    auto endpoint = p->endpoint;
    const auto& config = endpoint->options.transport;
    if (!p->ticket) co_return fail(std::string(detail::kPushedOut));
    detail::Handshake h{endpoint->tls, config, true, std::move(p->pipe), p->path, {}, {},
                        p->arrived + config.handshake_limit, &endpoint->group, p->ready + config.hello_limit, p->cut,
                        endpoint->options.handshake_pool ? &endpoint->options.handshake_pool.get() : nullptr,
                        p->lane};
    auto establishing = detail::ConnCore::establish(std::move(h));
    auto c = co_await std::move(establishing);
    if (!c) co_return c;
    auto core = detail::ConnCore::of(*c);
    if (p->cut->done) {
        core->break_off(CloseReason::Kind::transport, std::string(detail::kPushedOut));
        co_return fail(std::string(detail::kPushedOut));
    }
    endpoint->track(*c);
    endpoint->enter_waiting(core, p->source, p->relayed());
    co_return c;
}

// ---- MeshEndpoint ----

MeshEndpoint::MeshEndpoint(std::shared_ptr<detail::EndpointUse> use) : use_(std::move(use)) {}

Result<MeshEndpoint> MeshEndpoint::bind(asio::any_io_executor executor, EndpointOptions options) {
    if (auto s = detail::check(options.transport); !s) return fail(std::move(s.error()).context("bad transport settings"));
    if (options.alpns.empty()) return fail("an endpoint needs one ALPN at least");
    auto tls = detail::PeerTls::make(options.secret, options.alpns);
    if (!tls) return fail(std::move(tls.error()));
    auto core = std::make_shared<EndpointCore>(executor, std::move(options), std::move(*tls));
    const auto& o = core->options;
    if (o.ip_transports) {
        boost::system::error_code ec;
        auto address = asio::ip::make_address(o.listen.ip, ec);
        if (ec) return fail("not an IP address: " + o.listen.ip);
        tcp::acceptor acceptor(executor);
        tcp::endpoint where(address, o.listen.port);
        acceptor.open(where.protocol(), ec);
        if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
        if (!ec) acceptor.bind(where, ec);
        if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
        if (ec) return fail(Error::from(ec, "listening on " + o.listen.text()));
        auto bound = acceptor.local_endpoint(ec);
        std::string ip = address.is_unspecified() ? (address.is_v6() ? "::1" : "127.0.0.1") : address.to_string();
        core->direct.push_back(DirectAddr{ip, bound.port()});
        core->acceptor.emplace(std::move(acceptor));
        core->group.spawn(EndpointCore::accept_loop(core));
    }
    for (const auto& r : o.relays) core->start_relay(r);
    core->group.spawn(LogTally::flushing(core->accept_failures, o.transport.time));
    return MeshEndpoint(std::make_shared<detail::EndpointUse>(core));
}

const EndpointId& MeshEndpoint::id() const { return use_->core->id; }
std::string MeshEndpoint::id_text() const { return to_text(use_->core->id); }
std::vector<DirectAddr> MeshEndpoint::direct_addresses() const { return use_->core->direct; }

EndpointAddr MeshEndpoint::addr() const {
    return EndpointAddr{id(), relays(), direct_addresses()};
}

asio::awaitable<bool> MeshEndpoint::online(std::chrono::milliseconds limit) const {
    auto core = use_->core;
    auto deadline = detail::Clock::now() + limit;
    asio::steady_timer timer(core->executor, deadline);
    while (core->registered == 0) {
        if (detail::Clock::now() >= deadline || core->closing) co_return false;
        auto woken = core->online_ev.wait();
        auto timed = timer.async_wait(asio::as_tuple(asio::use_awaitable));
        auto r = co_await (std::move(woken) || std::move(timed));
        if (r.index() == 1) co_return core->registered > 0;
    }
    co_return true;
}

asio::awaitable<std::optional<Incoming>> MeshEndpoint::accept() const {
    auto core = use_->core;
    for (;;) {
        if (!core->queue.empty()) {
            auto p = std::move(core->queue.front());
            core->queue.pop_front();
            co_return Incoming(std::move(p));
        }
        if (core->closing) co_return std::nullopt;
        co_await core->queue_ev.wait();
    }
}

asio::awaitable<Result<Connection>> MeshEndpoint::connect(EndpointAddr addr, std::string alpn) const {
    auto core = use_->core;
    if (core->closing) co_return fail("the endpoint is closed");
    const auto& config = core->options.transport;
    std::vector<std::string> failures;
    if (core->options.ip_transports) {
        for (const auto& d : addr.direct) {
            auto deadline = config.time.now() + config.handshake_limit;
            auto connecting = detail::Pipe::connect(core->executor, d.ip, d.port);
            auto pipe = co_await detail::within(config.time, deadline, std::move(connecting), "connecting");
            Path path{Path::Kind::direct, d.text(), true};
            auto attempting = core->attempt(std::move(pipe), std::move(path), addr.id, alpn, deadline);
            auto c = co_await std::move(attempting);
            if (c) co_return c;
            failures.push_back(d.text() + ": " + c.error().full());
        }
    }
    for (const auto& r : addr.relays) {
        auto deadline = config.time.now() + config.handshake_limit;
        auto dialling = detail::relay_dial(core->executor, r, addr.id);
        auto pipe = co_await detail::within(config.time, deadline, std::move(dialling), "dialling");
        Path path{Path::Kind::relay, r.text(), true};
        auto attempting = core->attempt(std::move(pipe), std::move(path), addr.id, alpn, deadline);
        auto c = co_await std::move(attempting);
        if (c) co_return c;
        failures.push_back(r.text() + ": " + c.error().full());
    }
    if (failures.empty()) co_return fail("no address to connect to " + to_text(addr.id));
    co_return fail(Error(text::join(failures, "; ")).context("cannot connect to " + to_text(addr.id).substr(0, 12)));
}

void MeshEndpoint::add_relay(const RelayUrl& url) const {
    auto core = use_->core;
    if (core->closing) return;
    core->start_relay(url);
}

void MeshEndpoint::remove_relay(std::string_view url) const {
    auto& relays = use_->core->relays;
    auto it = std::find_if(relays.begin(), relays.end(), [&](const auto& s) { return s->url.text() == url; });
    if (it == relays.end()) return;
    (*it)->stopping = true;
    (*it)->stop.notify();
    relays.erase(it);
}

std::vector<RelayUrl> MeshEndpoint::relays() const {
    std::vector<RelayUrl> out;
    for (const auto& s : use_->core->relays) out.push_back(s->url);
    return out;
}

std::vector<RelayUrl> MeshEndpoint::default_relays() const { return use_->core->options.public_relays; }

asio::awaitable<void> MeshEndpoint::close() const {
    auto core = use_->core;
    co_await core->close();
}

}  // namespace orvane::mesh
