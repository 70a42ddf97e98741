#pragma once
// The hub: the one shared object that ties chats, threads and sessions together. It keeps one
// actor per session, the holds that keep sessions from starting turns, what it knows of each
// profile's health and picks, and answers the actors as their `SessionDeps`.
#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/watch.hpp"
#include "base/task_group.hpp"
#include "chat/chat.hpp"
#include "hub/titles.hpp"
#include "live.hpp"
#include "pool.hpp"
#include "profiles.hpp"
#include "session/session.hpp"

namespace orvane::config {
struct Config;
struct Connect;
}
namespace boost::asio {
class thread_pool;
}
namespace orvane::chat::internal {
class InternalChat;
}
namespace orvane {
class AsyncMutex;
}
namespace orvane::mcp {
struct Tool;
}
namespace orvane::jobs {
class Jobs;
}
namespace orvane::machine_sessions {
struct MachineRoots;
struct MachineSession;
}
namespace orvane::thumbs {
class Scanner;
}
namespace orvane::store {
struct ThreadPage;
}

namespace orvane::hub {

enum class StateKind : std::uint8_t;

struct HandedHub;

// Station: a hand-over or a drain; Workspace: out of a workspace; Starting: the start's connects
// and its recovery of cut-off turns are not done yet.
enum class HoldReason : std::uint8_t { Station = 0, Workspace = 1, Starting = 2 };

using ConfigFn = std::function<std::shared_ptr<const config::Config>()>;
using ChatsFn = std::function<std::shared_ptr<chat::ChatSurface>(std::string_view connect)>;
// The address of a session's page in the workspace's web app; none out of a workspace.
using LinkFn = std::function<std::optional<std::string>(std::string_view key)>;
using HealthFn = std::function<pool::ProfileHealth(std::string_view profile)>;

// How long a spend mark counts.
inline constexpr std::int64_t kSpentMs = 3'600'000;

// The idle Claude sessions to end, as indexes into `idle` (idle times in ms, in table order):
// the longest idle first, only as many as exceed `max_warm`, none idle for less than `warm_ms`.
std::vector<std::size_t> to_evict(std::span<const std::int64_t> idle, std::uint32_t max_warm, std::uint64_t warm_ms);

// A person's message that stops a session's turn: "-stop" in any letter case, after any leading
// mentions, with white space around.
bool is_stop_command(std::string_view text);
// The configured connect with this id, or "unknown connect {}".
Result<const config::Connect*> connect_of(const config::Config& config, std::string_view id);
// The configured profile with this id; null when none.
const config::Profile* profile_by_id(const config::Config& config, std::string_view id);
// The live hub's lookups. Where the session's transcript is: nothing when its row is missing or
// cannot be read, its profile is not configured, its runtime is neither "claude" nor "codex", or
// it has no runtime session yet. Blocking (the store, and a directory walk for Codex).
std::optional<live::LiveHub::Where> live_transcript_of(store::Store& store, const config::Config& config,
                                                       std::string_view key);
// The session's own chat posts as timeline entries, oldest first; empty when the store fails.
std::vector<transcript::TimelineEntry> live_posts_by(store::Store& store, std::string_view key);
// Both as the live hub takes them, on the store and the configuration current at each call.
live::LiveHub::TranscriptOf live_transcript_lookup(std::shared_ptr<store::Store> store, ConfigFn config);
live::LiveHub::PostsOf live_posts_lookup(std::shared_ptr<store::Store> store);
// "session {key} runs an unknown runtime {runtime}".
Error unknown_runtime(std::string_view key, std::string_view runtime);

// Whether the turn failed because an allowance ran out.
bool is_rate_limit_failure(const std::optional<store::TurnSummary>& turn);

// Whether a profile in this health may keep or take a session: the pool's rule.
bool serves(const pool::ProfileHealth& health);
// The profiles that run the runtime, in the configuration's order.
std::vector<pool::ProfileRef> profiles_of(const config::Config& config, RuntimeKind kind);

// ---- Session keys and directories
// The key of a thread's session on a multi-session connect: "{connect}:{channel}:{thread_ts}".
std::string session_key(std::string_view connect, std::string_view channel, std::string_view thread_ts);
// "{connect}:s-" and 8 hexadecimal digits from the system's randomness.
Result<std::string> new_single_session_key(std::string_view connect);
// "tovik:c-" and 10 hexadecimal digits from the system's randomness.
Result<std::string> new_station_session_key();
// 24 random bytes in URL-safe base64 without padding.
Result<std::string> new_session_token();
// `<data>/sessions/<connect>/<name>/workspace`: the name is "{channel}-{thread_ts}" (dots made
// dashes) for a session bound to a thread, else the key without "{connect}:".
std::filesystem::path session_workspace(const std::filesystem::path& data_dir, std::string_view connect,
                                        std::string_view key, const chat::ThreadRef* thread);

// Makes the session's directory and the shared repositories directory.
Status make_session_dirs(const config::Config& config, const std::filesystem::path& workspace);

// The row of a new session of the station's own chat: a random key, its directories made, a new
// token and now for both times; the caller fills in the rest and inserts it.
Result<store::SessionRow> new_station_row(const config::Config& config);

// What the admin API asks of a new session.
struct NewSessionRequest {
    RuntimeKind runtime = RuntimeKind::claude;
    std::optional<std::string> created_by;
    std::optional<std::string> profile;
    std::optional<std::string> model;
    std::optional<std::string> effort;
    std::optional<std::string> title;
    std::optional<std::string> client_key;
};

// Removes the rebuildable directories of an archived session's own directory, unless a turn runs
// in it (`running`: what the session's actor says) or an active session shares the directory:
// the bytes freed. Blocking; it reads only the store and the files, so it runs on the pool.
std::uint64_t clean_room(store::Store& store, const std::filesystem::path& data_dir, std::string_view key,
                         bool running);

// How long a client key answers, in ms.
inline constexpr std::int64_t kClientKeyMs = 600'000;
// Whether a client key recorded at `at` still answers at `now`.
inline bool client_key_counts(std::int64_t at, std::int64_t now) { return now - at < kClientKeyMs; }

// Invariants:
// 1. The hub lives on the event loop: every member function runs there, and its tables take no
//    locks. Work it hands to the blocking pool gets values read on the loop (the store, paths,
//    what an actor said) and never the hub itself; `clean_room` is such work.
// 2. `actors_` holds at most one actor per key; get-or-create runs without a wait, so it is
//    atomic per key, and entries leave only when their session is deleted or when `shutdown`
//    has closed them (actors end while the loop still runs, not with the hub).
// 3. The hub is held while `holds_` is not empty; actors are released and pending sessions
//    kicked only when the last reason leaves it.
// 4. Actors hold the hub weakly (as `SessionDeps`), and so do its timers: nothing the hub starts
//    keeps it alive.
// 5. A spend mark counts for `kSpentMs`, and only while no quota reading of the profile was
//    taken after it; a mark that no longer counts is dropped when next read.
// 6. `titles_` holds at most one held title per thread, and a titling task runs for a thread
//    exactly while its entry is in the table: the task is started with the entry and ends once
//    it took the entry out (or the hub is gone). A later title replaces the held one.
// 7. Every task the hub starts in the background (idle timers, titling, link posts, tidying after
//    an archive) runs in `tasks_`, on the loop. `shutdown` stops the group before it closes the
//    actors and waits for it (under a limit, stragglers logged) after the drivers shut down,
//    while the loop still runs; nothing the hub started runs after that.
class Hub final : public session::SessionDeps, public std::enable_shared_from_this<Hub> {
public:
    struct Wiring {
        boost::asio::any_io_executor executor;
        // The Claude driver, then the Codex driver; a later one of a kind replaces an earlier.
        std::vector<std::shared_ptr<runtime::AgentDriver>> drivers;
        std::string mcp_url;
        ConfigFn config;
        std::shared_ptr<store::Store> store;
        ChatsFn chats;
        std::shared_ptr<chat::internal::InternalChat> internal_chat;
        LinkFn link;
        // Compression and directory walks run here; inline on the caller when absent.
        boost::asio::thread_pool* pool = nullptr;
        // The ThumbHash and thumbnails of posted images; without it they get neither.
        std::shared_ptr<thumbs::Scanner> images;
        // The station's environment, which locates the machine's logins (never attached); the
        // process's own when absent.
        std::optional<profiles::Env> env;
    };
    static std::shared_ptr<Hub> create(Wiring wiring);
    ~Hub() override;

