#include "session.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <set>

#include <boost/json/object.hpp>
#include <boost/json/array.hpp>

#include "base/files.hpp"
#include "base/json.hpp"
#include "base/json_read.hpp"
#include "base/log.hpp"
#include "base/try.hpp"
#include "base/utf8.hpp"
#include "chat/internal.hpp"
#include "chat/status.hpp"
#include "config.hpp"
#include "instructions.hpp"
#include "migrations.hpp"
#include "model.hpp"
#include "runtime/uuid.hpp"
#include "store.hpp"

namespace orvane::session {

namespace asio = boost::asio;
using runtime::TurnOutcome;

const std::string_view kNudgePrompt =
    "Your turn ended without a state, so nobody knows where the chat stands. Advice, recommendations and proposed "
    "options still need the user\u2019s decision: ask for it and use need_human (with a card in orvane chats). Do "
    "not reopen a decision the user already made. Decide whether anything in it is still unfinished, then end the "
    "turn with exactly one:\n- all_done: nothing in the chat is left unfinished at all. Post the result with "
    "chat_post kind \"all_done\" (or chat_state \"all_done\" if you already posted it), with done: why nothing is "
    "left, naming the evidence (a commit, a release, a person's confirmation, the answer given).\n- need_human: a "
    "person has to give, do, decide, confirm or verify something (a card you posted included), or answer a question "
    "you asked: kind \"need_human\" with need, what they have to give, do or decide (to verify: where, how and what "
    "to look at). If work you started is pending too, mention it after the ask in need.\n- waiting: only work you "
    "started that will bring you back on its own (CI, a build, a background agent, a job), with nothing asked of "
    "anyone: chat_state \"waiting\" with seconds, your estimate of how long until it does, and for, what you wait "
    "for. Waiting on a person is need_human.\n- Otherwise: continue the work.";
const std::string_view kAuthRetryPrompt =
    "Your last turn stopped on an authentication error. The station reopened Claude to reload its credentials. "
    "Continue the unfinished work from this conversation. First check the transcript, files and any operations "
    "already started; do not repeat completed actions. If an action's outcome is uncertain, verify it before "
    "retrying. Post only if people need to know.";
const std::string_view kAllowancePrompt =
    "Your last turn was cut off: the account it ran on hit its usage limit. You now run on another account (or "
    "model). Check where you were, then continue the work. Post only if people need to know.";
const std::string_view kNoStateNotice = "⚠️ 这一轮没有给出结果就停了，回复可继续";
const std::string_view kStoppedNotice = "已停止当前任务";
const std::string_view kRestartPrompt =
    "The station restarted while you were in the middle of a turn, so that turn was cut off. Check where you were "
    "(files, git state, anything you started), then continue. Post only if people need to know.";

namespace {

constexpr std::string_view kThinking = "正在思考…";
constexpr std::string_view kShuttingDown = "the station is shutting down";
constexpr std::string_view kInstructionsFile = ".orvane-instructions.md";
constexpr std::string_view kTerminalPreamble =
    "This session began in a terminal and now goes on in orvane: what people say comes as messages below, and "
    "nothing you write as ordinary output reaches them any more; answer with the station's tools. How orvane "
    "works, from now on:\n\n<orvane-instructions>\n";
constexpr std::string_view kLostHistory =
    "Your earlier conversation could not be restored. Read the relevant threads with chat_history to catch up "
    "before answering.";
// How a turn cut off by a restart of the station ends in its row.
constexpr std::string_view kRestarted = "other: the station restarted";
constexpr std::string_view kSetRunning = "UPDATE sessions SET running = ?1, last_active_at = ?2 WHERE key = ?3";

std::string_view outcome_word(TurnOutcome::Kind k) {
    switch (k) {
        case TurnOutcome::Kind::completed: return "completed";
        case TurnOutcome::Kind::aborted: return "aborted";
        case TurnOutcome::Kind::failed: return "failed";
    }
    return "failed";
}

// A command's result after starting a turn: the start's error, or success whether or not the text
// reached the agent.
Status started(Result<bool> given) {
    if (!given) return std::unexpected(std::move(given.error()));
    return {};
}

// The model the session asked for, as the profile names it.
std::optional<std::string> model_for(const std::optional<std::string>& wanted, const config::Profile& profile) {
    if (!wanted) return std::nullopt;
    for (auto& m : profile.models)
        if (m == *wanted) return m;
    for (auto& m : profile.models)
        if (model::same(m, *wanted)) return m;
    return wanted;
}

}  // namespace

std::string_view word(Declared::Kind kind) {
    switch (kind) {
        case Declared::Kind::all_done: return "all_done";
        case Declared::Kind::need_help: return "need_help";
        case Declared::Kind::waiting: return "waiting";
    }
    return "all_done";
}

std::string failure_notice(const TurnOutcome& end) {
    if (end.kind != TurnOutcome::Kind::failed) return {};
    std::string_view head;
    switch (end.failure) {
        case runtime::FailureClass::auth: head = "⚠️ 认证失败，需要管理员检查账号："; break;
        case runtime::FailureClass::rate_limit: head = "⚠️ 触发额度或限流，换个账号或模型会接着做，稍后回复也可继续："; break;
        case runtime::FailureClass::exited: head = "⚠️ agent 进程意外退出，回复可恢复："; break;
        default: head = "⚠️ 这一轮出错："; break;
    }
    return std::string(head) + end.detail;
}

std::string frame_notices(const std::vector<std::string>& notices, std::string_view ts) {
    std::string out;
    for (auto& n : notices) {
        if (!out.empty()) out += '\n';
        out += "<message via=\"tovik\" from=\"tovik\" ts=\"";
        out += ts;
        out += "\">\n";
        out += n;
        out += "\n</message>";
    }
    return out;
}

std::string wait_over_prompt(std::uint64_t seconds) {
    return "You said you were waiting on work you started (" + std::to_string(seconds) +
           " seconds), and nothing has brought you back yet. Check on it.\n- If it is done: pick up its results and "
           "carry on.\n- If it is still running: chat_state \"waiting\" again with a new estimate.\n- If it has "
           "stopped or is stuck: say so in the thread, and fix or restart it if you can.";
}

// ---- Construction, queue and task

SessionActor::SessionActor(asio::any_io_executor ex, std::string key, RuntimeKind runtime,
                           std::weak_ptr<SessionDeps> deps)
    : ex_(std::move(ex)),
      key_(std::move(key)),
      runtime_(runtime),
      deps_(std::move(deps)),
      in_flight_(std::make_shared<std::atomic<std::uint64_t>>(0)),
      commands_(queue::channel<Command>(ex_).first),
      waits_(ex_, "session waits") {
    state_.idle_since = store::now_ms();
}

SessionActor::~SessionActor() = default;

std::shared_ptr<SessionActor> SessionActor::create(asio::any_io_executor ex, std::string key, RuntimeKind runtime,
                                                   std::weak_ptr<SessionDeps> deps) {
    std::shared_ptr<SessionActor> actor(new SessionActor(ex, std::move(key), runtime, std::move(deps)));
    auto [tx, rx] = queue::channel<Command>(ex);
    actor->commands_ = std::move(tx);
    // Ends by itself once the actor is gone: its inbox closes.
    asio::co_spawn(ex, task(std::move(rx), actor->in_flight_, actor), asio::detached);
    return actor;
}

Reply SessionActor::enqueue(std::function<asio::awaitable<Status>(std::shared_ptr<SessionActor>)> op) {
    auto [tx, rx] = oneshot::channel<std::monostate>(ex_);
    in_flight_->fetch_add(1);
    if (commands_.closed()) {
        // The task has ended: the reply's sender goes now, so the caller's wait ends at once.
        in_flight_->fetch_sub(1);
        return std::move(rx);
    }
    commands_.send(Command{std::move(op), std::move(tx)});
    return std::move(rx);
}

asio::awaitable<void> SessionActor::task(queue::Receiver<Command> commands,
                                         std::shared_ptr<std::atomic<std::uint64_t>> in_flight,
                                         std::weak_ptr<SessionActor> weak) {
    for (;;) {
        auto command = co_await commands.recv();
        if (!command) co_return;
        auto actor = weak.lock();
        if (!actor) {
            in_flight->fetch_sub(1);
            co_return;
        }
        if (actor->handed_.load()) {
            command->reply.send({});
            in_flight->fetch_sub(1);
            continue;
        }
        try {
            auto done = co_await command->op(actor);
            if (!done) log::error("session task failed", {{"session", actor->key_}, {"error", done.error().full()}});
        } catch (...) {
            log::error("session task panicked", {{"session", actor->key_}});
        }
        command->reply.send({});
        command.reset();
        actor.reset();
        in_flight->fetch_sub(1);
    }
}

Result<std::shared_ptr<SessionDeps>> SessionActor::upgrade() const {
    auto deps = deps_.lock();
    if (!deps) return fail(std::string(kShuttingDown));
    return deps;
}

Reply SessionActor::kick() {
    return enqueue([](std::shared_ptr<SessionActor> a) { return a->do_kick(); });
}

Reply SessionActor::notify(std::string notice) {
    st([&](ActorState& s) { s.notices.push_back(std::move(notice)); });
    return enqueue([](std::shared_ptr<SessionActor> a) { return a->do_notify(); });
}

Reply SessionActor::on_turn_ended(std::uint64_t gen, TurnOutcome end) {
    return enqueue([gen, end = std::move(end)](std::shared_ptr<SessionActor> a) { return a->do_turn_ended(gen, end); });
}

Reply SessionActor::turn_started(std::uint64_t gen) {
    return enqueue([gen](std::shared_ptr<SessionActor> a) { return a->do_turn_started(gen); });
}

Reply SessionActor::wait_over(std::uint64_t gen, std::uint64_t seconds) {
    return enqueue([gen, seconds](std::shared_ptr<SessionActor> a) { return a->do_wait_over(gen, seconds); });
}

// ---- Queries

std::string SessionActor::process_state() {
    if (state_.turn) return "running";
    if (state_.agent) return state_.agent->busy() ? "running" : "warm";
    return "cold";
}

bool SessionActor::holds_state() {
    return !state_.notices.empty() || state_.waiting.has_value();
}

bool SessionActor::is_current(std::uint64_t gen) {
    return state_.agent && state_.agent_gen == gen;
}

std::shared_ptr<runtime::AgentSession> SessionActor::agent() {
    return state_.agent;
}

std::pair<std::shared_ptr<runtime::AgentSession>, bool> SessionActor::running_turn() {
    auto [agent, in_flight] = st([](ActorState& s) { return std::pair(s.agent, s.turn.has_value()); });
    const bool running = agent && (in_flight || agent->busy());
    return {std::move(agent), running};
}

// ---- Declarations, needs and waits

void SessionActor::declare(Declared declared) {
    if (state_.turn) state_.turn->declared = declared;
}

namespace {
// Runs a store recorder on the turn in flight; a detail without a turn, or a store error, is dropped.
template <class F>
void record_on_turn(const ActorState& state, const std::weak_ptr<SessionDeps>& weak, F&& write) {
    if (!state.turn) return;
    const std::string id = state.turn->id;
    auto deps = weak.lock();
    if (!deps) return;
    (void)write(*deps->store(), id);
}
}  // namespace

void SessionActor::need(std::string_view text) {
    record_on_turn(state_, deps_, [&](store::Store& s, const std::string& id) { return s.set_need(id, text); });
}

void SessionActor::about(const std::optional<store::TurnAbout>& about) {
    record_on_turn(state_, deps_, [&](store::Store& s, const std::string& id) { return s.set_about(id, about); });
}

void SessionActor::wait_for(std::string_view text) {
    record_on_turn(state_, deps_,
                   [&](store::Store& s, const std::string& id) { return s.set_wait_for(id, text); });
}

void SessionActor::wait_ms(std::uint64_t seconds, std::uint64_t ms) {
    std::uint64_t gen = 0;
    {
        gen = ++state_.wait_gen;
        state_.waiting = gen;
        state_.wait_until = store::now_ms() + static_cast<std::int64_t>(ms);
        state_.waiting_seconds = seconds;
    }
    waits_.spawn(wait_timer(weak_from_this(), ms, gen, seconds));
}

asio::awaitable<void> SessionActor::wait_timer(std::weak_ptr<SessionActor> weak, std::uint64_t ms, std::uint64_t gen,
                                               std::uint64_t seconds) {
    if (ms > 0) {
        asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(ms));
        co_await timer.async_wait(asio::use_awaitable);
    }
    if (auto actor = weak.lock()) (void)actor->wait_over(gen, seconds);
}

