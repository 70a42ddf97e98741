#pragma once
// The row builders: the one place that names and shapes every thread, message, entry, session and
// person an admin client sees, so that one person or thread looks the same in every view, event
// and notice. All are synchronous and never write; the views built on them (at the end) live in
// admin/views/*.cpp, each a function of the components it reads.
//
// Invariants:
// 1. The builders reach the loop-only components (the chat connections and their surfaces' name
//    caches, the hub's actors) through `Sources` only, never directly: on the loop that is
//    `LiveSources`; a view built on the blocking pool gets a `Recorded` whose answers were read on
//    the loop (`off_loop`).
// 2. The store and the member-name table guard themselves: the builders read them from any thread.
// 3. A ThreadNames belongs to one answer or one payload and one thread; its cache needs no lock.
#include <boost/asio/awaitable.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "admin/request.hpp"
#include "base/error.hpp"
#include "chat/chat.hpp"
#include "store/records.hpp"

namespace orvane::config {
struct Config;
}

namespace orvane::store {
struct UsageGroup;
}

namespace orvane::admin {
struct AdminWiring;
}

namespace orvane::json {
class Writer;
}

namespace orvane::access {
struct Viewer;
}

namespace orvane::admin::views {

// What the builders ask of the loop-only components.
class Sources {
public:
    virtual ~Sources() = default;
    // The configuration snapshot names are read from.
    virtual std::shared_ptr<const config::Config> config() const = 0;
    // Whether the connect has a chat surface now.
    virtual bool has_chat(std::string_view connect) const = 0;
    // The connect's surface's cached person or channel name, never asking the chat service.
    virtual std::optional<chat::Person> known_person(std::string_view connect, std::string_view user) const = 0;
    virtual std::optional<std::string> known_channel(std::string_view connect, std::string_view channel) const = 0;
    // "running", "warm" or "cold".
    virtual std::string process_state(std::string_view key) const = 0;
    // The client key the session's creator sent, while it counts; none by default.
    virtual std::optional<std::string> client_key(std::string_view) const { return std::nullopt; }
    // The Slack workspace name of the configured connect while it is connected or reconnecting
    // (none when empty, unknown or in another state); none by default.
    virtual std::optional<std::string> team_name(std::string_view) const { return std::nullopt; }
};

// The components themselves: on the loop only.
class LiveSources final : public Sources {
public:
    explicit LiveSources(const AdminWiring& wiring) : wiring_(wiring) {}
    std::shared_ptr<const config::Config> config() const override;
    bool has_chat(std::string_view connect) const override;
    std::optional<chat::Person> known_person(std::string_view connect, std::string_view user) const override;
    std::optional<std::string> known_channel(std::string_view connect, std::string_view channel) const override;
    std::string process_state(std::string_view key) const override;
    std::optional<std::string> client_key(std::string_view key) const override;
    std::optional<std::string> team_name(std::string_view connect) const override;

private:
    const AdminWiring& wiring_;
};

// Answers read on the loop beforehand, for a build on the blocking pool. While `recording`, a
// question not answered yet is noted (and answered as unknown) so that the loop can read it.
class Recorded final : public Sources {
public:
    Recorded(std::shared_ptr<const config::Config> config, std::set<std::string, std::less<>> chats)
        : config_(std::move(config)), chats_(std::move(chats)) {}
    std::shared_ptr<const config::Config> config() const override { return config_; }
    bool has_chat(std::string_view connect) const override { return chats_.contains(connect); }
    std::optional<chat::Person> known_person(std::string_view connect, std::string_view user) const override;
    std::optional<std::string> known_channel(std::string_view connect, std::string_view channel) const override;
    std::string process_state(std::string_view key) const override;
    std::optional<std::string> client_key(std::string_view key) const override;
    std::optional<std::string> team_name(std::string_view connect) const override;

