#include "runtime/claude.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/json/value.hpp>

#include <span>

#include "base/files.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/task_group.hpp"
#include "base/utf8.hpp"
#include "config.hpp"
#include "machine_logins.hpp"
#include "runtime/uuid.hpp"
#include "store.hpp"

namespace orvane::runtime::claude {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace json = boost::json;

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

bool ClaudeSession::busy() const { return turn_->turn.busy; }

asio::awaitable<Status> ClaudeSession::prompt(std::string input) {
    auto& t = turn_->turn;
    if (t.closed) co_return fail("claude session is closed");
    if (t.busy) co_return fail("a turn is already running");
    // A login that states no expiry does not run out.
    if (machine_expires_ && *machine_expires_ != 0 && *machine_expires_ - store::now_ms() < kTokenMargin)
        co_return fail("the machine login's token runs out");
    // Set before the line goes out, so that the child's own report of the turn is not news.
    t.busy = true;
    // Named: see base/gcc12_await.hpp.
    const std::string line = user_message(input);
    co_await process_->write_line(line);
    co_return Status{};
}

asio::awaitable<bool> ClaudeSession::steer(std::string input) {
    if (turn_->turn.closed || !turn_->turn.busy) co_return false;
    const std::string line = user_message(input);
    co_await process_->write_line(line);
    co_return true;
}

asio::awaitable<void> ClaudeSession::background_tools() {
    if (turn_->turn.closed || !turn_->turn.busy) co_return;
    const std::string line = control_request("background", "background_tasks");
    co_await process_->write_line(line);
}

asio::awaitable<void> ClaudeSession::abort() {
    auto& t = turn_->turn;
    if (t.closed || !t.busy || t.aborting) co_return;
    t.aborting = true;
    const std::string line = control_request("interrupt", "interrupt");
    co_await process_->write_line(line);
}

asio::awaitable<void> ClaudeSession::dispose() { co_await process_->stop(kStopGrace); }

asio::awaitable<Result<json::value>> ClaudeSession::hand_off() {
    if (turn_->turn.closed) co_return fail("claude session is closed");
    auto handed_process = co_await process_->hand_off();
    if (!handed_process) co_return fail(std::move(handed_process.error()));
    Handed h{.id = id_, .process = std::move(*handed_process), .machine_expires = machine_expires_};
    h.turn = turn_->turn;
    h.turn.closed = false;
    turn_->turn.closed = true;
    co_return h.to_json();
}

asio::awaitable<void> ClaudeSession::watch_exit(std::shared_ptr<process::GroupProcess> process,
                                                std::shared_ptr<SharedTurn> turn, EventSender events) {
    std::string how = co_await process->exited();
    if (process->handed()) co_return;
    turn->turn.closed = true;
    const bool was_busy = std::exchange(turn->turn.busy, false);
    if (was_busy)
        events.send({RuntimeEvent::TurnEnded{TurnOutcome::failed(exit_text(how, " during the turn"), FailureClass::exited)}});
    events.send({RuntimeEvent::Exited{exit_text(how)}});
}

// ---- The driver

namespace {

// The MCP configuration that points the child at the station's endpoint.
std::string mcp_config(std::string_view url) {
    // The token itself stays out of the command line: Claude Code puts the variable's value in.
    std::string out = R"({"mcpServers":{"tovik":{"type":"http","url":)";
    orvane::json::append_string(out, url);
    out += R"(,"headers":{"Authorization":"Bearer ${ORVANE_MCP_TOKEN}"}}}})";
    return out;
}

// Reads the child's output lines: live events first, then what the line does to the turn.
struct OutputReader {
    OutputReader(std::shared_ptr<TaskGroup> tasks, EventSender events, std::shared_ptr<SharedTurn> turn)
        : tasks(std::move(tasks)), events(std::move(events)), turn(std::move(turn)) {}

    // The driver's group, where the interrupt is written from.
    std::shared_ptr<TaskGroup> tasks;
    EventSender events;
    std::shared_ptr<SharedTurn> turn;
    // Filled once the child runs; weak, because the process holds this reader.
    std::weak_ptr<process::GroupProcess> slot;
    LiveFromClaude live;
    LineParser parser;
    std::vector<LiveEvent> scratch;

    void line(const std::string& text) {
        const json::value* v = parser.parse(text);
        if (!v) {
            log::debug("claude non-json line", {{"line", utf8::first_bytes(text, 500)}});
            return;
        }
        // Nothing follows the exit: the child's own children may still write to its output once
        // it has ended and its session closed.
        if (turn->turn.closed) return;
        scratch.clear();
        live.feed(*v, scratch);
        for (auto& e : scratch) events.send({RuntimeEvent::Live{std::move(e)}});
        TurnStep step = track_turn(*v, turn->turn);
        if (step.interrupt) {
            if (auto p = slot.lock()) {
                auto interrupt = [](std::shared_ptr<process::GroupProcess> p) -> asio::awaitable<void> {
                    const std::string line = control_request("interrupt", "interrupt");
                    co_await p->write_line(line);
                };
                // Refused once the driver stopped: the child is being ended anyway.
                (void)tasks->spawn(interrupt(std::move(p)));
            }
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
    sessions_.push_back(session);
    if (!tasks(ex)->spawn(ClaudeSession::watch_exit(process, std::move(turn), std::move(events))))
        log::warn("claude session taken while the driver stops: its exit goes unreported", {{"session", session->id()}});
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
    auto reader = std::make_shared<OutputReader>(tasks(ex), events, turn);

    process::Launch launch;
    launch.program = program_;
    launch.args = std::move(command_line->args);
    launch.cwd = request.cwd;
    launch.env = {command_line->env.begin(), command_line->env.end()};
    launch.runtime = "claude";
    launch.label = "claude " + id;
    launch.tasks = tasks(ex);
    // Named: see base/gcc12_await.hpp.
    process::LineHandler on_line = [reader](std::string line) { reader->line(line); };
    auto spawned = co_await process::spawn(ex, std::move(launch), store_, std::move(on_line));
    if (!spawned) co_return fail(std::move(spawned.error()));
    reader->slot = *spawned;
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
    auto reader = std::make_shared<OutputReader>(tasks(ex), events, turn);
    auto taken = process::take_up(ex, handed->process, "claude", "claude " + handed->id, store_,
                                  [reader](std::string line) { reader->line(line); }, tasks(ex));
    if (!taken) co_return fail(std::move(taken.error()));
    reader->slot = *taken;
    co_return enlist(ex, handed->machine_expires, std::move(handed->id), std::move(*taken), std::move(turn),
                     std::move(events));
}

const std::shared_ptr<TaskGroup>& ClaudeDriver::tasks(const asio::any_io_executor& ex) {
    if (!tasks_) tasks_ = std::make_shared<TaskGroup>(ex, "claude driver");
    return tasks_;
}

asio::awaitable<void> ClaudeDriver::shutdown() {
    // The group stops after the sessions ended, so that their exit tasks report the ends first;
    // what is left then is told to stop. A group made here refuses every later open.
    auto group = tasks(co_await asio::this_coro::executor);
    std::vector<std::shared_ptr<ClaudeSession>> all;
    all.swap(sessions_);
    for (auto& s : all) co_await s->dispose();
    co_await group->shutdown(TaskGroup::kStopLimit);
}

}  // namespace orvane::runtime::claude