std::optional<std::int64_t> SessionActor::idle_ms(std::int64_t now) {
    if (!state_.agent) return std::nullopt;
    if (state_.agent->busy() || state_.turn || state_.waiting) return std::nullopt;
    return now - state_.idle_since;
}

asio::awaitable<Status> SessionActor::do_wait_over(std::uint64_t gen, std::uint64_t seconds) {
    auto deps = CO_TRY(upgrade());
    if (deps->held()) co_return Status{};
    {
        if (!state_.waiting || *state_.waiting != gen) co_return Status{};
        state_.waiting.reset();
    }
    auto jobs = CO_TRY(deps->store()->list_jobs(key_));
    for (auto& job : jobs) {
        if (job.state == "running" && job.watch) {
            wait_ms(seconds, seconds * 1000);
            co_return Status{};
        }
    }
    auto s = std::to_string(seconds);
    log::info("the wait is over without word; asking again", {{"session", key_}, {"seconds", s}});
    co_return started(co_await start_turn_for(store::TurnFor(), deps, "nudge", wait_over_prompt(seconds)));
}

// ---- Working status and tools

void SessionActor::work_for(SessionDeps& deps, const std::vector<store::PendingMessage>& pending) {
    {
        for (auto& p : pending) {
            if (p.surface == chat::internal::kConnect) continue;
            auto same = std::find_if(state_.working_for.begin(), state_.working_for.end(), [&](const Working& w) {
                return w.connect == p.connect && w.thread.channel == p.channel && w.thread.thread_ts == p.thread_ts;
            });
            if (same != state_.working_for.end())
                same->ts = p.message.ts;
            else
                state_.working_for.push_back(Working{p.connect, chat::ThreadRef{p.channel, p.thread_ts}, p.message.ts});
        }
    }
    show_working(deps, std::string(kThinking));
}

