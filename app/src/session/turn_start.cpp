// Starting a turn: the input composed from pending messages and notices, the runtime session
// opened or resumed, the turn row begun, and the failure of a start told in the chat.
#include "session/session.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <set>

#include "base/files.hpp"
#include "base/log.hpp"
#include "base/try.hpp"
#include "base/utf8.hpp"
#include "chat/internal.hpp"
#include "config.hpp"
#include "instructions.hpp"
#include "live.hpp"
#include "migrations.hpp"
#include "model.hpp"
#include "runtime/uuid.hpp"
#include "store.hpp"

namespace orvane::session {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kInstructionsFile = ".orvane-instructions.md";
constexpr std::string_view kTerminalPreamble =
    "This session began in a terminal and now goes on in orvane: what people say comes as messages below, and "
    "nothing you write as ordinary output reaches them any more; answer with the station's tools. How orvane "
    "works, from now on:\n\n<orvane-instructions>\n";
constexpr std::string_view kLostHistory =
    "Your earlier conversation could not be restored. Read the relevant threads with chat_history to catch up "
    "before answering.";

constexpr std::string_view kSetRunning = "UPDATE sessions SET running = ?1, last_active_at = ?2 WHERE key = ?3";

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
    // The runtime's process starts before the input is composed: the names the prompt shows may
    // wait on the chat's answers (a Web API round trip each), and the process starts meanwhile.
    // Not with a turn in flight: a turn without a runtime session is ended by the next start.
    if (!agent() && !st([](ActorState& s) { return s.turn.has_value(); })) {
        auto opened = co_await ensure_agent(deps);
        if (!opened) {
            work_for(*deps, pending);  // shown and cleared, as when a turn's start fails
            // Named: see base/gcc12_await.hpp.
            auto failed = start_failed(*deps, deps, opened.error());
            auto told = co_await std::move(failed);
            CO_TRY(std::move(told));
            co_return Status{};  // the messages stay pending for the next kick
        }
    }
    auto composed = co_await compose_input(deps, pending);
    auto input = CO_TRY(std::move(composed));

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
    auto starting = co_await start_turn_for(std::move(by), deps, "input", std::move(input.text));
    const bool given = CO_TRY(std::move(starting));
    // Not given: the messages stay pending for the next kick, which a turn's end or a new message sends.
    if (!given) co_return Status{};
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
    auto session = CO_TRY(std::move(opened));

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
    if (auto live = deps->live()) live->event(key_, runtime::LiveEvent{runtime::LiveEvent::Phase{runtime::LivePhase::starting}});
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
    if (turn) CO_TRY(store->end_turn(turn->id, "failed", "other: " + message, std::nullopt, std::nullopt));
    CO_TRY(set_running(*store, false));
    done_working(deps);
    co_await notice_about(std::nullopt, std::move(held), "⚠️ 无法启动 agent：" + message);
    co_return false;
}

}  // namespace orvane::session