    std::shared_ptr<const config::Config> config() const { return config_(); }

    // ---- Actors
    Result<std::shared_ptr<session::SessionActor>> actor(const store::SessionRow& row);
    // "running", "warm" or "cold".
    std::string process_state(std::string_view key);
    // The process state of every session that is not cold, by key.
    std::map<std::string, std::string, std::less<>> live_states();
    // Sessions whose actor runs a turn.
    std::uint64_t running();
    void need(std::string_view key, std::string_view text);
    void about(std::string_view key, const std::optional<store::TurnAbout>& about);
    // Ends the idle Claude runtimes beyond the configured number.
    void trim_warm();
    // The session became idle: the trim runs now and again once the warm time has passed.
    void idle_now(std::string_view key);

    // The station left its workspace: idle timers end and adopted sessions are forgotten.
    boost::asio::awaitable<void> suspend_all();
    // The hub's part of the station's stop: timers end, then every driver shuts down at once.
    boost::asio::awaitable<void> shutdown();

    // ---- Sessions and threads
    // Queues a notice for the session's agent.
    Status notify(std::string_view key, std::string notice);
    // Resumes turns cut off by a restart and kicks sessions with messages waiting; adopted
    // sessions are left to their actors, and the adopted set is emptied.
    Status recover();
    // Hands entry `n` of a thread, already stored, to the sessions `keys`: each newly given it
    // is kicked, or stopped when the text is a stop command.
    Status hand_over(std::int64_t thread, std::int64_t n, const std::vector<std::string>& keys, std::string_view text);
    // Stores a person's message in a built-in chat thread and hands it to the thread's sessions.
    Result<std::int64_t> say(std::int64_t thread, std::string_view author, std::string_view text,
                             std::vector<store::Attachment> attachments, std::vector<store::Quote> quotes,
                             std::optional<std::string> client);
    // A new built-in chat of the session: its home chat when it has none yet.
    Result<store::ThreadRow> open_chat(std::string_view key, std::string_view created_by,
                                       std::optional<std::string> title);
    // Whether the user is the bot of a running connect.
    bool own_bot(const config::Config& config, std::string_view user);
    // The `surface` of a connect's threads.
    std::string surface(std::string_view connect);
    void adopt(std::string key);

