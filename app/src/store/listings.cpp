// Thread listings for clients (read marks, last messages, unread counts, who wrote, the first thing a
// person said), the people of each session's threads, and generated titles.
//
// A listing answers for many threads at once with a fixed number of set-based statements (one per
// kind of fact, grouped by thread) rather than several statements per thread. Each connection
// keeps what it read of a thread under the number of the thread's last entry, so a listing reads
// the facts of only the threads that changed since the last: one of thousands of threads, most of
// them quiet, costs one statement of cheap seeks and the copies. Archived threads, whose entries
// are in files, are answered from what was read once of each archive.
#include <sys/stat.h>

#include <sqlite3.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <functional>
#include <mutex>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "base/json.hpp"
#include "base/utf8.hpp"
#include "store/inner.hpp"

namespace orvane::store {

std::string first_chars(std::string_view text, std::size_t count) {
    std::size_t i = 0;
    for (std::size_t chars = 0; i < text.size() && chars < count; ++chars)
        i += std::min(utf8::sequence_length(static_cast<unsigned char>(text[i])), text.size() - i);
    return std::string(text.substr(0, i));
}

Result<std::optional<std::string>> Store::Inner::first_person_text(std::int64_t thread) {
    if (TRY(is_archived(thread))) {
        auto entries = TRY(archived_entries(thread));
        return ArchivedMessages(*entries).first_person_text();
    }
    auto text = TRY(db.first("SELECT substr(text, 1, 300) FROM merged WHERE thread = ? AND author_kind = 'person' ORDER "
                             "BY n LIMIT 1",
                             sqlite::Db::column0<std::optional<std::string>>, thread));
    if (!text) return std::nullopt;
    return std::optional<std::string>(text->value_or(""));
}

namespace {

std::string person_key(std::string_view surface, const std::optional<std::string>& connect, const std::string& author) {
    if (surface == "tovik") return author;
    // Made in one piece: a listing makes one for each writer of each thread.
    std::string key;
    key.reserve(7 + connect->size() + author.size());
    key.append("slack:").append(*connect).append(":").append(author);
    return key;
}

// The distinct person authors of archived entries, at their first message.
std::vector<std::pair<std::string, std::int64_t>> archived_authors(const std::vector<EntryRow>& entries) {
    std::vector<std::pair<std::string, std::int64_t>> out;
    for (const auto& e : entries) {
        if (e.kind != EntryKind::Message || e.author_kind != AuthorKind::Person) continue;
        if (std::none_of(out.begin(), out.end(), [&](const auto& a) { return a.first == e.author; }))
            out.emplace_back(e.author, e.at);
    }
    return out;
}

}  // namespace

ArchivedFacts ArchivedFacts::of(const std::vector<EntryRow>& entries) {
    ArchivedFacts f;
    ArchivedMessages view(entries);
    f.last = entries.empty() ? 0 : entries.back().n;
    f.last_message = view.last();
    f.first_text = view.first_person_text();
    for (auto& [a, at] : archived_authors(entries)) {
        f.writers.push_back(std::move(a));
        f.writers_at.push_back(at);
    }
    f.messages.reserve(view.messages().size());
    for (const EntryRow* m : view.messages())
        f.messages.emplace_back(m->n, m->author_kind == AuthorKind::Person ? m->author : std::string());
    return f;
}

std::int64_t ArchivedFacts::unread(std::int64_t read_n, const std::vector<std::string>& own) const {
    std::int64_t count = 0;
    for (const auto& [n, person] : messages) {
        const bool mine = !person.empty() && std::find(own.begin(), own.end(), person) != own.end();
        if (n > read_n && !mine) ++count;
    }
    return count;
}

Result<ArchivedFactsCache::Stamp> ArchivedFactsCache::stamp_of(std::int64_t archived_at, const std::filesystem::path& file) {
    struct stat st{};
    if (::stat(file.c_str(), &st) != 0) return fail(Error::os(errno, "reading " + file.string()));
    return Stamp{archived_at, static_cast<std::int64_t>(st.st_ino),
                 static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec,
                 static_cast<std::int64_t>(st.st_size)};
}

namespace {

// The number of a thread's last entry, by one seek of the entries' key (none without entries).
constexpr const char* last_n_sql = "(SELECT e.n FROM entries e WHERE e.thread = t.id ORDER BY e.n DESC LIMIT 1)";

// An archived thread's facts, kept by the connection's cache.
using FactsOf = std::function<Result<std::shared_ptr<const ArchivedFacts>>(std::int64_t thread, std::int64_t archived_at)>;

// A thread as its viewer's unread count needs it.
struct UnreadAsk {
    std::int64_t id = 0;
    std::string_view surface;
    std::optional<std::int64_t> archived_at;
    // The number of its last entry, and the viewer's read mark.
    std::int64_t last = 0;
    std::int64_t read_n = 0;
};

// The viewer's unread count of each thread asked, in order, inside the caller's read transaction:
// an archived thread's from `facts_of`, the others' from the connection's cache where it holds them
// as they now are, and the rest by one statement over all of them.
Result<std::vector<std::int64_t>> unread_on(sqlite::Db& db, ListingCache& cache, const FactsOf& facts_of,
                                            std::string_view viewer, const std::vector<UnreadAsk>& asks) {
    // The names the viewer writes under: their id in the built-in chat, and the Slack identities
    // they claimed too elsewhere. Their unread counts are kept under all of them.
    const std::vector<std::string> chat_names{std::string(viewer)};
    const auto slack_names = TRY(own_names(db, viewer, std::nullopt));
    std::string names_key;
    for (const auto& n : slack_names) (names_key += n) += '\n';
    auto& unread = cache.unread(names_key);

    std::unordered_map<std::int64_t, const UnreadAsk*> stale;
    std::string stale_ids = "[";
    for (const auto& a : asks) {
        if (a.archived_at || unread.get(a.id, a.last, a.read_n)) continue;
        (stale_ids += stale.empty() ? "" : ",") += std::to_string(a.id);
        stale.emplace(a.id, &a);
    }
    stale_ids += ']';
    if (!stale.empty()) {
        // Messages above the mark that the viewer did not write, under their id or, outside the
        // built-in chat, under a Slack identity they claimed.
        for (auto& [id, count] : TRY(db.all(
                 "SELECT t.id, (SELECT COUNT(*) FROM entries e WHERE e.thread = t.id AND e.n > COALESCE(r.n, 0) AND "
                 "e.kind = 'message' AND NOT (e.author_kind = 'person' AND (e.author = ?1 OR (t.surface <> 'tovik' AND "
                 "e.author IN (SELECT slack_user FROM identities WHERE viewer = ?1))))) FROM threads t LEFT JOIN reads r "
                 "ON r.thread = t.id AND r.viewer = ?1 WHERE t.id IN (SELECT value FROM json_each(?2))",
                 sqlite::Db::columns01<std::int64_t, std::int64_t>, viewer, stale_ids)))
            if (auto a = stale.find(id); a != stale.end()) unread.keep(id, a->second->last, a->second->read_n, count);
    }

    std::vector<std::int64_t> out;
    out.reserve(asks.size());
    for (const auto& a : asks) {
        if (a.archived_at) {
            const auto facts = TRY(facts_of(a.id, *a.archived_at));
            out.push_back(facts->unread(a.read_n, a.surface == "tovik" ? chat_names : slack_names));
            continue;
        }
        const auto count = unread.get(a.id, a.last, a.read_n);
        if (!count) return fail("the listing lost the unread count of thread " + std::to_string(a.id));
        out.push_back(*count);
    }
    return out;
}

// The listing's statements on one connection, inside the caller's read transaction: archived
// threads are answered by `facts_of`, the others from the connection's cache where it holds them
// as they are, and by one statement per kind of fact over all the others.
Result<std::vector<ThreadListing>> list_threads_on(sqlite::Db& db, ListingCache& cache, const FactsOf& facts_of,
                                                   std::string_view viewer, const std::optional<std::string>& session,
                                                   std::optional<std::int64_t> thread,
                                                   std::optional<std::int64_t> limit) {
    // With a limit, the newest threads are chosen first from one cheap key per thread, and only they
    // get their facts read: a listing of a few among thousands costs little more than the few. The
    // time of a thread's last message comes from its archive, else from the facts kept under the
    // number of its last entry, else from one seek among the entries of the others.
    std::optional<std::string> chosen;  // their ids as a JSON array
    if (limit && !thread) {
        struct Key {
            std::int64_t id = 0, created_at = 0;
            std::optional<std::int64_t> archived_at, last, last_at;
        };
        std::string sql = "SELECT t.id, t.created_at, t.archived_at, " + std::string(last_n_sql) + " FROM threads t";
        auto read = [](sqlite::Stmt& st) -> Result<Key> {
            Key k;
            TRY(sqlite::Row(st).at(0, k.id).at(1, k.created_at).at(2, k.archived_at).at(3, k.last).status());
            return k;
        };
        auto rows = session ? TRY(db.all(sql + " WHERE t.id IN (SELECT thread FROM thread_sessions WHERE session = ?)",
                                            read, *session))
                            : TRY(db.all(sql, read));
        std::unordered_map<std::int64_t, Key*> unknown;
        std::string unknown_ids = "[";
        for (auto& k : rows) {
            if (k.archived_at) {
                auto facts = TRY(facts_of(k.id, *k.archived_at));
                if (facts->last_message) k.last_at = facts->last_message->created_at;
            } else if (auto at = cache.last_at(k.id, k.last.value_or(0))) {
                k.last_at = *at;
            } else {
                (unknown_ids += unknown.empty() ? "" : ",") += std::to_string(k.id);
                unknown.emplace(k.id, &k);
            }
        }
        if (!unknown.empty()) {
            for (const auto& [id, at] : TRY(db.all(
                     "SELECT t.id, (SELECT e.at FROM entries e WHERE e.thread = t.id AND e.kind = 'message' ORDER BY "
                     "e.n DESC LIMIT 1) FROM threads t WHERE t.id IN (SELECT value FROM json_each(?))",
                     sqlite::Db::columns01<std::int64_t, std::optional<std::int64_t>>, unknown_ids + "]")))
                if (auto it = unknown.find(id); it != unknown.end()) it->second->last_at = at;
            for (const auto& [id, k] : unknown) cache.keep_last_at(id, k->last.value_or(0), k->last_at);
        }
        // The latest activity (the last message, else the creation), then the listing's own order.
        auto newer = [](const Key& a, const Key& b) {
            return std::tuple(a.last_at.value_or(a.created_at), a.last_at.value_or(0), a.created_at, a.id) >
                   std::tuple(b.last_at.value_or(b.created_at), b.last_at.value_or(0), b.created_at, b.id);
        };
        const auto keep = std::min(rows.size(), static_cast<std::size_t>(std::max<std::int64_t>(*limit, 0)));
        std::partial_sort(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(keep), rows.end(), newer);
        std::string ids = "[";
        for (std::size_t i = 0; i < keep; ++i) (ids += i ? "," : "") += std::to_string(rows[i].id);
        chosen = ids + "]";
    }
    // Which threads: one (the id wins), the chosen ones, a session's, or all. `filter(col, p)` limits
    // a statement's thread column to them, with the thread id, the chosen ids or the session key
    // bound as parameter p.
    auto filter = [&](const char* column, int p) -> std::string {
        auto param = "?" + std::to_string(p);
        if (thread) return std::string(column) + " = " + param;
        if (chosen) return std::string(column) + " IN (SELECT value FROM json_each(" + param + "))";
        if (session) return std::string(column) + " IN (SELECT thread FROM thread_sessions WHERE session = " + param + ")";
        return "1";
    };
    auto all = [&](const std::string& sql, auto read, auto... args) {
        if (thread) return db.all(sql, read, args..., *thread);
        if (chosen) return db.all(sql, read, args..., *chosen);
        if (session) return db.all(sql, read, args..., *session);
        return db.all(sql, read, args...);
    };
    const bool filtered = thread || chosen || session;

    // Per thread, by a seek inside one statement: the row and the number of the last entry, which
    // names the thread's entries for the cache; then the viewer's read marks, in one range.
    struct Head {
        ThreadRow row;
        std::int64_t read_n = 0;
        std::optional<std::int64_t> archived_at;
        std::int64_t last = 0;
    };
    std::string head_sql = "SELECT " + std::string(thread_columns) + ", t.archived_at, " + std::string(last_n_sql) +
                           " FROM threads t";
    if (filtered) head_sql += " WHERE " + filter("t.id", 1);
    auto heads = TRY(all(head_sql, [](sqlite::Stmt& st) -> Result<Head> {
        Head h;
        h.row = TRY(read_thread_at(st, 0));
        std::optional<std::int64_t> last;
        TRY(sqlite::Row(st).at(thread_column_count, h.archived_at).at(thread_column_count + 1, last).status());
        h.last = last.value_or(0);
        return h;
    }));
    if (!heads.empty()) {
        std::unordered_map<std::int64_t, std::int64_t> marks;
        for (const auto& [t, n] : TRY(all("SELECT thread, n FROM reads WHERE viewer = ?1 AND " + filter("thread", 2),
                                          sqlite::Db::columns01<std::int64_t, std::int64_t>, viewer)))
            marks.emplace(t, n);
        for (auto& h : heads)
            if (auto it = marks.find(h.row.id); it != marks.end()) h.read_n = it->second;
    }
    if (heads.empty()) return std::vector<ThreadListing>{};

    // The threads with entries in the table whose facts the cache does not hold as they now are:
    // read together, by the ids of the threads, as a JSON array.
    std::unordered_map<std::int64_t, const Head*> stale_facts;
    std::string facts_ids = "[";
    for (const auto& h : heads) {
        if (h.archived_at) continue;
        const auto id = h.row.id;
        if (!cache.facts(id, h.last)) {
            (facts_ids += stale_facts.empty() ? "" : ",") += std::to_string(id);
            stale_facts.emplace(id, &h);
        }
    }
    facts_ids += ']';

    if (!stale_facts.empty()) {
        // One statement per kind of fact over all of those threads. CROSS JOIN keeps threads as
        // the outer loop: without table statistics the planner would rather walk every entry of
        // the view.
        std::unordered_map<std::int64_t, ListingCache::Facts> fresh;
        for (const auto& [id, h] : stale_facts) fresh[id];
        const std::string among = " IN (SELECT value FROM json_each(?1))";
        for (auto& m : TRY(db.all("SELECT m.* FROM threads t CROSS JOIN merged m ON m.thread = t.id AND m.n = (SELECT "
                                  "MAX(n) FROM entries e WHERE e.thread = t.id AND e.kind = 'message') WHERE t.id" +
                                      among,
                                  read_message, facts_ids))) {
            const auto id = m.thread;
            fresh[id].last_message = std::move(m);
        }
        // In order of their first message, per thread.
        std::unordered_map<std::int64_t, std::vector<std::pair<std::int64_t, std::string>>> authors;
        for (auto& [t, a] : TRY(db.all("SELECT thread, author, MIN(n) AS first FROM entries WHERE thread" + among +
                                           " AND kind = 'message' AND author_kind = 'person' GROUP BY thread, author",
                                       [](sqlite::Stmt& st) -> Result<std::pair<std::int64_t, std::pair<std::int64_t, std::string>>> {
                                           std::pair<std::int64_t, std::pair<std::int64_t, std::string>> p;
                                           TRY(sqlite::Row(st).at(0, p.first).at(1, p.second.second).at(2, p.second.first).status());
                                           return p;
                                       },
                                       facts_ids)))
            authors[t].push_back(std::move(a));
        for (auto& [t, list] : authors) {
            std::sort(list.begin(), list.end());
            auto& writers = fresh[t].writers;
            for (auto& [first, a] : list) writers.push_back(std::move(a));
        }
        for (auto& [t, text] : TRY(db.all("SELECT t.id, substr(m.text, 1, 300) FROM threads t CROSS JOIN merged m ON "
                                          "m.thread = t.id AND m.n = (SELECT MIN(n) FROM entries e WHERE e.thread = t.id "
                                          "AND e.kind = 'message' AND e.author_kind = 'person') WHERE t.id" +
                                              among,
                                          sqlite::Db::columns01<std::int64_t, std::optional<std::string>>, facts_ids)))
            fresh[t].first_text = text.value_or("");
        for (auto& [id, facts] : fresh)
            if (auto h = stale_facts.find(id); h != stale_facts.end()) cache.keep_facts(id, h->second->last, std::move(facts));
    }
    std::vector<UnreadAsk> asks;
    asks.reserve(heads.size());
    for (const auto& h : heads)
        asks.push_back({.id = h.row.id, .surface = h.row.surface, .archived_at = h.archived_at, .last = h.last, .read_n = h.read_n});
    const auto unread = TRY(unread_on(db, cache, facts_of, viewer, asks));

    // The memberships in a plain walk of their table, put in order of thread and, within each, of
    // joining here; each thread's are found by a binary search.
    using Joined = std::pair<std::int64_t, Membership>;  // (rowid, membership)
    auto joined = TRY(all("SELECT rowid, " + std::string(membership_columns) + " FROM thread_sessions WHERE " +
                              filter("thread", 1),
                          [](sqlite::Stmt& st) -> Result<Joined> {
                              Joined p{0, TRY(read_membership_at(st, 1))};
                              TRY(st.read(0, p.first));
                              return p;
                          }));
    std::sort(joined.begin(), joined.end(), [](const Joined& a, const Joined& b) {
        return std::tuple(a.second.thread, a.second.joined_at, a.first) <
               std::tuple(b.second.thread, b.second.joined_at, b.first);
    });
    auto members_of = [&](std::int64_t id) {
        auto from = std::lower_bound(joined.begin(), joined.end(), id,
                                     [](const Joined& j, std::int64_t t) { return j.second.thread < t; });
        auto to = std::find_if(from, joined.end(), [&](const Joined& j) { return j.second.thread != id; });
        std::vector<Membership> out;
        out.reserve(static_cast<std::size_t>(to - from));
        for (; from != to; ++from) out.push_back(std::move(from->second));
        return out;
    };

    // Each thread's facts: from its archive, or from the cache (all read above, in this snapshot).
    struct Known {
        std::shared_ptr<const ArchivedFacts> archived;
        const ListingCache::Facts* facts = nullptr;
        std::int64_t unread = 0;
        const std::optional<MessageRow>& last_message() const {
            return archived ? archived->last_message : facts->last_message;
        }
    };
    std::vector<Known> known(heads.size());
    for (std::size_t i = 0; i < heads.size(); ++i) {
        const auto& h = heads[i];
        auto& k = known[i];
        k.unread = unread[i];
        if (h.archived_at) {
            k.archived = TRY(facts_of(h.row.id, *h.archived_at));
            continue;
        }
        k.facts = cache.facts(h.row.id, h.last);
        if (!k.facts) return fail("the listing lost the facts of thread " + std::to_string(h.row.id));
    }

    // Newest message first; threads without messages by creation; then the higher id (so no two
    // are equal). The keys are sorted, and the listings made in their order: they are large to move.
    std::vector<std::pair<std::tuple<std::int64_t, std::int64_t, std::int64_t>, std::size_t>> order;
    order.reserve(heads.size());
    for (std::size_t i = 0; i < heads.size(); ++i) {
        const auto& last = known[i].last_message();
        order.emplace_back(std::tuple(last ? last->created_at : 0, heads[i].row.created_at, heads[i].row.id), i);
    }
    std::sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first > b.first; });

