// The entries of chat threads: messages and their edits. A thread's entries are in the table or, while
// it is archived, in its archive file; every read answers the same from either.
#include <algorithm>
#include <iterator>
#include <limits>

#include "base/json.hpp"
#include "store/inner.hpp"

namespace orvane::store {

namespace {

// Stored JSON is read leniently: a column that does not parse counts as empty or absent.
template <class T, class Read>
std::vector<T> list_column(const std::optional<std::string>& text, Read read) {
    if (!text) return {};
    auto list = read(*text);
    return list ? std::move(*list) : std::vector<T>{};
}

std::optional<boost::json::value> value_column(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    auto v = json::parse(*text);
    return v ? std::optional<boost::json::value>(std::move(*v)) : std::nullopt;
}

std::optional<std::string> json_or_null(const std::optional<boost::json::value>& v) {
    return v ? std::optional<std::string>(json::write(*v)) : std::nullopt;
}

}  // namespace

Result<EntryRow> read_entry(sqlite::Stmt& st) {
    EntryRow e;
    std::string kind, author_kind;
    std::optional<std::string> attachments, quotes, options, card;
    TRY(sqlite::Row(st)
            .get("thread", e.thread)
            .get("n", e.n)
            .get("kind", kind)
            .get("target", e.target)
            .get("ts", e.ts)
            .get("author_kind", author_kind)
            .get("author", e.author)
            .get("text", e.text)
            .get("attachments", attachments)
            .get("quotes", quotes)
            .get("declared", e.declared)
            .get("client", e.client)
            .get("profile", e.profile)
            .get("options", options)
            .get("card", card)
            .get("at", e.at)
            .status());
    e.kind = entry_kind_from_column(kind);
    e.author_kind = author_kind_from_column(author_kind);
    e.attachments = list_column<Attachment>(attachments, attachments_from_text);
    e.quotes = list_column<Quote>(quotes, quotes_from_text);
    e.options = value_column(options);
    e.card = value_column(card);
    return e;
}

Status insert_entry(sqlite::Db& db, const EntryRow& e) {
    std::optional<std::string> attachments, quotes;
    if (!e.attachments.empty()) attachments = to_text(e.attachments);
    if (!e.quotes.empty()) quotes = to_text(e.quotes);
    TRY(db.run("INSERT INTO entries (thread, n, kind, target, ts, author_kind, author, text, attachments, quotes, "
               "declared, client, profile, options, card, at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
               e.thread, e.n, word(e.kind), e.target, e.ts, word(e.author_kind), e.author, e.text, attachments, quotes,
               e.declared, e.client, e.profile, json_or_null(e.options), json_or_null(e.card), e.at));
    return {};
}

}  // namespace orvane::store