void SessionActor::show_working(SessionDeps& deps, const std::string& status) {
    std::vector<Working> threads;
    {
        threads = state_.working_for;
    }
    for (auto& w : threads)
        if (auto chat = deps.chat(w.connect)) chat->working(w.thread, w.ts, status);
}

void SessionActor::done_working(SessionDeps& deps) {
    show_working(deps, {});
    state_.working_for.clear();
    state_.running_tools.clear();
}

void SessionActor::track_tool(const live::LiveEvent& event) {
    using E = live::LiveEvent;
    std::string status;
    {
        if (state_.working_for.empty()) return;
        auto& tools = state_.running_tools;
        if (auto* start = std::get_if<E::Start>(&event.what)) {
            if (start->step != live::LiveStepKind::tool || !start->tool) return;
            if (std::none_of(tools.begin(), tools.end(), [&](const RunningTool& t) { return t.step == start->id; }))
                tools.push_back(RunningTool{start->id, *start->tool});
        } else if (std::holds_alternative<E::Delta>(event.what)) {
            return;
        } else if (auto* end = std::get_if<E::End>(&event.what)) {
            std::erase_if(tools, [&](const RunningTool& t) { return t.step == end->id; });
        }
        status = tools.empty() ? std::string(kThinking) : std::string(chat::status::tool_status(tools.back().tool));
    }
    auto deps = deps_.lock();
    if (!deps) return;
    show_working(*deps, status);
}

// ---- Notices

std::vector<std::string> SessionActor::taken_notices() {
    std::vector<std::string> taken;
    taken.swap(state_.notices);
    return taken;
}

std::optional<std::string> SessionActor::take_notices() {
    auto taken = taken_notices();
    if (taken.empty()) return std::nullopt;
    return frame_notices(taken, chat::internal::next_ts());
}

void SessionActor::put_back_notices(std::vector<std::string> notices) {
    state_.notices.insert(state_.notices.begin(), std::make_move_iterator(notices.begin()),
                          std::make_move_iterator(notices.end()));
}

asio::awaitable<Status> SessionActor::do_notify() {
    auto deps = CO_TRY(upgrade());
    if (deps->held()) co_return Status{};
    co_return co_await deliver_notices(deps);
}

asio::awaitable<Status> SessionActor::deliver_notices(std::shared_ptr<SessionDeps> deps) {
    auto [agent, running] = running_turn();
    // Notices that do not reach the agent go back as they were, so that the next delivery frames
    // them once with its own timestamp.
    auto taken = taken_notices();
    if (taken.empty()) co_return Status{};
    if (running) {
        // A turn whose end is still to be handled delivers them then.
        if (!agent->busy() || !co_await agent->steer(frame_notices(taken, chat::internal::next_ts())))
            put_back_notices(std::move(taken));
        co_return Status{};
    }
    auto text = frame_notices(taken, chat::internal::next_ts());
    auto given = co_await start_turn_for(store::TurnFor(), deps, "job", std::move(text));
    if (given && !*given) put_back_notices(std::move(taken));
    co_return started(std::move(given));
}

asio::awaitable<void> SessionActor::notice_about(std::optional<std::string> profile, std::shared_ptr<SessionDeps> deps,
                                                 std::string text) {
    auto store = deps->store();
    auto thread = store->latest_thread(key_);
    std::shared_ptr<chat::ChatSurface> chat;
    if (thread && *thread) chat = deps->chat((*thread)->connect);
    if (!chat) {
        log::warn("no thread to post a notice to", {{"session", key_}, {"text", text}});
        co_return;
    }
    auto& row = (*thread)->thread;
    // Named: see base/gcc12_await.hpp.
    chat::ThreadRef where{row.channel, row.thread_ts};
    std::vector<store::Attachment> no_files;
    auto posted = co_await chat->post(std::move(where), text, std::move(no_files));
    if (!posted) {
        log::warn("notice failed", {{"session", key_}, {"error", posted.error().full()}});
        co_return;
    }
    store::NewMessage message(row.id, *posted, store::AuthorKind::Tovik, chat::internal::kConnect, text);
    message.profile = std::move(profile);
    if (auto stored = store->insert_message(std::move(message)); !stored)
        log::warn("notice failed", {{"session", key_}, {"error", stored.error().full()}});
}

// ---- Delivery

Status SessionActor::delivered(store::Store& store, const std::vector<store::PendingMessage>& pending,
                               const std::vector<std::pair<std::string, std::string>>& widgets) {
    std::vector<store::Store::EntryRef> refs;
    refs.reserve(pending.size());
    for (auto& p : pending) refs.emplace_back(p.message.thread, p.message.n);
    TRY(store.mark_delivered(key_, refs));
    return store.mark_widget_models_told(key_, widgets);
}

// ---- Starting a turn

asio::awaitable<Status> SessionActor::do_kick() {
    auto deps = CO_TRY(upgrade());
    if (deps->held()) co_return Status{};
    auto store = deps->store();
    auto pending = CO_TRY(store->pending_messages(key_));
    if (pending.empty()) co_return Status{};
    auto composed = co_await compose_input(deps, pending);
    if (!composed) co_return std::unexpected(std::move(composed.error()));
    auto input = std::move(*composed);

    // Looked at only now: the runtime may have finished its turn while the input was composed.
    if (auto [agent, running] = running_turn(); running) {
        // Its end waits in the queue behind this kick and takes the messages up.
        if (!agent->busy()) co_return Status{};
        if (deps->background_on_message(key_)) co_await agent->background_tools();
        if (!co_await agent->steer(input.text)) co_return Status{};  // left pending for the turn's end
        work_for(*deps, pending);
        CO_TRY(delivered(*store, pending, input.widgets));
        for (auto& p : pending) state_.steered.emplace_back(p.message.thread, p.message.n);
        co_return Status{};
    }

    st([](ActorState& s) { s.nudges = 0; });
    work_for(*deps, pending);
    store::TurnFor by;
    for (auto& p : pending) {
        if (p.message.author_kind != store::AuthorKind::Person) continue;
        by.thread = p.message.thread;
        by.person = p.surface == chat::internal::kConnect ? p.message.author
                                                          : "slack:" + p.connect + ":" + p.message.author;
        break;
    }
    auto given = co_await start_turn_for(std::move(by), deps, "input", std::move(input.text));
    if (!given) co_return std::unexpected(std::move(given.error()));
    // Not given: the messages stay pending for the next kick, which a turn's end or a new message sends.
    if (!*given) co_return Status{};
    co_return delivered(*store, pending, input.widgets);
}