    std::vector<ThreadListing> out;
    out.reserve(heads.size());
    for (const auto& [key, i] : order) {
        auto& h = heads[i];
        const auto& k = known[i];
        ThreadListing& l = out.emplace_back();
        const auto id = h.row.id;
        l.read = h.read_n;
        l.archived = h.archived_at.has_value();
        l.sessions = members_of(id);
        std::optional<std::string> connect;
        for (const auto& m : l.sessions)
            if (!connect || m.connect < *connect) connect = m.connect;
        l.last = k.archived ? k.archived->last : h.last;
        l.last_message = k.last_message();
        l.unread = k.unread;
        l.first_text = k.archived ? k.archived->first_text : k.facts->first_text;
        // People are named through the thread's smallest connect; without one, nobody can be named.
        if (h.row.surface == "tovik" || connect) {
            const auto& writers = k.archived ? k.archived->writers : k.facts->writers;
            l.people.reserve(writers.size());
            for (const auto& w : writers) l.people.push_back(person_key(h.row.surface, connect, w));
        }
        l.thread = std::move(h.row);
    }
    if (!filtered) {
        // Threads this listing of all did not see are gone: their cached facts go too.
        std::unordered_set<std::int64_t> seen;
        seen.reserve(out.size());
        for (const auto& l : out) seen.insert(l.thread.id);
        cache.keep_only(seen);
    }
    return out;
}