    // Whether a build asked something not answered yet.
    bool missed() const { return missed_; }
    // Takes the sessions whose process states and client keys are to be answered ahead of a
    // build, so that a build asking only these needs no second run.
    void expect_sessions(std::vector<std::string> keys);
    // Notes the answers of the next `count` expected sessions (fewer at the end) from `live` (on
    // the loop); false once every expected session is answered.
    bool answer_sessions(const Sources& live, std::size_t count);
    // Notes the team names of every configured connect from `live` (on the loop).
    void answer_teams(const Sources& live);
    // Reads every noted question from `live` (on the loop) and stops recording: nothing is
    // missed after it.
    void resolve(const Sources& live);

private:
    using Pair = std::pair<std::string, std::string>;
    std::shared_ptr<const config::Config> config_;
    std::set<std::string, std::less<>> chats_;
    bool recording_ = true;
    // Every configured connect's team name is noted.
    bool teams_answered_ = false;
    mutable bool missed_ = false;
    mutable std::map<Pair, std::optional<chat::Person>> persons_;
    mutable std::map<Pair, std::optional<std::string>> channels_;
    // The sessions answered ahead, sorted, with their answers at the same places: thousands of
    // them are a few blocks rather than a tree node and a key each, so that making them on the
    // loop and freeing them on the pool leaves the loop's allocator little to tidy.
    std::vector<std::string> session_keys_;
    std::vector<std::string> session_states_;
    std::vector<std::optional<std::string>> session_client_keys_;
    // Where the key's answers stand among those answered ahead; none when not answered ahead.
    std::optional<std::size_t> answered(std::string_view key) const;
    mutable std::map<std::string, std::string, std::less<>> states_;
    mutable std::map<std::string, std::optional<std::string>, std::less<>> client_keys_;
    mutable std::map<std::string, std::optional<std::string>, std::less<>> teams_;
    // The questions noted as not answered yet, which `resolve` reads (and only these: the
    // sessions answered ahead may be thousands).
    mutable std::vector<Pair> missed_persons_, missed_channels_;
    mutable std::vector<std::string> missed_states_, missed_client_keys_, missed_teams_;
};

// Builds a view away from the loop: on the admin API's blocking pool when it has one (store reads
// in bulk hold a pool thread, not the loop), with the loop-only answers read on the loop between
// a first build that notes the questions and a second that uses the answers. The build writes the
// view as compact JSON, which is the answer. Without a pool the build runs here with LiveSources.
//
// A view over many sessions gives `sessions`, which names them (on the pool): the loop then
// answers their process states and client keys, and every connect's team name, ahead of the
// build, in short steps, and the build usually runs once.
using WriteBuild = std::function<Result<std::string>(const Sources&)>;
using SessionKeys = std::function<std::vector<std::string>()>;
boost::asio::awaitable<Result<std::string>> off_loop(const AdminWiring& wiring, WriteBuild build,
                                                     SessionKeys sessions = {});
// Most views are built as a tree of values, written once built; a large one (thousands of rows)
// writes its text as it reads, without a tree in between.
using Build = std::function<Result<boost::json::value>(const Sources&)>;
WriteBuild written(Build build);
// Whether a build that used these sources runs again: it asked what only the loop answers.
bool runs_again(const Sources& sources);
// The same for work that keeps its own results (several views at once): `work` may run twice,
// and what its last run kept counts.
using Work = std::function<void(const Sources&)>;
boost::asio::awaitable<void> off_loop_run(const AdminWiring& wiring, Work work, SessionKeys sessions = {});
// Every stored session's key (none on a store error), for `sessions` above.
SessionKeys every_session(const AdminWiring& wiring);
// The same while a job is open (the open jobs view lists chats then), else none.
SessionKeys sessions_for_open_jobs(const AdminWiring& wiring);

// Session rows a listing read, by key.
using SessionRowMap = std::unordered_map<std::string_view, const store::SessionRow*>;

// The naming context of one thread for one answer or payload.
struct ThreadNames {
    const AdminWiring* wiring = nullptr;
    const Sources* sources = nullptr;
    std::optional<store::ThreadRow> thread;
    std::vector<store::Membership> memberships;
    // The connect whose chat surface is the thread's; none when no member connect has one.
    std::optional<std::string> chat;
    std::shared_ptr<const config::Config> config;
    // Session rows the answer read already (a listing's), looked in before the store; none to read
    // each from the store.
    const SessionRowMap* sessions = nullptr;
    // "<kind>:<author>" to the name found, a missing one included.
    std::unordered_map<std::string, std::optional<std::string>> cache;
};

// The thread's chat surface: the first membership (join order) not of the built-in chat whose
// connect has a surface.
std::optional<std::string> thread_chat(const Sources& sources, const std::vector<store::Membership>& memberships);
std::optional<std::string> thread_chat(const AdminWiring& wiring, const Sources& sources, std::int64_t thread);
// Reads the thread and its memberships (a read error counts as none).
ThreadNames thread_names(const AdminWiring& wiring, const Sources& sources, std::int64_t thread);
// From a row and memberships already read (a listing's).
ThreadNames thread_names(const AdminWiring& wiring, const Sources& sources, std::optional<store::ThreadRow> thread,
                         std::vector<store::Membership> memberships);

// {"id", "name", "email", "via"}; null for no id.
boost::json::value person_json(const AdminWiring& wiring, const Sources& sources, const std::optional<std::string>& id);
// Distinct persons in input order, one per e-mail (a text, even empty) else per id. `seen` holds
// the keys already given, so that callers can run several lists through one set.
void add_people(const AdminWiring& wiring, const Sources& sources, const std::vector<std::string>& ids,
                std::set<std::string>& seen, boost::json::array& out);
boost::json::array people_json(const AdminWiring& wiring, const Sources& sources, const std::vector<std::string>& ids);

// The display name of an author within a thread, cached in `names`.
std::optional<std::string> author_name(ThreadNames& names, store::AuthorKind kind, std::string_view author);

// Sets "declared" (legacy word) and "ending" (current word); nothing without a value.
void put_declared(boost::json::object& object, const std::optional<std::string>& declared);

boost::json::object message_json(const store::MessageRow& message, ThreadNames& names);
boost::json::object entry_json(const store::EntryRow& entry, ThreadNames& names);

// A one-line label of a thread: its titles, else the text's first line with words, else "#" and
// the channel name, else "私信" for a chat service's direct channel, else "（还没有消息）".
std::string chat_preview(const store::ThreadRow& thread, std::optional<std::string_view> text,
                         std::optional<std::string_view> channel_name);

boost::json::object thread_json(const AdminWiring& wiring, const Sources& sources, const store::ThreadListing& listing);

// What session_json reads besides the session's row, for one session or all.
struct SessionMaps {
    std::map<std::string, store::SessionStats, std::less<>> stats;
    // Session key to the connects bound to it.
    std::map<std::string, std::vector<std::string>, std::less<>> bindings;
    std::map<std::string, std::vector<std::string>, std::less<>> participants;
    std::map<std::string, boost::json::object, std::less<>> watching;
};
// Reads the maps in their order (statistics, bindings, participants, watching); `key` narrows the
// statistics and participants to one session.
Result<SessionMaps> session_maps(const AdminWiring& wiring, const std::optional<std::string>& key);
// The session's row with its process, statistics, people and watch; 404 "unknown session {key}".
Result<boost::json::object> session_json(const AdminWiring& wiring, const Sources& sources, std::string_view key,
                                         const SessionMaps& maps);
// The same from the row already read.
boost::json::object session_json(const AdminWiring& wiring, const Sources& sources, const store::SessionRow& row,
                                 const SessionMaps& maps);
// The same written as `session_json` would be written.
void write_session(json::Writer& w, const AdminWiring& wiring, const Sources& sources, const store::SessionRow& row,
                   const SessionMaps& maps);
// The list from rows already read, written: archived ones only when `archived`, one connect's
// when given. A row gone before its own read is left out; a store error fails the list.
Result<std::string> write_sessions(const AdminWiring& wiring, const Sources& sources,
                                   const std::vector<store::SessionRow>& rows, const SessionMaps& maps,
                                   const std::optional<std::string>& connect, bool archived);

// The viewer's archived chats list and current one (`chats`), built from one reading.
Result<std::pair<boost::json::array, boost::json::array>> both_chats(const AdminWiring& wiring, const Sources& sources,
                                                                     const access::Viewer& viewer);
// A member's own marks on a row of the chats list: all that differs from member to member.
struct ChatMarks {
    std::optional<std::int64_t> pinned;
    bool unread = false;
    bool mine = false;
    // The thread chat's archive reminder was dismissed ("archiveReminderDismissed").
    bool kept = false;
    // The thread chat's open card was dismissed ("dismissed" in its "card" and "decision").
    bool dismissed = false;
    auto operator<=>(const ChatMarks&) const = default;
};

// One row of the current chats list as every member sees it, written once: its compact JSON
// with the places of the member's marks left open, and what the marks are made of. Immutable once
// made, so that every member's list and every stream can share it.
class ChatRow {
public:
    // A person the row names, as far as telling whether it is the viewer goes.
    struct Person {
        std::string id;
        std::optional<std::string> email_lower;
        bool slack = false;
        bool operator==(const Person&) const = default;
    };
    enum class Mark : std::uint8_t { unread, mine, kept, card, decision, pinned };