asio::awaitable<Result<SessionActor::Input>> SessionActor::compose_input(
    std::shared_ptr<SessionDeps> deps, const std::vector<store::PendingMessage>& pending) {
    auto store = deps->store();
    auto heard_list = CO_TRY(store->heard_threads(key_));
    std::set<std::int64_t> heard(heard_list.begin(), heard_list.end());
    std::set<std::int64_t> unheard;
    for (auto& p : pending)
        if (!heard.contains(p.message.thread)) unheard.insert(p.message.thread);

    instructions::Names names;
    std::set<std::string, std::less<>> asked;
    for (auto& p : pending) {
        auto& m = p.message;
        if (m.author_kind == store::AuthorKind::Tovik || !asked.insert(m.author).second) continue;
        if (m.author_kind == store::AuthorKind::Agent) {
            names[m.author] = agent_name(*deps, m.author, m.thread);
        } else if (auto chat = deps->chat(p.connect)) {
            if (auto name = co_await chat->user_name(m.author)) names[m.author] = std::move(*name);
        }
    }
    instructions::Names yous;
    std::set<std::string, std::less<>> connects;
    for (auto& p : pending) {
        if (!connects.insert(p.connect).second) continue;
        auto chat = deps->chat(p.connect);
        if (!chat) continue;
        auto bot = chat->bot_name();
        if (bot.empty()) continue;
        auto user = chat->bot_user_id();
        yous[p.connect] = user.empty() ? bot : bot + " (<@" + user + ">)";
    }

    Input input;
    input.text = instructions::format_inbound(pending, unheard, names, yous);
    auto widgets = CO_TRY(store->untold_widget_models(key_));
    for (auto& w : widgets) input.widgets.emplace_back(w.path, w.model);
    if (auto told = instructions::format_widget_models(widgets); !told.empty())
        input.text = input.text.empty() ? told : input.text + "\n\n" + told;
    co_return input;
}

std::string SessionActor::agent_name(SessionDeps& deps, std::string_view key, std::int64_t thread) {
    auto store = deps.store();
    if (auto members = store->thread_sessions(thread)) {
        for (auto& m : *members) {
            if (m.session != key) continue;
            if (m.connect == chat::internal::kConnect) break;
            if (auto chat = deps.chat(m.connect)) {
                auto bot = chat->bot_name();
                auto user = chat->bot_user_id();
                if (!bot.empty()) return user.empty() ? bot : bot + " (<@" + user + ">)";
            }
            break;
        }
    }
    auto row = store->get_session(key);
    if (!row || !*row) return "another agent";
    std::string name = (*row)->runtime == "claude" ? "Claude Code" : "Codex";
    if ((*row)->model) name += " " + *(*row)->model;
    return name;
}

Status SessionActor::set_running(store::Store& store, bool running) {
    return store.update_session(kSetRunning,
                                {sqlite::Value(std::int64_t{running ? 1 : 0}), sqlite::Value(store::now_ms()),
                                 sqlite::Value(key_)},
                                key_);
}

Status SessionActor::begin_turn(SessionDeps& deps, std::string_view kind, const store::TurnFor& by) {
    auto id = runtime::uuid();
    store::TurnFor row_for = by;
    std::optional<TurnInFlight> left;
    {
        left = std::exchange(state_.turn, TurnInFlight{by, std::nullopt, id, kind == "auth_retry"});
        state_.waiting.reset();
        row_for.profile = state_.profile;
    }
    auto store = deps.store();
    // Starts never go over a turn whose runtime session is open (`start_turn_for`); one left here
    // came over from the previous binary without its runtime process, and nothing else will end it.
    if (left) {
        std::optional<std::string> declared;
        if (left->declared) declared = std::string(word(left->declared->kind));
        TRY(store->end_turn(left->id, "aborted", std::string(kRestarted), declared, std::nullopt));
    }
    TRY(store->start_turn_for(id, key_, kind, row_for));
    return set_running(*store, true);
}

asio::awaitable<Result<std::shared_ptr<runtime::AgentSession>>> SessionActor::ensure_agent(
    std::shared_ptr<SessionDeps> deps) {
    if (auto open = agent()) co_return open;
    auto store = deps->store();
    auto row = CO_TRY(store->get_session(key_));
    if (!row) co_return fail("session " + key_ + " disappeared");
    auto driver = CO_TRY(deps->driver(runtime_));
    auto profile = CO_TRY(deps->run_on(key_));

    runtime::OpenRequest request;
    request.profile = profile;
    request.cwd = row->cwd.value_or(row->workspace);
    if (!row->cwd)
        request.instructions = instructions::session_instructions(row->workspace, std::nullopt,
                                                                  utf8::lossy(deps->repos_dir().string()),
                                                                  utf8::lossy(deps->memory_path().string()));
    request.mcp_token = row->token;
    request.mcp_url = deps->mcp_url();
    request.route = key_;
    request.model = model_for(row->model, *profile);
    request.effort = row->effort;

    std::uint64_t gen = st([](ActorState& s) { return ++s.agent_serial; });
    auto [events, pumped] = queue::channel<runtime::RuntimeEvent>(ex_);
    Result<std::shared_ptr<runtime::AgentSession>> opened = fail("not opened");
    if (row->runtime_session_id) {
        auto resume = request;
        resume.resume = row->runtime_session_id;
        opened = co_await driver->open(std::move(resume), events);
        if (!opened) {
            log::warn("resume failed; starting a new runtime session",
                      {{"session", key_},
                       {"runtime_session_id", *row->runtime_session_id},
                       {"error", opened.error().full()}});
            auto fresh = queue::channel<runtime::RuntimeEvent>(ex_);
            events = std::move(fresh.first);
            pumped = std::move(fresh.second);
            opened = co_await driver->open(request, events);
            if (opened) st([](ActorState& s) { s.lost_history = true; });
        }
    } else {
        opened = co_await driver->open(request, events);
    }
    if (!opened) co_return std::unexpected(std::move(opened.error()));
    auto session = std::move(*opened);

    auto id = session->id();
    if (id != row->runtime_session_id) {
        auto stored = store->update_session("UPDATE sessions SET runtime_session_id = ?1 WHERE key = ?2",
                                            {sqlite::Value(id), sqlite::Value(key_)}, key_);
        if (!stored) {
            // Nobody would track the runtime's process otherwise.
            co_await session->dispose();
            co_return std::unexpected(std::move(stored.error()));
        }
    }
    {
        state_.agent = session;
        state_.agent_gen = gen;
        state_.profile = profile->id;
    }
    // Ends by itself when the runtime's event queue closes or the actor is gone.
    asio::co_spawn(ex_, pump(std::move(pumped), weak_from_this(), gen), asio::detached);
    co_return session;
}

