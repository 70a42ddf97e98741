// The chats list of the admin clients' sidebar: the built-in chat threads with the agents that
// follow them, then the sessions that follow no built-in chat thread of the same archive state.
// The event stream compares these items per member to send chat rows, so every key and its place
// is part of the answer.
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "admin/admin.hpp"
#include "admin/views.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "base/try.hpp"
#include "base/utf8.hpp"
#include "jobs/views.hpp"
#include "store.hpp"

namespace orvane::admin::views {

namespace bj = boost::json;

namespace {

constexpr std::string_view kChatsBuiltIn = "tovik";
constexpr std::string_view kNoMessageYet = "（还没有消息）";
constexpr std::string_view kQuotedOnly = "引用了一条消息";
constexpr std::size_t kLastChars = 200;

// Hashed: a list over thousands of sessions looks each one up several times.
using RowMap = SessionRowMap;
using StatsMap = std::unordered_map<std::string_view, const store::SessionStats*>;
using WatchMap = std::map<std::string, bj::object, std::less<>>;

struct ViewerIdentity {
    std::string id;
    std::string lower;
    std::unordered_set<std::string> slack;
};

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

bool blank(const std::optional<std::string>& s) { return !s || text::trim(*s).empty(); }

// Everything one call reads once and every item uses; nothing here depends on the viewer.
struct ChatsContext {
    const AdminWiring& wiring;
    const Sources& sources;
    bool archived = false;
    // Shared by every viewer of one reading.
    const StatsMap& stats;
    const RowMap& all;
    const WatchMap& watching;
    RowMap in_state;
    std::unordered_set<std::string_view> built_in_members;
    // Session key to the first listing (listing order) of a thread not of the built-in chat it follows.
    std::unordered_map<std::string_view, const store::ThreadListing*> slack_threads;
    // The open card of each shown thread chat (current chats only), read together.
    std::map<std::int64_t, store::PendingCard> cards;
};

// What "mine" needs of a person value: none for a value that is not an object.
std::optional<ChatRow::Person> person_of(const bj::value& person) {
    const auto* o = person.if_object();
    if (!o) return std::nullopt;
    ChatRow::Person p;
    if (const auto* v = o->if_contains("id"); v && v->is_string()) p.id = v->get_string();
    if (const auto* v = o->if_contains("email"); v && v->is_string()) p.email_lower = ascii_lower(v->get_string());
    if (const auto* v = o->if_contains("via"); v && v->is_string() && v->get_string() == "slack") p.slack = true;
    return p;
}

bool is_viewer(const ViewerIdentity& viewer, const ChatRow::Person& person) {
    if (person.id == viewer.id) return true;
    if (person.email_lower && *person.email_lower == viewer.lower) return true;
    if (person.slack) {
        const std::string_view id = person.id;
        const auto colon = id.rfind(':');
        const auto user = colon == std::string_view::npos ? id : id.substr(colon + 1);
        return viewer.slack.contains(std::string(user));
    }
    return false;
}

// One row as built for every viewer: the item with the viewer's marks at their places (false,
// the card as not dismissed, no "pinned" yet), and what the marks are made of.
struct RowBuild {
    bj::object item;
    std::optional<std::int64_t> thread;
    std::vector<ChatRow::Person> persons;
    // The open card's entry, and its "card" and "decision" as dismissed (null when it has none).
    std::optional<std::int64_t> card_n;
    bj::value card_dismissed;
    bj::value decision_dismissed;
    std::tuple<std::int64_t, std::int64_t, std::int64_t> order{};

