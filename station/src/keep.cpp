#include "keep.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <optional>
#include <set>
#include <utility>
#include <variant>

#include "base/log.hpp"
#include "endpoint_id.hpp"

namespace orvane::station::keep {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using std::chrono::milliseconds;
using std::chrono::seconds;

namespace {

constexpr milliseconds kFirstDelay{1'000};
constexpr milliseconds kLongestDelay{60'000};
constexpr seconds kResetAfter{60};

// "20s": a limit the way durations print in whole seconds.
std::string whole_seconds(milliseconds d) {
    return std::to_string(std::chrono::duration_cast<seconds>(d).count()) + "s";
}

// Ends one side of the joined connect-and-accept at the first failure of either.
struct SideFailed {
    Error error;
};

asio::awaitable<mesh::Connection> station_side(mesh::MeshEndpoint station, mesh::EndpointAddr addr) {
    auto connecting = station.connect(std::move(addr), std::string(kKeepAlpn));
    auto c = co_await std::move(connecting);
    if (!c) throw SideFailed{std::move(c.error()).context("station to keeper")};
    co_return std::move(*c);
}

// The relay carries anyone who dials the keeper's id: only the station's own endpoint is taken.
asio::awaitable<mesh::Connection> keeper_side(mesh::MeshEndpoint keeper, mesh::EndpointId station) {
    for (;;) {
        auto incoming = co_await keeper.accept();
        if (!incoming) throw SideFailed{Error("keeper closed")};
        auto c = co_await std::move(*incoming).complete();
        if (!c) throw SideFailed{std::move(c.error()).context("keeper accepting")};
        if (c->remote_id() == station) {
            c->admit();
            co_return std::move(*c);
        }
        c->close(0, "not this keeper's station");
    }
}

// Takes every further connection to the keeper and closes it; ends when the keeper closes.
asio::awaitable<void> refuse_others(mesh::MeshEndpoint keeper, mesh::EndpointId station) {
    for (;;) {
        auto incoming = co_await keeper.accept();
        if (!incoming) co_return;
        auto c = co_await std::move(*incoming).complete();
        if (c && c->remote_id() != station) c->close(0, "not this keeper's station");
    }
}

// Steps 2 to 6 of an attempt, on a bound keeper endpoint.
asio::awaitable<Error> attempt(const mesh::MeshEndpoint& station, const mesh::MeshEndpoint& keeper,
                               const mesh::RelayUrl& relay, const Settings& settings) {
    if (!co_await keeper.online(settings.online_limit))
        co_return Error("keeper not on the relay after " + whole_seconds(settings.online_limit));
    mesh::EndpointAddr addr;
    addr.id = keeper.id();
    addr.relays = {relay};
    std::optional<std::pair<mesh::Connection, mesh::Connection>> ends;
    try {
        auto connecting = station_side(station, std::move(addr));
        auto accepting = keeper_side(keeper, station.id());
        auto limit = settings.time.sleep(settings.connect_limit);
        auto r = co_await ((std::move(connecting) && std::move(accepting)) || std::move(limit));
        if (r.index() == 1)
            co_return Error("no connection through the relay after " + whole_seconds(settings.connect_limit));
        auto& both = std::get<0>(r);
        ends.emplace(std::move(std::get<0>(both)), std::move(std::get<1>(both)));
    } catch (SideFailed& f) {
        co_return std::move(f.error);
    }
    log::info("held on this relay", {{"relay", relay.text()}});
    // While held, whoever else dials the keeper is turned away at once rather than left hanging.
    auto watching = ends->first.closed();
    auto refusing = refuse_others(keeper, station.id());
    auto ended = co_await (std::move(watching) || std::move(refusing));
    if (ended.index() == 1) co_return Error("keeper closed");
    co_return Error("connection through the relay ended: " + std::get<0>(ended).text());
}

}  // namespace

asio::awaitable<Error> hold(mesh::MeshEndpoint station, mesh::RelayUrl relay, Settings settings) {
    auto seed = mesh::random_seed();
    if (!seed) co_return std::move(seed.error()).context("keeper");
    mesh::EndpointOptions options;
    options.secret = *seed;
    options.alpns = {std::string(kKeepAlpn)};
    options.relays = mesh::relay_map_of(relay);
    options.ip_transports = false;
    options.transport = settings.transport;
    auto keeper = mesh::MeshEndpoint::bind(co_await asio::this_coro::executor, std::move(options));
    if (!keeper) co_return std::move(keeper.error()).context("keeper");
    auto error = co_await attempt(station, *keeper, relay, settings);
    // The connection's ends went with `attempt`; the endpoint closes before the attempt returns.
    co_await keeper->close();
    co_return error;
}

asio::awaitable<void> keeper(mesh::MeshEndpoint station, mesh::RelayUrl relay, Settings settings) {
    milliseconds delay = kFirstDelay;
    for (;;) {
        const auto start = settings.time.now();
        auto error = co_await hold(station, relay, settings);
        log::info("not held on this relay", {{"relay", relay.text()}, {"error", error.full()}});
        if (std::chrono::duration_cast<seconds>(settings.time.now() - start) >= kResetAfter) delay = kFirstDelay;
        co_await settings.time.sleep(delay);
        delay = std::min(delay * 2, kLongestDelay);
    }
}

Keepers::Keepers(asio::any_io_executor executor, Settings settings)
    : executor_(std::move(executor)), settings_(std::move(settings)) {}

Keepers::~Keepers() {
    for (auto& [relay, group] : running_) group->stop();
}

asio::awaitable<std::size_t> Keepers::shutdown(milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (auto& [relay, group] : running_) leaving_.push_back(std::move(group));
    running_.clear();
    for (auto& group : leaving_) group->stop();
    std::size_t left = 0;
    auto groups = std::move(leaving_);
    leaving_.clear();
    for (auto& group : groups) {
        auto rest = std::chrono::ceil<milliseconds>(deadline - std::chrono::steady_clock::now());
        // Named: see base/gcc12_await.hpp.
        auto waiting = group->wait(std::max(rest, milliseconds(0)));
        left += co_await std::move(waiting);
    }
    if (left != 0) log::warn("background tasks still running after stop", {{"group", "keeper"}, {"count", std::to_string(left)}});
    co_return left;
}

std::vector<std::string> Keepers::relays() const {
    std::vector<std::string> out;
    for (const auto& [relay, group] : running_) out.push_back(relay);
    return out;
}

void follow(Keepers& keepers, const mesh::MeshEndpoint& station, const std::vector<mesh::RelayUrl>& list) {
    std::set<std::string> wanted;
    for (const auto& r : list) wanted.insert(r.text());
    for (auto it = keepers.running_.begin(); it != keepers.running_.end();) {
        if (wanted.contains(it->first)) {
            ++it;
            continue;
        }
        it->second->stop();
        keepers.leaving_.push_back(std::move(it->second));
        it = keepers.running_.erase(it);
    }
    std::erase_if(keepers.leaving_, [](const auto& group) { return group->running() == 0; });
    for (const auto& r : list) {
        if (keepers.running_.contains(r.text())) continue;
        auto group = std::make_unique<TaskGroup>(keepers.executor_, "keeper");
        group->spawn(keeper(station, r, keepers.settings_));
        keepers.running_.emplace(r.text(), std::move(group));
    }
}

}  // namespace orvane::station::keep
