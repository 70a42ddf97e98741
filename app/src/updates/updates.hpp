#pragma once
// The updates service: release channels, the station's version and release feed, the agent
// tools' versions and the commands that update them, and the checks that keep them known.
//
// Invariants:
// 1. The items (`items_`, `launching_`) change only under `items_mutex_`, which is never held
//    across a wait. Codex's download runs on the blocking pool and shows its progress from the
//    transfer's callbacks (`say_downloading`, then `say` and `changed`), so the items are also the
//    pool's; for the same reason the change counter `bumps_` is atomic. `update` tests and marks
//    an item busy in one hold, so two requests cannot both pass.
// 2. The rest of what changes lives on the loop and takes no lock: the checks' state (`checks_`),
//    the version last launched (`attempted_`) and the two callbacks are read and written only by
//    the admin API's requests, the periodic checks, the station's follower, the tools' runs and
//    the application's start, all on the loop. The other work handed to the pool reads only what
//    is constant after construction (the paths, the environment, the origin function, `reach_`).
// 3. One check runs at a time: `checking` is raised by `check` and lowered when the check ends,
//    also when it is cancelled; a call that finds it raised returns at once.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/json/array.hpp>
#include <boost/json/fwd.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "base/steady_time.hpp"
#include "base/task_group.hpp"
#include "base/watch.hpp"
#include "config.hpp"
#include "origins.hpp"

namespace orvane {
class Commands;
}
namespace orvane::settings {
class Settings;
}

namespace orvane::updates {

enum class Channel { stable, beta };

// "stable" or "beta" after trimming white space (exact case); anything else is nothing.
std::optional<Channel> channel_from(std::string_view text);
std::string_view channel_name(Channel c);

// The CHANNEL file of the release directory, read through channel_from.
std::optional<Channel> release_channel(const std::filesystem::path& app);

// The configured channel when valid, else the release's, else stable.
Channel channel_of(const std::optional<std::string>& update_channel, std::optional<Channel> release);
Channel channel_of(const std::optional<std::string>& update_channel, const std::filesystem::path& app);
Channel channel_of(const config::RawConfig& raw, const std::filesystem::path& app);

// The configuration changes of the update settings: `updateChannel` and `autoUpdate`.
void set_channel(config::RawConfig& raw, Channel channel);
void set_auto(config::RawConfig& raw, bool on);

// Saves the channel in the configuration file through a settings holder of its own (used while
// no station runs); a failure to open or save the configuration is the error.
Status set_channel_in(const std::filesystem::path& config_path, const std::filesystem::path& data_dir, Channel channel);

// The update state of one item (the station, Claude Code, Codex) as the admin page shows it.
struct SoftwareVersion {
    std::string id;    // "station", "claude" or "codex"
    std::string name;  // for people
    bool installed = false;
    std::optional<std::string> version;
    std::optional<std::string> latest;
    bool newer = false;
    bool downgrade = false;
    std::optional<Channel> channel;
    std::optional<bool> auto_update;
    bool updatable = false;
    std::optional<std::string> note;
    std::string state = "idle";  // "idle", "updating" or "failed"
    std::optional<std::string> progress;
    std::optional<std::int64_t> percent;  // 0 to 100
    std::optional<std::string> done;
    std::optional<std::string> message;
    std::optional<std::int64_t> checked_at;  // milliseconds since the epoch

    // {"id", "name", "installed", "version", "latest", "newer", "downgrade", "channel", "auto",
    // "updatable", "note", "state", "progress", "percent", "done", "message", "checkedAt"} in this
    // order; the optional ones left out when absent.
    boost::json::object serialize() const;
};

// A command that installs or updates an agent tool: a program and its arguments.
struct How {
    std::filesystem::path program;
    std::vector<std::string> args;

