#pragma once
// The row records the store hands out, and their JSON forms (camelCase keys, in a fixed order).
#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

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

struct ProcessRow {
    std::int64_t pgid = 0;
    std::int64_t started_at = 0;
    std::string runtime;
    std::string label;
    bool operator==(const ProcessRow&) const = default;
};

boost::json::value to_json(const ProcessRow& p);

struct ProfileStatus {
    std::string profile;
    std::optional<boost::json::value> check;
    std::optional<boost::json::value> quota;
};

}  // namespace orvane::store