// The facts of the main connection's archived threads, read through its cache of entries.
FactsOf inner_facts(Store::Inner& in) {
    return [&in](std::int64_t thread, std::int64_t archived_at) {
        return in.archived_facts.get(thread, archived_at, in.thread_archive_path(thread),
                                     [&] { return in.archived_entries(thread); });
    };
}

// The same for the reading connection, which reads archive files itself: a file stays as it is
// while the snapshot shows its thread archived, or is gone once the restore that replaced it was
// synced (then the read fails and the caller reads on the main connection).
FactsOf reader_facts(ArchivedFactsCache& cache, const std::filesystem::path& archive) {
    return [&cache, &archive](std::int64_t thread, std::int64_t archived_at) -> Result<std::shared_ptr<const ArchivedFacts>> {
        // Facts known current need no file name: making it is most of a kept thread's cost.
        if (auto known = cache.known(thread, archived_at)) return known;
        auto file = thread_archive_file(archive, thread);
        return cache.get(thread, archived_at, file, [&]() -> Result<Entries> {
            return std::make_shared<const std::vector<EntryRow>>(TRY(read_archive_file(file)));
        });
    };
}

// The newest threads with the count of all and the sessions that follow those listed, read inside
// the caller's read transaction.
Result<ThreadPage> page_in(sqlite::Db& db, ListingCache& cache, const FactsOf& facts_of, std::string_view viewer,
                           std::optional<std::int64_t> limit) {
    ThreadPage p;
    p.threads = TRY(list_threads_on(db, cache, facts_of, viewer, std::nullopt, std::nullopt, limit));
    // Fewer than asked for are all there are.
    const auto listed = static_cast<std::int64_t>(p.threads.size());
    p.total = limit && listed < *limit ? listed : TRY(db.one_value<std::int64_t>("SELECT COUNT(*) FROM threads"));
    if (p.threads.empty()) return p;
    std::string keys = "[";
    std::set<std::string_view> seen;
    for (const auto& l : p.threads)
        for (const auto& m : l.sessions)
            if (seen.insert(m.session).second) {
                if (keys.size() > 1) keys += ',';
                json::append_string(keys, m.session);
            }
    keys += ']';
    p.sessions = TRY(db.all("SELECT * FROM sessions WHERE key IN (SELECT value FROM json_each(?))", read_session, keys));
    return p;
}