asio::awaitable<Result<bool>> SessionActor::start_turn_for(store::TurnFor by, std::shared_ptr<SessionDeps> deps,
                                                           std::string kind, std::string prompt) {
    // The live view's "starting" phase goes out here once the live hub exists.
    // A turn in flight without an open runtime session has nothing left to end it: the new turn
    // ends it first (`begin_turn`).
    const bool orphaned = st([](ActorState& s) { return s.turn && !s.agent; });
    auto agent = co_await ensure_agent(deps);
    if (!agent) co_return co_await start_failed(*deps, deps, agent.error());
    auto store = deps->store();

    std::string preamble;
    auto row = store->get_session(key_);
    if (!row) co_return co_await start_failed(*deps, deps, row.error());
    if (*row && (*row)->cwd) {
        auto has = store->has_turns(key_);
        if (!has) co_return co_await start_failed(*deps, deps, has.error());
        if (!*has) {
            preamble = std::string(kTerminalPreamble) +
                       instructions::session_instructions((*row)->workspace, (*row)->cwd,
                                                          deps->repos_dir().string(), deps->memory_path().string()) +
                       "\n</orvane-instructions>";
        }
    }
    bool lost = st([](ActorState& s) { return std::exchange(s.lost_history, false); });
    std::string untold;
    auto told = store->told_notes(key_).value_or(migrations::kNotes);
    if (told < migrations::kNotes) {
        auto now_row = store->get_session(key_);
        if (!now_row) co_return co_await start_failed(*deps, deps, now_row.error());
        if (*now_row) {
            auto& r = **now_row;
            auto file = std::filesystem::path(r.workspace) / kInstructionsFile;
            (void)files::write_atomic(file, instructions::session_instructions(r.workspace, r.cwd,
                                                                              deps->repos_dir().string(),
                                                                              deps->memory_path().string()));
            untold = migrations::untold(told, file.string());
        }
        (void)store->set_told_notes(key_, migrations::kNotes);
    }
    std::string text;
    for (std::string_view part : {std::string_view(untold), std::string_view(preamble),
                                  lost ? kLostHistory : std::string_view()}) {
        if (part.empty()) continue;
        text += part;
        text += "\n\n";
    }
    text += prompt;

    if ((*agent)->busy() && co_await (*agent)->steer(text)) co_return true;
    if (!orphaned && st([](ActorState& s) { return s.turn.has_value(); })) {
        // Its end, still to be handled, goes on with whatever waits then.
        log::info("a turn is still in flight; no other starts", {{"session", key_}, {"kind", kind}});
        co_return false;
    }
    st([](ActorState& s) { s.steered.clear(); });
    if (auto begun = begin_turn(*deps, kind, by); !begun) co_return co_await start_failed(*deps, deps, begun.error());
    auto prompted = co_await (*agent)->prompt(text);
    if (prompted) co_return true;

    log::warn("prompt failed, reopening the runtime", {{"session", key_}, {"error", prompted.error().full()}});
    auto refused = st([](ActorState& s) { return std::exchange(s.agent, nullptr); });
    if (refused) co_await refused->dispose();
    auto again = co_await ensure_agent(deps);
    if (!again) co_return co_await start_failed(*deps, deps, again.error());
    prompted = co_await (*again)->prompt(text);
    if (prompted) co_return true;
    co_return co_await start_failed(*deps, deps, prompted.error());
}

asio::awaitable<Result<bool>> SessionActor::start_failed(SessionDeps& deps, std::shared_ptr<SessionDeps> held,
                                                         const Error& error) {
    auto message = error.full();
    auto turn = st([](ActorState& s) { return std::exchange(s.turn, std::nullopt); });
    auto store = deps.store();
    if (turn) {
        auto ended = store->end_turn(turn->id, "failed", "other: " + message, std::nullopt, std::nullopt);
        if (!ended) co_return std::unexpected(std::move(ended.error()));
    }
    if (auto r = set_running(*store, false); !r) co_return std::unexpected(std::move(r.error()));
    done_working(deps);
    co_await notice_about(std::nullopt, std::move(held), "⚠️ 无法启动 agent：" + message);
    co_return false;
}

// ---- Live progress and the end of a turn

asio::awaitable<void> SessionActor::pump(runtime::EventReceiver events, std::weak_ptr<SessionActor> weak,
                                         std::uint64_t gen) {
    using R = runtime::RuntimeEvent;
    for (;;) {
        auto event = co_await events.recv();
        if (!event) co_return;
        auto actor = weak.lock();
        if (!actor) co_return;
        if (auto* live = event->as<R::Live>()) {
            // The live view gets the event here once the live hub exists.
            actor->track_tool(live->event);
        } else if (event->as<R::TurnStarted>()) {
            (void)actor->turn_started(gen);
        } else if (auto* ended = event->as<R::TurnEnded>()) {
            if (auto deps = actor->deps_.lock()) actor->done_working(*deps);
            (void)actor->on_turn_ended(gen, ended->outcome);
        } else if (auto* exited = event->as<R::Exited>()) {
            // A dead process must stop counting as open (and warm) at once, not at the next prompt.
            (void)actor->runtime_closed(exited->how, gen);
        }
    }
}

asio::awaitable<Status> SessionActor::do_turn_started(std::uint64_t gen) {
    if (!is_current(gen)) co_return Status{};
    if (st([](ActorState& s) { return s.turn.has_value(); })) co_return Status{};
    auto deps = CO_TRY(upgrade());
    co_return begin_turn(*deps, "input", {});
}

