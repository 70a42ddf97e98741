#pragma once
// The card an agent's post carries, and the note its answer adds about it.
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstddef>
#include <optional>
#include <string>

#include "base/error.hpp"

namespace orvane::hub {

// The longest placeholder of a text card, in characters.
inline constexpr std::size_t kLongestPlaceholder = 80;
// The most files one message carries.
inline constexpr std::size_t kMostFiles = 10;

// The card of a post from its `card` and `options` arguments (each null when absent): no card,
// or the card rebuilt from its known keys ("type", then "options" or "placeholder", then
// "assignee"), or the refusal for the agent.
Result<std::optional<boost::json::object>> card_arg(const boost::json::value* card, const boost::json::value* options);
// What the post's answer tells the agent about how people answer the card.
std::string card_said(const boost::json::object& card);

}  // namespace orvane::hub