// The page in one read transaction: one snapshot, and one taking of the database's read locks for
// all the statements.
Result<ThreadPage> thread_page_on(sqlite::Db& db, ListingCache& cache, const FactsOf& facts_of,
                                  std::string_view viewer, std::optional<std::int64_t> limit) {
    return db.reading([&] { return page_in(db, cache, facts_of, viewer, limit); });
}

// Ends the connection's statements once `budget` has passed: SQLite asks every few dozen steps of
// its program, and a statement told to stop fails (SQLITE_INTERRUPT). Only statements stepped
// while it stands are bounded.
class ReadBudget {
public:
    // `over` becomes true when the budget ends a statement.
    ReadBudget(sqlite::Db& db, std::chrono::microseconds budget, bool& over)
        : db_(db), until_(std::chrono::steady_clock::now() + budget), over_(over) {
        sqlite3_progress_handler(db_.raw(), kSteps, &ReadBudget::check, this);
    }
    ~ReadBudget() { sqlite3_progress_handler(db_.raw(), 0, nullptr, nullptr); }
    ReadBudget(const ReadBudget&) = delete;
    ReadBudget& operator=(const ReadBudget&) = delete;

private:
    static constexpr int kSteps = 64;
    static int check(void* self) {
        auto* b = static_cast<ReadBudget*>(self);
        if (std::chrono::steady_clock::now() < b->until_) return 0;
        b->over_ = true;
        return 1;
    }
    sqlite::Db& db_;
    std::chrono::steady_clock::time_point until_;
    bool& over_;
};

}  // namespace

