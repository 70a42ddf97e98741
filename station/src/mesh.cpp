#include "mesh.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <utility>

#include "admin_connection.hpp"
#include "base/blocking.hpp"
#include "base/log.hpp"
#include "base/try.hpp"
#include "endpoint_id.hpp"
#include "feedback_hooks.hpp"
#include "identity.hpp"
#include "notify.hpp"
#include "peer.hpp"
#include "presence.hpp"

namespace orvane::station {

namespace asio = boost::asio;
namespace fs = std::filesystem;

std::vector<mesh::RelayUrl> cloud_relays(const CloudState& state) {
    std::vector<std::string> texts = state.relay_urls;
    if (texts.empty()) texts.push_back(state.relay_url);
    std::vector<mesh::RelayUrl> out;
    for (const auto& text : texts) {
        auto url = mesh::RelayUrl::parse(text);
        if (!url) {
            log::warn("not a relay url", {{"url", text}, {"error", url.error().full()}});
            continue;
        }
        out.push_back(std::move(*url));
    }
    return out;
}

namespace {

struct Membership {
    CloudState record;
    SecretKey key;
};

// The record and the key, both or neither.
Result<Membership> read_membership(const fs::path& data_dir) {
    auto record = read_cloud_json(data_dir);
    if (!record) return fail(std::move(record.error()));
    auto key = load_or_create_secret_key(data_dir);
    if (!key) return fail(std::move(key.error()));
    return Membership{std::move(*record), *key};
}

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    co_await timer.async_wait(asio::use_awaitable);
}

asio::awaitable<Status> serve_mesh(MeshArgs& args, CloudState record) {
    const fs::path data_dir = args.data_dir;
    // Read again: the wait may have seen a key that was replaced since.
    // Named: see base/gcc12_await.hpp.
    auto reading = offload_or_here(args.pool, [data_dir] { return load_or_create_secret_key(data_dir); });
    auto loaded = co_await std::move(reading);
    auto key = CO_TRY(std::move(loaded));

    auto relays = cloud_relays(record);
    if (relays.empty()) co_return fail("no relay url");

    mesh::EndpointOptions options;
    options.secret = key.seed;
    options.alpns = {std::string(kAdminAlpn), std::string(kFormerAdminAlpn), std::string(kStationAlpn)};
    options.relays = std::move(relays);
    options.public_relays = args.public_relays;
    options.listen = args.listen;
    options.transport = args.transport;
    options.crowded_code = admin_close::kBusy;
    options.crowded_reason = "station_busy";
    options.handshake_pool = args.handshakes;
    auto bound = mesh::MeshEndpoint::bind(co_await asio::this_coro::executor, std::move(options));
    auto endpoint = CO_TRY(std::move(bound));

    log::info("mesh listening", {{"station", endpoint.id_text()}, {"workspace", record.workspace_name}});
    auto cloud = std::make_shared<SharedCloud>(args.data_dir, args.links, std::move(record));

    if (!co_await endpoint.online(args.online_limit))
        log::warn("no relay link after 15 s; going online at orvane cloud anyway");

    // The station-side tasks start here, in this order: the presence socket, the relay watch, the
    // notice sender, the feedback hooks, the trace sender (only when the trace export is on) and
    // the peer task. Those not built yet come with their parts.
    const auto executor = co_await asio::this_coro::executor;
    PresenceSettings presence = args.presence;
    if (!presence.pool) presence.pool = args.pool;
    spawn_in(args.group, executor, presence_task(key, cloud, std::move(presence)));
    WatchSettings watch = args.watch;
    watch.keep.transport = args.transport;
    spawn_in(args.group, executor, relay_watch(endpoint, cloud, std::move(watch)));
    spawn_in(args.group, executor, send_notices(key, cloud, NoticeSettings{.client = args.cloud_client}));
    if (auto installed = install_feedback_hooks(cloud, key, args.cloud_client); !installed)
        log::warn("feedback hooks not installed", {{"error", installed.error().full()}});
    spawn_in(args.group, executor, peer_task(cloud, endpoint, args.peer, args.peer_task));
    if (args.links.traces && args.links.traces->enabled())
        spawn_in(args.group, executor, send_traces(key, cloud, args.links.traces, {.client = args.cloud_client}));

    auto shares = ConnectionShares::station();
    for (const auto& tally : {shares.failed, shares.ended})
        spawn_in(args.group, executor, LogTally::flushing(tally, SteadyTime::real()));
    for (;;) {
        auto incoming = co_await endpoint.accept();
        if (!incoming) co_return Status{};
        // Never waits for the connection: it runs beside the loop in the owner's group, in the
        // attempt's lane until it is admitted.
        const auto on = incoming->executor();
        spawn_on(args.group, on, peer_connection(std::move(*incoming), cloud, args.peer, args.group, shares));
    }
}

}  // namespace

asio::awaitable<void> mesh_task(MeshArgs args) {
    write_presence(args.data_dir, false, std::string("not in a workspace"));
    std::optional<CloudState> record;
    while (!record) {
        const fs::path data_dir = args.data_dir;
        // Named: see base/gcc12_await.hpp.
        auto reading = offload_or_here(args.pool, [data_dir] { return read_membership(data_dir); });
        auto got = co_await std::move(reading);
        // Not in a workspace yet: enrolment writes the record, and the next look finds it.
        if (got) record = std::move(got->record);
        else co_await sleep_for(args.workspace_poll);
    }
    auto served = co_await serve_mesh(args, std::move(*record));
    if (!served) {
        const std::string error = served.error().full();
        log::warn("mesh stopped", {{"error", error}});
        // `status` would otherwise go on saying "not in a workspace" for an enrolled station.
        write_presence(args.data_dir, false, "mesh stopped: " + error);
    }
}

ConnectionShares ConnectionShares::station() {
    return ConnectionShares{std::make_shared<BodyBudget>(),
                            std::make_shared<LogTally>(spdlog::level::warn, "incoming connection failed"),
                            std::make_shared<LogTally>(spdlog::level::info, "connection ended")};
}

namespace {

// A line strangers can set off as often as they like goes through its tally when there is one.
void tallied(const std::shared_ptr<LogTally>& tally, spdlog::level::level_enum level, std::string_view message,
             log::Fields fields) {
    if (tally) tally->note(std::chrono::steady_clock::now(), fields);
    else log::event(level, message, fields);
}

}  // namespace

asio::awaitable<void> peer_connection(mesh::Incoming incoming, std::shared_ptr<SharedCloud> cloud, PeerLimits limits,
                                      TaskGroup* group, ConnectionShares shares) {
    auto connection = co_await std::move(incoming).complete();
    if (!connection) {
        tallied(shares.failed, spdlog::level::warn, "incoming connection failed", {{"error", connection.error().full()}});
        co_return;
    }
    // The end of a connection that was never admitted is a stranger's as much as a member's.
    auto ended_line = [&](const std::string& error) {
        if (connection->admitted()) log::info("connection ended", {{"error", error}});
        else tallied(shares.ended, spdlog::level::info, "connection ended", {{"error", error}});
    };
    if (connection->alpn() == kStationAlpn) {
        // Named: see base/gcc12_await.hpp.
        auto serving = serve_peer(*connection, mesh::to_text(connection->remote_id()), std::move(cloud), limits);
        const Error ended = co_await std::move(serving);
        ended_line(ended.full());
        co_return;
    }
    // Named: see base/gcc12_await.hpp.
    auto serving = serve_admin(*connection, std::move(cloud), group, {}, shares.bodies);
    const Status ended = co_await std::move(serving);
    if (!ended) ended_line(ended.error().full());
}

}  // namespace orvane::station
