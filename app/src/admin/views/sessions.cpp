// Session rows and the session views: the list, one session's summary, and one session with its
// threads, turns and jobs.
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <unordered_set>

#include "admin/admin.hpp"
#include "admin/views.hpp"
#include "jobs/views.hpp"
#include "store.hpp"

namespace orvane::admin::views {

namespace bj = boost::json;

Result<SessionMaps> session_maps(const AdminApi& api, const std::optional<std::string>& key) {
    SessionMaps maps;
    auto stats = TRY(api.store->session_stats(key));
    for (auto& s : stats) {
        auto k = s.key;
        maps.stats.emplace(std::move(k), std::move(s));
    }
    // Stored as connect to session: turned round, each session's connects in connect order.
    for (auto& [connect, session] : TRY(api.store->list_bindings())) maps.bindings[session].push_back(connect);
    for (auto& [k, people] : TRY(api.store->participants(key))) maps.participants.emplace(k, std::move(people));
    for (auto& [k, watch] : jobs::watching(*api.store)) maps.watching.emplace(k, std::move(watch));
    return maps;
}

Result<bj::object> session_json(const AdminApi& api, const Sources& sources, std::string_view key,
                                const SessionMaps& maps) {
    return session_json(api, sources, TRY(api.session_row(key)), maps);
}

bj::object session_json(const AdminApi& api, const Sources& sources, const store::SessionRow& row,
                        const SessionMaps& maps) {
    const std::string_view key = row.key;
    // Made with room for the nine keys added here: growing it would copy every key again.
    auto value = store::to_json(row, 9);
    bj::object o = value.is_object() ? std::move(value.as_object()) : bj::object();

    bj::array bound;
    if (auto it = maps.bindings.find(key); it != maps.bindings.end())
        for (const auto& c : it->second) bound.emplace_back(c);
    o.emplace("boundTo", std::move(bound));
    o.emplace("process", sources.process_state(key));
    const auto stats = maps.stats.find(key);
    const store::SessionStats* s = stats == maps.stats.end() ? nullptr : &stats->second;
    o.emplace("turns", s ? s->turns : 0);
    o.emplace("pending", s ? s->pending : 0);
    o.emplace("firstText", s && s->first_text ? bj::value(*s->first_text) : bj::value(nullptr));
    o.emplace("lastTurn", s && s->last ? store::to_json(*s->last) : bj::value(nullptr));
    o.emplace("creator", person_json(api, sources, row.created_by));
    const auto people = maps.participants.find(key);
    o.emplace("participants", people == maps.participants.end() ? bj::array()
                                                                 : people_json(api, sources, people->second));
    if (auto watch = maps.watching.find(key); watch != maps.watching.end()) o.emplace("watch", watch->second);
    return o;
}

Result<bj::array> sessions_of(const AdminApi& api, const Sources& sources, const std::vector<store::SessionRow>& rows,
                              const SessionMaps& maps, const std::optional<std::string>& connect, bool archived) {
    // Which sessions still stand, read again for all at once (their keys only: the rows listed
    // are shown): one deleted since the list was read is no longer listed. A store error fails
    // the list.
    auto current = TRY(api.store->session_keys());
    std::unordered_set<std::string_view> now;
    now.reserve(current.size());
    for (const auto& row : current) now.emplace(row.key);
    bj::array out;
    out.reserve(rows.size());
    for (const auto& listed : rows) {
        if (listed.archived_at.has_value() != archived) continue;
        if (connect && listed.connect != *connect) continue;
        if (!now.contains(listed.key)) continue;
        out.push_back(session_json(api, sources, listed, maps));
    }
    return out;
}

}  // namespace orvane::admin::views

namespace orvane::admin {

namespace bj = boost::json;

Result<bj::array> AdminApi::sessions(const views::Sources& sources, const std::optional<std::string>& connect,
                                     bool archived) const {
    auto maps = TRY(views::session_maps(*this, std::nullopt));
    auto rows = TRY(store->list_sessions());
    return views::sessions_of(*this, sources, rows, maps, connect, archived);
}

Result<bj::object> AdminApi::summary(const views::Sources& sources, std::string_view key) const {
    auto maps = TRY(views::session_maps(*this, std::string(key)));
    return views::session_json(*this, sources, key, maps);
}

Result<bj::object> AdminApi::session(const views::Sources& sources, std::string_view key,
                                     const access::Viewer& viewer) const {
    bj::array turns;
    for (auto& [id, turn] : TRY(store->list_turns(key))) {
        auto value = store::to_json(turn);
        bj::object o = value.is_object() ? std::move(value.as_object()) : bj::object();
        o["id"] = id;
        turns.push_back(std::move(o));
    }
    bj::array jobs;
    for (const auto& job : TRY(store->list_jobs(std::string(key)))) jobs.push_back(jobs::shown(*store, job));
    auto session = TRY(summary(sources, key));
    auto threads_of = TRY(threads(sources, viewer, std::string(key)));
    bj::object o;
    o.reserve(4);
    o.emplace("session", std::move(session));
    o.emplace("threads", std::move(threads_of));
    o.emplace("turns", std::move(turns));
    o.emplace("jobs", std::move(jobs));
    return o;
}

}  // namespace orvane::admin