asio::awaitable<Status> SessionActor::do_turn_ended(std::uint64_t gen, TurnOutcome end) {
    if (!is_current(gen)) co_return Status{};
    auto deps = CO_TRY(upgrade());
    auto store = deps->store();
    std::optional<TurnInFlight> turn;
    bool stop = false;
    {
        state_.idle_since = store::now_ms();
        turn = std::exchange(state_.turn, std::nullopt);
        stop = std::exchange(state_.stop_requested, false);
    }
    CO_TRY(set_running(*store, false));
    const bool failed = end.kind == TurnOutcome::Kind::failed;
    if (turn) {
        std::optional<std::string> detail;
        if (failed) detail = std::string(runtime::name(end.failure)) + ": " + end.detail;
        std::optional<std::string> declared;
        std::optional<std::int64_t> wait;
        if (turn->declared) {
            declared = std::string(word(turn->declared->kind));
            if (turn->declared->kind == Declared::Kind::waiting)
                wait = static_cast<std::int64_t>(turn->declared->seconds);
        }
        CO_TRY(store->end_turn(turn->id, outcome_word(end.kind), detail, declared, wait));
    }

    auto take_agent = [this] { return st([](ActorState& s) { return std::exchange(s.agent, nullptr); }); };
    auto reset_nudges = [this] { st([](ActorState& s) { s.nudges = 0; }); };

    if (runtime_ == RuntimeKind::claude && failed && end.failure == runtime::FailureClass::auth && !stop &&
        !deps->held() && turn && !turn->auth_retried && !turn->declared) {
        reset_nudges();
        if (auto old = take_agent()) co_await old->dispose();
        log::info("Claude authentication failed; reopening and continuing once", {{"session", key_}});
        co_return started(co_await start_turn_for(turn->by, deps, "auth_retry", std::string(kAuthRetryPrompt)));
    }

    switch (end.kind) {
        case TurnOutcome::Kind::completed: break;
        case TurnOutcome::Kind::aborted:
            reset_nudges();
            if (stop) co_await notice_about(std::nullopt, deps, std::string(kStoppedNotice));
            break;
        case TurnOutcome::Kind::failed:
            if (end.failure == runtime::FailureClass::rate_limit) {
                reset_nudges();
                auto moved = deps->spend(key_);
                if (!moved) {
                    log::warn("could not move off a spent profile", {{"session", key_}, {"error", moved.error().full()}});
                    moved = std::nullopt;
                }
                if (!*moved) {
                    auto profile = st([](ActorState& s) { return s.profile; });
                    co_await notice_about(std::move(profile), deps, failure_notice(end));
                    break;
                }
                if (auto old = take_agent()) co_await old->dispose();
                log::info("allowance ran out; going on on another profile",
                          {{"session", key_}, {"from", (*moved)->first}, {"to", (*moved)->second}});
                auto pending = CO_TRY(store->pending_messages(key_));
                if (!pending.empty()) co_return co_await do_kick();
                co_return started(
                    co_await start_turn_for(store::TurnFor(), deps, "resume", std::string(kAllowancePrompt)));
            } else {
                auto profile = st([&](ActorState& s) {
                    s.nudges = 0;
                    return end.failure == runtime::FailureClass::auth ? s.profile : std::nullopt;
                });
                co_await notice_about(std::move(profile), deps, failure_notice(end));
            }
            break;
    }

    auto pending = CO_TRY(store->pending_messages(key_));
    if (!pending.empty()) co_return co_await do_kick();
    if (st([](ActorState& s) { return !s.notices.empty(); })) co_return co_await deliver_notices(deps);

    const bool completed = end.kind == TurnOutcome::Kind::completed;
    if (turn && completed && turn->declared && turn->declared->kind == Declared::Kind::waiting) {
        reset_nudges();
        auto seconds = turn->declared->seconds;
        wait_ms(seconds, seconds * 1000);
        deps->idle(key_);
        co_return Status{};
    }
    deps->idle(key_);
    if (completed && (!turn || !turn->declared)) {
        if (deps->held()) co_return Status{};
        const std::uint32_t limit = deps->max_nudges();
        auto n = st([&](ActorState& s) {
            auto was = s.nudges;
            s.nudges = was < limit ? was + 1 : 0;
            return was;
        });
        if (n < limit) {
            auto attempt = std::to_string(n + 1);
            log::info("turn ended without a state; nudging", {{"session", key_}, {"attempt", attempt}});
            co_return started(co_await start_turn_for(store::TurnFor(), deps, "nudge", std::string(kNudgePrompt)));
        }
        co_await notice_about(std::nullopt, deps, std::string(kNoStateNotice));
        co_return Status{};
    }
    reset_nudges();
    co_return Status{};
}

// ---- Stop, warm, evict, suspend, release

void SessionActor::changed(SessionDeps& deps) { deps.store()->changes().send(store::Change::Session{key_}); }

Reply SessionActor::stop() {
    return enqueue([](std::shared_ptr<SessionActor> a) { return a->do_stop(); });
}
Reply SessionActor::warm() {
    return enqueue([](std::shared_ptr<SessionActor> a) { return a->do_warm(); });
}
Reply SessionActor::evict() {
    return enqueue([](std::shared_ptr<SessionActor> a) { return a->do_evict(); });
}
Reply SessionActor::suspend() {
    return enqueue([](std::shared_ptr<SessionActor> a) { return a->do_suspend(); });
}
Reply SessionActor::release() {
    return enqueue([](std::shared_ptr<SessionActor> a) { return a->do_release(); });
}
Reply SessionActor::runtime_closed(std::string reason, std::uint64_t gen) {
    return enqueue([reason = std::move(reason), gen](std::shared_ptr<SessionActor> a) {
        return a->do_runtime_closed(reason, gen);
    });
}
Reply SessionActor::recover() {
    return enqueue([](std::shared_ptr<SessionActor> a) { return a->do_recover(); });
}
Reply SessionActor::go_on() {
    return enqueue([](std::shared_ptr<SessionActor> a) { return a->do_go_on(); });
}

asio::awaitable<Status> SessionActor::do_stop() {
    if (auto open = agent(); open && open->busy()) {
        // Set first: the turn's end, a later command, tells the chat that the task was stopped.
        st([](ActorState& s) { s.stop_requested = true; });
        co_await open->abort();
        co_return Status{};
    }
    if (st([](ActorState& s) { return s.turn.has_value(); })) co_return Status{};
    co_return co_await stop_waiting();
}

asio::awaitable<Status> SessionActor::stop_waiting() {
    auto deps = CO_TRY(upgrade());
    auto store = deps->store();
    bool armed = st([](ActorState& s) { return std::exchange(s.waiting, std::nullopt).has_value(); });
    auto last = CO_TRY(store->last_turn(key_));
    // After a restart the wait lives only in the latest turn's row.
    bool recorded = last && last->ended_at && last->ending == "waiting";
    if (!armed && !recorded) co_return Status{};
    log::info("stopped while waiting", {{"session", key_}});
    auto stopped = co_await deps->stop_jobs(key_);
    if (!stopped) co_return std::unexpected(std::move(stopped.error()));
    auto open = st([](ActorState& s) {
        s.nudges = 0;
        return std::exchange(s.agent, nullptr);
    });
    if (open) co_await open->dispose();
    CO_TRY(store->stop_wait(key_));
    co_await notice_about(std::nullopt, deps, std::string(kStoppedNotice));
    co_return Status{};
}

