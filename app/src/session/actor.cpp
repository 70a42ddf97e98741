// The actor's core: its texts, its task and queue, and the queries of its state.
#include "session/session.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "base/log.hpp"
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

namespace {

constexpr std::string_view kShuttingDown = "the station is shutting down";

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

Status SessionActor::started(Result<bool> given) {
    if (!given) return std::unexpected(std::move(given.error()));
    return {};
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

}  // namespace orvane::session
