#pragma once
// The conversations the machine's own agent tools ran outside the station, found in the tools'
// transcript trees under the machine user's home: listed and summarised, read as messages, and
// copied into the station's data directory so that a station session can continue one. All of
// it is synchronous file reading, for the blocking pool.
#include <boost/json/value.hpp>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "machine_logins.hpp"
#include "shapes.hpp"

namespace orvane::machine_sessions {

// Where the machine's transcripts live.
struct MachineRoots {
    std::filesystem::path claude_root;  // <home>/.claude/projects
    std::filesystem::path codex_root;   // <Codex home>/sessions

    static MachineRoots of(const machine_logins::Env& env);
};

// One conversation as clients see it.
struct MachineSession {
    RuntimeKind runtime = RuntimeKind::claude;
    // Claude: the transcript's file stem; Codex: the thread id of the session header.
    std::string id;
    std::string cwd;
    std::optional<std::string> title;
    // The person's first message, white space collapsed, at most 200 characters and "…".
    std::optional<std::string> first;
    std::optional<std::string> model;
    std::int64_t updated_at = 0;  // the file's modification time, milliseconds since the epoch
    std::uint64_t size = 0;
    // Always none here; callers fill it.
    std::optional<std::string> session;
    // The transcript; kept with the record, never sent.
    std::filesystem::path path;
    bool operator==(const MachineSession&) const = default;
};

// {"runtime", "id", "cwd", "title", "first", "model", "updatedAt", "size", "session"}.
boost::json::value to_json(const MachineSession& s);

// One message of a conversation.
struct Said {
    bool person = false;
    std::string text;
    std::optional<std::int64_t> at;
    bool operator==(const Said&) const = default;
};

// {"person", "text", "at"}.
boost::json::value to_json(const Said& s);

// A file's modification time (milliseconds since the epoch) and size.
struct Stamp {
    std::int64_t modified = 0;
    std::uint64_t size = 0;
};

// At most `max` conversations, newest first; only the newest file of an id counts. Never
// fails: unreadable files and directories are left out.
std::vector<MachineSession> list(const MachineRoots& roots, std::size_t max);

// The conversation of this id. An id that is not ASCII letters, digits and "-" finds nothing
// without touching the file system.
std::optional<MachineSession> find(const MachineRoots& roots, RuntimeKind runtime, std::string_view id);

// The summary of one transcript, read from its first 400 lines and its last 256 KiB; none when
// it names no working directory (Codex: no session header) or holds no message of the person.
std::optional<MachineSession> summarize(RuntimeKind runtime, const std::filesystem::path& path, std::int64_t modified,
                                        std::uint64_t size);

// The last messages of a transcript, and how many it holds in all.
struct Conversation {
    std::vector<Said> said;
    std::size_t total = 0;
};

// The last `keep` messages of a transcript in order, and their total; agent texts that follow one
// another are one message joined by blank lines. The file is read a line at a time (twice for a
// runtime that surveys every line before it reads messages), so that what is held is one line and
// the messages kept, however long the file. Empty when the file cannot be opened.
Conversation conversation(RuntimeKind runtime, const std::filesystem::path& path, std::size_t keep);

// The largest transcript file a copy takes: long conversations run to tens of megabytes, and
// what is continued is read whole once more for its timeline.
inline constexpr std::size_t kMostCopied = std::size_t(256) << 20;

// Copies the session's transcript, and for Codex the other rollout files of its thread, under
// `destination` at their paths relative to the root, each streamed into a ".jsonl.part" name
// beside its target, synced and renamed into place (`files::copy_outside_file`). The path of the
// session's own copy, or the first error, its causes in its message: a file outside the root
// ("{path} is not the machine's"), gone ("opening {path}: No such file or directory"), not a
// regular file ("copying {path}: not a regular file") or over `most` bytes ("copying {path}: the
// file is larger than 256 MiB"). Files copied before the error stay; a part copy never does.
Result<std::filesystem::path> copy_transcript(const MachineRoots& roots, const MachineSession& session,
                                              const std::filesystem::path& destination,
                                              std::size_t most = kMostCopied);

// Every "rollout-*.jsonl" file of the tree, depth first in listing order; directories that
// cannot be listed (and linked ones) are passed over.
std::vector<std::filesystem::path> rollouts(const std::filesystem::path& dir);

// The file name ends with "-{id}.jsonl" or contains "-{id}_".
bool names_thread(const std::filesystem::path& path, std::string_view id);

// None when the metadata cannot be read or the time lies before the epoch.
std::optional<Stamp> stamp(const std::filesystem::path& path);

// Thread names of the Codex session index ("session_index.jsonl" beside the root), trimmed;
// empty names are ignored and a later line wins.
std::map<std::string, std::string> thread_names(const std::filesystem::path& codex_root);

// A session without a title takes the index's name of its id.
void with_thread_name(MachineSession& session, const std::map<std::string, std::string>& names);

}  // namespace orvane::machine_sessions