    // ---- Reading conversations and histories, posting
    // A chat an agent names: a session (with the history entry a link pointed at) or a thread.
    struct Named {
        std::optional<std::string> session;
        std::optional<std::uint64_t> entry;
        std::optional<store::ThreadRow> thread;
    };
    // A chat link, a thread address or a session key, read as a chat of this station.
    Result<Named> named(std::string_view chat);
    // The session's home chat, else the thread it last heard from.
    Result<store::ThreadWithConnect> session_thread_of(std::string_view key);
    // Copies the files into the session's uploads, checked, as a post's attachments.
    boost::asio::awaitable<Result<std::vector<store::Attachment>>> attach(std::string key, std::vector<std::string> files);
    // Runs `work` on the blocking pool (inline when the hub has none) and gives its result.
    boost::asio::awaitable<Result<std::string>> on_blocking(std::function<Result<std::string>()> work);

    // ---- Holds
    void hold(HoldReason reason);
    void release(HoldReason reason);

    // ---- Chats
    // The running chat of a connect, or "connect {} is not connected".
    Result<std::shared_ptr<chat::ChatSurface>> chat_of(std::string_view connect);
    // `chat_of`, once the station's connects have started: an agent handed over in the middle of
    // its turn may post before they are back. The wait is capped (`kConnectsStartWait`).
    boost::asio::awaitable<Result<std::shared_ptr<chat::ChatSurface>>> chat_started(std::string connect);
    // Whether the station is starting its connects now; posts wait while it is.
    void connects_starting(bool starting);
    static constexpr std::chrono::seconds kConnectsStartWait{30};
    std::optional<std::string> link(std::string_view key) const { return link_(key); }

    // ---- Jobs
    // Links the jobs service, held weakly: what needs it does nothing before or once it is gone.
    void set_jobs(const std::shared_ptr<jobs::Jobs>& jobs);
    std::shared_ptr<jobs::Jobs> jobs() const;

    // ---- Profiles (hub/profile_choice.cpp)
    void set_profile_health(HealthFn health);
    // The health source's record, with `spent` set while the profile's spend mark counts.
    pool::ProfileHealth health_of(std::string_view profile);
    Result<pool::ProfileRef> pick(std::span<const pool::ProfileRef> candidates, std::optional<std::string_view> model,
                                  bool strict);
    std::int64_t last_picked_of(std::string_view profile);

