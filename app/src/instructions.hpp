#pragma once
// What agents are told: the standing instructions of a session, the message elements in which
// they read chat messages, the bodies of those messages, the note about widget state, and the
// thread address "CHANNEL/THREAD_TS" with its parser. Plain functions; none fails.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "store/records.hpp"

namespace orvane::instructions {

// Author id to display name; connect id to the agent's own name in that connect.
using Names = std::map<std::string, std::string, std::less<>>;

// The standing instructions (53 lines; 54 with the project line of a session continued from
// the machine).
std::string session_instructions(std::string_view workspace, const std::optional<std::string>& project,
                                 std::string_view repo_cache, std::string_view memory_file);

// The messages delivered to a session, each in its message element, with one note before the
// first message of each thread in `unheard` that had messages before the session was brought in.
std::string format_inbound(const std::vector<store::PendingMessage>& pending, const std::set<std::int64_t>& unheard,
                           const Names& names, const Names& yous);

// A thread's stored messages as the session `reader` reads them.
std::string format_history(const std::vector<store::MessageRow>& entries, std::string_view surface,
                           std::string_view address, std::string_view reader, const Names& names);

// The body of one message: its quotes, its text and its attached files, separated by blank lines.
std::string message_for_agent(const store::MessageRow& entry);

// The note on widget state people left for the agent; empty for no widgets.
std::string format_widget_models(const std::vector<store::WidgetModel>& widgets);

std::string thread_address(std::string_view channel, std::string_view thread_ts);
// "CHANNEL/DIGITS.DIGITS" with white space around it allowed; the channel of capital ASCII
// letters and digits.
std::optional<std::pair<std::string, std::string>> parse_thread_address(std::string_view text);

// An attribute value: "&" as "&amp;", then the double quote as "&quot;"; nothing else.
std::string escape(std::string_view value);
// ` client="…"` for an entry that names the app it was written from, else empty.
std::string client_attribute(const std::optional<std::string>& client);

// <message via thread from[ bot][ client] ts>\nBODY\n</message>, for the session `reader`: its
// own entries are from "you", the built-in author's from "tovik" with the bot mark, other
// agents' carry the bot mark.
std::string render_chat_entry(const store::MessageRow& entry, std::string_view reader, std::string_view surface,
                              std::string_view address, const Names& names);
// "[Quote] From <what is quoted>[ <ts> in this conversation]:\n> line…[\nTheir comment on it: …]".
std::string render_quote(const store::Quote& quote, const store::MessageRow& entry);
// "- NAME: MODEL", or "- NAME in CHANNEL/THREAD_TS: MODEL" when the widget's thread is known.
std::string render_widget_model(const store::WidgetModel& widget);

}  // namespace orvane::instructions
