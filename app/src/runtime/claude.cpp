#include "runtime/claude.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/json/monotonic_resource.hpp>
#include <boost/json/parser.hpp>
#include <boost/json/value.hpp>

#include <algorithm>
#include <array>
#include <limits>

#include "base/files.hpp"
#include "base/json.hpp"
#include "base/json_lenient.hpp"
#include "base/log.hpp"
#include "base/utf8.hpp"
#include "config.hpp"
#include "machine_logins.hpp"
#include "runtime/uuid.hpp"
#include "store.hpp"
#include "unicode.hpp"

namespace orvane::runtime::claude {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace json = boost::json;

namespace {

using orvane::json::lenient::int_at;
using orvane::json::lenient::object_at;
using orvane::json::lenient::string_at;

// A string with at least one character.
std::optional<std::string_view> text_at(const json::object& o, std::string_view key) {
    auto s = string_at(o, key);
    if (!s || s->empty()) return std::nullopt;
    return s;
}

bool string_is(const json::object& o, std::string_view key, std::string_view want) {
    auto s = string_at(o, key);
    return s && *s == want;
}

using live::LiveEvent;
using live::LiveStepKind;

LiveEvent phase(live::LivePhase p) { return {LiveEvent::Phase{p}}; }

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

void LiveFromClaude::feed(const json::value& value, std::vector<live::LiveEvent>& out) {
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
            out.push_back(phase(live::LivePhase::requesting));
    }
}

void LiveFromClaude::stream_event(const json::object& line, std::vector<live::LiveEvent>& out) {
    static const json::object kEmpty;
    const json::object* found = object_at(line, "event");
    const json::object& event = found ? *found : kEmpty;
    std::optional<std::string_view> parent = text_at(line, "parent_tool_use_id");
    auto type = string_at(event, "type").value_or("");

    if (type == "message_stop") {
        if (!parent) out.push_back(phase(live::LivePhase::working));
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
        if (Block* old = block_at(index)) *old = std::move(made);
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
            if (auto t = text_at(*delta, "text")) out.push_back(live_delta(b->id, 0, std::string(*t)));
        } else if (delta_type == "thinking_delta") {
            if (auto t = text_at(*delta, "thinking")) out.push_back(live_delta(b->id, 0, std::string(*t)));
        } else if (delta_type == "input_json_delta") {
            if (auto piece = text_at(*delta, "partial_json")) {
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
        message_ = id ? std::string(*id) : std::to_string(store::now_ms());
        blocks_.clear();
        if (!parent) out.push_back(phase(live::LivePhase::responding));
    }
}

void LiveFromClaude::tool_results(const json::object& line, std::vector<live::LiveEvent>& out) {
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

// ---- Hand-over records

namespace {

// Reads a record given as an object (by key, unknown keys ignored) or as an array of its fields
// in order; `read(i, value)` takes field i, `value` null when an optional field is missing.
Status read_record(const json::value& v, std::string_view what, std::span<const std::string_view> keys,
                   std::size_t required, const std::function<Status(std::size_t, const json::value&)>& read) {
    static const json::value kNull;
    if (auto* a = v.if_array()) {
        // Every field needs its element, except trailing optional ones.
        if (a->size() < required || a->size() > keys.size())
            return fail("invalid length " + std::to_string(a->size()) + ", expected " + std::string(what));
        for (std::size_t i = 0; i < keys.size(); ++i)
            if (auto s = read(i, i < a->size() ? (*a)[i] : kNull); !s) return s;
        return {};
    }
    auto* o = v.if_object();
    if (!o) return fail("invalid type, expected " + std::string(what));
    for (std::size_t i = 0; i < keys.size(); ++i) {
        auto* field = o->if_contains(keys[i]);
        if (!field && i < required) return fail("missing field `" + std::string(keys[i]) + "`");
        if (auto s = read(i, field ? *field : kNull); !s) return s;
    }
    return {};
}

Error wrong_type(std::string_view key, std::string_view expected) {
    return Error("invalid type for `" + std::string(key) + "`, expected " + std::string(expected));
}

}  // namespace

json::value Handed::to_json() const {
    json::object t;
    t["busy"] = turn.busy;
    t["aborting"] = turn.aborting;
    t["auth_failure"] = turn.auth_failure ? json::value(*turn.auth_failure) : json::value(nullptr);
    json::object o;
    o["id"] = id;
    o["process"] = process.to_json();
    o["turn"] = std::move(t);
    o["machine_expires"] = machine_expires ? json::value(*machine_expires) : json::value(nullptr);
    return o;
}

Result<Handed> Handed::from_json(const json::value& v) {
    Handed h;
    static constexpr std::string_view kTurnKeys[] = {"busy", "aborting", "auth_failure"};
    auto read_turn = [&](const json::value& t) {
        return read_record(t, "struct Turn", kTurnKeys, 2, [&](std::size_t i, const json::value& f) -> Status {
            if (i < 2) {
                if (!f.is_bool()) return fail(wrong_type(kTurnKeys[i], "a boolean"));
                (i == 0 ? h.turn.busy : h.turn.aborting) = f.get_bool();
            } else if (!f.is_null()) {
                if (!f.is_string()) return fail(wrong_type(kTurnKeys[i], "a string"));
                h.turn.auth_failure = std::string(f.get_string());
            }
            return {};
        });
    };
    static constexpr std::string_view kKeys[] = {"id", "process", "turn", "machine_expires"};
    auto s = read_record(v, "struct Handed", kKeys, 3, [&](std::size_t i, const json::value& f) -> Status {
        switch (i) {
            case 0:
                if (!f.is_string()) return fail(wrong_type("id", "a string"));
                h.id = std::string(f.get_string());
                return {};
            case 1: {
                auto p = process::HandedProcess::from_json(f);
                if (!p) return fail(std::move(p.error()));
                h.process = std::move(*p);
                return {};
            }
            case 2: return read_turn(f);
            default:
                if (f.is_null()) return {};
                if (!f.is_int64()) return fail(wrong_type("machine_expires", "i64"));
                h.machine_expires = f.get_int64();
                return {};
        }
    });
    if (!s) return fail(std::move(s.error()));
    return h;
}

// ---- The session

namespace {

constexpr std::chrono::milliseconds kStopGrace{5000};
// A machine login's token must last this long for a turn to start.
constexpr std::int64_t kTokenMargin = 300'000;

std::string exit_text(std::string_view how, std::string_view tail = "") {
    std::string out = "claude exited (";
    out += how;
    out += ')';
    out += tail;
    return out;
}

}  // namespace

ClaudeSession::ClaudeSession(std::optional<std::int64_t> machine_expires, std::string id,
                             std::shared_ptr<process::GroupProcess> process, std::shared_ptr<SharedTurn> turn,
                             EventSender events)
    : machine_expires_(machine_expires),
      id_(std::move(id)),
      process_(std::move(process)),
      turn_(std::move(turn)),
      events_(std::move(events)) {}

bool ClaudeSession::busy() const {
    std::lock_guard lock(turn_->mutex);
    return turn_->turn.busy;
}

asio::awaitable<Status> ClaudeSession::prompt(std::string input) {
    {
        std::lock_guard lock(turn_->mutex);
        auto& t = turn_->turn;
        if (t.closed) co_return fail("claude session is closed");
        if (t.busy) co_return fail("a turn is already running");
        // A login that states no expiry does not run out.
        if (machine_expires_ && *machine_expires_ != 0 && *machine_expires_ - store::now_ms() < kTokenMargin)
            co_return fail("the machine login's token runs out");
        // Set before the line goes out, so that the child's own report of the turn is not news.
        t.busy = true;
    }
    // Lines are named before the write: GCC 12 can end a temporary of a co_await expression early.
    const std::string line = user_message(input);
    co_await process_->write_line(line);
    co_return Status{};
}

asio::awaitable<bool> ClaudeSession::steer(std::string input) {
    {
        std::lock_guard lock(turn_->mutex);
        if (turn_->turn.closed || !turn_->turn.busy) co_return false;
    }
    const std::string line = user_message(input);
    co_await process_->write_line(line);
    co_return true;
}

asio::awaitable<void> ClaudeSession::background_tools() {
    {
        std::lock_guard lock(turn_->mutex);
        if (turn_->turn.closed || !turn_->turn.busy) co_return;
    }
    const std::string line = control_request("background", "background_tasks");
    co_await process_->write_line(line);
}

asio::awaitable<void> ClaudeSession::abort() {
    {
        std::lock_guard lock(turn_->mutex);
        auto& t = turn_->turn;
        if (t.closed || !t.busy || t.aborting) co_return;
        t.aborting = true;
    }
    const std::string line = control_request("interrupt", "interrupt");
    co_await process_->write_line(line);
}

asio::awaitable<void> ClaudeSession::dispose() { co_await process_->stop(kStopGrace); }

asio::awaitable<Result<json::value>> ClaudeSession::hand_off() {
    {
        std::lock_guard lock(turn_->mutex);
        if (turn_->turn.closed) co_return fail("claude session is closed");
    }
    auto handed_process = co_await process_->hand_off();
    if (!handed_process) co_return fail(std::move(handed_process.error()));
    Handed h{.id = id_, .process = std::move(*handed_process), .machine_expires = machine_expires_};
    {
        std::lock_guard lock(turn_->mutex);
        h.turn = turn_->turn;
        h.turn.closed = false;
        turn_->turn.closed = true;
    }
    co_return h.to_json();
}

asio::awaitable<void> ClaudeSession::watch_exit(std::shared_ptr<process::GroupProcess> process,
                                                std::shared_ptr<SharedTurn> turn, EventSender events) {
    std::string how = co_await process->exited();
    if (process->handed()) co_return;
    bool was_busy;
    {
        std::lock_guard lock(turn->mutex);
        turn->turn.closed = true;
        was_busy = std::exchange(turn->turn.busy, false);
    }
    if (was_busy)
        events.send({RuntimeEvent::TurnEnded{TurnOutcome::failed(exit_text(how, " during the turn"), FailureClass::exited)}});
    events.send({RuntimeEvent::Exited{exit_text(how)}});
}

// ---- The driver

namespace {

// Variables of the station's own environment that would point the child at another login or
// another configuration, or make it think it runs inside Claude Code.
std::string mcp_config(std::string_view url) {
    // The token itself stays out of the command line: Claude Code puts the variable's value in.
    std::string out = R"({"mcpServers":{"tovik":{"type":"http","url":)";
    orvane::json::append_string(out, url);
    out += R"(,"headers":{"Authorization":"Bearer ${ORVANE_MCP_TOKEN}"}}}})";
    return out;
}

// Reads the child's output lines: live events first, then what the line does to the turn.
struct OutputReader {
    OutputReader(asio::any_io_executor ex, EventSender events, std::shared_ptr<SharedTurn> turn)
        : ex(std::move(ex)), events(std::move(events)), turn(std::move(turn)) {}

    asio::any_io_executor ex;
    EventSender events;
    std::shared_ptr<SharedTurn> turn;
    // Filled once the child runs; weak, because the process holds this reader.
    std::mutex slot_mutex;
    std::weak_ptr<process::GroupProcess> slot;
    std::mutex live_mutex;
    LiveFromClaude live;
    LineParser parser;
    std::vector<live::LiveEvent> scratch;

    void line(const std::string& text) {
        const json::value* v = parser.parse(text);
        if (!v) {
            log::debug("claude non-json line", {{"line", utf8::first_bytes(text, 500)}});
            return;
        }
        {
            // Nothing follows the exit: the child's own children may still write to its output
            // once it has ended and its session closed.
            std::lock_guard lock(turn->mutex);
            if (turn->turn.closed) return;
        }
        {
            std::lock_guard lock(live_mutex);
            scratch.clear();
            live.feed(*v, scratch);
            for (auto& e : scratch) events.send({RuntimeEvent::Live{std::move(e)}});
        }
        TurnStep step;
        {
            std::lock_guard lock(turn->mutex);
            step = track_turn(*v, turn->turn);
        }
        if (step.interrupt) {
            std::shared_ptr<process::GroupProcess> p;
            {
                std::lock_guard lock(slot_mutex);
                p = slot.lock();
            }
            if (p)
                asio::co_spawn(
                    ex,
                    [p]() -> asio::awaitable<void> {
                        const std::string line = control_request("interrupt", "interrupt");
                        co_await p->write_line(line);
                    },
                    asio::detached);
        }
        if (step.event) events.send(std::move(*step.event));
    }
};

}  // namespace

bool transcript_exists(const fs::path& home, std::string_view id) {
    std::error_code ec;
    fs::directory_iterator it(home / "projects", ec), end;
    if (ec) return false;
    const std::string name = std::string(id) + ".jsonl";
    for (; it != end; it.increment(ec)) {
        if (ec) return false;
        std::error_code kind;
        if (!it->is_directory(kind)) continue;
        std::error_code there;
        if (fs::symlink_status(it->path() / name, there).type() != fs::file_type::not_found && !there) return true;
    }
    return false;
}

ClaudeDriver::ClaudeDriver(std::shared_ptr<store::Store> store, std::string program, Options options)
    : program_(std::move(program)), store_(std::move(store)), options_(std::move(options)) {}

asio::awaitable<Result<ClaudeDriver::Command>> ClaudeDriver::command(const OpenRequest& request,
                                                                     const std::string& session_id) {
    const config::Profile& profile = *request.profile;
    Command c;
    c.args = {"-p", "--input-format", "stream-json", "--output-format", "stream-json", "--verbose",
              "--include-partial-messages", "--dangerously-skip-permissions"};
    c.args.insert(c.args.end(), {request.resume ? "--resume" : "--session-id", session_id});
    auto model = request.model ? request.model : profile.model;
    if (model) c.args.insert(c.args.end(), {"--model", *model});
    if (request.effort) c.args.insert(c.args.end(), {"--effort", *request.effort});
    if (!request.instructions.empty()) c.args.insert(c.args.end(), {"--append-system-prompt", request.instructions});
    c.args.insert(c.args.end(), {"--mcp-config", mcp_config(request.mcp_url)});

    c.env = clean_env(kReservedEnv);
    for (const auto& [name, value] : profile.env(RuntimeKind::claude))
        c.env.insert_or_assign(name, with_route(value, request.route));
    c.env.insert_or_assign("CLAUDE_CONFIG_DIR", profile.home.native());
    c.env.insert_or_assign("ORVANE_MCP_TOKEN", request.mcp_token);
    c.env.insert_or_assign("ORVANE_RUNTIME_SESSION_ID", session_id);
    c.env.insert_or_assign("TOVIK_RUNTIME_SESSION_ID", session_id);
    if (profile.machine) {
        if (!options_.machine_login)
            co_return fail("this station cannot renew the machine's Claude login yet; use a profile with a login of its own");
        auto station = machine_logins::process_env();
        fs::path config_dir = fs::path(machine_logins::home_of(station)) / ".claude";
        auto token = co_await options_.machine_login(std::move(config_dir), std::move(station));
        if (!token) co_return fail(std::move(token.error()));
        c.env.insert_or_assign("CLAUDE_CODE_OAUTH_TOKEN", token->token);
        c.machine_expires = token->expires_at;
    } else {
        std::error_code ec;
        if (!fs::exists(profile.home / ".credentials.json", ec)) {
            auto ex = co_await asio::this_coro::executor;
            co_await no_keychain::take_back(ex, options_.keychain, profile.home);
        }
        no_keychain::file_credentials(options_.keychain, c.env);
    }
    c.env.try_emplace("CLAUDE_CODE_CERT_STORE", "bundled");
    c.env.try_emplace("CLAUDE_CODE_SILENT_TURN_REMINDER", "0");
    co_return c;
}

std::shared_ptr<ClaudeSession> ClaudeDriver::enlist(asio::any_io_executor ex, std::optional<std::int64_t> machine_expires,
                                                    std::string id,
                                                    std::shared_ptr<process::GroupProcess> process,
                                                    std::shared_ptr<SharedTurn> turn, EventSender events) {
    auto session = std::make_shared<ClaudeSession>(machine_expires, std::move(id), process, turn, events);
    {
        std::lock_guard lock(mutex_);
        sessions_.push_back(session);
    }
    asio::co_spawn(ex, ClaudeSession::watch_exit(process, std::move(turn), std::move(events)),
                   asio::detached);
    return session;
}

asio::awaitable<Result<std::shared_ptr<AgentSession>>> ClaudeDriver::open(OpenRequest request, EventSender events) {
    if (!request.profile) co_return fail("no profile to open a claude session on");
    const config::Profile& profile = *request.profile;
    if (auto made = files::create_dirs(profile.home, 0777); !made) co_return fail(std::move(made.error()));

    std::string id;
    if (request.resume) {
        if (!transcript_exists(profile.home, *request.resume))
            co_return fail("no claude transcript for session " + *request.resume);
        id = *request.resume;
    } else {
        id = uuid();
    }
    auto command_line = co_await command(request, id);
    if (!command_line) co_return fail(std::move(command_line.error()));

    auto ex = co_await asio::this_coro::executor;
    auto turn = std::make_shared<SharedTurn>();
    auto reader = std::make_shared<OutputReader>(ex, events, turn);

    process::Launch launch;
    launch.program = program_;
    launch.args = std::move(command_line->args);
    launch.cwd = request.cwd;
    launch.env = {command_line->env.begin(), command_line->env.end()};
    launch.runtime = "claude";
    launch.label = "claude " + id;
    // Named: GCC 12 mishandles a temporary made inside a co_await expression.
    process::LineHandler on_line = [reader](std::string line) { reader->line(line); };
    auto spawned = co_await process::spawn(ex, std::move(launch), store_, std::move(on_line));
    if (!spawned) co_return fail(std::move(spawned.error()));
    {
        std::lock_guard lock(reader->slot_mutex);
        reader->slot = *spawned;
    }
    co_return enlist(ex, command_line->machine_expires, std::move(id), std::move(*spawned), std::move(turn),
                     std::move(events));
}

asio::awaitable<Result<std::shared_ptr<AgentSession>>> ClaudeDriver::adopt_session(json::value value,
                                                                                    EventSender events) {
    auto handed = Handed::from_json(value);
    if (!handed) co_return fail(std::move(handed.error()));
    log::info("taking up a claude process handed over",
              {{"session", handed->id},
               {"pgid", std::to_string(handed->process.pgid)},
               {"busy", handed->turn.busy ? "true" : "false"}});
    auto ex = co_await asio::this_coro::executor;
    auto turn = std::make_shared<SharedTurn>();
    turn->turn = handed->turn;
    turn->turn.closed = false;
    auto reader = std::make_shared<OutputReader>(ex, events, turn);
    auto taken = process::take_up(ex, handed->process, "claude", "claude " + handed->id, store_,
                                  [reader](std::string line) { reader->line(line); });
    if (!taken) co_return fail(std::move(taken.error()));
    {
        std::lock_guard lock(reader->slot_mutex);
        reader->slot = *taken;
    }
    co_return enlist(ex, handed->machine_expires, std::move(handed->id), std::move(*taken), std::move(turn),
                     std::move(events));
}

asio::awaitable<void> ClaudeDriver::shutdown() {
    std::vector<std::shared_ptr<ClaudeSession>> all;
    {
        std::lock_guard lock(mutex_);
        all.swap(sessions_);
    }
    for (auto& s : all) co_await s->dispose();
}

}  // namespace orvane::runtime::claude