    void add_person(const bj::value& person) {
        if (auto p = person_of(person)) persons.push_back(std::move(*p));
    }
};

bj::value turn_json(const store::TurnSummary& turn) { return store::to_json(turn); }

std::vector<std::string_view> keys_in_state(const std::vector<store::SessionRow>& rows, bool archived) {
    std::vector<std::string_view> keys;
    for (const auto& r : rows)
        if (r.archived_at.has_value() == archived) keys.emplace_back(r.key);
    return keys;
}

// The key must be one of the all-sessions map: its callers take keys from that map.
bj::object agent_json(const ChatsContext& cx, std::string_view key) {
    const store::SessionRow& row = *cx.all.at(key);
    bj::object o;
    o.reserve(8);
    o.emplace("key", row.key);
    o.emplace("runtime", row.runtime);
    o.emplace("model", row.model ? bj::value(*row.model) : bj::value(nullptr));
    o.emplace("effort", row.effort ? bj::value(*row.effort) : bj::value(nullptr));
    o.emplace("process", cx.sources.process_state(key));
    const auto stats = cx.stats.find(key);
    o.emplace("pending", stats == cx.stats.end() ? 0 : stats->second->pending);
    o.emplace("lastTurn", stats != cx.stats.end() && stats->second->last ? turn_json(*stats->second->last)
                                                                        : bj::value(nullptr));
    if (auto watch = cx.watching.find(key); watch != cx.watching.end()) o.emplace("watch", watch->second);
    return o;
}

// The channel's cached name from the thread's chat surface.
std::optional<std::string> channel_name_of(const ChatsContext& cx, const store::ThreadListing& slack) {
    auto chat = thread_chat(cx.sources, slack.sessions);
    if (!chat) return std::nullopt;
    return cx.sources.known_channel(*chat, slack.thread.channel);
}

bj::object origin_json(const ChatsContext& cx, const store::ThreadListing& slack) {
    std::optional<std::string> team;
    for (const auto& m : slack.sessions)
        if (m.connect != kChatsBuiltIn) {
            team = cx.sources.team_name(m.connect);
            break;
        }
    auto channel = channel_name_of(cx, slack);
    bj::object o;
    o.reserve(4);
    o.emplace("teamName", team ? bj::value(*team) : bj::value(nullptr));
    o.emplace("channel", slack.thread.channel);
    o.emplace("channelName", channel ? bj::value(*channel) : bj::value(nullptr));
    o.emplace("threadTs", slack.thread.thread_ts);
    return o;
}

bj::object archived_json(const store::SessionRow& row) {
    bj::object o;
    o.reserve(3);
    o.emplace("at", row.archived_at.value_or(0));
    o.emplace("by", row.archived_by.value_or("manual"));
    o.emplace("alone", false);
    return o;
}

bj::object thread_archived_json(const ChatsContext& cx, const store::ThreadRow& thread) {
    if (thread.home)
        if (auto home = cx.all.find(*thread.home); home != cx.all.end()) return archived_json(*home->second);
    bj::object o;
    o.reserve(3);
    o.emplace("at", thread.hidden_at.value_or(0));
    o.emplace("by", thread.hidden_by.value_or("manual"));
    o.emplace("alone", true);
    return o;
}

std::vector<std::string_view> eligible_sessions(const ChatsContext& cx, const store::ThreadListing& listing) {
    const RowMap& in = cx.archived && !listing.thread.home ? cx.all : cx.in_state;
    std::vector<std::string_view> keys;
    for (const auto& m : listing.sessions)
        if (auto found = in.find(m.session); found != in.end()) keys.push_back(found->first);
    return keys;
}

bool chat_thread_shown(const ChatsContext& cx, const store::ThreadListing& listing,
                       std::vector<std::string_view>& eligible) {
    if (listing.thread.surface != kChatsBuiltIn) return false;
    if (listing.thread.hidden_at.has_value() != cx.archived) return false;
    eligible = eligible_sessions(cx, listing);
    return !eligible.empty();
}

// Per agent, the person of its session's creator (null when unknown).
std::vector<bj::value> session_creators(const ChatsContext& cx, const std::vector<std::string_view>& keys) {
    std::vector<bj::value> out;
    out.reserve(keys.size());
    for (const auto key : keys) {
        const auto found = cx.all.find(key);
        out.push_back(found == cx.all.end() ? bj::value(nullptr)
                                            : person_json(cx.wiring, cx.sources, found->second->created_by));
    }
    return out;
}

bj::value last_json(const store::MessageRow& message, ThreadNames& names) {
    auto full = message_json(message, names);
    auto copied = [&](std::string_view key) {
        const auto* v = full.if_contains(key);
        return v ? *v : bj::value(nullptr);
    };
    std::string_view shown = text::trim(message.text);
    if (shown.empty() && !message.quotes.empty()) shown = kQuotedOnly;
    bj::object o;
    o.reserve(6);
    o.emplace("seq", copied("seq"));
    o.emplace("authorKind", copied("authorKind"));
    o.emplace("author", copied("author"));
    o.emplace("authorName", copied("authorName"));
    o.emplace("text", utf8::first_chars(shown, kLastChars));
    o.emplace("createdAt", copied("createdAt"));
    return o;
}

// Sets "decision" (options cards only) and "card" on the item for the thread's open card, as not
// dismissed, and keeps them as dismissed in the build. A failed card read counts as no card, a
// failed read of the messages before it as none.
void put_card(const ChatsContext& cx, RowBuild& row, std::int64_t thread, ThreadNames& names) {
    const auto pending = cx.cards.find(thread);
    if (pending == cx.cards.end()) return;
    const auto& [entry, card] = pending->second;
    const auto* fields = card.if_object();
    const auto* type = fields ? fields->if_contains("type") : nullptr;
    const bool options = type && type->is_string() && type->get_string() == "options";
    const bj::value* listed = fields ? fields->if_contains("options") : nullptr;
    const bj::value options_value = listed ? *listed : bj::value(nullptr);

    auto message = message_json(entry, names);
    if (options) message["options"] = options_value;
    message["card"] = card;
    bj::array before;
    if (auto read = cx.wiring.store->messages_before(thread, entry.n, 2))
        for (const auto& m : *read) before.push_back(message_json(m, names));

    bj::object open;
    open.reserve(5);
    open.emplace("seq", entry.n);
    open.emplace("card", card);
    open.emplace("message", std::move(message));
    open.emplace("before", std::move(before));

    auto decision_of = [&](const bj::object& shown) {
        // Clients read the decision's keys in this order: the card's place goes to the last key.
        bj::object decision = shown;
        decision.erase(decision.find("card"));
        decision.emplace("options", options_value);
        return decision;
    };
    bj::object dismissed = open;
    dismissed.emplace("dismissed", true);
    if (options) {
        row.item["decision"] = decision_of(open);
        row.decision_dismissed = decision_of(dismissed);
    }
    row.item["card"] = std::move(open);
    row.card_dismissed = std::move(dismissed);
    row.card_n = entry.n;
}

// The time of the thread's last message; 0 without one.
std::int64_t last_at_of(const store::ThreadListing& listing) {
    return listing.last_message ? listing.last_message->created_at : 0;
}

// The row of a shown thread chat, with its eligible sessions (chat_thread_shown).
RowBuild thread_chat_item(const ChatsContext& cx, const store::ThreadListing& listing,
                          const std::vector<std::string_view>& eligible) {
    const auto& thread = listing.thread;

    bj::array agents;
    agents.reserve(eligible.size());
    for (auto key : eligible) agents.push_back(agent_json(cx, key));

    const store::ThreadListing* linked = nullptr;
    for (const auto& m : listing.sessions)
        if (auto found = cx.slack_threads.find(m.session); found != cx.slack_threads.end()) {
            linked = found->second;
            break;
        }
    bj::value origin = nullptr;
    std::optional<std::string> connect;
    if (linked) {
        origin = origin_json(cx, *linked);
        for (const auto& m : linked->sessions)
            if (m.connect != kChatsBuiltIn) {
                connect = m.connect;
                break;
            }
    }

    auto creator = person_json(cx.wiring, cx.sources, thread.created_by);
    auto people = people_json(cx.wiring, cx.sources, listing.people);
    auto names = thread_names(cx.wiring, cx.sources, thread, listing.sessions);
    names.sessions = &cx.all;
    bj::value last = nullptr;
    if (listing.last_message) last = last_json(*listing.last_message, names);
    const auto creators = session_creators(cx, eligible);
    const std::string id(eligible.front());

    std::string title;
    if (linked && blank(thread.title) && blank(thread.auto_title) && blank(listing.first_text)) {
        std::optional<std::string_view> channel;
        if (const auto& name = origin.as_object().at("channelName"); name.is_string()) channel = name.get_string();
        title = chat_preview(linked->thread, linked->first_text, channel);
    } else {
        title = chat_preview(thread, listing.first_text, std::nullopt);
    }

    RowBuild row;
    row.thread = thread.id;
    row.order = {last_at_of(listing), thread.created_at, thread.id};
    row.add_person(creator);
    for (const auto& p : people) row.add_person(p);
    for (const auto& c : creators) row.add_person(c);
    const std::int64_t last_at = last_at_of(listing);

    auto& item = row.item;
    item.reserve(19);
    item.emplace("id", id);
    item.emplace("session", id);
    item.emplace("thread", thread.id);
    item.emplace("title", std::move(title));
    item.emplace("agents", std::move(agents));
    item.emplace("last", std::move(last));
    item.emplace("unread", false);
    item.emplace("mine", false);
    item.emplace("lastActiveAt", std::max(thread.created_at, last_at));
    item.emplace("connect", connect ? bj::value(*connect) : bj::value(nullptr));
    item.emplace("origin", std::move(origin));
    item.emplace("creator", std::move(creator));
    item.emplace("people", std::move(people));
    item.emplace("archiveReminderDismissed", false);
    if (auto client = cx.sources.client_key(id)) item.emplace("clientKey", std::move(*client));
    if (!cx.archived) put_card(cx, row, thread.id, names);
    if (cx.archived) item.emplace("archived", thread_archived_json(cx, thread));
    return row;
}

RowBuild session_chat_item(const ChatsContext& cx, std::string_view key) {
    const store::SessionRow& session = *cx.in_state.at(key);
    const store::ThreadListing* slack = nullptr;
    if (auto found = cx.slack_threads.find(key); found != cx.slack_threads.end()) slack = found->second;
    bj::value origin = slack ? bj::value(origin_json(cx, *slack)) : bj::value(nullptr);

    std::string title;
    if (session.title && !text::trim(*session.title).empty()) {
        title = text::trim(*session.title);
    } else if (!slack) {
        title = kNoMessageYet;
    } else {
        std::optional<std::string_view> channel;
        if (const auto& name = origin.as_object().at("channelName"); name.is_string()) channel = name.get_string();
        title = chat_preview(slack->thread, slack->first_text, channel);
    }
    auto creator = person_json(cx.wiring, cx.sources, session.created_by);
    bj::array agents;
    agents.push_back(agent_json(cx, key));
    bj::array people;
    if (!creator.is_null()) people.push_back(creator);

    RowBuild row;
    row.order = {session.last_active_at, 0, 0};
    row.add_person(creator);
    auto& item = row.item;
    item.reserve(17);
    item.emplace("id", session.key);
    item.emplace("session", session.key);
    item.emplace("thread", nullptr);
    item.emplace("title", std::move(title));
    item.emplace("agents", std::move(agents));
    item.emplace("last", nullptr);
    item.emplace("unread", false);
    item.emplace("mine", false);
    item.emplace("lastActiveAt", session.last_active_at);
    item.emplace("connect", session.connect == kChatsBuiltIn ? bj::value(nullptr) : bj::value(session.connect));
    item.emplace("origin", std::move(origin));
    item.emplace("people", std::move(people));
    item.emplace("creator", std::move(creator));
    if (auto client = cx.sources.client_key(key)) item.emplace("clientKey", std::move(*client));
    if (cx.archived) item.emplace("archived", archived_json(session));
    return row;
}

}  // namespace

}  // namespace orvane::admin::views

