#pragma once
// How the agent tools read their arguments, and the window of an execution history that
// session_history answers with.
#include <boost/json/object.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/records.hpp"
#include "transcript.hpp"

namespace orvane::hub {

// A numeric argument (`number_of`; else, or when not a number, `fallback`) clamped into [low, high],
// then cut to a whole number.
std::int64_t whole_arg(const boost::json::object& args, std::string_view name, double fallback, double low,
                       double high);
// An argument as text: a string as it is, any other value as its JSON text; absent gives "".
std::string text_of_arg(const boost::json::object& args, std::string_view name);

// The longest answer of slack_api, in characters.
inline constexpr std::size_t kLongestAnswer = 60'000;
// A Slack answer for the agent: longer than `kLongestAnswer` characters, cut there with a notice.
std::string cut_answer(std::string text);

// The answer of session_history for the session's entries (numbered from 0): the `limit`
// entries before `before` (or the last ones), each cut to `max_chars` characters. Any numbers
// are taken: a `before` past the end is no bound, a negative one is 0.
std::string history_window(const store::SessionRow& row, const std::vector<transcript::TimelineEntry>& entries,
                           std::int64_t limit, std::int64_t max_chars, std::optional<std::int64_t> before);

}  // namespace orvane::hub
