#pragma once
// The row records the store hands out, and their JSON forms (camelCase keys, in a fixed order).
#include <boost/json/value.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"

namespace orvane::json {
class Writer;
}

namespace orvane::store {

// ---- Entries

enum class EntryKind { Message, Edit };
enum class AuthorKind { Person, Agent, Tovik };

std::string_view word(EntryKind k);
std::string_view word(AuthorKind k);
// Lenient readings of a database column: "edit" is an edit, anything else a message; "agent" and
// "tovik" are those kinds, anything else a person.
EntryKind entry_kind_from_column(std::string_view s);
AuthorKind author_kind_from_column(std::string_view s);

struct Attachment {
    std::string name;
    std::string path;
    std::uint64_t size = 0;
    std::optional<std::uint32_t> width;
    std::optional<std::uint32_t> height;
    std::optional<std::string> thumbhash;
    bool operator==(const Attachment&) const = default;
};

struct Quote {
    std::string author;
    std::string text;
    std::string comment;
    std::optional<std::string> ts;
    std::optional<std::string> role;
    std::optional<std::string> file;
    bool operator==(const Quote&) const = default;
};

struct EntryRow {
    std::int64_t thread = 0;
    std::int64_t n = 0;
    EntryKind kind = EntryKind::Message;
    std::optional<std::int64_t> target;
    std::optional<std::string> ts;
    AuthorKind author_kind = AuthorKind::Person;
    std::string author;
    std::optional<std::string> text;
    std::vector<Attachment> attachments;
    std::vector<Quote> quotes;
    std::optional<std::string> declared;
    std::optional<std::string> client;
    std::optional<std::string> profile;
    std::optional<boost::json::value> options;
    std::optional<boost::json::value> card;
    std::int64_t at = 0;
    bool operator==(const EntryRow&) const = default;
};

boost::json::value to_json(const Attachment& a);
boost::json::value to_json(const Quote& q);
boost::json::value to_json(const EntryRow& e);
// Compact text: archive lines and the attachments and quotes columns.
std::string to_text(const EntryRow& e);
std::string to_text(const std::vector<Attachment>& list);
std::string to_text(const std::vector<Quote>& list);

// Strict readers: one object (or one array of the fields in order) and nothing after it but white
// space; unknown keys are skipped, a key given twice, a missing required key, a wrong type or an
// unknown word fails the read.
Result<EntryRow> entry_from_text(std::string_view text);
Result<std::vector<Attachment>> attachments_from_text(std::string_view text);
Result<std::vector<Quote>> quotes_from_text(std::string_view text);

// ---- Cards

// {"type": "options", "options": <options>}.
boost::json::value options_card(boost::json::value options);
// The entry's card, else the options card made from its option list, else none.
std::optional<boost::json::value> card_of(const EntryRow& e);
// The same from the raw columns: text that does not parse counts as absent.
std::optional<boost::json::value> card_from_columns(const std::optional<std::string>& card,
                                                    const std::optional<std::string>& options);

// ---- Threads

struct ThreadRow {
    std::int64_t id = 0;
    std::string surface;
    std::string channel;
    std::string thread_ts;
    std::optional<std::string> title;
    std::optional<std::string> auto_title;
    std::optional<std::string> created_by;
    std::int64_t created_at = 0;
    std::optional<std::string> home;
    std::optional<std::int64_t> hidden_at;
    std::optional<std::string> hidden_by;
    std::optional<std::int64_t> shown_at;
    bool operator==(const ThreadRow&) const = default;
};

// A thread with the connect through which a given session follows it.
struct ThreadWithConnect {
    ThreadRow thread;
    std::string connect;
};

struct Membership {
    std::int64_t thread = 0;
    std::string session;
    std::string connect;
    std::int64_t joined_at = 0;
    bool operator==(const Membership&) const = default;
};

boost::json::value to_json(const ThreadRow& t);
boost::json::value to_json(const Membership& m);

// ---- Processes and profiles

// When a group's leader started, as the system counts it: the boot it ran in and its start in
// clock ticks after that boot (/proc/PID/stat's field 22). Neither follows the wall clock.
struct ProcessStart {
    std::string boot_id;
    std::int64_t ticks = 0;
    bool operator==(const ProcessStart&) const = default;
};

struct ProcessRow {
    std::int64_t pgid = 0;
    std::int64_t started_at = 0;  // wall clock, milliseconds since the epoch
    std::string runtime;
    std::string label;
    // None in rows written before it was kept, or when /proc could not be read at the start.
    std::optional<ProcessStart> start;
    bool operator==(const ProcessRow&) const = default;
};

boost::json::value to_json(const ProcessRow& p);

struct ProfileStatus {
    std::string profile;
    std::optional<boost::json::value> check;
    std::optional<boost::json::value> quota;
};


// ---- Sessions

enum class SessionScope { Thread, All };

// A session's key and connect: what counting sessions per connect needs.
struct SessionKey {
    std::string key;
    std::string connect;
};

struct SessionRow {
    std::string key;
    std::string connect;
    SessionScope scope = SessionScope::Thread;
    std::optional<std::string> title;
    std::optional<std::string> created_by;
    std::string runtime;
    std::string profile;
    bool profile_pinned = false;
    std::optional<std::string> model;
    std::optional<std::string> effort;
    std::optional<std::string> runtime_session_id;
    std::string workspace;
    std::optional<std::string> cwd;
    // The session's bearer token for its tool calls; never sent to clients.
    std::string token;
    bool running = false;
    std::int64_t created_at = 0;
    std::int64_t last_active_at = 0;
    std::optional<std::int64_t> archived_at;
    std::optional<std::string> archived_by;
    std::optional<std::int64_t> shown_at;
    bool operator==(const SessionRow&) const = default;
};

// Without the token; `room` more keys fit without growing the object.
boost::json::value to_json(const SessionRow& s, std::size_t room = 0);
// The members of the same form, in the same order, written into an object `w` has open.
void write_members(json::Writer& w, const SessionRow& s);

// ---- Turns

// The declared word of a turn as stored, in its current form ("need_decision" and "block" read as
// "need_help", "final" as "all_done") and in its legacy form ("need_decision" and "need_help" read
// as "block", "all_done" as "final"); other words pass unchanged.
std::string declared_current(std::string_view stored);
std::string declared_legacy(std::string_view stored);

// The chat message a turn's state is about.
struct TurnAbout {
    std::int64_t thread = 0;
    std::int64_t seq = 0;
    std::string ts;
    bool operator==(const TurnAbout&) const = default;
};

struct TurnSummary {
    std::string kind;
    std::optional<std::string> outcome;
    std::optional<std::string> declared;  // legacy form
    std::optional<std::string> ending;    // current form
    std::optional<std::string> need;
    std::optional<TurnAbout> about;
    std::optional<std::int64_t> wait_seconds;
    std::optional<std::string> wait_for;
    std::optional<std::string> detail;
    std::int64_t started_at = 0;
    std::optional<std::int64_t> ended_at;
    bool operator==(const TurnSummary&) const = default;
};

// For whom and what a turn runs.
struct TurnFor {
    std::optional<std::string> profile;
    std::optional<std::string> person;
    std::optional<std::int64_t> thread;
    bool operator==(const TurnFor&) const = default;
};

boost::json::value to_json(const TurnAbout& a);
boost::json::value to_json(const TurnSummary& t);
// The same form written.
void write_json(json::Writer& w, const TurnSummary& t);
boost::json::value to_json(const TurnFor& f);
// One object (keys in any order, each optional) or an array of the three values; a key given twice
// fails (which only the text shows).
Result<TurnFor> turn_for_from_text(std::string_view text);
Result<TurnFor> turn_for_from_json(const boost::json::value& v);

struct SessionStats {
    std::string key;
    std::int64_t turns = 0;
    std::int64_t pending = 0;
    std::optional<std::string> first_text;
    std::optional<TurnSummary> last;
};

// ---- Messages

// A message to append to a thread.
struct NewMessage {
    NewMessage(std::int64_t thread, std::string_view ts, AuthorKind author_kind, std::string_view author,
               std::string_view text)
        : thread(thread), ts(ts), author_kind(author_kind), author(author), text(text) {}