Result<ThreadPage> Store::thread_page(std::string_view viewer, std::optional<std::int64_t> limit) {
    if (quick_) {
        std::lock_guard lk(quick_->mu);
        if (!quick_->db) {
            // Never waits for a lock: on a busy database the loop's caller reads on the pool instead.
            if (auto db = open_reading(quick_->path, 0)) quick_->db.emplace(std::move(*db));
            else log::debug("the loop's reading connection did not open", {{"error", db.error().full()}});
        }
    }
    // Read before the snapshot begins, as the loop's reads do.
    const auto writes = in_->page_writes.load(std::memory_order_acquire);
    auto page = [&]() -> Result<ThreadPage> {
        if (auto r = reader_ ? reader_->take() : Reader::Lease()) {
            auto read = thread_page_on(r->db, r->listing, reader_facts(reader_->archived_facts, reader_->archive),
                                       viewer, limit);
            if (read) return read;
            log::debug("listing again on the main connection", {{"error", read.error().full()}});
        }
        return locked(
            [&](Inner& in, Notices&) { return thread_page_on(in.db, in.listing, inner_facts(in), viewer, limit); });
    }();
    // Kept for the loop too: on a store too large for its quick reads, the pool's page is what it
    // gives again until a write changes it.
    if (page && limit && quick_) {
        auto kept = std::make_shared<const ThreadPage>(*page);
        std::lock_guard lk(quick_->mu);
        quick_->keep(viewer, *limit, writes, std::move(kept));
    }
    return page;
}