    const std::string& id() const { return id_; }
    // Appends the row's compact JSON with the marks, as the chats list writes it for their member.
    void write(std::string& out, const ChatMarks& marks) const;
    bool operator==(const ChatRow&) const = default;

    // The parts below are the builder's (admin/views/chats.cpp).
    std::string id_;
    // The text with the marks cut out, and where each mark goes in it, in order.
    std::string text_;
    std::vector<std::pair<std::size_t, Mark>> marks_;
    // The open card's "card" and "decision" texts as a member who did not dismiss it and one
    // who did sees them.
    std::string card_[2];
    std::string decision_[2];
    // A thread chat's thread, its open card's entry, and the persons "mine" looks at.
    std::optional<std::int64_t> thread_;
    std::optional<std::int64_t> card_n_;
    std::vector<Person> persons_;
    // Where the row stands among the rows of its kind, the larger first: a thread chat's last
    // message's time, its creation and its id, as the thread listing orders them; a session's last
    // activity.
    std::tuple<std::int64_t, std::int64_t, std::int64_t> order_{};
};

// The rows of one build of the current chats lists, in list order: the same for every member.
struct ChatList {
    std::vector<std::shared_ptr<const ChatRow>> rows;
    // Each id's last place in `rows`; two rows share an id only in an odd store, and then the
    // last one is the id's row.
    std::unordered_map<std::string_view, std::size_t> last;
};

// One member's current chats list: the shared rows, and the member's marks at the same places.
struct MemberChats {
    std::shared_ptr<const ChatList> list;
    std::vector<ChatMarks> marks;
};

// The current chats list (`chats`) of each viewer, in order, built as one: what does not
// depend on the viewer is read once for all, every row is built and written once, and each viewer
// gets only their marks. A row equal to `before`'s row of the same id is taken from `before`, so
// that a row that did not change is the same object from build to build.
std::vector<Result<std::shared_ptr<const MemberChats>>> current_chats(const AdminWiring& wiring, const Sources& sources,
                                                                       std::span<const access::Viewer> viewers,
                                                                       std::shared_ptr<const ChatList> before = nullptr);

// What the store's notices said changed since a list was built: the sessions and threads named,
// and the members whose own marks may have changed anywhere (read marks, pins, identities, kept
// chats, dismissed cards).
struct ChatChanges {
    std::set<std::string, std::less<>> sessions;
    std::set<std::int64_t> threads;
    std::set<std::string, std::less<>> viewers;
    bool rows() const { return !sessions.empty() || !threads.empty(); }
};

// The lists of `current_chats` after `changes`, from `before` (the rows of the last build) and
// `known` (each viewer's list as last built, or none; one a viewer): only the rows the named
// sessions and threads show are built again, the others are taken from `before`; a viewer's marks
// are read again only on those rows, unless the viewer is named or their known list is not on
// `before`. When the rows cannot be read so, every row is built as `current_chats` does.
std::vector<Result<std::shared_ptr<const MemberChats>>> changed_chats(
    const AdminWiring& wiring, const Sources& sources, std::span<const access::Viewer> viewers,
    std::span<const std::shared_ptr<const MemberChats>> known, std::shared_ptr<const ChatList> before,
    const ChatChanges& changes);

// The paging of GET /threads/{id}/entries as the query gives it; 400 for a bad number.
struct Paging {
    std::optional<std::int64_t> after, before, from, to;
    std::int64_t limit = 50;
};
Result<Paging> paging_of(const Asked& asked);

// ---- The views of threads, entries and sessions: synchronous, read only. `sources` answers for
// the loop-only components (LiveSources on the loop).
Result<boost::json::array> threads(const AdminWiring& wiring, const Sources& sources, const access::Viewer& viewer,
                                   const std::optional<std::string>& session);
Result<boost::json::object> thread(const AdminWiring& wiring, const Sources& sources, std::int64_t id,
                                   const access::Viewer& viewer);
Result<boost::json::object> entries(const AdminWiring& wiring, const Sources& sources, std::int64_t id,
                                    const Asked& asked);
// Written as it is read: thousands of rows make no tree of values first.
Result<std::string> sessions(const AdminWiring& wiring, const Sources& sources,
                             const std::optional<std::string>& connect, bool archived);
Result<boost::json::object> summary(const AdminWiring& wiring, const Sources& sources, std::string_view key);
Result<boost::json::object> session(const AdminWiring& wiring, const Sources& sources, std::string_view key,
                                    const access::Viewer& viewer);
// The chats list for the viewer, current or archived chats (admin/views/chats.cpp).
Result<boost::json::array> chats(const AdminWiring& wiring, const Sources& sources, const access::Viewer& viewer,
                                 bool archived);
// The open jobs and services, newest first, each with the chat where its session is found.
Result<boost::json::array> open_jobs(const AdminWiring& wiring, const Sources& sources,
                                     const access::Viewer& viewer);
// The tokens used and their cost from `from` (included) to `to` (excluded), days cut at `tz`
// minutes east of UTC; 404 "这台 station 不记用量" without a usage reader. Written as compact
// JSON: its rows go straight to text. The grouping is read into `groups` when that is empty, and
// taken from it otherwise.
Result<std::string> usage_report(const AdminWiring& wiring, const Sources& sources, std::int64_t from,
                                 std::int64_t to, std::int64_t tz,
                                 std::optional<std::vector<store::UsageGroup>>& groups);

}  // namespace orvane::admin::views