asio::awaitable<Status> SessionActor::do_warm() {
    if (agent() || handed_.load()) co_return Status{};
    auto deps = CO_TRY(upgrade());
    if (deps->held()) co_return Status{};
    log::info("warming session process", {{"session", key_}});
    auto opened = co_await ensure_agent(deps);
    if (!opened) co_return std::unexpected(std::move(opened.error()));
    st([](ActorState& s) { s.idle_since = store::now_ms(); });
    changed(*deps);
    deps->idle(key_);
    co_return Status{};
}

asio::awaitable<Status> SessionActor::do_evict() {
    auto taken = st([](ActorState& s) -> std::shared_ptr<runtime::AgentSession> {
        if (!s.agent || s.agent->busy() || s.turn || s.waiting) return nullptr;
        return std::exchange(s.agent, nullptr);
    });
    if (!taken) co_return Status{};
    log::info("evicting idle session process", {{"session", key_}});
    co_await taken->dispose();
    auto deps = CO_TRY(upgrade());
    changed(*deps);
    co_return Status{};
}

asio::awaitable<Status> SessionActor::do_suspend() {
    std::shared_ptr<runtime::AgentSession> open;
    bool busy = false;
    std::optional<TurnInFlight> turn;
    std::vector<std::pair<std::int64_t, std::int64_t>> steered;
    {
        open = std::exchange(state_.agent, nullptr);
        busy = open && open->busy();
        state_.running_tools.clear();
        state_.working_for.clear();
        state_.stop_requested = false;
        turn = std::exchange(state_.turn, std::nullopt);
        steered = std::exchange(state_.steered, {});
    }
    if (!open && !turn) co_return Status{};
    auto deps = CO_TRY(upgrade());
    auto store = deps->store();
    bool resume = busy;
    if (turn) resume = !turn->declared || turn->declared->kind == Declared::Kind::waiting;
    log::info("ending the runtime process: the station is in no workspace",
              {{"session", key_}, {"resume", resume ? "true" : "false"}});
    if (open) co_await open->dispose();
    if (turn) {
        std::optional<std::string> declared;
        if (turn->declared) declared = std::string(word(turn->declared->kind));
        CO_TRY(store->end_turn(turn->id, "aborted", std::string("other: the station left its workspace"), declared,
                               std::nullopt));
    }
    CO_TRY(set_running(*store, resume));
    if (turn || busy) CO_TRY(store->mark_undelivered(key_, steered));
    // The live view's turn ends here once the live hub exists.
    changed(*deps);
    co_return Status{};
}

asio::awaitable<Status> SessionActor::do_release() {
    auto overdue = st([](ActorState& s) -> std::optional<std::uint64_t> {
        if (s.waiting && store::now_ms() >= s.wait_until) return s.waiting_seconds;
        return std::nullopt;
    });
    if (overdue) wait_ms(*overdue, 0);
    auto kicked = co_await do_kick();
    if (!kicked) co_return std::unexpected(std::move(kicked.error()));
    if (st([](ActorState& s) { return s.notices.empty(); })) co_return Status{};
    auto deps = CO_TRY(upgrade());
    co_return co_await deliver_notices(deps);
}

asio::awaitable<Status> SessionActor::do_runtime_closed(std::string reason, std::uint64_t gen) {
    if (!is_current(gen)) co_return Status{};
    log::info("session runtime closed", {{"session", key_}, {"reason", reason}});
    // Dropped, not disposed: the runtime session has ended already.
    st([](ActorState& s) { s.agent.reset(); });
    auto deps = CO_TRY(upgrade());
    changed(*deps);
    co_return Status{};
}

asio::awaitable<void> SessionActor::close() {
    handed_.store(true);
    waits_.stop();
    auto open = st([](ActorState& s) { return std::exchange(s.agent, nullptr); });
    if (open) co_await open->dispose();
    co_await waits_.shutdown(TaskGroup::kStopLimit);
}

// ---- Recovery and hand-over

asio::awaitable<Status> SessionActor::do_recover() {
    auto deps = CO_TRY(upgrade());
    auto store = deps->store();
    // Cleared first, so that a failure below does not make every later start take it up again.
    CO_TRY(set_running(*store, false));
    // The turn the restart cut off has no end in its row; it gets one before the resume begins.
    CO_TRY(store->end_open_turns(key_, "aborted", kRestarted));
    auto pending = CO_TRY(store->pending_messages(key_));
    auto composed = co_await compose_input(deps, pending);
    if (!composed) co_return std::unexpected(std::move(composed.error()));
    auto input = std::move(*composed);
    std::string prompt(kRestartPrompt);
    if (!input.text.empty()) prompt += "\n\n" + input.text;
    auto given = co_await start_turn_for(store::TurnFor(), deps, "resume", std::move(prompt));
    if (!given) co_return std::unexpected(std::move(given.error()));
    if (!*given) co_return Status{};
    co_return delivered(*store, pending, input.widgets);
}

asio::awaitable<Status> SessionActor::do_go_on() {
    auto deps = CO_TRY(upgrade());
    if (deps->held()) co_return Status{};
    bool running = st([](ActorState& s) { return s.turn.has_value() || (s.agent && s.agent->busy()); });
    if (running) co_return Status{};
    auto pending = CO_TRY(deps->store()->pending_messages(key_));
    if (!pending.empty()) co_return co_await do_kick();
    co_return started(co_await start_turn_for(store::TurnFor(), deps, "resume", std::string(kAllowancePrompt)));
}

std::optional<Declared> declared_from(const std::optional<std::string>& text, std::optional<std::uint64_t> wait) {
    if (!text) return std::nullopt;
    const std::string& t = *text;
    if (t == "all_done" || t == "final") return Declared::all_done();
    if (t == "need_help" || t == "need_human" || t == "need_decision" || t == "block") return Declared::need_help();
    if (t == "waiting") return Declared::waiting(wait.value_or(0));
    return std::nullopt;
}

HandedSession SessionActor::snapshot(boost::json::value agent) {
    handed_.store(true);
    HandedSession out;
    // Not ended: the runtime process belongs to the next binary now.
    state_.agent.reset();
    out.key = key_;
    out.runtime = runtime_;
    if (state_.turn) {
        auto& t = *state_.turn;
        HandedTurn turn{t.id, t.auth_retried, t.by, std::nullopt, std::nullopt};
        if (t.declared) {
            turn.declared = std::string(word(t.declared->kind));
            if (t.declared->kind == Declared::Kind::waiting) turn.wait = t.declared->seconds;
        }
        out.turn = std::move(turn);
    }
    for (auto& w : state_.working_for)
        out.working_for.push_back({w.connect, w.thread.channel, w.thread.thread_ts, w.ts});
    out.notices = state_.notices;
    if (state_.waiting) out.waiting_ms = std::max<std::int64_t>(state_.wait_until - store::now_ms(), 0);
    out.waiting_seconds = state_.waiting_seconds;
    out.nudges = state_.nudges;
    out.stop_requested = state_.stop_requested;
    out.agent = std::move(agent);
    return out;
}