Store::QuickPage Store::thread_page_quick(std::string_view viewer, std::int64_t limit,
                                          std::chrono::microseconds budget) {
    QuickPage out;
    if (!quick_) return out;
    // Never waits: while another thread holds it, the caller reads on the pool instead.
    std::unique_lock lk(quick_->mu, std::try_to_lock);
    if (!lk || !quick_->db) return out;
    auto& q = *quick_;
    auto& db = *q.db;
    // Only facts the pool's listings read and keep: looking at an archive file is file work.
    const FactsOf kept = [&facts = reader_->archived_facts](std::int64_t thread, std::int64_t archived_at)
        -> Result<std::shared_ptr<const ArchivedFacts>> {
        if (auto known = facts.known(thread, archived_at)) return known;
        return fail(Error("the archived thread's facts are not kept"));
    };
    // Read before the snapshot begins: a write committed after it moves the count again.
    const auto writes = in_->page_writes.load(std::memory_order_acquire);
    auto same = std::ranges::find_if(q.kept, [&](const QuickReader::Kept& k) { return k.viewer == viewer && k.limit == limit; });
    if (same != q.kept.end() && same->writes == writes) {
        out.page = same->page;
        return out;
    }
    auto page = db.reading([&]() -> Result<ThreadPage> {
        const ReadBudget bounded(db, budget, out.over_budget);
        return page_in(db, q.listing, kept, viewer, limit);
    });
    if (!page) return out;
    out.page = std::make_shared<const ThreadPage>(std::move(*page));
    q.keep(viewer, limit, writes, out.page);
    return out;
}

std::shared_ptr<const ThreadPage> Store::kept_page(std::string_view viewer, std::int64_t limit) {
    if (!quick_) return nullptr;
    std::unique_lock lk(quick_->mu, std::try_to_lock);
    if (!lk) return nullptr;
    const auto writes = in_->page_writes.load(std::memory_order_acquire);
    for (const auto& k : quick_->kept)
        if (k.viewer == viewer && k.limit == limit && k.writes == writes) return k.page;
    return nullptr;
}