    // `/bin/sh` with these arguments.
    static How shell(std::vector<std::string> args);
    // Pins npm to a version: the first "<package>@latest" argument becomes "<package>@<version>",
    // and "--prefer-offline" is appended (also when nothing was replaced).
    void pin_npm_version(std::string_view package, std::string_view version);
    bool operator==(const How&) const = default;
};

// What the service knows of one item (index 0 the station, 1 Claude Code, 2 Codex). A fresh read
// fills installed, version, latest, latest_channel, how and note; the rest belongs to a run.
struct UpdateItem {
    std::optional<std::int64_t> busy;  // when the running update began (ms since the epoch)
    std::optional<std::uint64_t> percent;
    std::optional<std::string> version;
    std::optional<std::string> latest;
    std::optional<How> how;
    std::optional<std::string> note;
    std::optional<std::string> progress;
    std::optional<std::string> done;
    std::optional<std::string> message;
    bool installed = false;
    std::optional<Channel> latest_channel;
};

// The station's process environment: PATH decides where the agent tools are looked for, and the
// whole map is the environment of every command the service runs.
using Env = std::map<std::string, std::string, std::less<>>;

// Where the service reads from besides the cloud: the npm registry and the installers' addresses
// (the origins record, so tests aim them at loopback fakes), the blocking pool, the limits of the
// commands and downloads it runs, and its clocks (the steady one paces its rounds, the wall clock
// dates the station's update). Tests shorten the limits and move the clocks.
struct Reach {
    boost::asio::thread_pool* pool = nullptr;
    // Where the agent tools' `--version` runs; at once when there is none.
    Commands* commands = nullptr;
    origins::Origins origins;
    std::chrono::milliseconds version_limit{20'000};
    SteadyTime time = SteadyTime::real();
    std::function<std::int64_t()> now_ms;  // milliseconds since the epoch; the system's when unset
    // An agent tool's run, and its command from its start.
    std::chrono::milliseconds tool_limit{600'000};
    std::chrono::milliseconds command_limit{600'000};
    // `npm cache add` of Codex's build, and a download that moves no byte.
    std::chrono::milliseconds cache_limit{120'000};
    std::chrono::seconds stall{60};
};

// The record of a launched self-update, kept in run/update.started: when it began and the
// station's version then.
struct Started {
    std::int64_t at = 0;
    std::optional<std::string> from;
    // {"at":…,"from":…} compact, in this order.
    std::string to_json() const;
    // Nothing when the text is not such a record (a missing `from` is null).
    static std::optional<Started> parse(std::string_view text);
};

// What a run of an agent tool's command left: whether it exited 0, and its output lines.
struct RunOutcome {
    bool success = false;
    std::string output;
};

// The update service: what is installed and on offer for the station and both agent tools, the
// release channel and self-update switch, and the checks that refresh them.
class Updates : public std::enable_shared_from_this<Updates> {
public:
    using Origin = std::function<std::optional<std::string>()>;
    static constexpr std::size_t kStation = 0, kClaude = 1, kCodex = 2;

    static std::shared_ptr<Updates> create(std::filesystem::path app, std::filesystem::path data_dir, Env env,
                                           std::shared_ptr<settings::Settings> settings, Origin origin, Reach reach);

    // Each set once: a later call leaves the first in place.
    void set_running_count(std::function<std::uint64_t()> count);
    void set_login_refresh(std::function<void()> refresh);
    // Takes up a self-update an earlier process launched (a record at most 20 minutes old), then
    // starts the periodic checks; the update's follower and the tools' runs go to `tasks` too.
    void start(TaskGroup& tasks);

    // The three entries as clients see them: station, claude, codex.
    std::vector<SoftwareVersion> get() const;
    boost::json::array get_json_list() const;
    // Bumped after every change of the items or of the settings `get` shows.
    watch::Receiver<std::uint64_t> changes() const { return changes_.subscribe(); }
    void changed();

    // The channel in force: the configuration's, else the release's, else stable.
    Channel channel() const;
    // Saves the channel when it differs from the one in force.
    Status keep_channel(Channel channel);
    // Whether the configuration switches self-update on.
    bool auto_update() const;
    bool beta_build() const { return beta_build_; }

    boost::asio::awaitable<Status> set_auto(bool on);
    boost::asio::awaitable<Status> set_channel(Channel channel);
    // One check; a call while one runs returns at once (the running one covers it).
    boost::asio::awaitable<void> check();
    // Refuses what cannot be updated here, else launches the station's self-update or starts the
    // agent tool's run; the busy test and the mark happen in one hold of the items lock.
    boost::asio::awaitable<Status> update(std::string_view id);
    // Launches the install script for the station (from a check, or a tool's run that held it
    // back): refused while the station updates or launches already.
    boost::asio::awaitable<Status> update_station();
    // Marks the station busy since the record's time and follows the update on `executor`.
    void follow(const Started& record, const boost::asio::any_io_executor& executor);
    // Replaces an item whole.
    void put_item(std::size_t index, UpdateItem item);
    // The item's progress as a download of `label`: "正在下载 V（N MB）" with a percent when
    // the total is known, else "正在下载 V：已下 N MB". Also called on the pool (Codex's download).
    void say_downloading(std::size_t index, std::string_view label, std::uint64_t done, std::optional<std::uint64_t> total);
    // Puts Codex's build for this machine into npm's cache with `npm`: the version put there,
    // or nothing (npm then downloads it itself).
    boost::asio::awaitable<std::optional<std::string>> fetch_codex(std::filesystem::path npm);
    // An agent tool's run of `how` to its recorded end (the task `update` starts).
    static boost::asio::awaitable<void> update_runtime(How how, std::size_t index, std::shared_ptr<Updates> self);
    // The command run with its output turned into progress; its outcome or why it failed.
    static boost::asio::awaitable<Result<RunOutcome>> run_how(How how, std::size_t index, std::shared_ptr<Updates> self);
    // Shows the Claude Code installer's download until `stop` is set.
    static boost::asio::awaitable<void> watch_claude_download(std::shared_ptr<Updates> self,
                                                              std::shared_ptr<std::atomic<bool>> stop);
    // The station's step word as people read it, with the running sessions' count for "drain".
    std::optional<std::string> station_step_text(std::string_view step) const;
    const std::filesystem::path& data_dir() const { return data_dir_; }
    // The version the station should update itself to now.
    std::optional<std::string> to_update_to() const;

    // Fresh reads of the station's entry and an agent tool's (index 1 or 2).
    boost::asio::awaitable<UpdateItem> read_station(Channel channel);
    boost::asio::awaitable<UpdateItem> read_runtime(std::size_t index);

    // Item operations: each changes one item under the lock, then signals.
    void begin(std::size_t index);
    void finish(std::size_t index, std::optional<std::string> message, std::optional<std::string> done);
    void progress(std::size_t index, std::optional<std::string> text, std::optional<std::uint64_t> percent);
    // Only while busy and only when the text or percent differs.
    void say(std::size_t index, std::string text, std::optional<std::uint64_t> percent);
    void clear_done(std::size_t index);
    // Claude Code when busy, else Codex when busy.
    std::optional<std::size_t> runtime_busy() const;

    // What the station last started updating itself to.
    void set_attempted(std::optional<std::string> version);
    std::optional<std::int64_t> checked_at() const;
    // The periodic checks: the first at once, then every 600 s; with self-update off a round is
    // skipped until six hours passed since this task's last check.
    static boost::asio::awaitable<void> check_loop(std::weak_ptr<Updates> weak, SteadyTime time);

private:
    // The check once claimed. Apart from `check`, so that a call finding a check running awaits
    // only a small coroutine frame, not this one's (its items and the three reads at once).
    // `armed` is the caller's: cleared once the flag went down here.
    boost::asio::awaitable<void> run_check(bool& armed);
    // The station's launch once claimed: fetches and runs the install script.
    boost::asio::awaitable<Status> launch_station();
    // Under the items lock: refuses a station that updates or launches, else marks it launching.
    std::optional<std::string> claim_station_locked();
    void drop_launch();
    std::int64_t now_ms() const;
    static boost::asio::awaitable<void> follow_station_update(std::weak_ptr<Updates> weak, Started record);

    Updates(std::filesystem::path app, std::filesystem::path data_dir, Env env,
            std::shared_ptr<settings::Settings> settings, Origin origin, Reach reach);
    std::optional<std::string> note_refusal() const;

    // Constant after construction.
    std::filesystem::path app_;
    std::filesystem::path data_dir_;
    Env env_;
    std::shared_ptr<settings::Settings> settings_;
    Origin origin_;
    Reach reach_;
    bool beta_build_ = false;
    // The release directory's CHANNEL, read once: the page asks for the list often, and the
    // release's channel changes only with a new build, which a new process runs.
    std::optional<Channel> release_channel_;
    // Safe from any thread by itself.
    watch::Sender<std::uint64_t> changes_{std::make_shared<const std::uint64_t>(0)};

    // Also the pool's (Codex's download shows its progress): the items locked, bumps_ atomic.
    std::atomic<std::uint64_t> bumps_{0};
    mutable std::mutex items_mutex_;
    std::array<UpdateItem, 3> items_;
    // Set from the station's claim until its follower starts (busy) or the launch fails.
    bool launching_ = false;

    // Loop only.
    // Where the follower and the tools' runs are spawned (set by start).
    TaskGroup* tasks_ = nullptr;
    struct Checks {
        std::optional<std::int64_t> checked_at;
        bool checking = false;
    };
    Checks checks_;
    std::optional<std::string> attempted_;
    std::function<std::uint64_t()> running_count_;
    std::function<void()> login_refresh_;
};


// The three items: id, name for people, command and npm package of the agent tools, and their
// Homebrew name.
struct ItemFacts {
    std::string_view id;
    std::string_view name;
    std::string_view command;
    std::string_view package;
    std::string_view brew;
};
const ItemFacts& item_facts(std::size_t index);

// The station's update texts: a step word's progress ("drain" with the running count when it is
// not 0), the done text after a successful update (from the version before and the release's now),
// and the percentage of a download's progress line at the end of `update.log`.
std::optional<std::string> station_step_text(std::string_view step, std::uint64_t running);
std::string station_done_text(const std::filesystem::path& app, const std::optional<std::string>& from,
                              std::string_view step);
std::optional<std::uint64_t> download_percent(const std::filesystem::path& log);

// The install script is fetched only over HTTPS, or plain HTTP from a loopback address.
Status install_script_origin_allowed(std::string_view origin);

// An agent tool's output line as progress ("正在下载…", "正在安装…"), exact and case-sensitive.
std::optional<std::string> step_of(std::string_view line);
// A failure text from a command's output: its last four non-blank lines cut to their last 600
// characters, or "更新失败，没有输出".
std::string tail(std::string_view output);
// npm's name of this machine's platform ("linux-x64", "darwin-arm64").
std::string_view platform();
// The size a release manifest gives for the platform.
std::optional<std::uint64_t> platform_size(const boost::json::value& manifest, std::string_view platform);
// Whole megabytes, halves rounded up.
std::uint64_t megabytes(std::uint64_t bytes);

// "0.1." and the digits of the BUILD file in `dir` (trimmed); nothing when missing or not all digits.
std::optional<std::string> station_version(const std::filesystem::path& dir);

// The path's grandparent when it has one, else the path itself.
std::filesystem::path app_of(const std::filesystem::path& path);

// The release feed of a channel below a cloud origin (the origin used as it is).
std::string feed(Channel channel, std::string_view origin);

// The runs of ASCII digits in the text, in order (a run too long for 64 bits counts as 0).
std::vector<std::uint64_t> version_parts(std::string_view text);
// Whether b is newer than a, comparing their parts.
bool newer(std::string_view a, std::string_view b);
// The first word that reads as a dotted version, leading "v"s dropped.
std::optional<std::string> version_in(std::string_view text);

// GETs a JSON document: the whole request limited to 15 s, an answer outside 2xx an error
// "{url}: {status}"; the transfer waits on the loop, the parse runs on the pool.
boost::asio::awaitable<Result<boost::json::value>> get_json(boost::asio::thread_pool& pool, std::string url);

// A command found on the PATH of `env`: the path as found and its resolved form.
struct FoundCommand {
    std::filesystem::path path;
    std::filesystem::path real;
};
std::optional<FoundCommand> find_command(std::string_view name, const Env& env);

// The command that updates (a found tool) or installs (a missing one) the agent tool at `index`,
// or the note why none can be given here.
using HowOrNote = std::variant<How, std::string>;
HowOrNote how_to_update(std::size_t index, const FoundCommand& found, const Env& env, const origins::Origins& origins);
HowOrNote how_to_install(std::size_t index, const Env& env, const origins::Origins& origins);
HowOrNote how_for_standalone(const FoundCommand& found, const origins::Origins& origins);

}  // namespace orvane::updates
