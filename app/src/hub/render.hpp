#pragma once
// The texts through which agents see the chat and their own work: a chat entry in its message
// element, a quote, a widget's state, a session's steps, a post as two timeline steps, a chat's
// followers; and the check and copy of the files an agent attaches to a message. Every literal
// here is what agents read, word for word.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "chat/chat.hpp"
#include "instructions.hpp"
#include "own_files.hpp"
#include "store/records.hpp"
#include "transcript.hpp"

namespace orvane::hub {

// Largest file an agent may attach (50 MiB); a file of exactly this size is taken.
using chat::kLargestAttachment;

// How a chat entry, a quote and a widget's state read: they belong to what agents are told.
using instructions::Names;
using instructions::render_chat_entry;
using instructions::render_quote;
using instructions::render_widget_model;

// The entries numbered from `first`, each "#N[ at] label[ subagent]:\nbody" with bodies trimmed
// and cut to `max_body` characters, separated by blank lines.
std::string history_text(std::uint64_t first, const std::vector<transcript::TimelineEntry>& entries,
                         std::size_t max_body);
std::string render_history_entry(const transcript::TimelineEntry& entry, std::uint64_t number, std::size_t max_body);
// White-space runs as single blanks, then `text::clip`.
std::string one_line_preview(std::string_view text, std::size_t max);

// Each post as its tool call and result steps of the posting session's timeline.
std::vector<transcript::TimelineEntry> post_timeline_entries(const std::vector<store::AgentPost>& posts);

// A follower of a chat: its key, " (you)" for the asking session, " archived" when marked so.
std::string render_participant(std::string_view follower, std::string_view asking,
                               const std::map<std::string, bool, std::less<>>& archived);
std::optional<std::string> session_title_of(std::string_view key,
                                            const std::map<std::string, store::SessionRow, std::less<>>& sessions);

// What an attached file may not be, and how large it may be.
struct AttachmentRules {
    // The station's own files and the machine's logins, as found on disk.
    own_files::OwnFiles own;
    std::uint64_t largest = kLargestAttachment;
};

// Checks a file an agent attaches (`path_text` as the agent gave it, taken from `base` when
// relative) and copies it into `uploads` under a name stamped with the current second. The
// copy is created new: a name already taken in the same second gets a number after the stamp,
// so a later file never overwrites an earlier one, and a link in place of `uploads` is not
// followed. Images get their pixel size. The file must be a regular file outside procfs and sysfs,
// reached through none of `rules.own`'s places, none of them once opened (nor a second name of
// one), and within `rules.largest` bytes as it is read, whatever its size said. Blocking: run it
// on the blocking pool.
Result<store::Attachment> prepare_attachment(std::string_view path_text, const std::filesystem::path& base,
                                             const std::filesystem::path& uploads, const AttachmentRules& rules);

}  // namespace orvane::hub