// On the reading connection when the store has one: a listing of every thread reads thousands of
// rows, and there it holds up no writer.
Result<std::vector<ThreadListing>> Store::list_threads(std::string_view viewer, const std::optional<std::string>& session,
                                                       std::optional<std::int64_t> thread,
                                                       std::optional<std::int64_t> limit) {
    if (auto r = reader_ ? reader_->take() : Reader::Lease()) {
        auto listed = r->db.reading([&] {
            return list_threads_on(r->db, r->listing, reader_facts(reader_->archived_facts, reader_->archive), viewer,
                                   session, thread, limit);
        });
        if (listed) return listed;
        log::debug("listing again on the main connection", {{"error", listed.error().full()}});
    }
    return locked([&](Inner& in, Notices&) -> Result<std::vector<ThreadListing>> {
        return in.db.reading([&] {
            return list_threads_on(in.db, in.listing, inner_facts(in), viewer, session, thread, limit);
        });
    });
}

namespace {

// The viewer's unread count of every thread, inside the caller's read transaction.
Result<std::unordered_map<std::int64_t, std::int64_t>> unread_counts_on(sqlite::Db& db, ListingCache& cache,
                                                                        const FactsOf& facts_of, std::string_view viewer) {
    struct Head {
        std::int64_t id = 0;
        std::string surface;
        std::optional<std::int64_t> archived_at, last;
    };
    const auto heads = TRY(db.all("SELECT t.id, t.surface, t.archived_at, " + std::string(last_n_sql) + " FROM threads t",
                                  [](sqlite::Stmt& st) -> Result<Head> {
                                      Head h;
                                      TRY(sqlite::Row(st).at(0, h.id).at(1, h.surface).at(2, h.archived_at).at(3, h.last).status());
                                      return h;
                                  }));
    std::unordered_map<std::int64_t, std::int64_t> marks;
    for (const auto& [t, n] : TRY(db.all("SELECT thread, n FROM reads WHERE viewer = ?",
                                         sqlite::Db::columns01<std::int64_t, std::int64_t>, viewer)))
        marks.emplace(t, n);
    std::vector<UnreadAsk> asks;
    asks.reserve(heads.size());
    for (const auto& h : heads) {
        const auto mark = marks.find(h.id);
        asks.push_back({.id = h.id,
                        .surface = h.surface,
                        .archived_at = h.archived_at,
                        .last = h.last.value_or(0),
                        .read_n = mark == marks.end() ? 0 : mark->second});
    }
    const auto counts = TRY(unread_on(db, cache, facts_of, viewer, asks));
    std::unordered_map<std::int64_t, std::int64_t> out;
    out.reserve(heads.size());
    for (std::size_t i = 0; i < heads.size(); ++i) out.emplace(heads[i].id, counts[i]);
    return out;
}

}  // namespace

Result<std::unordered_map<std::int64_t, std::int64_t>> Store::unread_counts(std::string_view viewer) {
    if (auto r = reader_ ? reader_->take() : Reader::Lease()) {
        auto counted = r->db.reading([&] {
            return unread_counts_on(r->db, r->listing, reader_facts(reader_->archived_facts, reader_->archive), viewer);
        });
        if (counted) return counted;
        log::debug("counting again on the main connection", {{"error", counted.error().full()}});
    }
    return locked([&](Inner& in, Notices&) -> Result<std::unordered_map<std::int64_t, std::int64_t>> {
        return in.db.reading([&] { return unread_counts_on(in.db, in.listing, inner_facts(in), viewer); });
    });
}

