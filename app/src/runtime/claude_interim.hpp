#pragma once
// Stand-ins for the runtime event kinds until the runtime interfaces land; removed then.
#include <optional>
#include <string>
#include <variant>

namespace orvane::runtime {

struct LiveStart {
    std::string id;
    std::string step;
    std::optional<std::string> tool;
    std::optional<std::string> input;
    std::optional<bool> subagent;
    std::optional<std::string> parent;
};
struct LiveEnd {
    std::string id;
};
struct LiveDelta {
    std::string id;
    std::string field;
    std::string text;
};
struct LivePhase {
    std::string phase;
};
using LiveEvent = std::variant<LiveStart, LiveEnd, LiveDelta, LivePhase>;

inline LiveEvent live_delta(std::string id, int field, std::string text) {
    static constexpr const char* kFields[] = {"text", "input", "output"};
    return LiveDelta{std::move(id), kFields[field], std::move(text)};
}

enum class FailureClass { auth, rate_limit, model, exited, other };

struct TurnOutcome {
    enum class Kind { completed, aborted, failed };
    Kind kind = Kind::completed;
    std::string detail;
    FailureClass failure = FailureClass::other;
};

struct TurnStarted {};
struct TurnEnded {
    TurnOutcome outcome;
};
struct Exited {
    std::string how;
};
using RuntimeEvent = std::variant<LiveEvent, TurnStarted, TurnEnded, Exited>;

}  // namespace orvane::runtime
