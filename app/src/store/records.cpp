#include "store/records.hpp"

#include <boost/json.hpp>

#include <array>

#include "base/json.hpp"
#include "base/json_record.hpp"

namespace orvane::store {

namespace bj = boost::json;

namespace {

constexpr std::array<std::string_view, 2> kind_words{"message", "edit"};
constexpr std::array<std::string_view, 3> author_words{"person", "agent", "tovik"};

// A kind written as its word: the enumeration's values count the words in order.
template <class E, std::size_t N>
struct Words {
    const std::array<std::string_view, N>* words;

    Result<E> read(json::Reader& r) const {
        auto i = r.read_word(*words);
        if (!i) return fail(std::move(i.error()));
        return static_cast<E>(*i);
    }
    void write(json::Writer& w, E e) const { w.string((*words)[static_cast<std::size_t>(e)]); }
    bj::value value(E e) const { return bj::value((*words)[static_cast<std::size_t>(e)]); }
};

constexpr Words<EntryKind, 2> kind_word{&kind_words};
constexpr Words<AuthorKind, 3> author_word{&author_words};

constexpr json::KeyOptions required{.required = true};
constexpr json::KeyOptions null_when_absent{.absent = json::Absent::null};

// Records read from the store's own text keep the wording they have always had.
constexpr auto wording = json::Wording::bare;

}  // namespace

std::string_view word(EntryKind k) { return kind_words[static_cast<std::size_t>(k)]; }
std::string_view word(AuthorKind k) { return author_words[static_cast<std::size_t>(k)]; }

EntryKind entry_kind_from_column(std::string_view s) { return s == "edit" ? EntryKind::Edit : EntryKind::Message; }

AuthorKind author_kind_from_column(std::string_view s) {
    if (s == "agent") return AuthorKind::Agent;
    if (s == "tovik") return AuthorKind::Tovik;
    return AuthorKind::Person;
}

constexpr auto json_record(std::type_identity<Attachment>) {
    using A = Attachment;
    return json::record<A>("struct Attachment", json::key("name", &A::name, required),
                           json::key("path", &A::path, required), json::key("size", &A::size, required),
                           json::key("width", &A::width), json::key("height", &A::height),
                           json::key("thumbhash", &A::thumbhash))
        .with_arrays();
}

constexpr auto json_record(std::type_identity<Quote>) {
    using Q = Quote;
    return json::record<Q>("struct Quote", json::key("author", &Q::author, required),
                           json::key("text", &Q::text, required), json::key("comment", &Q::comment, required),
                           json::key("ts", &Q::ts), json::key("role", &Q::role), json::key("file", &Q::file))
        .with_arrays();
}

constexpr auto json_record(std::type_identity<EntryRow>) {
    using E = EntryRow;
    return json::record<E>("struct EntryRow",
                           json::key("thread", &E::thread, required),
                           json::key("n", &E::n, required),
                           json::key("kind", &E::kind, required, kind_word),
                           json::key("target", &E::target, null_when_absent),
                           json::key("ts", &E::ts, null_when_absent),
                           json::key("authorKind", &E::author_kind, required, author_word),
                           json::key("author", &E::author, required),
                           json::key("text", &E::text, null_when_absent),
                           json::key("attachments", &E::attachments, required),
                           json::key("quotes", &E::quotes, required),
                           json::key("declared", &E::declared, null_when_absent),
                           json::key("client", &E::client),
                           json::key("profile", &E::profile),
                           json::key("options", &E::options),
                           json::key("card", &E::card),
                           json::key("at", &E::at, required))
        .with_arrays();
}

constexpr auto json_record(std::type_identity<TurnFor>) {
    using T = TurnFor;
    return json::record<T>("struct TurnFor", json::key("profile", &T::profile, null_when_absent),
                           json::key("person", &T::person, null_when_absent),
                           json::key("thread", &T::thread, null_when_absent))
        .with_arrays();
}

namespace {

bj::value text_or_null(const std::optional<std::string>& s) { return s ? bj::value(*s) : bj::value(nullptr); }

template <class T>
bj::value int_or_null(const std::optional<T>& v) {
    return v ? bj::value(*v) : bj::value(nullptr);
}

}  // namespace

bj::value to_json(const Attachment& a) { return json::to_value(a); }
bj::value to_json(const Quote& q) { return json::to_value(q); }
bj::value to_json(const EntryRow& e) { return json::to_value(e); }

std::string to_text(const EntryRow& e) { return json::write_text(e); }
std::string to_text(const std::vector<Attachment>& list) { return json::write_list_text(list); }
std::string to_text(const std::vector<Quote>& list) { return json::write_list_text(list); }

Result<EntryRow> entry_from_text(std::string_view text) { return json::read_text<EntryRow>(text, wording); }

Result<std::vector<Attachment>> attachments_from_text(std::string_view text) {
    return json::read_list_text<Attachment>(text, wording);
}

Result<std::vector<Quote>> quotes_from_text(std::string_view text) {
    return json::read_list_text<Quote>(text, wording);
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

namespace {

// Puts each member into an object: an optional as its value or null.
struct PutValue {
    bj::object& o;
    template <class V>
    void operator()(std::string_view key, const V& v) const {
        if constexpr (json::detail::is_optional<V>::value) o.emplace(key, v ? bj::value(*v) : bj::value(nullptr));
        else o.emplace(key, v);
    }
};

// Writes each member: an optional as its value or null.
struct PutWritten {
    json::Writer& w;
    template <class V>
    void operator()(std::string_view key, const V& v) const {
        w.key(key);
        put(v);
    }
    template <class V>
    void put(const V& v) const {
        if constexpr (json::detail::is_optional<V>::value) {
            if (v) put(*v);
            else w.null();
        } else if constexpr (std::is_same_v<V, bool>) {
            w.boolean(v);
        } else if constexpr (std::is_integral_v<V>) {
            w.integer(static_cast<std::int64_t>(v));
        } else {
            w.string(v);
        }
    }
};

// A session's members in the order of its JSON form (without the token), each handed to
// `put(key, member)`: the value and the written form come from this one list.
template <class Put>
void session_members(const SessionRow& s, const Put& put) {
    put("key", s.key);
    put("connect", s.connect);
    put("scope", std::string_view(s.scope == SessionScope::All ? "all" : "thread"));
    put("title", s.title);
    put("createdBy", s.created_by);
    put("runtime", s.runtime);
    put("profile", s.profile);
    put("profilePinned", s.profile_pinned);
    put("model", s.model);
    put("effort", s.effort);
    put("runtimeSessionId", s.runtime_session_id);
    put("workspace", s.workspace);
    if (s.cwd) put("cwd", *s.cwd);
    put("running", s.running);
    put("createdAt", s.created_at);
    put("lastActiveAt", s.last_active_at);
    put("archivedAt", s.archived_at);
    put("archivedBy", s.archived_by);
    put("shownAt", s.shown_at);
}

}  // namespace

bj::value to_json(const SessionRow& s, std::size_t room) {
    bj::object o;
    o.reserve(19 + room);
    session_members(s, PutValue{o});
    return o;
}

void write_members(json::Writer& w, const SessionRow& s) { session_members(s, PutWritten{w}); }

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

namespace {

// A turn's summary's members in the order of its JSON form, as `session_members`.
template <class Put, class PutAbout>
void turn_members(const TurnSummary& t, const Put& put, const PutAbout& put_about) {
    put("kind", t.kind);
    put("outcome", t.outcome);
    put("declared", t.declared);
    if (t.ending) put("ending", *t.ending);
    if (t.need) put("need", *t.need);
    if (t.about) put_about(*t.about);
    if (t.wait_seconds) put("waitSeconds", *t.wait_seconds);
    if (t.wait_for) put("waitFor", *t.wait_for);
    put("detail", t.detail);
    put("startedAt", t.started_at);
    put("endedAt", t.ended_at);
}

}  // namespace

bj::value to_json(const TurnSummary& t) {
    bj::object o;
    o.reserve(11);
    turn_members(t, PutValue{o}, [&o](const TurnAbout& a) { o.emplace("about", to_json(a)); });
    return o;
}

void write_json(json::Writer& w, const TurnSummary& t) {
    const PutWritten put{w};
    w.begin_object();
    turn_members(t, put, [&](const TurnAbout& a) {
        w.key("about");
        w.begin_object();
        put("thread", a.thread);
        put("seq", a.seq);
        put("ts", a.ts);
        w.end_object();
    });
    w.end_object();
}

bj::value to_json(const TurnFor& f) { return json::to_value(f); }

Result<TurnFor> turn_for_from_text(std::string_view text) { return json::read_text<TurnFor>(text, wording); }

// A value has no keys given twice: reading its text applies every other rule.
Result<TurnFor> turn_for_from_json(const bj::value& v) { return turn_for_from_text(json::write(v)); }


// ---- Jobs

namespace {

// A job's members in the order of its JSON form, each handed to `put(key, member)`: the value
// and the written form come from this one list.
template <class Put>
void job_members(const JobRow& j, Put&& put) {
    put("id", j.id);
    put("session", j.session);
    put("name", j.name);
    put("command", j.command);
    put("cwd", j.cwd);
    put("port", j.port);
    put("state", j.state);
    put("pgid", j.pgid);
    put("exitCode", j.exit_code);
    put("startedAt", j.started_at);
    put("endedAt", j.ended_at);
    put("restarts", j.restarts);
    put("log", j.log);
    put("watch", j.watch);
}

}  // namespace

bj::value to_json(const JobRow& j) {
    bj::object o;
    o.reserve(14);
    job_members(j, PutValue{o});
    return o;
}

void write_members(json::Writer& w, const JobRow& j) { job_members(j, PutWritten{w}); }

bj::value to_json(const JobNotice& n) { return bj::object{{"at", n.at}, {"text", n.text}}; }

}  // namespace orvane::store
