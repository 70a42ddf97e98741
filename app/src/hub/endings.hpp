#pragma once
// How an agent says its turn ends: the `kind`, `need`, `done` and `about` arguments that
// chat_post and chat_state share, read with refusals worded for the agent.
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "session/session.hpp"

namespace orvane::hub {

enum class StateKind : std::uint8_t { all_done = 0, need_human = 1, waiting = 2 };
// How the agent wrote the kind: the current name, a name from before the current kinds, or
// need_decision (a need_human that may come without a need).
enum class Variant : std::uint8_t { plain, legacy, need_decision };

struct State {
    StateKind kind = StateKind::all_done;
    Variant variant = Variant::plain;
    bool operator==(const State&) const = default;
};

// The name tool answers give the kind: "all_done", "need_human", "waiting".
std::string_view state_name(StateKind kind);
// The ending a session records for the kind ("need_help" for need_human), with the wait.
session::Declared declared_of(StateKind kind, std::uint64_t seconds);

// `kind`: none when absent, null or empty; "waiting" is not among the names read here.
Result<std::optional<State>> state_arg(const boost::json::value* kind);
// The detail the kind takes (`need` for need_human, `done` for all_done), checked.
Result<std::optional<std::string>> need_arg(const boost::json::object& args, StateKind kind, Variant variant);
// `about`, trimmed; none when absent, null or blank.
std::optional<std::string> about_ts(const boost::json::object& args);

}  // namespace orvane::hub