namespace orvane::store {

Result<MessageRow> read_message(sqlite::Stmt& st) {
    MessageRow m;
    std::optional<std::string> ts, text, attachments, quotes;
    std::string author_kind;
    TRY(sqlite::Row(st)
            .get("thread", m.thread)
            .get("n", m.n)
            .get("ts", ts)
            .get("author_kind", author_kind)
            .get("author", m.author)
            .get("text", text)
            .get("attachments", attachments)
            .get("quotes", quotes)
            .get("declared", m.declared)
            .get("client", m.client)
            .get("created_at", m.created_at)
            .get("edited_at", m.edited_at)
            .status());
    m.ts = ts.value_or("");
    m.text = text.value_or("");
    m.author_kind = author_kind_from_column(author_kind);
    m.attachments = list_column<Attachment>(attachments, attachments_from_text);
    m.quotes = list_column<Quote>(quotes, quotes_from_text);
    return m;
}

ArchivedMessages::ArchivedMessages(const std::vector<EntryRow>& entries) {
    for (const auto& e : entries) {
        if (e.kind == EntryKind::Message) {
            messages_.push_back(&e);
            continue;
        }
        // An edit counts only when its message came before it; a later one wins, as in the view.
        if (!e.target) continue;
        auto it = std::lower_bound(messages_.begin(), messages_.end(), *e.target,
                                   [](const EntryRow* m, std::int64_t n) { return m->n < n; });
        if (it != messages_.end() && (*it)->n == *e.target) latest_edit_[*e.target] = &e;
    }
}

MessageRow ArchivedMessages::row(const EntryRow& m) const {
    MessageRow r{m.thread, m.n,         m.ts.value_or(""), m.author_kind, m.author, m.text.value_or(""),
                 m.attachments, m.quotes, m.declared,      m.client,      m.at,     std::nullopt};
    if (auto it = latest_edit_.find(m.n); it != latest_edit_.end()) {
        const EntryRow& edit = *it->second;
        r.text = edit.text.value_or("");
        r.attachments = edit.attachments;
        r.quotes = edit.quotes;
        r.edited_at = edit.at;
    }
    return r;
}

std::int64_t ArchivedMessages::unread(std::int64_t read_n, const std::vector<std::string>& own) const {
    std::int64_t count = 0;
    for (const EntryRow* m : messages_) {
        bool mine = m->author_kind == AuthorKind::Person && std::find(own.begin(), own.end(), m->author) != own.end();
        if (m->n > read_n && !mine) ++count;
    }
    return count;
}

std::optional<std::string> ArchivedMessages::first_person_text() const {
    for (const EntryRow* m : messages_)
        if (m->author_kind == AuthorKind::Person) return first_chars(row(*m).text, 300);
    return std::nullopt;
}

Result<std::optional<MessageRow>> Store::Inner::find_message(std::int64_t thread, std::string_view ts) {
    if (TRY(is_archived(thread))) {
        auto entries = TRY(archived_entries(thread));
        ArchivedMessages view(*entries);
        for (const EntryRow* m : view.messages())
            if (m->ts.value_or("") == ts) return std::optional<MessageRow>(view.row(*m));
        return std::nullopt;
    }
    return db.first("SELECT * FROM merged WHERE thread = ? AND ts = ?", read_message, thread, ts);
}

Result<std::int64_t> Store::Inner::last_entry(std::int64_t thread) {
    if (TRY(is_archived(thread))) {
        auto entries = TRY(archived_entries(thread));
        return entries->empty() ? 0 : entries->back().n;
    }
    auto n = TRY(db.one_value<std::optional<std::int64_t>>("SELECT MAX(n) FROM entries WHERE thread = ?", thread));
    return n.value_or(0);
}

Result<std::optional<MessageRow>> Store::Inner::last_message(std::int64_t thread) {
    if (TRY(is_archived(thread))) {
        auto entries = TRY(archived_entries(thread));
        return ArchivedMessages(*entries).last();
    }
    return db.first("SELECT * FROM merged WHERE thread = ? ORDER BY n DESC LIMIT 1", read_message, thread);
}

Status Store::Inner::insert_next(EntryRow& row) {
    auto last = TRY(db.one_value<std::optional<std::int64_t>>("SELECT MAX(n) FROM entries WHERE thread = ?", row.thread));
    row.n = last.value_or(0) + 1;
    return insert_entry(db, row);
}

Result<EntryRow> Store::Inner::append_entry(EntryRow row, Notices& out) {
    if (TRY(is_archived(row.thread))) TRY(restore_thread(row.thread));
    TRY(db.transaction([&]() -> Status { return insert_next(row); }));
    out.emplace_back(Change::Thread{row.thread, {row}});
    return row;
}

namespace {

// Edits and the station's own notes bring nothing back.
bool revives(const EntryRow& row) { return row.kind != EntryKind::Edit && row.author_kind != AuthorKind::Tovik; }

}  // namespace

Status Store::Inner::revive(const EntryRow& row, Notices& out) {
    if (!revives(row)) return {};
    auto thread = TRY(db.first("SELECT * FROM threads WHERE id = ?", read_thread, row.thread));
    if (!thread) return {};
    return revive_with(row, *thread, TRY(revived_sessions(row)), out);
}

Result<std::vector<std::string>> Store::Inner::revived_sessions(const EntryRow& row) {
    // An agent's post brings back only its own session; a person's, every session following the thread.
    return row.author_kind == AuthorKind::Agent
               ? db.all("SELECT key FROM sessions WHERE key = ? AND archived_at IS NOT NULL",
                        sqlite::Db::column0<std::string>, row.author)
               : db.all("SELECT s.key FROM thread_sessions ts JOIN sessions s ON s.key = ts.session "
                        "WHERE ts.thread = ? AND s.archived_at IS NOT NULL",
                        sqlite::Db::column0<std::string>, row.thread);
}

Status Store::Inner::revive_with(const EntryRow& row, const ThreadRow& thread, const std::vector<std::string>& sessions,
                                 Notices& out) {
    for (const auto& key : sessions) TRY(archive_session(key, false, "auto", out));
    if (thread.hidden_at && !thread.home) TRY(hide_thread(row.thread, false, "auto", out));
    return {};
}

void Store::Inner::not_revived(const EntryRow& row, const Error& error) {
    log::warn("could not revive the sessions or thread of a new message",
              {{"thread", std::to_string(row.thread)}, {"n", std::to_string(row.n)}, {"error", error.full()}});
}

void Store::Inner::revive_committed(const EntryRow& row, Notices& out) {
    if (auto r = revive(row, out); !r) not_revived(row, r.error());
}

EntryRow message_entry(NewMessage message) {
    EntryRow e;
    e.thread = message.thread;
    e.kind = EntryKind::Message;
    e.ts = std::move(message.ts);
    e.author_kind = message.author_kind;
    e.author = std::move(message.author);
    e.text = std::move(message.text);
    e.attachments = std::move(message.attachments);
    e.quotes = std::move(message.quotes);
    e.declared = std::move(message.declared);
    e.client = std::move(message.client);
    e.profile = std::move(message.profile);
    e.options = std::move(message.options);
    if (!e.options && message.card) {
        const auto* card = message.card->if_object();
        const auto* type = card ? card->if_contains("type") : nullptr;
        if (type && type->is_string() && type->get_string() == "options")
            if (const auto* options = card->if_contains("options")) e.options = *options;
    }
    e.card = std::move(message.card);
    if (!e.card && e.options) e.card = options_card(*e.options);
    e.at = message.at ? *message.at : now_ms();
    return e;
}

Result<Inserted> Store::insert_message(NewMessage message) {
    return locked([&](Inner& in, Notices& out) -> Result<Inserted> {
        if (auto held = TRY(in.find_message(message.thread, message.ts))) return Inserted{held->n, false};
        auto stored = TRY(in.append_entry(message_entry(std::move(message)), out));
        in.revive_committed(stored, out);
        return Inserted{stored.n, true};
    });
}

namespace {

// A thread's row with whether its entries are in its archive file.
struct ThreadState {
    ThreadRow row;
    bool archived = false;
};

Result<ThreadState> read_thread_state(sqlite::Stmt& st) {
    ThreadState t{TRY(read_thread(st))};
    std::optional<std::int64_t> at;
    TRY(sqlite::Row(st).get("archived_at", at).status());
    t.archived = at && *at;
    return t;
}

}  // namespace

Result<std::optional<Posted>> Store::Inner::post(NewMessage message, std::optional<std::string_view> surface,
                                                 Notices& out) {
    const auto thread = message.thread;
    // The thread is read once: its surface, where its entries are, and what bringing sessions
    // back asks of it (a post changes none of these).
    auto state = TRY(db.first("SELECT * FROM threads WHERE id = ?", read_thread_state, thread));
    if (surface && (!state || state->row.surface != *surface)) return std::nullopt;
    const bool archived = state && state->archived;
    std::optional<std::int64_t> held;
    if (archived) {
        if (auto found = TRY(find_message(thread, message.ts))) held = found->n;
        // Bringing an archived thread back moves its rows and marks its file: a step of its own,
        // as for any new entry, not undone with the post.
        else TRY(restore_thread(thread));
    }
    // One commit for the message and its deliveries: a post is written whole or not at all, so a
    // failed post retried is not stored twice.
    Posted posted;
    std::optional<EntryRow> fresh;
    // What reviving reads is read in the post's transaction; its failure is logged once the
    // message is committed, as for any new entry.
    std::optional<Result<std::vector<std::string>>> revived;
    TRY(db.transaction([&]() -> Status {
        if (!archived)
            held = TRY(db.value<std::int64_t>("SELECT n FROM entries WHERE thread = ? AND ts = ? AND kind = 'message'",
                                              thread, message.ts));
        if (!held) {
            fresh = message_entry(std::move(message));
            TRY(insert_next(*fresh));
        }
        posted.n = fresh ? fresh->n : *held;
        auto followers = TRY(db.all("SELECT session FROM thread_sessions WHERE thread = ? ORDER BY joined_at, rowid",
                                    sqlite::Db::column0<std::string>, thread));
        const auto now = now_ms();
        for (auto& session : followers) {
            if (!TRY(queue_delivery(db, thread, posted.n, session))) continue;
            TRY(mark_active(db, session, now));
            posted.queued.push_back(std::move(session));
        }
        if (fresh && state && revives(*fresh)) revived = revived_sessions(*fresh);
        return {};
    }));
    if (fresh) {
        Notices back;
        if (revived) {
            if (!*revived) not_revived(*fresh, revived->error());
            else if (auto r = revive_with(*fresh, state->row, **revived, back); !r) not_revived(*fresh, r.error());
        }
        out.emplace_back(Change::Thread{thread, {std::move(*fresh)}});
        std::move(back.begin(), back.end(), std::back_inserter(out));
    }
    for (const auto& session : posted.queued) out.emplace_back(Change::Session{session});
    return posted;
}

Result<Posted> Store::post_message(NewMessage message) {
    return locked([&](Inner& in, Notices& out) -> Result<Posted> {
        return std::move(*TRY(in.post(std::move(message), std::nullopt, out)));
    });
}

Result<std::optional<Posted>> Store::post_message_in(std::string_view surface, NewMessage message) {
    return locked([&](Inner& in, Notices& out) { return in.post(std::move(message), surface, out); });
}

Result<std::optional<std::int64_t>> Store::edit_message(std::string_view surface, std::string_view channel,
                                                        std::string_view thread_ts, std::string_view ts,
                                                        std::string_view text) {
    return locked([&](Inner& in, Notices& out) -> Result<std::optional<std::int64_t>> {
        auto thread = TRY(in.db.first("SELECT * FROM threads WHERE surface = ? AND channel = ? AND thread_ts = ?",
                                      read_thread, surface, channel, thread_ts));
        if (!thread) return std::nullopt;
        auto message = TRY(in.find_message(thread->id, ts));
        if (!message || message->text == text) return std::nullopt;
        EntryRow e;
        e.thread = thread->id;
        e.kind = EntryKind::Edit;
        e.target = message->n;
        e.author_kind = message->author_kind;
        e.author = message->author;
        e.text = std::string(text);
        e.attachments = message->attachments;
        e.quotes = message->quotes;
        e.at = now_ms();
        TRY(in.append_entry(std::move(e), out));
        return thread->id;
    });
}

Result<std::optional<ThreadRow>> Store::thread_of_message(std::string_view surface, std::string_view channel,
                                                          std::string_view ts) {
    return locked([&](Inner& in, Notices&) -> Result<std::optional<ThreadRow>> {
        auto found = TRY(in.db.first("SELECT t.* FROM entries e JOIN threads t ON t.id = e.thread WHERE t.surface = ? "
                                     "AND t.channel = ? AND e.ts = ? LIMIT 1",
                                     read_thread, surface, channel, ts));
        if (found) return found;
        return in.db.first("SELECT * FROM threads WHERE surface = ? AND channel = ? AND thread_ts = ?", read_thread,
                           surface, channel, ts);
    });
}

Result<std::optional<MessageRow>> Store::message_at(std::int64_t thread, std::string_view ts) {
    return locked([&](Inner& in, Notices&) { return in.find_message(thread, ts); });
}

Result<std::optional<MessageRow>> Store::last_message(std::int64_t thread) {
    return locked([&](Inner& in, Notices&) { return in.last_message(thread); });
}

Result<std::int64_t> Store::last_entry(std::int64_t thread) {
    return locked([&](Inner& in, Notices&) { return in.last_entry(thread); });
}

namespace {

// The last `limit` items of an ascending list whose number is below `before`.
template <class T, class N>
std::pair<std::size_t, std::size_t> last_below(const std::vector<T>& items, std::int64_t before, std::int64_t limit,
                                               N number) {
    auto end = static_cast<std::size_t>(
        std::find_if(items.begin(), items.end(), [&](const T& x) { return number(x) >= before; }) - items.begin());
    auto count = std::min<std::size_t>(static_cast<std::size_t>(limit), end);
    return {end - count, end};
}

constexpr std::int64_t no_bound = std::numeric_limits<std::int64_t>::max();

}  // namespace

Result<std::vector<EntryRow>> Store::entries_before(std::int64_t thread, std::optional<std::int64_t> before,
                                                    std::int64_t limit) {
    limit = std::max<std::int64_t>(limit, 0);
    return locked([&](Inner& in, Notices&) -> Result<std::vector<EntryRow>> {
        if (TRY(in.is_archived(thread))) {
            auto entries = TRY(in.archived_entries(thread));
            auto [from, to] = last_below(*entries, before.value_or(no_bound), limit, [](const EntryRow& e) { return e.n; });
            return std::vector<EntryRow>(entries->begin() + static_cast<std::ptrdiff_t>(from),
                                         entries->begin() + static_cast<std::ptrdiff_t>(to));
        }
        auto rows = TRY(in.db.all("SELECT * FROM entries WHERE thread = ? AND n < ? ORDER BY n DESC LIMIT ?",
                                  read_entry, thread, before.value_or(no_bound), limit));
        std::reverse(rows.begin(), rows.end());
        return rows;
    });
}

Result<std::vector<EntryRow>> Store::entries_between(std::int64_t thread, std::int64_t from, std::int64_t to) {
    return locked([&](Inner& in, Notices&) -> Result<std::vector<EntryRow>> {
        if (TRY(in.is_archived(thread))) {
            std::vector<EntryRow> out;
            for (const auto& e : *TRY(in.archived_entries(thread)))
                if (e.n >= from && e.n <= to) out.push_back(e);
            return out;
        }
        return in.db.all("SELECT * FROM entries WHERE thread = ? AND n >= ? AND n <= ? ORDER BY n", read_entry, thread,
                         from, to);
    });
}

Result<std::vector<MessageRow>> Store::messages_before(std::int64_t thread, std::optional<std::int64_t> before,
                                                       std::int64_t limit) {
    limit = std::max<std::int64_t>(limit, 0);
    return locked([&](Inner& in, Notices&) -> Result<std::vector<MessageRow>> {
        if (TRY(in.is_archived(thread))) {
            auto entries = TRY(in.archived_entries(thread));
            ArchivedMessages view(*entries);
            auto [from, to] = last_below(view.messages(), before.value_or(no_bound), limit,
                                         [](const EntryRow* m) { return m->n; });
            std::vector<MessageRow> out;
            for (auto i = from; i < to; ++i) out.push_back(view.row(*view.messages()[i]));
            return out;
        }
        auto rows = TRY(in.db.all("SELECT * FROM merged WHERE thread = ? AND n < ? ORDER BY n DESC LIMIT ?",
                                  read_message, thread, before.value_or(no_bound), limit));
        std::reverse(rows.begin(), rows.end());
        return rows;
    });
}

Result<std::int64_t> Store::people_said_after(std::int64_t thread, std::int64_t n) {
    return locked([&](Inner& in, Notices&) -> Result<std::int64_t> {
        if (TRY(in.is_archived(thread))) return 0;
        return in.db.one_value<std::int64_t>("SELECT COUNT(*) FROM entries WHERE thread = ? AND n > ? AND kind = "
                                             "'message' AND author_kind = 'person'",
                                             thread, n);
    });
}

namespace {

constexpr std::string_view kAgentPostColumns =
    "SELECT e.thread, e.n, t.channel, t.thread_ts, e.text, e.attachments, e.declared, e.at FROM entries e JOIN "
    "threads t ON t.id = e.thread WHERE e.kind = 'message' AND e.author_kind = 'agent' AND ";

Result<AgentPost> read_agent_post(sqlite::Stmt& st) {
    AgentPost p;
    std::optional<std::string> text, attachments;
    TRY(sqlite::Row(st)
            .at(0, p.thread)
            .at(1, p.n)
            .at(2, p.channel)
            .at(3, p.thread_ts)
            .at(4, text)
            .at(5, attachments)
            .at(6, p.declared)
            .at(7, p.at)
            .status());
    p.text = text.value_or("");
    p.attachments = list_column<Attachment>(attachments, attachments_from_text);
    return p;
}

}  // namespace

Result<std::vector<AgentPost>> Store::posts_by(std::string_view author) {
    static const std::string sql = std::string(kAgentPostColumns) + "e.author = ? ORDER BY e.at, e.thread, e.n";
    return locked([&](Inner& in, Notices&) { return in.db.all(sql, read_agent_post, author); });
}

Result<std::optional<AgentPost>> Store::agent_post(std::int64_t thread, std::int64_t n) {
    static const std::string sql = std::string(kAgentPostColumns) + "e.thread = ? AND e.n = ?";
    return locked([&](Inner& in, Notices&) { return in.db.first(sql, read_agent_post, thread, n); });
}

}  // namespace orvane::store