void SessionActor::adopt(const HandedSession& handed, std::shared_ptr<runtime::AgentSession> agent,
                         std::optional<runtime::EventReceiver> events) {
    std::uint64_t gen = 0;
    {
        gen = ++state_.agent_serial;
        state_.agent = agent;
        state_.agent_gen = gen;
        state_.turn.reset();
        if (handed.turn) {
            auto& t = *handed.turn;
            state_.turn = TurnInFlight{t.by, declared_from(t.declared, t.wait), t.id, t.auth_retried};
        }
        state_.working_for.clear();
        for (auto& w : handed.working_for)
            state_.working_for.push_back({w.connect, chat::ThreadRef{w.channel, w.thread_ts}, w.ts});
        state_.notices = handed.notices;
        state_.nudges = handed.nudges;
        state_.stop_requested = handed.stop_requested;
        state_.idle_since = store::now_ms();
    }
    if (handed.waiting_ms)
        wait_ms(handed.waiting_seconds, static_cast<std::uint64_t>(std::max<std::int64_t>(*handed.waiting_ms, 0)));
    // Ends by itself, as the pump of an opened session does.
    if (agent && events) asio::co_spawn(ex_, pump(std::move(*events), weak_from_this(), gen), asio::detached);
}

// ---- Hand-over records

namespace {

namespace bj = boost::json;
namespace jr = json::by_hand;

bj::value opt_value(const std::optional<std::string>& v) { return v ? bj::value(*v) : bj::value(nullptr); }

Result<store::TurnFor> read_turn_for(json::Reader& r) {
    auto v = r.read_value();
    if (!v) return fail(std::move(v.error()));
    return store::turn_for_from_json(*v);
}

Result<RuntimeKind> read_runtime(json::Reader& r) {
    auto i = r.read_name(names<RuntimeKind>(), "enum RuntimeKind");
    if (!i) return fail(std::move(i.error()));
    return static_cast<RuntimeKind>(*i);
}

Result<HandedWorking> read_working(json::Reader& r) {
    static constexpr std::array<json::Field, 4> keys{
        {{"connect", true}, {"channel", true}, {"thread_ts", true}, {"ts", false}}};
    HandedWorking out;
    auto s = jr::object_or_array(r, "struct HandedWorking", keys, 4, [&](std::size_t i) -> Status {
        switch (i) {
            case 0: return jr::into(r, out.connect, jr::string);
            case 1: return jr::into(r, out.channel, jr::string);
            case 2: return jr::into(r, out.thread_ts, jr::string);
            default: return jr::opt(r, out.ts, jr::string);
        }
    });
    if (!s) return fail(std::move(s.error()));
    return out;
}

Result<HandedTurn> read_turn(json::Reader& r) {
    static constexpr std::array<json::Field, 5> keys{
        {{"id", true}, {"auth_retried", false}, {"by", false}, {"declared", false}, {"wait", false}}};
    HandedTurn out;
    auto s = jr::object_or_array(r, "struct HandedTurn", keys, 5, [&](std::size_t i) -> Status {
        switch (i) {
            case 0: return jr::into(r, out.id, jr::string);
            case 1: return jr::into(r, out.auth_retried, jr::boolean);
            case 2: return jr::into(r, out.by, read_turn_for);
            case 3: return jr::opt(r, out.declared, jr::string);
            default: return jr::opt(r, out.wait, jr::u64);
        }
    });
    if (!s) return fail(std::move(s.error()));
    return out;
}

}  // namespace

bj::value HandedSession::to_json() const {
    bj::object o;
    o["key"] = key;
    o["runtime"] = name(runtime);
    o["agent"] = agent;
    if (turn) {
        bj::object t;
        t["id"] = turn->id;
        t["auth_retried"] = turn->auth_retried;
        t["by"] = store::to_json(turn->by);
        t["declared"] = opt_value(turn->declared);
        t["wait"] = turn->wait ? bj::value(*turn->wait) : bj::value(nullptr);
        o["turn"] = std::move(t);
    } else {
        o["turn"] = nullptr;
    }
    bj::array working;
    for (auto& w : working_for) {
        bj::object x;
        x["connect"] = w.connect;
        x["channel"] = w.channel;
        x["thread_ts"] = w.thread_ts;
        x["ts"] = opt_value(w.ts);
        working.push_back(std::move(x));
    }
    o["working_for"] = std::move(working);
    bj::array n;
    for (auto& text : notices) n.push_back(bj::value(text));
    o["notices"] = std::move(n);
    o["waiting_ms"] = waiting_ms ? bj::value(*waiting_ms) : bj::value(nullptr);
    o["waiting_seconds"] = waiting_seconds;
    o["nudges"] = nudges;
    o["stop_requested"] = stop_requested;
    return o;
}

Result<HandedSession> HandedSession::read(json::Reader& r) {
    static constexpr std::array<json::Field, 10> keys{{{"key", true},
                                                       {"runtime", true},
                                                       {"agent", true},
                                                       {"turn", false},
                                                       {"working_for", false},
                                                       {"notices", false},
                                                       {"waiting_ms", false},
                                                       {"waiting_seconds", false},
                                                       {"nudges", false},
                                                       {"stop_requested", false}}};
    HandedSession out;
    out.agent = nullptr;
    auto s = jr::object_or_array(r, "struct HandedSession", keys, 7, [&](std::size_t i) -> Status {
        switch (i) {
            case 0: return jr::into(r, out.key, jr::string);
            case 1: return jr::into(r, out.runtime, read_runtime);
            case 2: return jr::into(r, out.agent, jr::any);
            case 3: return jr::opt(r, out.turn, read_turn);
            case 4: return jr::into(r, out.working_for, jr::list_of(read_working));
            case 5: return jr::into(r, out.notices, jr::list_of(jr::string));
            case 6: return jr::opt(r, out.waiting_ms, jr::i64);
            case 7: return jr::into(r, out.waiting_seconds, jr::u64);
            case 8: return jr::into(r, out.nudges, jr::u32);
            default: return jr::into(r, out.stop_requested, jr::boolean);
        }
    });
    if (!s) return fail(std::move(s.error()));
    return out;
}

Result<HandedSession> HandedSession::from_text(std::string_view text) { return jr::whole(text, HandedSession::read); }

}  // namespace orvane::session
