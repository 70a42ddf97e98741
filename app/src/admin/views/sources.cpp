// Where the row builders get what only the loop may read, and the building of a view off the loop.
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

#include "admin/admin.hpp"
#include "admin/views.hpp"
#include "base/blocking.hpp"
#include "base/pool_shares.hpp"
#include "base/json.hpp"
#include "config.hpp"
#include "connections.hpp"
#include "hub/hub.hpp"
#include "store.hpp"

namespace orvane::admin::views {

namespace asio = boost::asio;

std::shared_ptr<const config::Config> LiveSources::config() const {
    return wiring_.settings ? wiring_.config() : nullptr;
}

bool LiveSources::has_chat(std::string_view connect) const {
    return wiring_.connections && wiring_.connections->chat(connect) != nullptr;
}

std::optional<chat::Person> LiveSources::known_person(std::string_view connect, std::string_view user) const {
    auto chat = wiring_.connections ? wiring_.connections->chat(connect) : nullptr;
    if (!chat) return std::nullopt;
    return chat->known_person(user);
}

std::optional<std::string> LiveSources::known_channel(std::string_view connect, std::string_view channel) const {
    auto chat = wiring_.connections ? wiring_.connections->chat(connect) : nullptr;
    if (!chat) return std::nullopt;
    return chat->known_channel(channel);
}

std::string LiveSources::process_state(std::string_view key) const {
    return wiring_.hub ? wiring_.hub->process_state(key) : "cold";
}

std::optional<std::string> LiveSources::client_key(std::string_view key) const {
    return wiring_.hub ? wiring_.hub->client_key(key) : std::nullopt;
}

std::optional<std::string> LiveSources::team_name(std::string_view connect) const {
    if (!wiring_.connections || !wiring_.settings) return std::nullopt;
    auto config = wiring_.config();
    if (!config) return std::nullopt;
    for (const auto& c : config->connects) {
        if (c.id != connect) continue;
        const auto state = wiring_.connections->state(c);
        using Kind = connections::ConnectState::Kind;
        if ((state.kind == Kind::connected || state.kind == Kind::reconnecting) && state.workspace &&
            !state.workspace->team.empty())
            return state.workspace->team;
        return std::nullopt;
    }
    return std::nullopt;
}

namespace {

// The answer noted for the key; while recording, a key not noted yet is noted as unknown and
// added to `misses`.
template <class Map>
typename Map::mapped_type noted(Map& map, typename Map::key_type key, bool recording, bool& missed,
                                std::vector<typename Map::key_type>& misses, typename Map::mapped_type unknown) {
    if (auto it = map.find(key); it != map.end()) return it->second;
    if (recording) {
        misses.push_back(key);
        map.emplace(std::move(key), unknown);
        missed = true;
    }
    return unknown;
}

}  // namespace

std::optional<chat::Person> Recorded::known_person(std::string_view connect, std::string_view user) const {
    return noted(persons_, Pair(connect, user), recording_, missed_, missed_persons_, std::nullopt);
}

std::optional<std::string> Recorded::known_channel(std::string_view connect, std::string_view channel) const {
    return noted(channels_, Pair(connect, channel), recording_, missed_, missed_channels_, std::nullopt);
}

std::optional<std::size_t> Recorded::answered(std::string_view key) const {
    const auto end = session_keys_.begin() + static_cast<std::ptrdiff_t>(session_states_.size());
    const auto it = std::lower_bound(session_keys_.begin(), end, key, std::less<>());
    if (it == end || *it != key) return std::nullopt;
    return static_cast<std::size_t>(it - session_keys_.begin());
}

std::string Recorded::process_state(std::string_view key) const {
    if (const auto at = answered(key)) return session_states_[*at];
    return noted(states_, std::string(key), recording_, missed_, missed_states_, "cold");
}

std::optional<std::string> Recorded::client_key(std::string_view key) const {
    if (const auto at = answered(key)) return session_client_keys_[*at];
    return noted(client_keys_, std::string(key), recording_, missed_, missed_client_keys_, std::nullopt);
}

std::optional<std::string> Recorded::team_name(std::string_view connect) const {
    // Once every configured connect was answered, another one has no team, as on the loop.
    if (teams_answered_ && !teams_.contains(connect)) return std::nullopt;
    return noted(teams_, std::string(connect), recording_, missed_, missed_teams_, std::nullopt);
}

void Recorded::expect_sessions(std::vector<std::string> keys) {
    std::ranges::sort(keys);
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    session_keys_ = std::move(keys);
    session_states_.clear();
    session_client_keys_.clear();
    session_states_.reserve(session_keys_.size());
    session_client_keys_.reserve(session_keys_.size());
}

bool Recorded::answer_sessions(const Sources& live, std::size_t count) {
    // In order: the answered ones are always the first keys.
    const auto to = session_states_.size() + std::min(count, session_keys_.size() - session_states_.size());
    for (auto at = session_states_.size(); at < to; ++at) {
        session_states_.push_back(live.process_state(session_keys_[at]));
        session_client_keys_.push_back(live.client_key(session_keys_[at]));
    }
    return to < session_keys_.size();
}

void Recorded::answer_teams(const Sources& live) {
    if (!config_) return;
    for (const auto& c : config_->connects) teams_.insert_or_assign(c.id, live.team_name(c.id));
    teams_answered_ = true;
}

SessionKeys every_session(const AdminWiring& wiring) {
    // The keys alone: the whole rows are read by the view itself.
    return [store = wiring.store] {
        std::vector<std::string> keys;
        if (auto rows = store->session_keys()) {
            keys.reserve(rows->size());
            for (auto& row : *rows) keys.push_back(std::move(row.key));
        }
        return keys;
    };
}

void Recorded::resolve(const Sources& live) {
    // What was answered ahead stands; only the questions noted since are read.
    for (const auto& key : missed_persons_) persons_[key] = live.known_person(key.first, key.second);
    for (const auto& key : missed_channels_) channels_[key] = live.known_channel(key.first, key.second);
    for (const auto& key : missed_states_) states_[key] = live.process_state(key);
    for (const auto& key : missed_client_keys_) client_keys_[key] = live.client_key(key);
    for (const auto& key : missed_teams_) teams_[key] = live.team_name(key);
    missed_persons_.clear();
    missed_channels_.clear();
    missed_states_.clear();
    missed_client_keys_.clear();
    missed_teams_.clear();
    recording_ = false;
    missed_ = false;
}

asio::awaitable<void> off_loop_run(const AdminWiring& wiring, Work work, SessionKeys sessions) {
    const LiveSources live(wiring);
    if (!wiring.pool) {
        work(live);
        co_return;
    }
    std::set<std::string, std::less<>> chats;
    if (wiring.connections)
        for (auto& id : wiring.connections->ids())
            if (wiring.connections->chat(id)) chats.insert(std::move(id));
    auto recorded = std::make_shared<Recorded>(live.config(), std::move(chats));

    if (sessions) {
        // The keys are made and sorted on the pool and kept by `recorded`, so that they are
        // freed there too.
        auto sorted = [sessions = std::move(sessions), recorded] { recorded->expect_sessions(sessions()); };
        // Named: see base/gcc12_await.hpp.
        auto listing = offload_share(wiring.pool_shares.get(), PoolShares::Kind::views, *wiring.pool, std::move(sorted));
        co_await std::move(listing);
        recorded->answer_teams(live);
        // 128 sessions a step (a few hundred microseconds on a busy machine): the loop stays free
        // for others between them.
        constexpr std::size_t kStep = 128;
        while (recorded->answer_sessions(live, kStep))
            co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    }

    // The pool's threads touch `recorded` only while the loop waits for them. Each run takes it
    // along and gives it back only when it is needed again, so that a large one (thousands of
    // sessions) is freed on the pool, not on the loop.
    auto first = [recorded = std::move(recorded), work]() mutable {
        work(*recorded);
        return recorded->missed() ? std::move(recorded) : nullptr;
    };
    auto taking = offload_share(wiring.pool_shares.get(), PoolShares::Kind::views, *wiring.pool, std::move(first));
    auto missed = co_await std::move(taking);
    if (!missed) co_return;

    missed->resolve(live);
    auto second = [recorded = std::move(missed), work] { work(*recorded); };
    auto again = offload_share(wiring.pool_shares.get(), PoolShares::Kind::views, *wiring.pool, std::move(second));
    co_await std::move(again);
}

bool runs_again(const Sources& sources) {
    const auto* recorded = dynamic_cast<const Recorded*>(&sources);
    return recorded && recorded->missed();
}

WriteBuild written(Build build) {
    return [build = std::move(build)](const Sources& sources) -> Result<std::string> {
        auto value = build(sources);
        if (!value) return fail(std::move(value.error()));
        // What it made would be thrown away.
        if (runs_again(sources)) return fail("the view was not built");
        return json::write(*value);
    };
}

asio::awaitable<Result<std::string>> off_loop(const AdminWiring& wiring, WriteBuild build, SessionKeys sessions) {
    auto out = std::make_shared<Result<std::string>>(fail("the view was not built"));
    Work work = [out, build = std::move(build)](const Sources& sources) {
        std::string text;
        {
            auto made = build(sources);
            if (!made) {
                *out = fail(std::move(made.error()));
                return;
            }
            if (runs_again(sources)) {
                *out = fail("the view was not built");
                return;
            }
            text = std::move(*made);
        }
        // The answer is a copy made once the view's many small blocks were freed: making it and
        // dropping the first text here has the allocator tidy those blocks on the pool, where
        // the loop would otherwise do it when it drops a large answer (a millisecond).
        *out = std::string(text);
    };
    // Named: see base/gcc12_await.hpp.
    auto op = off_loop_run(wiring, std::move(work), std::move(sessions));
    co_await std::move(op);
    co_return std::move(*out);
}

}  // namespace orvane::admin::views