    // ---- Agent tools
    // The chat tools in the order agents see them (their table, and their operations: hub/tools.hpp).
    // Each handler holds the hub weakly and answers "the station is shutting down" once it is gone.
    static std::vector<mcp::Tool> tools(std::weak_ptr<Hub> hub);
    // What chat_list keeps between calls, on the loop: its time bound for a page read on the loop,
    // and how many calls skip that read after one that ran out of time (each such try costs the
    // loop the whole bound for nothing); its last answers from pages the store kept (a kept page
    // never changes, and holding it here keeps its address from naming another): the same session
    // asking for the same number of the same page gets the same text, written once. A few, for the
    // agents calling.
    struct ListMemo {
        static constexpr std::chrono::microseconds kQuickPageBudget{200};
        static constexpr std::uint32_t kQuickPageRest = 100;
        std::uint32_t quick_page_rest = 0;
        struct Text {
            std::shared_ptr<const store::ThreadPage> page;
            std::string key;
            std::int64_t limit = 0;
            std::string text;
        };
        static constexpr std::size_t kTexts = 8;
        std::vector<Text> texts;
    };
    ListMemo& list_memo() { return list_memo_; }
    // What a post's images are scanned with, and the station's environment.
    const std::shared_ptr<thumbs::Scanner>& images() const { return images_; }
    const profiles::Env& env() const { return env_; }
    // A thread's earlier messages as `reader` reads them, oldest first, from the tool arguments
    // "limit" (1 to 200, 30 when not given) and "before" (a message ts); `naming` names the
    // thread in errors; people are named through the chat of `connect`.
    boost::asio::awaitable<Result<std::string>> earlier_messages(store::ThreadRow thread, std::string reader,
                                                                 std::string connect, std::string naming,
                                                                 boost::json::object args);

    // ---- Addressing and declared endings
    // The session's thread that `to` names by its address "CHANNEL/THREAD_TS"; refusals list
    // the session's threads.
    Result<store::ThreadWithConnect> target(std::string_view key, const boost::json::value* to);
    // The session's threads as "CHANNEL/THREAD_TS, …", the one joined last first; "none yet".
    std::string thread_list(std::string_view key);
    // Hands an agent's stored post (entry `n`) to the thread's other sessions.
    Status shared(std::int64_t thread, std::int64_t n, std::string_view poster, std::string_view text);
    // The session's actor when it has one; none is made.
    std::shared_ptr<session::SessionActor> actor_of(std::string_view key);
    // Tells the session's actor how its turn ends (`detail`: the wait in seconds, for waiting);
    // a session without an actor records nothing.
    void declare(std::string_view key, StateKind kind, std::uint64_t detail);
    // Why a state declared now would be recorded nowhere, for the agent: the session has no actor
    // here, or no turn runs on it. None while a turn runs.
    std::optional<std::string_view> unrecorded_state(std::string_view key);

    // ---- SessionDeps
    std::shared_ptr<store::Store> store() override { return store_; }
    std::shared_ptr<chat::ChatSurface> chat(std::string_view connect) override;
    Result<std::shared_ptr<runtime::AgentDriver>> driver(RuntimeKind runtime) override;
    Result<std::shared_ptr<const config::Profile>> run_on(std::string_view key) override;
    Result<std::optional<std::pair<std::string, std::string>>> spend(std::string_view key) override;
    std::string mcp_url() override { return mcp_url_; }
    std::filesystem::path repos_dir() override;
    std::filesystem::path memory_path() override;
    std::uint32_t max_nudges() override;
    bool background_on_message(std::string_view key) override;
    std::shared_ptr<live::LiveHub> live() override { return live_; }
    void idle(std::string_view key) override { idle_now(key); }
    bool held() override;
    // Stops the session's running jobs and watches (a service that is not watched stays up);
    // never fails: a job that could not be stopped is logged.
    boost::asio::awaitable<Status> stop_jobs(std::string key) override;
    // Stops every running job and service of the session, and every service waiting to start
    // again; never fails, as above.
    boost::asio::awaitable<Status> stop_all_jobs(std::string key);

    // ---- Archiving (hub/archive.cpp); `by` is "manual" or "auto"
    // Archives (keeping a compressed copy of the agent's transcript, then ending the warm runtime
    // and removing rebuildable build output in the background) or restores one session.
    boost::asio::awaitable<Status> archive_by(std::string key, bool archived, std::string by);
    boost::asio::awaitable<Status> archive(std::string key, bool archived);
    // A chat of the built-in chat: its home session is archived, a chat of no session hidden.
    boost::asio::awaitable<Status> archive_chat(std::int64_t thread, bool archived);
    // Archives the sessions and chats of their own that idled the configured time.
    boost::asio::awaitable<Status> auto_archive(std::int64_t now);
    std::filesystem::path transcript_copy(std::string_view key) const;
    // `clean_room` for the session, with whether its actor runs a turn read here. Blocking.
    std::uint64_t clean_rebuildable(std::string_view key);