namespace {

// A thread's (person, time of their first message) pairs.
using Writers = std::vector<std::pair<std::string, std::int64_t>>;
// An archived thread's pairs, from its archive.
using ArchivedWriters = std::function<Result<Writers>(std::int64_t thread, std::int64_t archived_at)>;

// The participants of every session (or one's), read on `db` inside the caller's read transaction.
Result<std::map<std::string, std::vector<std::string>>> participants_on(sqlite::Db& db,
                                                                         const std::optional<std::string>& session,
                                                                         const ArchivedWriters& archived) {
    struct Link {
        std::string session, connect;
        std::int64_t thread = 0;
        std::string surface;
        std::optional<std::int64_t> archived_at;
    };
    auto read = [](sqlite::Stmt& st) -> Result<Link> {
        Link l;
        TRY(sqlite::Row(st).at(0, l.session).at(1, l.connect).at(2, l.thread).at(3, l.surface).at(4, l.archived_at).status());
        return l;
    };
    const std::string sql = "SELECT ts.session, ts.connect, t.id, t.surface, t.archived_at FROM thread_sessions ts "
                            "JOIN threads t ON t.id = ts.thread ";
    auto links = session ? TRY(db.all(sql + "WHERE ts.session = ?", read, *session)) : TRY(db.all(sql, read));

    // Each thread's (author, first time) pairs, read once however many sessions follow it: those
    // of every stored thread in one statement, an archived one's from its archive.
    std::unordered_map<std::int64_t, Writers> writers;
    {
        boost::json::array stored;
        std::unordered_set<std::int64_t> asked;
        for (const auto& l : links)
            if (!l.archived_at && asked.insert(l.thread).second) stored.emplace_back(l.thread);
        struct Writer {
            std::int64_t thread = 0;
            std::string author;
            std::int64_t at = 0;
        };
        auto read_writer = [](sqlite::Stmt& st) -> Result<Writer> {
            Writer w;
            TRY(sqlite::Row(st).at(0, w.thread).at(1, w.author).at(2, w.at).status());
            return w;
        };
        if (!stored.empty()) {
            // Every asked thread has its list, an empty one too.
            for (const auto thread : asked) writers[thread];
            for (auto& w : TRY(db.all("SELECT thread, author, MIN(at) AS at FROM entries WHERE thread IN (SELECT "
                                      "value FROM json_each(?)) AND kind = 'message' AND author_kind = 'person' "
                                      "GROUP BY thread, author",
                                      read_writer, json::write(stored))))
                writers[w.thread].emplace_back(std::move(w.author), w.at);
        }
    }
    std::map<std::string, std::map<std::string, std::int64_t>> people;
    for (const auto& l : links) {
        auto& mine = people[l.session];
        auto it = writers.find(l.thread);
        if (it == writers.end()) it = writers.emplace(l.thread, TRY(archived(l.thread, l.archived_at.value_or(0)))).first;
        // Here each membership names people through its own connect.
        for (const auto& [author, at] : it->second) {
            auto key = person_key(l.surface, l.connect, author);
            auto [slot, fresh] = mine.emplace(key, at);
            if (!fresh) slot->second = std::min(slot->second, at);
        }
    }
    std::map<std::string, std::vector<std::string>> out;
    for (auto& [key, persons] : people) {
        std::vector<std::pair<std::string, std::int64_t>> ordered(persons.begin(), persons.end());
        std::stable_sort(ordered.begin(), ordered.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
        auto& list = out[key];
        for (auto& [person, at] : ordered) list.push_back(std::move(person));
    }
    return out;
}

}  // namespace

// On a reading connection when the store has one: every session's reads every membership and the
// writers of every thread, milliseconds over thousands of sessions. An archived thread's writers
// come from the facts kept of its archive.
Result<std::map<std::string, std::vector<std::string>>> Store::participants(const std::optional<std::string>& session) {
    if (auto r = reader_ ? reader_->take() : Reader::Lease()) {
        const auto facts_of = reader_facts(reader_->archived_facts, reader_->archive);
        const ArchivedWriters archived = [&](std::int64_t thread, std::int64_t archived_at) -> Result<Writers> {
            const auto facts = TRY(facts_of(thread, archived_at));
            Writers out;
            for (std::size_t i = 0; i < facts->writers.size(); ++i)
                out.emplace_back(facts->writers[i], facts->writers_at[i]);
            return out;
        };
        auto listed = r->db.reading([&] { return participants_on(r->db, session, archived); });
        if (listed) return listed;
        log::debug("reading participants again on the main connection", {{"error", listed.error().full()}});
    }
    return locked([&](Inner& in, Notices&) -> Result<std::map<std::string, std::vector<std::string>>> {
        const ArchivedWriters archived = [&](std::int64_t thread, std::int64_t) -> Result<Writers> {
            Writers out;
            for (const auto& e : *TRY(in.archived_entries(thread)))
                if (e.kind == EntryKind::Message && e.author_kind == AuthorKind::Person) out.emplace_back(e.author, e.at);
            return out;
        };
        return in.db.reading([&] { return participants_on(in.db, session, archived); });
    });
}

Result<AutoTitle> Store::auto_title(std::int64_t thread) {
    return locked([&](Inner& in, Notices&) -> Result<AutoTitle> {
        auto row = TRY(in.db.first("SELECT auto_title, auto_title_n, auto_title_changes FROM threads WHERE id = ?",
                                   [](sqlite::Stmt& st) -> Result<AutoTitle> {
                                       AutoTitle a;
                                       TRY(sqlite::Row(st).at(0, a.title).at(1, a.n).at(2, a.changes).status());
                                       return a;
                                   },
                                   thread));
        return row.value_or(AutoTitle{});
    });
}

Status Store::set_auto_title(std::int64_t thread, std::string_view title, std::uint32_t added) {
    return locked([&](Inner& in, Notices& out) -> Status {
        auto n = TRY(in.last_entry(thread));
        TRY(in.db.run("UPDATE threads SET auto_title = ?1, auto_title_n = ?2, auto_title_changes = auto_title_changes + "
                      "?3 WHERE id = ?4",
                      title, n, static_cast<std::int64_t>(added), thread));
        out.emplace_back(Change::Thread{thread, {}});
        return {};
    });
}

}  // namespace orvane::store
