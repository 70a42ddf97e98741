// Session rows and the session views: the list, one session's summary, and one session with its
// threads, turns and jobs.
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <unordered_set>

#include "admin/admin.hpp"
#include "admin/views.hpp"
#include "base/json.hpp"
#include "jobs/views.hpp"
#include "store.hpp"

namespace orvane::admin::views {

namespace bj = boost::json;

Result<SessionMaps> session_maps(const AdminWiring& wiring, const std::optional<std::string>& key) {
    SessionMaps maps;
    auto stats = TRY(wiring.store->session_stats(key));
    for (auto& s : stats) {
        auto k = s.key;
        maps.stats.emplace(std::move(k), std::move(s));
    }
    // Stored as connect to session: turned round, each session's connects in connect order.
    for (auto& [connect, session] : TRY(wiring.store->list_bindings())) maps.bindings[session].push_back(connect);
    for (auto& [k, people] : TRY(wiring.store->participants(key))) maps.participants.emplace(k, std::move(people));
    for (auto& [k, watch] : jobs::watching(*wiring.store)) maps.watching.emplace(k, std::move(watch));
    return maps;
}

Result<bj::object> session_json(const AdminWiring& wiring, const Sources& sources, std::string_view key,
                                const SessionMaps& maps) {
    return session_json(wiring, sources, TRY(wiring.session_row(key)), maps);
}

namespace {

// The members a view adds to a session's row, in order, each handed to `put(key, member)`: the
// value and the written form come from this one list.
template <class Put>
void view_members(const AdminWiring& wiring, const Sources& sources, const store::SessionRow& row, const SessionMaps& maps,
                  const Put& put) {
    static const std::vector<std::string> kNone;
    static const std::optional<std::string> kNoText;
    const std::string_view key = row.key;
    const auto bound = maps.bindings.find(key);
    put("boundTo", bound == maps.bindings.end() ? kNone : bound->second);
    put("process", sources.process_state(key));
    const auto stats = maps.stats.find(key);
    const store::SessionStats* s = stats == maps.stats.end() ? nullptr : &stats->second;
    put("turns", s ? s->turns : 0);
    put("pending", s ? s->pending : 0);
    put("firstText", s ? s->first_text : kNoText);
    put("lastTurn", s && s->last ? &*s->last : nullptr);
    put("creator", person_json(wiring, sources, row.created_by));
    const auto people = maps.participants.find(key);
    put("participants", people == maps.participants.end() ? bj::array() : people_json(wiring, sources, people->second));
    if (auto watch = maps.watching.find(key); watch != maps.watching.end()) put("watch", watch->second);
}

}  // namespace

bj::object session_json(const AdminWiring& wiring, const Sources& sources, const store::SessionRow& row,
                        const SessionMaps& maps) {
    // Made with room for the nine keys added here: growing it would copy every key again.
    auto value = store::to_json(row, 9);
    bj::object o = value.is_object() ? std::move(value.as_object()) : bj::object();
    view_members(wiring, sources, row, maps, [&o]<class V>(std::string_view key, V&& v) {
        using T = std::remove_cvref_t<V>;
        if constexpr (std::is_same_v<T, std::vector<std::string>>) {
            bj::array a;
            a.reserve(v.size());
            for (const auto& c : v) a.emplace_back(c);
            o.emplace(key, std::move(a));
        } else if constexpr (std::is_same_v<T, std::optional<std::string>>) {
            o.emplace(key, v ? bj::value(*v) : bj::value(nullptr));
        } else if constexpr (std::is_pointer_v<T> || std::is_null_pointer_v<T>) {
            o.emplace(key, v ? store::to_json(*v) : bj::value(nullptr));
        } else {
            o.emplace(key, std::forward<V>(v));
        }
    });
    return o;
}

void write_session(json::Writer& w, const AdminWiring& wiring, const Sources& sources, const store::SessionRow& row,
                   const SessionMaps& maps) {
    w.begin_object();
    store::write_members(w, row);
    view_members(wiring, sources, row, maps, [&w]<class V>(std::string_view key, V&& v) {
        using T = std::remove_cvref_t<V>;
        w.key(key);
        if constexpr (std::is_same_v<T, std::vector<std::string>>) {
            w.begin_array();
            for (const auto& c : v) w.string(c);
            w.end_array();
        } else if constexpr (std::is_same_v<T, std::optional<std::string>>) {
            if (v) w.string(*v);
            else w.null();
        } else if constexpr (std::is_pointer_v<T> || std::is_null_pointer_v<T>) {
            if (v) store::write_json(w, *v);
            else w.null();
        } else if constexpr (std::is_same_v<T, std::string>) {
            w.string(v);
        } else if constexpr (std::is_integral_v<T>) {
            w.integer(static_cast<std::int64_t>(v));
        } else {
            w.value(v);
        }
    });
    w.end_object();
}

Result<std::string> write_sessions(const AdminWiring& wiring, const Sources& sources,
                                   const std::vector<store::SessionRow>& rows, const SessionMaps& maps,
                                   const std::optional<std::string>& connect, bool archived) {
    // Which sessions still stand, read again for all at once (their keys only: the rows listed
    // are shown): one deleted since the list was read is no longer listed. A store error fails
    // the list.
    auto current = TRY(wiring.store->session_keys());
    std::unordered_set<std::string_view> now;
    now.reserve(current.size());
    for (const auto& row : current) now.emplace(row.key);
    std::string out;
    // About a kilobyte a row: growing the text would copy it again and again.
    out.reserve(1024 * rows.size() + 2);
    json::Writer w(out);
    w.begin_array();
    for (const auto& listed : rows) {
        if (listed.archived_at.has_value() != archived) continue;
        if (connect && listed.connect != *connect) continue;
        if (!now.contains(listed.key)) continue;
        write_session(w, wiring, sources, listed, maps);
    }
    w.end_array();
    return out;
}

Result<std::string> sessions(const AdminWiring& wiring, const Sources& sources, const std::optional<std::string>& connect,
                                       bool archived) {
    auto maps = TRY(session_maps(wiring, std::nullopt));
    auto rows = TRY(wiring.store->list_sessions());
    return write_sessions(wiring, sources, rows, maps, connect, archived);
}

Result<bj::object> summary(const AdminWiring& wiring, const Sources& sources, std::string_view key) {
    auto maps = TRY(session_maps(wiring, std::string(key)));
    return session_json(wiring, sources, key, maps);
}

Result<bj::object> session(const AdminWiring& wiring, const Sources& sources, std::string_view key,
                                     const access::Viewer& viewer) {
    bj::array turns;
    for (auto& [id, turn] : TRY(wiring.store->list_turns(key))) {
        auto value = store::to_json(turn);
        bj::object o = value.is_object() ? std::move(value.as_object()) : bj::object();
        o["id"] = id;
        turns.push_back(std::move(o));
    }
    bj::array jobs;
    for (const auto& job : TRY(wiring.store->list_jobs(std::string(key)))) jobs.push_back(jobs::shown(*wiring.store, job));
    auto session = TRY(summary(wiring, sources, key));
    auto threads_of = TRY(threads(wiring, sources, viewer, std::string(key)));
    bj::object o;
    o.reserve(4);
    o.emplace("session", std::move(session));
    o.emplace("threads", std::move(threads_of));
    o.emplace("turns", std::move(turns));
    o.emplace("jobs", std::move(jobs));
    return o;
}

}  // namespace orvane::admin::views