    std::int64_t thread;
    std::string ts;
    AuthorKind author_kind;
    std::string author;
    std::string text;
    std::vector<Attachment> attachments;
    std::vector<Quote> quotes;
    std::optional<std::string> declared;
    std::optional<std::string> client;
    std::optional<std::string> profile;
    std::optional<boost::json::value> card;
    std::optional<boost::json::value> options;
    // The store takes the current time when absent.
    std::optional<std::int64_t> at;
};

// A message with its latest edit applied.
struct MessageRow {
    std::int64_t thread = 0;
    std::int64_t n = 0;
    std::string ts;
    AuthorKind author_kind = AuthorKind::Person;
    std::string author;
    std::string text;
    std::vector<Attachment> attachments;
    std::vector<Quote> quotes;
    std::optional<std::string> declared;
    std::optional<std::string> client;
    std::int64_t created_at = 0;
    std::optional<std::int64_t> edited_at;
    bool operator==(const MessageRow&) const = default;
};

// An agent's message as first posted.
struct AgentPost {
    std::int64_t thread = 0;
    std::int64_t n = 0;
    std::string channel;
    std::string thread_ts;
    std::string text;
    std::vector<Attachment> attachments;
    std::optional<std::string> declared;
    std::int64_t at = 0;
};

// The number a message got, and whether this call appended it.
struct Inserted {
    std::int64_t n = 0;
    bool fresh = false;
};

// A message posted to its thread: its number, and the sessions it was newly queued for.
struct Posted {
    std::int64_t n = 0;
    std::vector<std::string> queued;
};

// The own chat a new session of the built-in chat opens with: its thread timestamp, who made
// it, and the station's first message in it (at `note_ts`), which its maker has read.
struct OwnChat {
    std::string thread_ts;
    std::string created_by;
    std::string note_ts;
    std::string note;
};

// ---- Deliveries

// A message waiting for a session, with where its thread is and how the session follows it.
struct PendingMessage {
    MessageRow message;
    std::string surface;
    std::string channel;
    std::string thread_ts;
    std::string connect;
};

// ---- Cards

// A thread's open card: its message (latest edit applied) and the card value.
struct PendingCard {
    MessageRow message;
    boost::json::value card;
};

// ---- Viewer state

// A widget model the session's agent has not been told yet.
struct WidgetModel {
    std::string path;
    std::string label;
    std::string model;
    // (channel, thread timestamp) of the latest message of the session's threads carrying the widget.
    std::optional<std::pair<std::string, std::string>> thread;
    bool operator==(const WidgetModel&) const = default;
};

// ---- Jobs

struct JobRow {
    std::string id;
    std::string session;
    std::string name;
    std::string command;
    std::string cwd;
    std::optional<std::int64_t> port;
    // The job's secret; never sent to clients.
    std::string token;
    std::string state;
    std::optional<std::int64_t> pgid;
    std::optional<std::int64_t> exit_code;
    std::int64_t started_at = 0;
    std::optional<std::int64_t> ended_at;
    std::int64_t restarts = 0;
    std::string log;
    bool watch = false;
    bool operator==(const JobRow&) const = default;
};

struct JobNotice {
    std::int64_t at = 0;
    std::string text;
    bool operator==(const JobNotice&) const = default;
};

// A notice as a job posted it: the token that names its job, and its text.
struct PostedNotice {
    std::string token;
    std::string text;
};

// Without the token.
boost::json::value to_json(const JobRow& j);
// The members of the same form, in the same order, written into an object `w` has open.
void write_members(json::Writer& w, const JobRow& j);
boost::json::value to_json(const JobNotice& n);

// ---- Listings

struct ThreadListing {
    ThreadRow thread;
    // The viewer's read mark; 0 when none.
    std::int64_t read = 0;
    std::vector<Membership> sessions;
    // The number of the thread's last entry; 0 when none.
    std::int64_t last = 0;
    std::optional<MessageRow> last_message;
    std::int64_t unread = 0;
    // Person keys of those who wrote, in the order of their first message.
    std::vector<std::string> people;
    std::optional<std::string> first_text;
    bool archived = false;
    bool operator==(const ThreadListing&) const = default;
};

struct AutoTitle {
    std::optional<std::string> title;
    std::optional<std::int64_t> n;
    std::int64_t changes = 0;
};

}  // namespace orvane::store
