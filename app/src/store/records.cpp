#include "store/records.hpp"

#include <boost/json.hpp>

#include "base/json.hpp"
#include "base/try.hpp"
#include "store/json_read.hpp"

namespace orvane::store {

namespace bj = boost::json;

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

using detail::Field;
using detail::Record;
using detail::Schema;
using detail::take;
using detail::take_opt;
using Type = Field::Type;

constexpr std::string_view kind_words[] = {"message", "edit"};
constexpr std::string_view author_words[] = {"person", "agent", "tovik"};

constexpr Field attachment_fields[] = {
    {"name", Type::Text, true}, {"path", Type::Text, true},   {"size", Type::U64, true},
    {"width", Type::U32},       {"height", Type::U32},        {"thumbhash", Type::Text},
};
constexpr Schema attachment_schema{"Attachment", attachment_fields};

constexpr Field quote_fields[] = {
    {"author", Type::Text, true}, {"text", Type::Text, true}, {"comment", Type::Text, true},
    {"ts", Type::Text},           {"role", Type::Text},       {"file", Type::Text},
};
constexpr Schema quote_schema{"Quote", quote_fields};

constexpr Field entry_fields[] = {
    {"thread", Type::I64, true},
    {"n", Type::I64, true},
    {"kind", Type::Word, true, kind_words},
    {"target", Type::I64},
    {"ts", Type::Text},
    {"authorKind", Type::Word, true, author_words},
    {"author", Type::Text, true},
    {"text", Type::Text},
    {"attachments", Type::Records, true, {}, &attachment_schema},
    {"quotes", Type::Records, true, {}, &quote_schema},
    {"declared", Type::Text},
    {"client", Type::Text},
    {"profile", Type::Text},
    {"options", Type::Any},
    {"card", Type::Any},
    {"at", Type::I64, true},
};
constexpr Schema entry_schema{"EntryRow", entry_fields};

constexpr Field turn_for_fields[] = {{"profile", Type::Text}, {"person", Type::Text}, {"thread", Type::I64}};
constexpr Schema turn_for_schema{"TurnFor", turn_for_fields};

std::optional<std::uint32_t> take_u32(detail::Slot& s) {
    auto v = take_opt<std::uint64_t>(s);
    return v ? std::optional<std::uint32_t>(static_cast<std::uint32_t>(*v)) : std::nullopt;
}

// A free JSON value: a null counts as absent.
std::optional<bj::value> take_value(detail::Slot& s) {
    auto v = take_opt<bj::value>(s);
    if (v && v->is_null()) return std::nullopt;
    return v;
}

Attachment attachment_of(Record& r) {
    auto& f = r.slots;
    return Attachment{take<std::string>(f[0]), take<std::string>(f[1]), take<std::uint64_t>(f[2]),
                      take_u32(f[3]),          take_u32(f[4]),          take_opt<std::string>(f[5])};
}

Quote quote_of(Record& r) {
    auto& f = r.slots;
    return Quote{take<std::string>(f[0]),      take<std::string>(f[1]),      take<std::string>(f[2]),
                 take_opt<std::string>(f[3]), take_opt<std::string>(f[4]), take_opt<std::string>(f[5])};
}

template <class T, class Of>
std::vector<T> list_of(detail::Slot& s, Of of) {
    std::vector<T> out;
    for (auto& r : take<std::vector<Record>>(s)) out.push_back(of(r));
    return out;
}

}  // namespace

Result<EntryRow> entry_from_text(std::string_view text) {
    auto r = TRY(detail::read_record(text, entry_schema));
    auto& f = r.slots;
    EntryRow e;
    e.thread = take<std::int64_t>(f[0]);
    e.n = take<std::int64_t>(f[1]);
    e.kind = take<detail::WordIndex>(f[2]).index == 1 ? EntryKind::Edit : EntryKind::Message;
    e.target = take_opt<std::int64_t>(f[3]);
    e.ts = take_opt<std::string>(f[4]);
    switch (take<detail::WordIndex>(f[5]).index) {
        case 1: e.author_kind = AuthorKind::Agent; break;
        case 2: e.author_kind = AuthorKind::Tovik; break;
        default: e.author_kind = AuthorKind::Person;
    }
    e.author = take<std::string>(f[6]);
    e.text = take_opt<std::string>(f[7]);
    e.attachments = list_of<Attachment>(f[8], attachment_of);
    e.quotes = list_of<Quote>(f[9], quote_of);
    e.declared = take_opt<std::string>(f[10]);
    e.client = take_opt<std::string>(f[11]);
    e.profile = take_opt<std::string>(f[12]);
    e.options = take_value(f[13]);
    e.card = take_value(f[14]);
    e.at = take<std::int64_t>(f[15]);
    return e;
}

Result<std::vector<Attachment>> attachments_from_text(std::string_view text) {
    auto records = TRY(detail::read_records(text, attachment_schema));
    std::vector<Attachment> out;
    out.reserve(records.size());
    for (auto& r : records) out.push_back(attachment_of(r));
    return out;
}

Result<std::vector<Quote>> quotes_from_text(std::string_view text) {
    auto records = TRY(detail::read_records(text, quote_schema));
    std::vector<Quote> out;
    out.reserve(records.size());
    for (auto& r : records) out.push_back(quote_of(r));
    return out;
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

Result<TurnFor> turn_for_from_text(std::string_view text) {
    auto r = TRY(detail::read_record(text, turn_for_schema));
    return TurnFor{take_opt<std::string>(r.slots[0]), take_opt<std::string>(r.slots[1]),
                   take_opt<std::int64_t>(r.slots[2])};
}

// A value has no keys given twice: reading its text applies every other rule.
Result<TurnFor> turn_for_from_json(const bj::value& v) { return turn_for_from_text(json::write(v)); }


// ---- Jobs

bj::value to_json(const JobRow& j) {
    bj::object o;
    o.reserve(14);
    o.emplace("id", j.id);
    o.emplace("session", j.session);
    o.emplace("name", j.name);
    o.emplace("command", j.command);
    o.emplace("cwd", j.cwd);
    o.emplace("port", int_or_null(j.port));
    o.emplace("state", j.state);
    o.emplace("pgid", int_or_null(j.pgid));
    o.emplace("exitCode", int_or_null(j.exit_code));
    o.emplace("startedAt", j.started_at);
    o.emplace("endedAt", int_or_null(j.ended_at));
    o.emplace("restarts", j.restarts);
    o.emplace("log", j.log);
    o.emplace("watch", j.watch);
    return o;
}

bj::value to_json(const JobNotice& n) { return bj::object{{"at", n.at}, {"text", n.text}}; }

}  // namespace orvane::store
