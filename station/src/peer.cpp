#include "peer.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/object.hpp>

#include <utility>

#include "base/json.hpp"
#include "base/try.hpp"
#include "endpoint_id.hpp"
#include "mesh.hpp"
#include "remote/remote.hpp"
#include "server.hpp"

namespace orvane::station {

namespace asio = boost::asio;
namespace bj = boost::json;
using namespace asio::experimental::awaitable_operators;
using std::chrono::milliseconds;

namespace {

// `op`'s outcome, or nothing once `limit` passed first (and `op` was cancelled).
template <class T>
asio::awaitable<std::optional<T>> within(asio::awaitable<T> op, milliseconds limit) {
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    auto r = co_await (std::move(op) || timer.async_wait(asio::use_awaitable));
    if (r.index() == 1) co_return std::nullopt;
    co_return std::move(std::get<0>(r));
}

std::string seconds_text(milliseconds d) {
    return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(d).count()) + "s";
}

const bj::value* member(const bj::value& v, std::string_view key) {
    const auto* o = v.if_object();
    return o ? o->if_contains(key) : nullptr;
}

bj::object error_answer(std::string message) {
    bj::object o;
    o["error"] = message;
    return o;
}

// The answer to one envelope; every refusal is an answer, never the connection's end.
asio::awaitable<bj::object> answer_of(std::string_view bytes, const std::string& caller, const SharedCloud& cloud) {
    auto envelope = json::parse(bytes);
    if (!envelope) co_return error_answer(envelope.error().message());
    const auto* named = member(*envelope, "workspace");
    if (!named || !named->is_string()) co_return error_answer("workspace missing");
    auto workspace = peer_workspace(cloud, caller, std::string_view(named->as_string()));
    if (!workspace) co_return error_answer(workspace.error().message());
    const auto& slot = cloud.links().peer_answer;
    if (!slot || !*slot) co_return error_answer("station is starting");
    const PeerAnswer answer = *slot;
    const auto* request = member(*envelope, "request");
    auto answering = answer(caller, std::move(*workspace), request ? *request : bj::value());
    auto result = co_await std::move(answering);
    if (!result) co_return error_answer(result.error().message());
    bj::object o;
    o["result"] = std::move(*result);
    co_return o;
}

asio::awaitable<void> pause(milliseconds d) {
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    co_await timer.async_wait(asio::use_awaitable);
}

asio::awaitable<Result<bj::value>> answer_through(AppSlot slot, std::string caller, std::string workspace,
                                                  bj::value request) {
    auto app = slot ? *slot : nullptr;
    if (!app || !app->remote()) co_return fail("station is starting");
    // Held for the whole answer: the application may be taken down meanwhile.
    auto remote = app->remote();
    auto answering = remote->answer(std::move(request), std::move(workspace), std::move(caller));
    co_return co_await std::move(answering);
}

// The caller the remote-task service is given: each call goes through `peers`, which the copy of
// this function a call holds keeps alive to its end.
remote::Caller caller_of(std::shared_ptr<PeerCaller> peers) {
    return [peers = std::move(peers)](std::string station, bj::value request) {
        return peers->call(std::move(station), std::move(request));
    };
}

}  // namespace

PeerAnswer answer_by_app(AppSlot slot) {
    return [slot = std::move(slot)](std::string caller, std::string workspace, bj::value request) {
        return answer_through(slot, std::move(caller), std::move(workspace), std::move(request));
    };
}

asio::awaitable<void> peer_task(std::shared_ptr<SharedCloud> cloud, mesh::MeshEndpoint endpoint, PeerLimits limits,
                                PeerTaskSettings settings) {
    const AppSlot slot = cloud->links().app_slot;
    if (!slot) co_return;
    while (!*slot) co_await pause(settings.app_poll);
    const auto remote = (*slot)->remote();
    if (!remote) co_return;
    remote->attach(caller_of(std::make_shared<PeerCaller>(std::move(endpoint), cloud, limits)));
    for (;;) {
        // The flag first, then the roster.
        const bool current = cloud->roster_current();
        std::string workspace;
        std::vector<std::string> peers;
        cloud->with_state([&](const CloudState& s) {
            workspace = s.workspace;
            for (const auto& peer : s.peers)
                if (const auto* id = member(peer, "id"); id && id->is_string()) peers.emplace_back(id->as_string());
        });
        auto sweeping = remote->sweep(std::move(workspace), std::move(peers), current);
        co_await std::move(sweeping);
        co_await pause(settings.sweep);
    }
}

Result<std::string> peer_workspace(const SharedCloud& cloud, std::string_view station,
                                   std::optional<std::string_view> workspace) {
    if (!cloud.roster_current()) return fail("workspace peer roster is not current; waiting for the control plane");
    return cloud.with_state([&](const CloudState& s) -> Result<std::string> {
        const auto outside = [](std::string_view text) {
            Error e{std::string(text)};
            e.tag(remote::kOutside);
            return fail(std::move(e));
        };
        if (s.removed_at || (workspace && *workspace != s.workspace)) return outside("station is outside this workspace");
        bool listed = false;
        for (const auto& peer : s.peers) {
            const auto* id = member(peer, "id");
            if (id && id->is_string() && id->as_string() == station) {
                listed = true;
                break;
            }
        }
        if (!listed || station == s.station) return outside("peer is not another station in this workspace");
        return s.workspace;
    });
}