    // ---- Admin operations (hub/admin.cpp)
    // Ends the session's actor, jobs and services, then deletes its rows, transcript copy and
    // own directory.
    boost::asio::awaitable<Status> delete_session(std::string key);
    // Stops the session's turn (an actor is made when it has none).
    boost::asio::awaitable<Status> stop_turn(std::string key);
    // Ends the session's warm runtime, when it has an actor.
    boost::asio::awaitable<void> evict(std::string key);
    // Changes the session's profile, model or effort; every check runs before anything changes.
    // A setting is not given (none), cleared (none inside, or empty text) or a text.
    using Setting = std::optional<std::optional<std::string>>;
    boost::asio::awaitable<Status> configure(std::string key, Setting profile, Setting model, Setting effort);
    // Waits until every actor was found settled three times in a row, 50 ms apart.
    boost::asio::awaitable<Status> settle(std::chrono::milliseconds limit);
    // The hub's part of the hand-over record: the drivers' state, then each session worth
    // carrying, snapshotted (which marks it handed). A driver failing before any handed real
    // state releases the station's hold and fails "{} would not hand over".
    boost::asio::awaitable<Result<HandedHub>> hand_off();

    // ---- Titles (hub/titles.cpp)
    // Takes an agent's proposed title for the chat: the note for the agent (possibly empty).
    Result<std::string> name_chat(std::int64_t thread, std::string_view proposed);
    Result<Retitle> may_retitle(std::int64_t thread, std::string_view title);
    // Whether any session of the thread has a running job.
    Result<bool> jobs_running(std::int64_t thread);
    // Holds the title until nobody is reading the chat; starts the thread's titling task when no
    // title was held for it.
    void title_later(std::int64_t thread, std::string title);
    // One check of a titling task at time `now`: false while the chat is still being read (the
    // task checks again later), true once the held title was handled.
    bool title_check(std::int64_t thread, std::int64_t now);
    std::optional<std::string> held_title(std::int64_t thread);
    // Tests shorten the time between a titling task's checks.
    void set_title_period_for_test(std::chrono::milliseconds period) { title_period_ = period; }
    // ---- Session creation
    // Makes the row of a connect's new session, on the profile the connect binds when it can.
    Status create_session(const config::Config& config, std::string_view key, const config::Connect& connect,
                          bool single, const std::optional<chat::ThreadRef>& thread,
                          std::optional<std::string> title, std::optional<std::string> created_by);
    // Binds a single-session connect to the given session, or to a new one; the bound key.
    Result<std::string> bind_single(std::string_view connect, std::optional<std::string> key,
                                    std::optional<std::string> title, std::optional<std::string> created_by);
    // A new session of the admin API, with its first built-in chat.
    Result<std::pair<std::string, store::ThreadRow>> new_session(NewSessionRequest request);
    // The effort levels every matching profile offers for the model.
    std::vector<std::string> model_efforts(RuntimeKind runtime, std::optional<std::string_view> model,
                                           std::optional<std::string_view> profile);
    // The client key the session's creator sent, while it counts.
    std::optional<std::string> client_key(std::string_view key);
    // Lets a session follow a thread of the built-in chat.
    Status add_to_thread(std::int64_t thread, std::string_view key);

    // ---- Continuing the machine's own conversations (hub/continue.cpp)
    // A new session that carries on one of the machine's conversations on a copy of its
    // transcript, with its chat, the station's note in it, read by the creator; a conversation
    // already continued gives its session (restored when archived) and home chat. The copy and
    // the reading of the transcript run on the blocking pool; continues run one at a time.
    boost::asio::awaitable<Result<std::pair<std::string, store::ThreadRow>>> continue_machine_session(
        machine_sessions::MachineRoots roots, machine_sessions::MachineSession from,
        std::optional<std::string> created_by);

