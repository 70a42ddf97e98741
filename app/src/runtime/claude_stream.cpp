#include "runtime/claude_stream.hpp"

#include <boost/json/monotonic_resource.hpp>
#include <boost/json/parser.hpp>
#include <boost/json/value.hpp>

#include <algorithm>
#include <initializer_list>

#include "base/clock.hpp"
#include "base/json.hpp"
#include "base/json_lenient.hpp"
#include "base/utf8.hpp"
#include "runtime/uuid.hpp"
#include "unicode.hpp"

namespace orvane::runtime::claude {

namespace json = boost::json;

namespace {

using orvane::json::lenient::int_at;
using orvane::json::lenient::object_at;
using orvane::json::lenient::string_at;
using orvane::json::lenient::string_is;
using orvane::json::lenient::filled_string_at;

LiveEvent phase(LivePhase p) { return {LiveEvent::Phase{p}}; }

}  // namespace

// Most lines fit the arena; longer ones borrow from the heap until the next line.
struct LineParser::Impl {
    static constexpr std::size_t kArena = 16 * 1024;
    static json::parse_options options() {
        json::parse_options o;
        o.max_depth = 127;
        return o;
    }
    static constexpr std::size_t kScratch = 4 * 1024;
    std::unique_ptr<unsigned char[]> arena{new unsigned char[kArena + kScratch]};
    // Made anew for every line: a released resource would not start over in the arena.
    std::optional<json::monotonic_resource> resource;
    // The parser's own scratch space (its stack of unfinished containers) sits after the arena.
    json::parser parser{{}, options(), arena.get() + kArena, kScratch};
    std::optional<json::value> value;  // optional: assigning would copy it out of the arena
};

LineParser::LineParser() : impl_(std::make_unique<Impl>()) {}
LineParser::~LineParser() = default;

const json::value* LineParser::parse(std::string_view line) {
    auto& m = *impl_;
    m.value.reset();  // the last value lives in the arena: gone before the arena is reused
    m.resource.emplace(m.arena.get(), Impl::kArena);
    m.parser.reset(json::storage_ptr(&*m.resource));
    boost::system::error_code ec;
    m.parser.write(line.data(), line.size(), ec);
    if (ec) return nullptr;
    m.value.emplace(m.parser.release());
    return &*m.value;
}

// ---- Live progress

LiveFromClaude::Block* LiveFromClaude::block_at(std::int64_t index) {
    for (auto& [i, b] : blocks_)
        if (i == index) return &b;
    return nullptr;
}

void LiveFromClaude::feed(const json::value& value, std::vector<LiveEvent>& out) {
    auto* line = value.if_object();
    if (!line) return;
    auto type = string_at(*line, "type");
    if (!type) return;
    if (*type == "stream_event") {
        stream_event(*line, out);
    } else if (*type == "user") {
        tool_results(*line, out);
    } else if (*type == "system") {
        if (string_is(*line, "subtype", "status") && string_is(*line, "status", "requesting"))
            out.push_back(phase(LivePhase::requesting));
    }
}

void LiveFromClaude::stream_event(const json::object& line, std::vector<LiveEvent>& out) {
    static const json::object kEmpty;
    const json::object* found = object_at(line, "event");
    const json::object& event = found ? *found : kEmpty;
    std::optional<std::string_view> parent = filled_string_at(line, "parent_tool_use_id");
    auto type = string_at(event, "type").value_or("");

    if (type == "message_stop") {
        if (!parent) out.push_back(phase(LivePhase::working));
        return;
    }
    std::int64_t index = int_at(event, "index").value_or(-1);

    if (type == "content_block_start") {
        static const json::object kNoBlock;
        const json::object* b = object_at(event, "content_block");
        const json::object& block = b ? *b : kNoBlock;
        auto block_type = string_at(block, "type").value_or("");
        LiveStepKind kind;
        if (block_type == "text") kind = LiveStepKind::text;
        else if (block_type == "thinking") kind = LiveStepKind::thinking;
        else if (block_type == "tool_use") kind = LiveStepKind::tool;
        else return;
        Block* old = block_at(index);
        if (!old && blocks_.size() >= kLiveBlocksPerMessage) return;

        Block made;
        made.kind = kind;
        auto block_id = string_at(block, "id");
        if (kind == LiveStepKind::tool && block_id) {
            made.id = std::string(*block_id);
        } else {
            made.id.reserve(message_.size() + 4);
            made.id = message_;
            made.id += ':';
            made.id += std::to_string(index);
        }
        if (kind == LiveStepKind::tool && tools_.size() >= kLiveOpenTools && !tools_.contains(made.id)) return;
        if (parent) made.parent = std::string(*parent);
        LiveEvent::Start start{.id = made.id, .step = kind};
        if (kind == LiveStepKind::tool) {
            made.tool = std::string(string_at(block, "name").value_or("tool"));
            made.input.emplace();
            tools_.insert(made.id);
            start.tool = made.tool;
        }
        if (parent) {
            start.subagent = true;
            start.parent = made.parent;
        }
        out.push_back({std::move(start)});
        if (old) *old = std::move(made);
        else blocks_.emplace_back(index, std::move(made));
        return;
    }

    if (type == "content_block_delta") {
        Block* b = block_at(index);
        if (!b) return;
        const json::object* delta = object_at(event, "delta");
        if (!delta) return;
        auto delta_type = string_at(*delta, "type").value_or("");
        if (delta_type == "text_delta") {
            if (auto t = filled_string_at(*delta, "text")) out.push_back(live_delta(b->id, 0, std::string(*t)));
        } else if (delta_type == "thinking_delta") {
            if (auto t = filled_string_at(*delta, "thinking")) out.push_back(live_delta(b->id, 0, std::string(*t)));
        } else if (delta_type == "input_json_delta") {
            if (auto piece = filled_string_at(*delta, "partial_json")) {
                // The piece that crosses the limit is kept whole; nothing is added after it.
                if (b->input && b->input->size() < kToolInputLimit) b->input->append(*piece);
                out.push_back(live_delta(b->id, 1, std::string(*piece)));
            }
        }
        return;
    }

    if (type == "content_block_stop") {
        Block* b = block_at(index);
        if (!b) return;
        if (b->kind != LiveStepKind::tool) {
            out.push_back({LiveEvent::End{b->id}});
        } else if (b->input && !b->input->empty()) {
            // The tool's step again, now with its whole input; its end comes with its result.
            LiveEvent::Start start{.id = b->id, .step = LiveStepKind::tool, .tool = b->tool, .input = b->input};
            if (b->parent) {
                start.subagent = true;
                start.parent = b->parent;
            }
            out.push_back({std::move(start)});
        }
        return;
    }

    if (type == "message_start") {
        const json::object* message = object_at(event, "message");
        auto id = message ? string_at(*message, "id") : std::nullopt;
        message_ = id ? std::string(*id) : std::to_string(clock::now_ms());
        blocks_.clear();
        if (!parent) out.push_back(phase(LivePhase::responding));
    }
}

void LiveFromClaude::tool_results(const json::object& line, std::vector<LiveEvent>& out) {
    const json::object* message = object_at(line, "message");
    if (!message) return;
    auto* content = message->if_contains("content");
    if (!content || !content->is_array()) return;
    for (auto& element : content->get_array()) {
        auto* part = element.if_object();
        if (!part) continue;
        auto id = string_at(*part, "tool_use_id").value_or("");
        if (!string_is(*part, "type", "tool_result")) continue;
        auto open = tools_.find(std::string(id));
        if (open == tools_.end()) continue;

        std::string output;
        if (auto* c = part->if_contains("content")) {
            if (c->is_string()) {
                output = utf8::first_chars(c->get_string(), kToolOutputChars);
            } else if (c->is_array()) {
                bool first = true;
                for (auto& piece : c->get_array()) {
                    if (!first) output += '\n';
                    first = false;
                    if (auto* p = piece.if_object())
                        if (auto t = string_at(*p, "text")) output += *t;
                }
                output = utf8::first_chars(output, kToolOutputChars);
            }
        }
        if (!output.empty()) out.push_back(live_delta(*open, 2, std::move(output)));
        out.push_back({LiveEvent::End{*open}});
        tools_.erase(open);
    }
}

// ---- Turn tracking

TurnStep track_turn(const json::value& value, Turn& turn) {
    TurnStep step;
    auto* line = value.if_object();
    if (!line) return step;
    auto type = string_at(*line, "type");
    if (!type) return step;

    if (*type == "system") {
        auto subtype = string_at(*line, "subtype").value_or("");
        if (subtype == "init") {
            bool was_busy = std::exchange(turn.busy, true);
            if (!was_busy) step.event = RuntimeEvent{RuntimeEvent::TurnStarted{}};
        } else if (subtype == "api_retry") {
            std::int64_t status = int_at(*line, "error_status").value_or(0);
            if ((status != 401 && status != 403) || turn.auth_failure) return step;
            std::string error;
            if (auto* e = line->if_contains("error")) error = e->is_string() ? std::string(e->get_string()) : orvane::json::write(*e);
            else error = "authentication failed";
            turn.auth_failure = std::to_string(status) + " " + error;
            turn.aborting = true;
            step.interrupt = true;
        }
        return step;
    }

    if (*type == "result") {
        std::string_view text = string_at(*line, "result").or_else([&] { return string_at(*line, "subtype"); }).value_or("");
        TurnOutcome outcome;
        if (turn.auth_failure) {
            outcome = TurnOutcome::failed(*turn.auth_failure, FailureClass::auth);
        } else if (turn.aborting) {
            outcome = TurnOutcome::aborted();
        } else if (auto* e = line->if_contains("is_error"); e && e->is_bool() && e->get_bool()) {
            outcome = TurnOutcome::failed(std::string(utf8::first_chars(text, kFailureDetailChars)), classify_result(text));
        }
        turn.busy = false;
        turn.aborting = false;
        turn.auth_failure.reset();
        step.event = RuntimeEvent{RuntimeEvent::TurnEnded{std::move(outcome)}};
    }
    return step;
}

// ---- Classification of failed results

namespace {

bool has_word(std::string_view s, std::string_view word) {
    for (std::size_t i = 0; i < s.size();) {
        std::size_t start = i;
        if (!unicode::alphanumeric(unicode::next(s, i))) continue;
        std::size_t end = i;
        while (end < s.size()) {
            std::size_t next = end;
            if (!unicode::alphanumeric(unicode::next(s, next))) break;
            end = next;
        }
        if (s.substr(start, end - start) == word) return true;
        i = end;
    }
    return false;
}

bool contains_any(std::string_view s, std::initializer_list<std::string_view> needles) {
    return std::any_of(needles.begin(), needles.end(), [&](std::string_view n) { return s.find(n) != s.npos; });
}

}  // namespace

FailureClass classify_result(std::string_view text) {
    std::string s = unicode::lower(text);
    if (has_word(s, "401") || has_word(s, "403") || contains_any(s, {"authenticat", "api key"}))
        return FailureClass::auth;
    if (has_word(s, "429") ||
        contains_any(s, {"rate limit", "rate-limit", "rate_limit", "ratelimit", "usage limit", "overloaded",
                         "hit your session limit", "hit your weekly limit", "hit your daily limit",
                         "you've hit your limit"}))
        return FailureClass::rate_limit;
    return FailureClass::model;
}

// ---- Messages to the child

std::string user_message(std::string_view text) {
    std::string out = R"({"type":"user","message":{"role":"user","content":[{"type":"text","text":)";
    orvane::json::append_string(out, text);
    out += "}]}}";
    return out;
}

std::string control_request(std::string_view kind, std::string_view subtype) {
    std::string out = R"({"type":"control_request","request_id":)";
    orvane::json::append_string(out, std::string(kind) + "-" + uuid());
    out += R"(,"request":{"subtype":)";
    orvane::json::append_string(out, subtype);
    out += "}}";
    return out;
}

}  // namespace orvane::runtime::claude
