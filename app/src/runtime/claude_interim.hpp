#pragma once
// Stand-ins for the runtime event kinds until the runtime interfaces land; removed then.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace orvane::live {

enum class LiveStepKind { text, thinking, tool };
enum class LiveField { text, input, output };
enum class LivePhase { starting, requesting, responding, working };

struct LiveEvent {
    struct Start {
        std::string id;
        LiveStepKind step = LiveStepKind::text;
        std::optional<std::string> tool;
        std::optional<std::string> input;
        std::optional<bool> subagent;
        std::optional<std::string> parent;
        bool operator==(const Start&) const = default;
    };
    struct Delta {
        std::string id;
        LiveField field = LiveField::text;
        std::string text;
        bool operator==(const Delta&) const = default;
    };
    struct End {
        std::string id;
        bool operator==(const End&) const = default;
    };
    struct Phase {
        LivePhase phase = LivePhase::starting;
        bool operator==(const Phase&) const = default;
    };
    std::variant<Start, Delta, End, Phase> what;
    bool operator==(const LiveEvent&) const = default;
};

}  // namespace orvane::live

namespace orvane::runtime {

enum class FailureClass : std::uint8_t { auth = 0, rate_limit = 1, model = 2, exited = 3, other = 4 };

struct TurnOutcome {
    enum class Kind : std::uint8_t { completed, aborted, failed };
    Kind kind = Kind::completed;
    std::string detail;
    FailureClass failure = FailureClass::other;
    static TurnOutcome completed() { return {}; }
    static TurnOutcome aborted() { return {Kind::aborted, {}, FailureClass::other}; }
    static TurnOutcome failed(std::string detail, FailureClass why) { return {Kind::failed, std::move(detail), why}; }
    bool operator==(const TurnOutcome&) const = default;
};

struct RuntimeEvent {
    struct Live {
        live::LiveEvent event;
    };
    struct TurnStarted {};
    struct TurnEnded {
        TurnOutcome outcome;
    };
    struct Exited {
        std::string how;
    };
    std::variant<Live, TurnStarted, TurnEnded, Exited> what;
    template <class T>
    const T* as() const {
        return std::get_if<T>(&what);
    }
};

inline live::LiveEvent live_delta(std::string_view id, int field, std::string text) {
    return {live::LiveEvent::Delta{std::string(id), static_cast<live::LiveField>(field), std::move(text)}};
}

}  // namespace orvane::runtime