    // ---- Inbound messages
    // A chat event of a connect: a message is accepted, an edit recorded.
    boost::asio::awaitable<Status> inbound(std::string connect, chat::ChatEvent event);
    // Takes the thread's permit (in arrival order) and accepts the message while holding it.
    boost::asio::awaitable<Status> accept(std::string connect, chat::InboundMessage message);
    // Stores the message, making its session and thread when needed, and hands it to the
    // thread's sessions. Only while the thread's permit is held.
    boost::asio::awaitable<Status> accept_in_turn(std::string connect, chat::InboundMessage message);
    // Opens a thread the store does not know, with what it said before the message.
    boost::asio::awaitable<Result<store::ThreadRow>> open_slack_thread(std::shared_ptr<chat::ChatSurface> chat,
                                                                       std::string surface,
                                                                       chat::InboundMessage message,
                                                                       std::string creator);
    // Threads with a message being accepted or waiting for its turn.
    std::size_t threads_in_turn();

private:
    explicit Hub(Wiring wiring);
    std::vector<std::shared_ptr<session::SessionActor>> actor_snapshot();
    // Restores an archived session: its row and transcript copy; nothing waits.
    Status restore(std::string_view key, std::string_view by);
    // Profile ids of the sessions whose actor is not cold.
    std::vector<std::string> busy_profiles();
    // Wakes the sessions that entry `n` of a thread was newly queued for (`fresh`, in order; the
    // store marked them active as it queued it): each is kicked, or stopped when the text is a
    // stop command. A session whose row is gone is skipped. With `followers`, `fresh` are the
    // thread's followers at the commit just made, in this step of the loop: their rows are there
    // (a session's row and its following go in one deletion, made on the loop), and a row is read
    // only to make a session's actor.
    Status wake(std::int64_t thread, std::int64_t n, const std::vector<std::string>& fresh, std::string_view text,
                bool followers = false);

    const boost::asio::any_io_executor ex_;
    const std::string mcp_url_;
    const ConfigFn config_;
    const std::shared_ptr<store::Store> store_;
    const ChatsFn chats_;
    const std::shared_ptr<chat::internal::InternalChat> internal_chat_;
    const LinkFn link_;
    boost::asio::thread_pool* const pool_;
    const std::shared_ptr<thumbs::Scanner> images_;
    const profiles::Env env_;
    std::map<RuntimeKind, std::shared_ptr<runtime::AgentDriver>> drivers_;
    // The station's one live hub (lives on the loop too); closed and stopped by `shutdown`.
    const std::shared_ptr<live::LiveHub> live_;
    // Everything below is loop only (invariant 1).
    // The background tasks (invariant 7).
    TaskGroup tasks_;
    ListMemo list_memo_;

    std::map<std::string, std::shared_ptr<session::SessionActor>, std::less<>> actors_;
    struct IdleTimer {
        std::uint64_t gen = 0;
        std::function<void()> abort;
    };
    std::map<std::string, IdleTimer, std::less<>> idle_timers_;
    // Aborts every idle timer and empties their table.
    void abort_timers();
    std::uint64_t timer_serial_ = 0;
    std::shared_ptr<const HealthFn> health_;
    std::weak_ptr<jobs::Jobs> jobs_;
    std::map<std::string, std::int64_t, std::less<>> last_picked_;
    std::map<std::string, std::int64_t, std::less<>> spent_;
    std::set<HoldReason> holds_;
    watch::Sender<bool> connects_starting_{std::make_shared<const bool>(false)};
    std::set<std::string, std::less<>> adopted_;
    struct HeldTitle {
        std::string title;
        // Cancels the titling task's sleep (at shutdown).
        std::function<void()> abort;
    };
    std::map<std::int64_t, HeldTitle> titles_;
    std::chrono::milliseconds title_period_ = kTitleCheck;
    // Wakes every titling task so that it ends.
    void abort_titles();
    // Whether the connect a session's latest thread came through is running.
    bool reachable(const store::SessionRow& row);

    // ---- Session creation
    struct ClientKey {
        std::string key;
        std::int64_t at = 0;
    };
    std::map<std::string, ClientKey, std::less<>> client_keys_;

    // ---- Continuing the machine's own conversations
    // Held by a continue from its check for an earlier session until its session is made.
    const std::unique_ptr<AsyncMutex> continuing_;

    // ---- Inbound messages
    // One permit per thread ("surface\0channel\0thread_ts"), while a message of it is accepted
    // or waits; the last one to finish removes the entry.
    std::map<std::string, std::shared_ptr<AsyncMutex>, std::less<>> permits_;
    // The latest messages ("surface\0channel\0ts") told that their session could not be made,
    // oldest first: Slack delivers a mention twice (as a mention and as a message), and one
    // message is answered once.
    std::deque<std::string> announced_;
    // Whether the message was told already; the thread's permit orders the two deliveries.
    bool announced(const std::string& message);
    // Notes the message as told, forgetting the oldest beyond the bound.
    void note_announced(std::string message);
};

}  // namespace orvane::hub
