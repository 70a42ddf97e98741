#include "store/records.hpp"

#include <boost/json.hpp>

#include "base/json.hpp"
#include "base/try.hpp"
#include "store/json_read.hpp"

namespace orvane::store {

namespace bj = boost::json;
using detail::Document;
using detail::Fields;

std::string_view word(EntryKind k) { return k == EntryKind::Edit ? "edit" : "message"; }

std::string_view word(AuthorKind k) {
    switch (k) {
        case AuthorKind::Agent: return "agent";
        case AuthorKind::Tovik: return "tovik";
        case AuthorKind::Person: break;
    }
    return "person";
}

EntryKind entry_kind_from_column(std::string_view s) { return s == "edit" ? EntryKind::Edit : EntryKind::Message; }

AuthorKind author_kind_from_column(std::string_view s) {
    if (s == "agent") return AuthorKind::Agent;
    if (s == "tovik") return AuthorKind::Tovik;
    return AuthorKind::Person;
}

namespace {

bj::value text_or_null(const std::optional<std::string>& s) { return s ? bj::value(*s) : bj::value(nullptr); }

template <class T>
bj::value int_or_null(const std::optional<T>& v) {
    return v ? bj::value(*v) : bj::value(nullptr);
}

template <class T>
bj::array array_of(const std::vector<T>& list) {
    bj::array a;
    a.reserve(list.size());
    for (const auto& item : list) a.push_back(to_json(item));
    return a;
}

}  // namespace

bj::value to_json(const Attachment& a) {
    bj::object o;
    o.reserve(6);
    o.emplace("name", a.name);
    o.emplace("path", a.path);
    o.emplace("size", a.size);
    if (a.width) o.emplace("width", *a.width);
    if (a.height) o.emplace("height", *a.height);
    if (a.thumbhash) o.emplace("thumbhash", *a.thumbhash);
    return o;
}

bj::value to_json(const Quote& q) {
    bj::object o;
    o.reserve(6);
    o.emplace("author", q.author);
    o.emplace("text", q.text);
    o.emplace("comment", q.comment);
    if (q.ts) o.emplace("ts", *q.ts);
    if (q.role) o.emplace("role", *q.role);
    if (q.file) o.emplace("file", *q.file);
    return o;
}

bj::value to_json(const EntryRow& e) {
    bj::object o;
    o.reserve(16);
    o.emplace("thread", e.thread);
    o.emplace("n", e.n);
    o.emplace("kind", word(e.kind));
    o.emplace("target", int_or_null(e.target));
    o.emplace("ts", text_or_null(e.ts));
    o.emplace("authorKind", word(e.author_kind));
    o.emplace("author", e.author);
    o.emplace("text", text_or_null(e.text));
    o.emplace("attachments", array_of(e.attachments));
    o.emplace("quotes", array_of(e.quotes));
    o.emplace("declared", text_or_null(e.declared));
    if (e.client) o.emplace("client", *e.client);
    if (e.profile) o.emplace("profile", *e.profile);
    if (e.options) o.emplace("options", *e.options);
    if (e.card) o.emplace("card", *e.card);
    o.emplace("at", e.at);
    return o;
}

std::string to_text(const EntryRow& e) { return json::write(to_json(e)); }
std::string to_text(const std::vector<Attachment>& list) { return json::write(array_of(list)); }
std::string to_text(const std::vector<Quote>& list) { return json::write(array_of(list)); }

// ---- Readers

namespace {

Result<Attachment> read_attachment(const Document& doc, const bj::value& v, const std::string& path) {
    auto f = TRY(Fields::match(doc, v, path, "Attachment", {"name", "path", "size", "width", "height", "thumbhash"}));
    Attachment a;
    TRY(f.req(0, a.name));
    TRY(f.req(1, a.path));
    TRY(f.req(2, a.size));
    TRY(f.opt(3, a.width));
    TRY(f.opt(4, a.height));
    TRY(f.opt(5, a.thumbhash));
    return a;
}

Result<Quote> read_quote(const Document& doc, const bj::value& v, const std::string& path) {
    auto f = TRY(Fields::match(doc, v, path, "Quote", {"author", "text", "comment", "ts", "role", "file"}));
    Quote q;
    TRY(f.req(0, q.author));
    TRY(f.req(1, q.text));
    TRY(f.req(2, q.comment));
    TRY(f.opt(3, q.ts));
    TRY(f.opt(4, q.role));
    TRY(f.opt(5, q.file));
    return q;
}

template <class T, class Read>
Result<std::vector<T>> read_list(const Document& doc, const bj::value& v, const std::string& path, Read read) {
    if (!v.is_array()) return fail(detail::invalid_type(v, "a sequence"));
    std::vector<T> out;
    out.reserve(v.get_array().size());
    std::size_t i = 0;
    for (const auto& item : v.get_array()) out.push_back(TRY(read(doc, item, path + "/" + std::to_string(i++))));
    return out;
}

template <class T, class Read>
Status req_list(const Fields& f, std::size_t i, const Document& doc, std::vector<T>& out, Read read) {
    if (!f.slot(i)) return fail("missing field `" + std::string(f.key(i)) + "`");
    out = TRY(read_list<T>(doc, *f.slot(i), f.path(i), read));
    return {};
}

}  // namespace

Result<EntryRow> entry_from_text(std::string_view text) {
    auto doc = TRY(detail::parse_document(text));
    auto f = TRY(Fields::match(doc, doc.value, "", "EntryRow",
                               {"thread", "n", "kind", "target", "ts", "authorKind", "author", "text", "attachments",
                                "quotes", "declared", "client", "profile", "options", "card", "at"}));
    EntryRow e;
    TRY(f.req(0, e.thread));
    TRY(f.req(1, e.n));
    if (!f.slot(2)) return fail("missing field `kind`");
    e.kind = TRY(detail::one_of(*f.slot(2), {"message", "edit"})) == 1 ? EntryKind::Edit : EntryKind::Message;
    TRY(f.opt(3, e.target));
    TRY(f.opt(4, e.ts));
    if (!f.slot(5)) return fail("missing field `authorKind`");
    switch (TRY(detail::one_of(*f.slot(5), {"person", "agent", "tovik"}))) {
        case 1: e.author_kind = AuthorKind::Agent; break;
        case 2: e.author_kind = AuthorKind::Tovik; break;
        default: e.author_kind = AuthorKind::Person;
    }
    TRY(f.req(6, e.author));
    TRY(f.opt(7, e.text));
    TRY(req_list(f, 8, doc, e.attachments, read_attachment));
    TRY(req_list(f, 9, doc, e.quotes, read_quote));
    TRY(f.opt(10, e.declared));
    TRY(f.opt(11, e.client));
    TRY(f.opt(12, e.profile));
    TRY(f.opt(13, e.options));
    TRY(f.opt(14, e.card));
    TRY(f.req(15, e.at));
    return e;
}

Result<std::vector<Attachment>> attachments_from_text(std::string_view text) {
    auto doc = TRY(detail::parse_document(text));
    return read_list<Attachment>(doc, doc.value, "", read_attachment);
}

Result<std::vector<Quote>> quotes_from_text(std::string_view text) {
    auto doc = TRY(detail::parse_document(text));
    return read_list<Quote>(doc, doc.value, "", read_quote);
}

// ---- Cards

bj::value options_card(bj::value options) {
    bj::object o;
    o.emplace("type", "options");
    o.emplace("options", std::move(options));
    return o;
}

std::optional<bj::value> card_of(const EntryRow& e) {
    if (e.card) return *e.card;
    if (e.options) return options_card(*e.options);
    return std::nullopt;
}

std::optional<bj::value> card_from_columns(const std::optional<std::string>& card,
                                           const std::optional<std::string>& options) {
    if (card)
        if (auto v = json::parse(*card)) return std::move(*v);
    if (options)
        if (auto v = json::parse(*options)) return options_card(std::move(*v));
    return std::nullopt;
}

// ---- Threads, memberships, processes

bj::value to_json(const ThreadRow& t) {
    bj::object o;
    o.reserve(12);
    o.emplace("id", t.id);
    o.emplace("surface", t.surface);
    o.emplace("channel", t.channel);
    o.emplace("threadTs", t.thread_ts);
    o.emplace("title", text_or_null(t.title));
    if (t.auto_title) o.emplace("autoTitle", *t.auto_title);
    o.emplace("createdBy", text_or_null(t.created_by));
    o.emplace("createdAt", t.created_at);
    if (t.home) o.emplace("home", *t.home);
    if (t.hidden_at) o.emplace("hiddenAt", *t.hidden_at);
    if (t.hidden_by) o.emplace("hiddenBy", *t.hidden_by);
    if (t.shown_at) o.emplace("shownAt", *t.shown_at);
    return o;
}

bj::value to_json(const Membership& m) {
    return bj::object{{"thread", m.thread}, {"session", m.session}, {"connect", m.connect}, {"joinedAt", m.joined_at}};
}

bj::value to_json(const ProcessRow& p) {
    return bj::object{{"pgid", p.pgid}, {"startedAt", p.started_at}, {"runtime", p.runtime}, {"label", p.label}};
}


// ---- Sessions

bj::value to_json(const SessionRow& s) {
    bj::object o;
    o.reserve(19);
    o.emplace("key", s.key);
    o.emplace("connect", s.connect);
    o.emplace("scope", s.scope == SessionScope::All ? "all" : "thread");
    o.emplace("title", text_or_null(s.title));
    o.emplace("createdBy", text_or_null(s.created_by));
    o.emplace("runtime", s.runtime);
    o.emplace("profile", s.profile);
    o.emplace("profilePinned", s.profile_pinned);
    o.emplace("model", text_or_null(s.model));
    o.emplace("effort", text_or_null(s.effort));
    o.emplace("runtimeSessionId", text_or_null(s.runtime_session_id));
    o.emplace("workspace", s.workspace);
    if (s.cwd) o.emplace("cwd", *s.cwd);
    o.emplace("running", s.running);
    o.emplace("createdAt", s.created_at);
    o.emplace("lastActiveAt", s.last_active_at);
    o.emplace("archivedAt", int_or_null(s.archived_at));
    o.emplace("archivedBy", text_or_null(s.archived_by));
    o.emplace("shownAt", int_or_null(s.shown_at));
    return o;
}

// ---- Turns

std::string declared_current(std::string_view stored) {
    if (stored == "need_decision" || stored == "block") return "need_help";
    if (stored == "final") return "all_done";
    return std::string(stored);
}

std::string declared_legacy(std::string_view stored) {
    if (stored == "need_decision" || stored == "need_help") return "block";
    if (stored == "all_done") return "final";
    return std::string(stored);
}

bj::value to_json(const TurnAbout& a) { return bj::object{{"thread", a.thread}, {"seq", a.seq}, {"ts", a.ts}}; }

bj::value to_json(const TurnSummary& t) {
    bj::object o;
    o.reserve(11);
    o.emplace("kind", t.kind);
    o.emplace("outcome", text_or_null(t.outcome));
    o.emplace("declared", text_or_null(t.declared));
    if (t.ending) o.emplace("ending", *t.ending);
    if (t.need) o.emplace("need", *t.need);
    if (t.about) o.emplace("about", to_json(*t.about));
    if (t.wait_seconds) o.emplace("waitSeconds", *t.wait_seconds);
    if (t.wait_for) o.emplace("waitFor", *t.wait_for);
    o.emplace("detail", text_or_null(t.detail));
    o.emplace("startedAt", t.started_at);
    o.emplace("endedAt", int_or_null(t.ended_at));
    return o;
}

bj::value to_json(const TurnFor& f) {
    return bj::object{{"profile", text_or_null(f.profile)}, {"person", text_or_null(f.person)},
                      {"thread", int_or_null(f.thread)}};
}

namespace {
Result<TurnFor> read_turn_for(const Document& doc) {
    auto f = TRY(Fields::match(doc, doc.value, "", "TurnFor", {"profile", "person", "thread"}));
    TurnFor t;
    TRY(f.opt(0, t.profile));
    TRY(f.opt(1, t.person));
    TRY(f.opt(2, t.thread));
    return t;
}
}  // namespace

Result<TurnFor> turn_for_from_text(std::string_view text) { return read_turn_for(TRY(detail::parse_document(text))); }

Result<TurnFor> turn_for_from_json(const bj::value& v) { return read_turn_for(Document{v, {}}); }

}  // namespace orvane::store