asio::awaitable<Error> serve_peer(mesh::Connection connection, std::string caller, std::shared_ptr<SharedCloud> cloud,
                                  PeerLimits limits) {
    if (auto checked = peer_workspace(*cloud, caller, std::nullopt); !checked) co_return std::move(checked.error());
    // A station of the workspace: its calls may follow each other at once.
    connection.admit();
    for (;;) {
        auto next = within(connection.accept_bi(), limits.next_stream);
        auto stream = co_await std::move(next);
        if (!stream) co_return Error("no request within " + seconds_text(limits.next_stream));
        if (!*stream) co_return std::move(stream->error());
        auto bi = std::move(**stream);

        auto reading = within(bi.recv.read_to_end(kPeerMessageLimit), limits.envelope);
        auto bytes = co_await std::move(reading);
        if (!bytes) co_return Error("no whole request within " + seconds_text(limits.envelope));
        if (!*bytes) co_return std::move(bytes->error()).context("reading a request");

        auto answering = answer_of(**bytes, caller, *cloud);
        const bj::object answer = co_await std::move(answering);
        const std::string text = json::write(answer);
        // The caller takes the answer at its own pace: the writing counts into the wait for it to
        // be taken, so that a caller that never reads cannot hold the connection's task.
        auto sending = [](mesh::SendStream& send, const std::string& text) -> asio::awaitable<Status> {
            if (auto w = co_await send.write_all(text); !w) co_return w;
            if (auto f = send.finish(); !f) co_return f;
            auto taken = co_await send.received();
            // A caller that stopped the stream after the answer went out is done with it.
            if (!taken && !taken.error().is(mesh::kReset)) co_return taken;
            co_return Status{};
        };
        auto taking = within(sending(bi.send, text), limits.taken);
        auto sent = co_await std::move(taking);
        if (sent && !*sent) co_return std::move(sent->error()).context("answering a request");
    }
}

PeerCaller::PeerCaller(mesh::MeshEndpoint endpoint, std::weak_ptr<SharedCloud> cloud, PeerLimits limits)
    : endpoint_(std::move(endpoint)), cloud_(std::move(cloud)), limits_(limits) {}

asio::awaitable<Result<bj::value>> PeerCaller::call(std::string target, bj::value request) {
    auto cloud = cloud_.lock();
    if (!cloud) co_return fail("station stopped");
    const auto* method = member(request, "method");
    if (target.empty() && method && method->is_string() && method->as_string() == "peers") {
        bj::object o;
        cloud->with_state([&](const CloudState& s) {
            o["workspace"] = s.workspace;
            o["stations"] = s.peers;
        });
        o["current"] = cloud->roster_current();
        co_return bj::value(std::move(o));
    }
    std::optional<std::string_view> named;
    if (const auto* w = member(request, "workspace"); w && w->is_string()) named = w->as_string();
    auto workspace = CO_TRY(peer_workspace(*cloud, target, named));

    auto exchanging = within(peer_exchange(*cloud, target, workspace, request), limits_.call);
    auto done = co_await std::move(exchanging);
    Result<bj::value> out = fail("peer request timed out; execution may have happened — query the same task key");
    if (done) out = std::move(*done);
    if (!out && !out.error().is(kPeerRefused)) cache_.erase(target);
    co_return out;
}

asio::awaitable<Result<bj::value>> PeerCaller::peer_exchange(const SharedCloud& cloud, const std::string& target,
                                                             const std::string& workspace, const bj::value& request) {
    std::optional<mesh::Connection> connection;
    if (auto it = cache_.find(target); it != cache_.end() && !it->second.close_reason()) connection = it->second;
    if (!connection) {
        // The address only for a new connection: the relays' URLs are parsed from the roster.
        auto id = CO_TRY(mesh::parse_endpoint_id(target));
        mesh::EndpointAddr addr;
        addr.id = id;
        addr.relays = cloud.with_state([](const CloudState& s) { return cloud_relays(s); });
        auto connecting = endpoint_.connect(std::move(addr), std::string(kStationAlpn));
        auto made = co_await std::move(connecting);
        if (!made) co_return fail(std::move(made.error()).context("peer unavailable or does not support station RPC"));
        cache_.insert_or_assign(target, *made);
        connection = std::move(*made);
    }
    co_return co_await peer_request(*connection, workspace, request);
}

asio::awaitable<Result<bj::value>> peer_request(mesh::Connection& connection, const std::string& workspace,
                                                const bj::value& request) {
    auto opening = connection.open_bi();
    auto opened = co_await std::move(opening);
    auto stream = CO_TRY(std::move(opened));
    // Written around the request rather than copied into an envelope: a file chunk's request
    // carries a third of a megabyte.
    std::string text;
    json::Writer envelope(text);
    envelope.begin_object();
    envelope.key("workspace");
    envelope.string(workspace);
    envelope.key("request");
    envelope.value(request);
    envelope.end_object();
    // The stream goes unanswered and is reset when it is dropped.
    if (text.size() > kPeerMessageLimit) co_return fail("peer request too large");
    auto written = co_await stream.send.write_all(text);
    CO_TRY(std::move(written));
    CO_TRY(stream.send.finish());

    auto reading = stream.recv.read_to_end(kPeerMessageLimit);
    auto got = co_await std::move(reading);
    auto bytes = CO_TRY(std::move(got));
    auto answer = CO_TRY(json::parse(bytes));
    if (const auto* e = member(answer, "error"); e && e->is_string()) {
        Error refused(std::string(e->as_string()));
        refused.tag(kPeerRefused);
        co_return fail(std::move(refused));
    }
    const auto* result = member(answer, "result");
    co_return result ? *result : bj::value();
}

}  // namespace orvane::station
