#pragma once
// Small pure helpers of the hub and its agent tools: a tool argument as text, a title from a
// message, the answer options of a card, figure links in a stored post, the Slack text that
// points at files shown in the web app, Slack method names, and numbers given as numbers or as
// text. None touches the store, a chat or a lock.
#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "store/records.hpp"

namespace orvane::hub {

// The most answer options a card offers.
inline constexpr std::size_t kMostOptions = 6;

// A tool argument as text: a string's own text (untrimmed), null as "null", anything else as
// its compact JSON.
std::string js_string(const boost::json::value& v);
// A text argument: its text rendering trimmed; none when absent or blank (null reads "null").
std::optional<std::string> text_arg(const boost::json::object& args, std::string_view name);

// A number given as a JSON number or as a string holding one (trimmed, decimal, fraction and
// exponent allowed); none for anything else, for text that does not read whole, and for NaN.
std::optional<double> number_of(const boost::json::value* v);

// The first non-blank line without its Markdown emphasis and heading marks, cut to 40
// characters and "…"; empty when the text has no such line.
std::string first_line(std::string_view text);

// The answer options of a card (absent as null): none when not given, else 1 to 6 options as
// objects with "label", then "detail", "recommended" and "action" when present; the error names
// the first option at fault.
Result<std::optional<boost::json::array>> card_options(const boost::json::value* options);

// Whether the attachment's name ends in ".html" or ".htm", in any case.
bool is_figure(const store::Attachment& attachment);

// The text with a Markdown link "[NAME](NAME)" appended, after a blank line, for each figure
// attachment the text does not link yet.
std::string place_figures(std::string_view text, const std::vector<store::Attachment>& attachments);

// For a post whose files Slack would not take: (the text for Slack, ending in a link to the
// files on the chat's page `link`; the text to store).
std::pair<std::string, std::string> slack_with_files(std::string_view text,
                                                     const std::vector<store::Attachment>& attachments,
                                                     std::string_view link);

// "family.method": two or more non-empty parts of ASCII letters, the first starting lower-case;
// at most 100 characters.
bool is_slack_method(std::string_view text);

}  // namespace orvane::hub
