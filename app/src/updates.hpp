#pragma once
// The updates service: release channels, the station's version and release feed, the agent
// tools' versions and the commands that update them, and the checks that keep them known.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/json/array.hpp>
#include <boost/json/fwd.hpp>

#include <array>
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
// (the origins record, so tests aim them at loopback fakes), the blocking pool, the limit of a
// `--version` run and the clock of the periodic checks.
struct Reach {
    boost::asio::thread_pool* pool = nullptr;
    origins::Origins origins;
    std::chrono::milliseconds version_limit{20'000};
    SteadyTime time = SteadyTime::real();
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
    // Starts the periodic checks in `tasks`.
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
    // Refuses what cannot be updated here; launching the update itself is not built yet.
    Status update(std::string_view id);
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
    Updates(std::filesystem::path app, std::filesystem::path data_dir, Env env,
            std::shared_ptr<settings::Settings> settings, Origin origin, Reach reach);
    std::optional<std::string> note_refusal() const;

    std::filesystem::path app_;
    std::filesystem::path data_dir_;
    Env env_;
    std::shared_ptr<settings::Settings> settings_;
    Origin origin_;
    Reach reach_;
    bool beta_build_ = false;
    watch::Sender<std::uint64_t> changes_{std::make_shared<const std::uint64_t>(0)};
    std::uint64_t bumps_ = 0;

    mutable std::mutex items_mutex_;
    std::array<UpdateItem, 3> items_;
    struct Checks {
        std::optional<std::int64_t> checked_at;
        bool checking = false;
    };
    mutable std::mutex checks_mutex_;
    Checks checks_;
    mutable std::mutex attempted_mutex_;
    std::optional<std::string> attempted_;
    mutable std::mutex callbacks_mutex_;
    std::function<std::uint64_t()> running_count_;
    std::function<void()> login_refresh_;
};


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
// "{url}: {status}"; the transfer and the parse on the pool.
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
