#pragma once
// The live progress events of running agent turns: what the runtimes' decoders make and the
// session actor passes on to the live hub (live.hpp).
#include <optional>
#include <string>
#include <variant>

namespace orvane::runtime {

enum class LiveStepKind { text, thinking, tool };
enum class LiveField { text, input, output };
enum class LivePhase { starting, requesting, responding, working };

// One progress event of one runtime session.
struct LiveEvent {
    // A step began: the agent writes text, thinks, or calls a tool.
    struct Start {
        std::string id;
        LiveStepKind step = LiveStepKind::text;
        std::optional<std::string> tool;
        std::optional<std::string> input;
        std::optional<bool> subagent;
        std::optional<std::string> parent;
        bool operator==(const Start&) const = default;
    };
    // A piece of a step's text, tool input or tool output.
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

}  // namespace orvane::runtime