namespace orvane::admin::views {

namespace {

// What the chats lists read that is the same for every viewer, with its lookups: read and made
// once for a flush's many.
struct SharedReads {
    SharedReads() = default;
    // The lookups point into the lists: a copy would point into the original's.
    SharedReads(const SharedReads&) = delete;
    SharedReads& operator=(const SharedReads&) = delete;

    std::vector<store::SessionStats> stats;
    std::vector<store::SessionRow> rows;
    WatchMap watching;
    StatsMap stats_by_key;
    RowMap all;
};

Result<std::shared_ptr<const SharedReads>> read_shared(const AdminWiring& wiring) {
    auto r = std::make_shared<SharedReads>();
    r->stats = TRY(wiring.store->session_stats(std::nullopt));
    r->rows = TRY(wiring.store->list_sessions());
    r->watching = jobs::watching(*wiring.store);
    r->stats_by_key.reserve(r->stats.size());
    r->all.reserve(r->rows.size());
    for (const auto& s : r->stats) r->stats_by_key.emplace(s.key, &s);
    for (const auto& row : r->rows) r->all.emplace(row.key, &row);
    return r;
}

// What the chats lists of one viewer read, in this order; both lists are built from one reading.
struct ChatsReads {
    ViewerIdentity viewer;
    std::shared_ptr<const SharedReads> shared;
    // Read only when asked: the viewer's own marks need just the threads they have not read.
    std::vector<store::ThreadListing> listings;
    std::unordered_set<std::int64_t> unread;
    std::set<store::Store::EntryRef> dismissed;
    std::set<std::int64_t> kept;
    std::map<std::string, std::int64_t> pins;
};

// The viewer's identity and own marks but for unread threads.
Status read_own(const AdminWiring& wiring, const access::Viewer& viewer, ChatsReads& r) {
    r.viewer.id = viewer.id();
    r.viewer.lower = ascii_lower(r.viewer.id);
    if (auto ids = wiring.store->slack_identities(r.viewer.id))
        for (auto& id : *ids) r.viewer.slack.insert(std::move(id));
    r.dismissed = TRY(wiring.store->dismissed(r.viewer.id));
    r.kept = TRY(wiring.store->kept_chats(r.viewer.id));
    r.pins = TRY(wiring.store->pins(r.viewer.id));
    return {};
}

Result<ChatsReads> read_chats(const AdminWiring& wiring, const access::Viewer& viewer,
                              std::shared_ptr<const SharedReads> shared = nullptr, bool listed = true) {
    ChatsReads r;
    TRY(read_own(wiring, viewer, r));
    r.shared = shared ? std::move(shared) : TRY(read_shared(wiring));
    if (listed) {
        r.listings = TRY(wiring.store->list_threads(r.viewer.id, std::nullopt, std::nullopt));
        for (const auto& l : r.listings)
            if (l.unread > 0) r.unread.insert(l.thread.id);
    } else {
        for (const auto& [thread, count] : TRY(wiring.store->unread_counts(r.viewer.id)))
            if (count > 0) r.unread.insert(thread);
    }
    return r;
}

// The rows of one reading in list order: the thread chats, then the sessions that follow no
// built-in chat thread of the same archive state. `reads` gives the listings; nothing of the
// viewer is used.
std::vector<RowBuild> rows_of(const AdminWiring& wiring, const Sources& sources, const ChatsReads& reads, bool archived) {
    const SharedReads& shared = *reads.shared;
    ChatsContext cx{.wiring = wiring,
                    .sources = sources,
                    .archived = archived,
                    .stats = shared.stats_by_key,
                    .all = shared.all,
                    .watching = shared.watching};
    cx.in_state.reserve(shared.rows.size());
    for (const auto& r : shared.rows)
        if (r.archived_at.has_value() == archived) cx.in_state.emplace(r.key, &r);
    const auto in_state_keys = keys_in_state(shared.rows, archived);
    for (const auto& l : reads.listings)
        for (const auto& m : l.sessions) {
            if (l.thread.surface == kChatsBuiltIn) {
                if (l.thread.hidden_at.has_value() == archived) cx.built_in_members.insert(m.session);
            } else {
                cx.slack_threads.emplace(m.session, &l);
            }
        }
    // Each listing's eligible sessions, none for a listing not shown as a thread chat.
    std::vector<std::vector<std::string_view>> eligible(reads.listings.size());
    std::vector<std::int64_t> shown;
    for (std::size_t i = 0; i < reads.listings.size(); ++i)
        if (chat_thread_shown(cx, reads.listings[i], eligible[i])) shown.push_back(reads.listings[i].thread.id);
    // Every shown thread chat's open card in one read; a failed read counts as no cards.
    if (!archived && !shown.empty())
        if (auto cards = wiring.store->pending_cards(shown)) cx.cards = std::move(*cards);

    std::vector<RowBuild> out;
    for (std::size_t i = 0; i < reads.listings.size(); ++i)
        if (!eligible[i].empty()) out.push_back(thread_chat_item(cx, reads.listings[i], eligible[i]));
    for (auto key : in_state_keys)
        if (!cx.built_in_members.contains(key)) out.push_back(session_chat_item(cx, key));
    return out;
}

// What a viewer's marks are made of.
struct ViewerMarks {
    const ViewerIdentity& identity;
    // The threads with messages the viewer has not read.
    const std::unordered_set<std::int64_t>& unread;
    const std::set<store::Store::EntryRef>& dismissed;
    const std::set<std::int64_t>& kept;
    const std::map<std::string, std::int64_t>& pins;
};

ViewerMarks viewer_marks(const ChatsReads& reads) {
    return ViewerMarks{
        .identity = reads.viewer, .unread = reads.unread, .dismissed = reads.dismissed, .kept = reads.kept, .pins = reads.pins};
}

ChatMarks marks_of(const std::string& id, const std::optional<std::int64_t>& thread,
                   const std::optional<std::int64_t>& card_n, const std::vector<ChatRow::Person>& persons,
                   const ViewerMarks& v) {
    ChatMarks m;
    if (auto pin = v.pins.find(id); pin != v.pins.end()) m.pinned = pin->second;
    m.mine = std::ranges::any_of(persons, [&](const auto& p) { return is_viewer(v.identity, p); });
    if (thread) {
        m.unread = v.unread.contains(*thread);
        m.kept = v.kept.contains(*thread);
        m.dismissed = card_n && v.dismissed.contains({*thread, *card_n});
    }
    return m;
}

std::string row_id(const bj::object& item) {
    const auto& id = item.at("id");
    return id.is_string() ? std::string(id.get_string()) : std::string();
}

// The item as the viewer sees it.
bj::object with_marks(RowBuild&& row, const ViewerMarks& v) {
    auto& item = row.item;
    const auto id = row_id(item);
    const auto m = marks_of(id, row.thread, row.card_n, row.persons, v);
    if (row.thread) {
        item["unread"] = m.unread;
        item["archiveReminderDismissed"] = m.kept;
        if (m.dismissed) {
            if (!row.decision_dismissed.is_null()) item["decision"] = std::move(row.decision_dismissed);
            item["card"] = std::move(row.card_dismissed);
        }
    }
    item["mine"] = m.mine;
    item.emplace("pinned", m.pinned ? bj::value(*m.pinned) : bj::value(nullptr));
    return std::move(item);
}

bj::array chats_of(const AdminWiring& wiring, const Sources& sources, const ChatsReads& reads, bool archived) {
    const auto marks = viewer_marks(reads);
    bj::array out;
    for (auto& row : rows_of(wiring, sources, reads, archived)) out.push_back(with_marks(std::move(row), marks));
    return out;
}

// The row written once, its marks cut out: the current list's marks are the thread chat's
// "unread", "mine", "archiveReminderDismissed", "card" and "decision", a session's "mine", and the
// "pinned" every row ends with.
ChatRow row_text(RowBuild&& row) {
    ChatRow out;
    out.id_ = row_id(row.item);
    auto mark_of = [&](std::string_view key) -> std::optional<ChatRow::Mark> {
        if (key == "mine") return ChatRow::Mark::mine;
        if (!row.thread) return std::nullopt;
        if (key == "unread") return ChatRow::Mark::unread;
        if (key == "archiveReminderDismissed") return ChatRow::Mark::kept;
        if (key == "card") return ChatRow::Mark::card;
        if (key == "decision") return ChatRow::Mark::decision;
        return std::nullopt;
    };
    auto& text = out.text_;
    text += '{';
    for (const auto& member : row.item) {
        if (text.size() > 1) text += ',';
        json::append_string(text, member.key());
        text += ':';
        if (auto mark = mark_of(member.key())) {
            out.marks_.emplace_back(text.size(), *mark);
            if (*mark == ChatRow::Mark::card) {
                out.card_[0] = json::write(member.value());
                out.card_[1] = json::write(row.card_dismissed);
            } else if (*mark == ChatRow::Mark::decision) {
                out.decision_[0] = json::write(member.value());
                out.decision_[1] = json::write(row.decision_dismissed);
            }
            continue;
        }
        json::Writer(text).value(member.value());
    }
    if (text.size() > 1) text += ',';
    json::append_string(text, "pinned");
    text += ':';
    out.marks_.emplace_back(text.size(), ChatRow::Mark::pinned);
    text += '}';
    out.thread_ = row.thread;
    out.card_n_ = row.card_n;
    out.persons_ = std::move(row.persons);
    out.order_ = row.order;
    return out;
}

}  // namespace

void ChatRow::write(std::string& out, const ChatMarks& marks) const {
    std::size_t at = 0;
    for (const auto& [place, mark] : marks_) {
        out.append(text_, at, place - at);
        at = place;
        switch (mark) {
            case Mark::unread: out += marks.unread ? "true" : "false"; break;
            case Mark::mine: out += marks.mine ? "true" : "false"; break;
            case Mark::kept: out += marks.kept ? "true" : "false"; break;
            case Mark::card: out += card_[marks.dismissed ? 1 : 0]; break;
            case Mark::decision: out += decision_[marks.dismissed ? 1 : 0]; break;
            case Mark::pinned: out += marks.pinned ? std::to_string(*marks.pinned) : std::string("null"); break;
        }
    }
    out.append(text_, at);
}

Result<std::pair<bj::array, bj::array>> both_chats(const AdminWiring& wiring, const Sources& sources,
                                                  const access::Viewer& viewer) {
    const auto reads = TRY(read_chats(wiring, viewer));
    auto archived = chats_of(wiring, sources, reads, true);
    return std::pair(std::move(archived), chats_of(wiring, sources, reads, false));
}

namespace {

using Order = std::tuple<std::int64_t, std::int64_t, std::int64_t>;

// The row of the build, or `before`'s row of the same id when it reads the same, so that a row
// that did not change is the same object from build to build.
std::shared_ptr<const ChatRow> shared_row(RowBuild&& build, const ChatList* before) {
    auto made = row_text(std::move(build));
    if (before)
        if (auto was = before->last.find(made.id_); was != before->last.end() && *before->rows[was->second] == made)
            return before->rows[was->second];
    return std::make_shared<const ChatRow>(std::move(made));
}

void index_rows(ChatList& list) {
    list.last.clear();
    list.last.reserve(list.rows.size());
    for (std::size_t i = 0; i < list.rows.size(); ++i) list.last.insert_or_assign(list.rows[i]->id(), i);
}

// The viewer's list: the marks of each row of `list`.
std::shared_ptr<const MemberChats> member_list(std::shared_ptr<const ChatList> list, const ChatsReads& reads) {
    const auto v = viewer_marks(reads);
    auto member = std::make_shared<MemberChats>();
    member->marks.reserve(list->rows.size());
    for (const auto& row : list->rows) member->marks.push_back(marks_of(row->id_, row->thread_, row->card_n_, row->persons_, v));
    member->list = std::move(list);
    return member;
}

// The rows the changed sessions and threads show, read as a reading of everything would read
// them, and which rows they replace: the rows of the threads in `threads` and the own rows of the
// sessions in `sessions`. What a row shows comes from its thread, its sessions and their Slack
// threads; so a named thread brings its sessions, and a session brings the thread chats it is in.
struct Touched {
    std::set<std::string, std::less<>> sessions;
    std::set<std::int64_t> threads;
    std::vector<RowBuild> rows;
};

Result<Touched> touched_rows(const AdminWiring& wiring, const Sources& sources, const ChatList& before,
                             const ChatChanges& changes) {
    auto& store = *wiring.store;
    // The listings' unread counts are not used: any viewer lists the same threads.
    constexpr std::string_view anyone;
    Touched t;
    t.sessions = changes.sessions;
    t.threads = changes.threads;
    std::map<std::int64_t, store::ThreadListing> listings;
    auto add = [&](std::vector<store::ThreadListing> read) {
        for (auto& l : read) {
            const auto id = l.thread.id;
            listings.insert_or_assign(id, std::move(l));
        }
    };
    // A thread chat whose row a session names (its first agent) is built again with the session.
    auto rows_named = [&] {
        for (const auto& row : before.rows)
            if (row->thread_ && t.sessions.contains(row->id())) t.threads.insert(*row->thread_);
    };
    rows_named();
    for (auto id : t.threads) add(TRY(store.list_threads(anyone, std::nullopt, id)));
    for (auto id : t.threads)
        if (auto l = listings.find(id); l != listings.end())
            for (const auto& m : l->second.sessions) t.sessions.insert(m.session);
    for (const auto& key : t.sessions) add(TRY(store.list_threads(anyone, key, std::nullopt)));
    rows_named();
    for (auto id : t.threads)
        if (!listings.contains(id)) add(TRY(store.list_threads(anyone, std::nullopt, id)));
    for (const auto& [id, l] : listings)
        if (l.thread.surface == kChatsBuiltIn) t.threads.insert(id);

    // The other sessions of those thread chats: their rows, and their Slack threads, which a
    // thread chat's origin and title may come from.
    std::set<std::string, std::less<>> keys = t.sessions;
    std::vector<std::string> others;
    for (const auto& [id, l] : listings)
        if (l.thread.surface == kChatsBuiltIn)
            for (const auto& m : l.sessions)
                if (keys.insert(m.session).second) others.push_back(m.session);
    for (const auto& key : others) {
        std::vector<store::ThreadListing> slack;
        for (auto& l : TRY(store.list_threads(anyone, key, std::nullopt)))
            if (l.thread.surface != kChatsBuiltIn) slack.push_back(std::move(l));
        add(std::move(slack));
    }

    auto shared = std::make_shared<SharedReads>();
    shared->rows = TRY(store.sessions_of(std::vector<std::string>(keys.begin(), keys.end())));
    // Fewer sessions than this have their statistics read one by one.
    constexpr std::size_t kStatsAlone = 32;
    if (keys.size() > kStatsAlone) {
        for (auto& s : TRY(store.session_stats(std::nullopt)))
            if (keys.contains(s.key)) shared->stats.push_back(std::move(s));
    } else {
        for (const auto& key : keys)
            for (auto& s : TRY(store.session_stats(key))) shared->stats.push_back(std::move(s));
    }
    shared->watching = jobs::watching(store);
    for (const auto& s : shared->stats) shared->stats_by_key.emplace(s.key, &s);
    for (const auto& row : shared->rows) shared->all.emplace(row.key, &row);

    ChatsReads reads;
    reads.shared = std::move(shared);
    reads.listings.reserve(listings.size());
    for (auto& [id, l] : listings) reads.listings.push_back(std::move(l));
    // In the listing's order: a session's Slack thread is its first one.
    std::ranges::sort(reads.listings, std::greater<>(), [](const store::ThreadListing& l) {
        return Order(last_at_of(l), l.thread.created_at, l.thread.id);
    });
    for (auto& row : rows_of(wiring, sources, reads, false))
        if (row.thread || t.sessions.contains(row_id(row.item))) t.rows.push_back(std::move(row));
    return t;
}

// `before` with the rows `touched` replaces taken out and its rows put in, each kind in its order
// (larger first, a row kept before a new one of the same place); gives the new list and the ids
// of the rows put in.
std::pair<std::shared_ptr<const ChatList>, std::unordered_set<std::string>> replaced_rows(const ChatList& before,
                                                                                      Touched touched) {
    using Row = std::shared_ptr<const ChatRow>;
    std::vector<Row> kept_threads, kept_sessions, new_threads, new_sessions;
    for (const auto& row : before.rows) {
        if (row->thread_ ? touched.threads.contains(*row->thread_) : touched.sessions.contains(row->id())) continue;
        (row->thread_ ? kept_threads : kept_sessions).push_back(row);
    }
    std::unordered_set<std::string> fresh;
    for (auto& build : touched.rows) {
        auto row = shared_row(std::move(build), &before);
        fresh.insert(row->id());
        (row->thread_ ? new_threads : new_sessions).push_back(std::move(row));
    }
    auto later = [](const Row& a, const Row& b) { return a->order_ > b->order_; };
    std::ranges::stable_sort(new_threads, later);
    std::ranges::stable_sort(new_sessions, later);
    auto list = std::make_shared<ChatList>();
    list->rows.reserve(kept_threads.size() + kept_sessions.size() + new_threads.size() + new_sessions.size());
    std::ranges::merge(kept_threads, new_threads, std::back_inserter(list->rows), later);
    std::ranges::merge(kept_sessions, new_sessions, std::back_inserter(list->rows), later);
    index_rows(*list);
    return {std::move(list), std::move(fresh)};
}

// The viewer's list on `list` after a change: the marks of the rows in `fresh` read again, the
// others taken from `known` (a list on the same rows).
Result<std::shared_ptr<const MemberChats>> marks_on_fresh(const AdminWiring& wiring, const access::Viewer& viewer,
                                                         std::shared_ptr<const ChatList> list,
                                                         const std::unordered_set<std::string>& fresh,
                                                         const MemberChats& known) {
    ChatsReads reads;
    TRY(read_own(wiring, viewer, reads));
    for (const auto& row : list->rows)
        if (row->thread_ && fresh.contains(row->id()))
            for (const auto& l : TRY(wiring.store->list_threads(reads.viewer.id, std::nullopt, *row->thread_)))
                if (l.unread > 0) reads.unread.insert(l.thread.id);
    const auto v = viewer_marks(reads);
    auto member = std::make_shared<MemberChats>();
    member->marks.reserve(list->rows.size());
    for (const auto& row : list->rows) {
        const auto was = known.list->last.find(row->id());
        if (!fresh.contains(row->id()) && was != known.list->last.end() && known.list->rows[was->second] == row)
            member->marks.push_back(known.marks[was->second]);
        else
            member->marks.push_back(marks_of(row->id_, row->thread_, row->card_n_, row->persons_, v));
    }
    member->list = std::move(list);
    return std::shared_ptr<const MemberChats>(std::move(member));
}

}  // namespace

std::vector<Result<std::shared_ptr<const MemberChats>>> current_chats(const AdminWiring& wiring, const Sources& sources,
                                                                       std::span<const access::Viewer> viewers,
                                                                       std::shared_ptr<const ChatList> before) {
    std::vector<Result<std::shared_ptr<const MemberChats>>> out;
    out.reserve(viewers.size());
    auto shared = read_shared(wiring);
    if (!shared) {
        for (std::size_t i = 0; i < viewers.size(); ++i) out.push_back(fail(shared.error()));
        return out;
    }
    std::vector<Result<ChatsReads>> reads;
    reads.reserve(viewers.size());
    // The threads are listed once, for the first viewer whose reads succeed: every viewer's listing
    // has the same threads, and only the unread counts differ.
    bool listed = false;
    for (const auto& viewer : viewers) {
        reads.push_back(read_chats(wiring, viewer, *shared, !listed));
        listed = listed || reads.back().has_value();
    }

    // The rows from the one listing read.
    const auto first = std::ranges::find_if(reads, [](const auto& r) { return r.has_value(); });
    auto list = std::make_shared<ChatList>();
    if (first != reads.end()) {
        auto rows = rows_of(wiring, sources, **first, false);
        list->rows.reserve(rows.size());
        for (auto& row : rows) list->rows.push_back(shared_row(std::move(row), before.get()));
        index_rows(*list);
    }
    const std::shared_ptr<const ChatList> shared_list = std::move(list);
    for (auto& r : reads) {
        if (!r) out.push_back(fail(std::move(r.error())));
        else out.push_back(member_list(shared_list, *r));
    }
    return out;
}

std::vector<Result<std::shared_ptr<const MemberChats>>> changed_chats(
    const AdminWiring& wiring, const Sources& sources, std::span<const access::Viewer> viewers,
    std::span<const std::shared_ptr<const MemberChats>> known, std::shared_ptr<const ChatList> before,
    const ChatChanges& changes) {
    if (!before) return current_chats(wiring, sources, viewers, std::move(before));
    std::shared_ptr<const ChatList> list = before;
    std::unordered_set<std::string> fresh;
    if (changes.rows()) {
        auto touched = touched_rows(wiring, sources, *before, changes);
        if (!touched) {
            log::debug("changed chat rows not read alone", {{"error", touched.error().full()}});
            return current_chats(wiring, sources, viewers, std::move(before));
        }
        std::tie(list, fresh) = replaced_rows(*before, std::move(*touched));
    }
    std::vector<Result<std::shared_ptr<const MemberChats>>> out;
    out.reserve(viewers.size());
    for (std::size_t i = 0; i < viewers.size(); ++i) {
        const auto& viewer = viewers[i];
        const MemberChats* was = i < known.size() ? known[i].get() : nullptr;
        if (was && was->list == before && !changes.viewers.contains(viewer.email)) {
            out.push_back(marks_on_fresh(wiring, viewer, list, fresh, *was));
            continue;
        }
        // Every mark of the viewer's read again.
        ChatsReads reads;
        auto own = read_own(wiring, viewer, reads);
        if (!own) {
            out.push_back(fail(std::move(own.error())));
            continue;
        }
        auto counts = wiring.store->unread_counts(reads.viewer.id);
        if (!counts) {
            out.push_back(fail(std::move(counts.error())));
            continue;
        }
        for (const auto& [thread, count] : *counts)
            if (count > 0) reads.unread.insert(thread);
        out.push_back(member_list(list, reads));
    }
    return out;
}

Result<bj::array> chats(const AdminWiring& wiring, const Sources& sources, const access::Viewer& viewer, bool archived) {
    const auto reads = TRY(read_chats(wiring, viewer));
    return chats_of(wiring, sources, reads, archived);
}

}  // namespace orvane::admin::views
