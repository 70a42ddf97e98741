// The chats list of the admin clients' sidebar: the built-in chat threads with the agents that
// follow them, then the sessions that follow no built-in chat thread of the same archive state.
// The event stream compares these items per member to send chat rows, so every key and its place
// is part of the answer.
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <unordered_map>
#include <unordered_set>

#include "admin/admin.hpp"
#include "admin/views.hpp"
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

using RowMap = std::map<std::string_view, const store::SessionRow*, std::less<>>;
using StatsMap = std::map<std::string_view, const store::SessionStats*, std::less<>>;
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

// Everything one call reads once and every item uses.
struct ChatsContext {
    const AdminApi& api;
    const Sources& sources;
    bool archived = false;
    ViewerIdentity viewer;
    // Shared by every viewer of one reading.
    const StatsMap& stats;
    const RowMap& all;
    const WatchMap& watching;
    RowMap in_state;
    std::unordered_set<std::string_view> built_in_members;
    // Session key to the first listing (listing order) of a thread not of the built-in chat it follows.
    std::unordered_map<std::string_view, const store::ThreadListing*> slack_threads;
    std::set<store::Store::EntryRef> dismissed;
    std::set<std::int64_t> kept;
    // The open card of each shown thread chat (current chats only), read together.
    std::map<std::int64_t, store::PendingCard> cards;
};

bool is_viewer(const ViewerIdentity& viewer, const bj::value& person) {
    const auto* o = person.if_object();
    if (!o) return false;
    std::string_view id;
    if (const auto* v = o->if_contains("id"); v && v->is_string()) id = v->get_string();
    if (id == viewer.id) return true;
    if (const auto* v = o->if_contains("email"); v && v->is_string() && ascii_lower(v->get_string()) == viewer.lower)
        return true;
    if (const auto* v = o->if_contains("via"); v && v->is_string() && v->get_string() == "slack") {
        const auto colon = id.rfind(':');
        const auto user = colon == std::string_view::npos ? id : id.substr(colon + 1);
        return viewer.slack.contains(std::string(user));
    }
    return false;
}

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

// Per agent entry, the person of its session's creator (null when unknown).
std::vector<bj::value> session_creators(const ChatsContext& cx, const bj::array& agents) {
    std::vector<bj::value> out;
    out.reserve(agents.size());
    for (const auto& a : agents) {
        const auto* key = a.as_object().if_contains("key");
        const auto found = key && key->is_string() ? cx.all.find(std::string_view(key->get_string())) : cx.all.end();
        out.push_back(found == cx.all.end() ? bj::value(nullptr)
                                            : person_json(cx.api, cx.sources, found->second->created_by));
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

// Sets "decision" (options cards only) and "card" on the item for the thread's open card. A
// failed card read counts as no card, a failed read of the messages before it as none.
void put_card(const ChatsContext& cx, bj::object& item, std::int64_t thread, ThreadNames& names) {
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
    if (auto read = cx.api.store->messages_before(thread, entry.n, 2))
        for (const auto& m : *read) before.push_back(message_json(m, names));

    bj::object open;
    open.reserve(5);
    open.emplace("seq", entry.n);
    open.emplace("card", card);
    open.emplace("message", std::move(message));
    open.emplace("before", std::move(before));
    if (cx.dismissed.contains({thread, entry.n})) open.emplace("dismissed", true);

    if (options) {
        // Clients read the decision's keys in this order: the card's place goes to the last key.
        bj::object decision = open;
        decision.erase(decision.find("card"));
        decision.emplace("options", options_value);
        item["decision"] = std::move(decision);
    }
    item["card"] = std::move(open);
}

std::optional<bj::object> thread_chat_item(const ChatsContext& cx, const store::ThreadListing& listing) {
    std::vector<std::string_view> eligible;
    if (!chat_thread_shown(cx, listing, eligible)) return std::nullopt;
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

    auto creator = person_json(cx.api, cx.sources, thread.created_by);
    auto people = people_json(cx.api, cx.sources, listing.people);
    auto names = thread_names(cx.api, cx.sources, thread, listing.sessions);
    names.sessions = &cx.all;
    bj::value last = nullptr;
    if (listing.last_message) last = last_json(*listing.last_message, names);
    const auto creators = session_creators(cx, agents);
    const std::string id(agents.front().as_object().at("key").as_string());

    std::string title;
    if (linked && blank(thread.title) && blank(thread.auto_title) && blank(listing.first_text)) {
        std::optional<std::string_view> channel;
        if (const auto& name = origin.as_object().at("channelName"); name.is_string()) channel = name.get_string();
        title = chat_preview(linked->thread, linked->first_text, channel);
    } else {
        title = chat_preview(thread, listing.first_text, std::nullopt);
    }

    bool mine = is_viewer(cx.viewer, creator);
    for (const auto& p : people) mine = mine || is_viewer(cx.viewer, p);
    for (const auto& c : creators) mine = mine || is_viewer(cx.viewer, c);
    const std::int64_t last_at = listing.last_message ? listing.last_message->created_at : 0;

    bj::object item;
    item.reserve(19);
    item.emplace("id", id);
    item.emplace("session", id);
    item.emplace("thread", thread.id);
    item.emplace("title", std::move(title));
    item.emplace("agents", std::move(agents));
    item.emplace("last", std::move(last));
    item.emplace("unread", listing.unread > 0);
    item.emplace("mine", mine);
    item.emplace("lastActiveAt", std::max(thread.created_at, last_at));
    item.emplace("connect", connect ? bj::value(*connect) : bj::value(nullptr));
    item.emplace("origin", std::move(origin));
    item.emplace("creator", std::move(creator));
    item.emplace("people", std::move(people));
    item.emplace("archiveReminderDismissed", cx.kept.contains(thread.id));
    if (auto client = cx.sources.client_key(id)) item.emplace("clientKey", std::move(*client));
    if (!cx.archived) put_card(cx, item, thread.id, names);
    if (cx.archived) item.emplace("archived", thread_archived_json(cx, thread));
    return item;
}

bj::object session_chat_item(const ChatsContext& cx, std::string_view key) {
    const store::SessionRow& row = *cx.in_state.at(key);
    const store::ThreadListing* slack = nullptr;
    if (auto found = cx.slack_threads.find(key); found != cx.slack_threads.end()) slack = found->second;
    bj::value origin = slack ? bj::value(origin_json(cx, *slack)) : bj::value(nullptr);

    std::string title;
    if (row.title && !text::trim(*row.title).empty()) {
        title = text::trim(*row.title);
    } else if (!slack) {
        title = kNoMessageYet;
    } else {
        std::optional<std::string_view> channel;
        if (const auto& name = origin.as_object().at("channelName"); name.is_string()) channel = name.get_string();
        title = chat_preview(slack->thread, slack->first_text, channel);
    }
    auto creator = person_json(cx.api, cx.sources, row.created_by);
    bj::array agents;
    agents.push_back(agent_json(cx, key));
    bj::array people;
    if (!creator.is_null()) people.push_back(creator);

    bj::object item;
    item.reserve(17);
    item.emplace("id", row.key);
    item.emplace("session", row.key);
    item.emplace("thread", nullptr);
    item.emplace("title", std::move(title));
    item.emplace("agents", std::move(agents));
    item.emplace("last", nullptr);
    item.emplace("unread", false);
    item.emplace("mine", is_viewer(cx.viewer, creator));
    item.emplace("lastActiveAt", row.last_active_at);
    item.emplace("connect", row.connect == kChatsBuiltIn ? bj::value(nullptr) : bj::value(row.connect));
    item.emplace("origin", std::move(origin));
    item.emplace("people", std::move(people));
    item.emplace("creator", std::move(creator));
    if (auto client = cx.sources.client_key(key)) item.emplace("clientKey", std::move(*client));
    if (cx.archived) item.emplace("archived", archived_json(row));
    return item;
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

Result<std::shared_ptr<const SharedReads>> read_shared(const AdminApi& api) {
    auto r = std::make_shared<SharedReads>();
    r->stats = TRY(api.store->session_stats(std::nullopt));
    r->rows = TRY(api.store->list_sessions());
    r->watching = jobs::watching(*api.store);
    for (const auto& s : r->stats) r->stats_by_key.emplace(s.key, &s);
    for (const auto& row : r->rows) r->all.emplace(row.key, &row);
    return r;
}

// What the chats lists of one viewer read, in this order; both lists are built from one reading.
struct ChatsReads {
    ViewerIdentity viewer;
    std::shared_ptr<const SharedReads> shared;
    std::vector<store::ThreadListing> listings;
    std::set<store::Store::EntryRef> dismissed;
    std::set<std::int64_t> kept;
    std::map<std::string, std::int64_t> pins;
};

Result<ChatsReads> read_chats(const AdminApi& api, const access::Viewer& viewer,
                              std::shared_ptr<const SharedReads> shared = nullptr) {
    ChatsReads r;
    r.viewer.id = viewer.id();
    r.viewer.lower = ascii_lower(r.viewer.id);
    if (auto ids = api.store->slack_identities(r.viewer.id))
        for (auto& id : *ids) r.viewer.slack.insert(std::move(id));
    r.shared = shared ? std::move(shared) : TRY(read_shared(api));
    r.listings = TRY(api.store->list_threads(r.viewer.id, std::nullopt, std::nullopt));
    r.dismissed = TRY(api.store->dismissed(r.viewer.id));
    r.kept = TRY(api.store->kept_chats(r.viewer.id));
    r.pins = TRY(api.store->pins(r.viewer.id));
    return r;
}

bj::array chats_of(const AdminApi& api, const Sources& sources, const ChatsReads& reads, bool archived) {
    const SharedReads& shared = *reads.shared;
    ChatsContext cx{.api = api,
                    .sources = sources,
                    .archived = archived,
                    .viewer = reads.viewer,
                    .stats = shared.stats_by_key,
                    .all = shared.all,
                    .watching = shared.watching};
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
    cx.dismissed = reads.dismissed;
    cx.kept = reads.kept;
    if (!archived) {
        // Every shown thread chat's open card in one read; a failed read counts as no cards.
        std::vector<std::int64_t> shown;
        std::vector<std::string_view> eligible;
        for (const auto& l : reads.listings)
            if (chat_thread_shown(cx, l, eligible)) shown.push_back(l.thread.id);
        if (!shown.empty())
            if (auto cards = api.store->pending_cards(shown)) cx.cards = std::move(*cards);
    }

    bj::array out;
    for (const auto& l : reads.listings)
        if (auto item = thread_chat_item(cx, l)) out.push_back(std::move(*item));
    for (auto key : in_state_keys)
        if (!cx.built_in_members.contains(key)) out.push_back(session_chat_item(cx, key));

    for (auto& item : out) {
        auto& o = item.as_object();
        const auto& id = o.at("id");
        const auto pin = id.is_string() ? reads.pins.find(std::string(id.get_string())) : reads.pins.end();
        o.emplace("pinned", pin == reads.pins.end() ? bj::value(nullptr) : bj::value(pin->second));
    }
    return out;
}

}  // namespace

Result<std::pair<bj::array, bj::array>> both_chats(const AdminApi& api, const Sources& sources,
                                                  const access::Viewer& viewer) {
    const auto reads = TRY(read_chats(api, viewer));
    auto archived = chats_of(api, sources, reads, true);
    return std::pair(std::move(archived), chats_of(api, sources, reads, false));
}

std::vector<Result<bj::array>> current_chats(const AdminApi& api, const Sources& sources,
                                             std::span<const access::Viewer> viewers) {
    std::vector<Result<bj::array>> out;
    out.reserve(viewers.size());
    auto shared = read_shared(api);
    for (const auto& viewer : viewers) {
        if (!shared) {
            out.push_back(fail(shared.error()));
            continue;
        }
        auto reads = read_chats(api, viewer, *shared);
        if (!reads) out.push_back(fail(std::move(reads.error())));
        else out.push_back(chats_of(api, sources, *reads, false));
    }
    return out;
}

}  // namespace orvane::admin::views

namespace orvane::admin {

namespace bj = boost::json;

Result<bj::array> AdminApi::chats(const views::Sources& sources, const access::Viewer& viewer, bool archived) const {
    const auto reads = TRY(views::read_chats(*this, viewer));
    return views::chats_of(*this, sources, reads, archived);
}

}  // namespace orvane::admin
