#pragma once
// Signing a profile in through the agent tool's own login command, from the admin pages: the
// command runs in the profile's home with browser opening suppressed, its output is followed for
// the sign-in address (and Codex's user code), the member types back Claude Code's authorisation
// code, and the outcome becomes the job's state. One `LoginJob` per profile (or per new-profile
// sign-in id); every change is announced on a broadcast of the changed ids.
//
// Invariants:
// 1. A profile has at most one running job (the running table); a job is either running or its
//    final form is in the ended table. A later `start` of the profile removes the ended entry.
// 2. The manager lives on the event loop: the admin API, the jobs' tasks and the application's
//    stop all call it there, so its tables take no lock. The only lock is a job's code entry (its
//    standard input), held across the write of a code so that two codes never interleave.
// 3. Each job has a serial (1, 2, …). The tasks of a job (its two output readers and the waiter,
//    spawned together, and its time limit) act only while the running job of their profile still
//    has their serial: a replaced job's late output and exit change nothing.
// 4. Ended jobs never change again. Ending a running job (`finish`) sends SIGTERM to the command's
//    process group unless the command was seen to exit, and SIGKILL to what of the group is left
//    after `end_grace` (in the ends group, which `shutdown` lets finish); it aborts the time limit
//    and announces the profile.
// 5. The tasks hold the manager weakly and run in its task group, which `shutdown` stops.
// 6. The latest command of each profile has a flag (the exits table) that its waiter sets once the
//    command exited and its output ended; an ended job's command may still be exiting.
// Codes and tokens are never logged: the log lines name the profile, runtime, state and error.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/broadcast.hpp"
#include "base/error.hpp"
#include "base/steady_time.hpp"
#include "base/task_group.hpp"
#include "base/watch.hpp"
#include "no_keychain.hpp"
#include "runtime/kinds.hpp"
#include "shapes.hpp"

namespace boost::asio {
class thread_pool;
}
namespace boost::json {
class value;
}
namespace orvane::config {
struct Profile;
}

namespace orvane::login {

// The programs run for logins: names looked up on the command's PATH, or paths.
struct LoginCommands {
    std::string claude = "claude";
    std::string codex = "codex";

    // The program of the runtime's login.
    const std::string& of(RuntimeKind runtime) const;
};

enum class LoginState { starting, needs_code, needs_approval, verifying, done, failed, cancelled };
std::string_view state_name(LoginState state);

struct LoginJob {
    std::string profile;
    RuntimeKind runtime = RuntimeKind::claude;
    LoginState state = LoginState::starting;
    std::optional<std::string> url;
    std::optional<std::string> user_code;
    std::optional<std::string> error;  // why it failed, for people
    std::int64_t started_at = 0;       // milliseconds since the epoch
    std::int64_t expires_at = 0;       // started_at + 15 minutes

    // {"profile", "runtime", "state", "url", "userCode", "error", "startedAt", "expiresAt"} in this
    // order, absent values as null.
    boost::json::value serialize() const;
};

// A job's time limit.
inline constexpr std::chrono::milliseconds kLoginLimit{900'000};
// How long an ended job's command has after SIGTERM before what is left of its group is killed.
inline constexpr std::chrono::milliseconds kEndGrace{3'000};
// How much of a command's cleaned output a job keeps, in characters.
inline constexpr std::size_t kOutputChars = 8'000;
// The Codex identity provider's device pages begin with this.
inline constexpr std::string_view kCodexDeviceOrigin = "https://auth.openai.com/";

struct Options {
    // Milliseconds since the epoch; the wall clock when empty.
    std::function<std::int64_t()> now;
    // The time limit, measured by `time` (tests give a short one and their own clock).
    std::chrono::milliseconds limit = kLoginLimit;
    SteadyTime time = SteadyTime::real();
    // A command's grace between SIGTERM and SIGKILL (real time: a real process is given it).
    std::chrono::milliseconds end_grace = kEndGrace;
    // The keychain refusal put first on a Claude login's PATH.
    no_keychain::Keychain keychain;
};

// Finds the sign-in address (and Codex's user code) in a command's cleaned output as it grows,
// keeping its last `kOutputChars` characters. Each character is looked at a bounded number of
// times, whatever the size of the chunks: a match found in a word is remembered until its
// matched part leaves the window.
class OutputScan {
public:
    explicit OutputScan(RuntimeKind runtime);

    // Appends cleaned text (valid UTF-8).
    void append(std::string_view text);
    // The kept output.
    std::string_view output() const { return std::string_view(text_).substr(front_); }

    struct Found {
        std::string url;
        std::optional<std::string> user_code;
    };
    // Claude Code: the authorize address once the output also asks to paste the code. Codex: the
    // device address and the user code once both are there.
    std::optional<Found> found() const;

private:
    struct Word {
        std::uint64_t start = 0;  // where the word starts, in bytes since the output began
        std::optional<std::uint64_t> https;
        bool authorize = false;  // Claude: "/oauth/authorize?" after "https://"
        bool device = false;     // Codex: "device" after "https://"
        bool origin = false;     // Codex: the part from "https://" begins with the device origin
        char last = 0;
    };
    struct Address {
        std::uint64_t from, to;
    };
    struct Token {
        std::uint64_t piece_start = 0;
        std::size_t prev_len = 0, piece_len = 0;
        bool prev_upper = false, piece_upper = true;
        std::uint64_t prev_start = 0;
        bool found = false;
    };
    struct Code {
        std::uint64_t from;
        std::size_t a, b;  // lengths of the two pieces
    };

    void take(char c);
    void close_word();
    void close_piece();
    bool ends_with(std::string_view s) const;
    std::optional<Address> address_of(const Word& w, std::uint64_t end) const;
    std::string_view slice(std::uint64_t from, std::uint64_t to) const;
    std::uint64_t window_start() const { return total_ - (text_.size() - front_); }
    std::optional<Code> code_of_open() const;

    runtime::LoginOutput reader_;
    std::string text_;
    std::size_t front_ = 0;  // bytes of `text_` already scrolled out
    std::size_t chars_ = 0;  // characters kept
    std::uint64_t total_ = 0;
    std::optional<Word> word_;
    std::deque<Address> addresses_;
    std::optional<std::uint64_t> paste_;  // where "paste code" last began
    std::optional<Token> token_;
    std::deque<Code> codes_;
};

// Drops terminal control sequences: ESC "[", digits, ";" and "?", then one final character.
std::string strip_escapes(std::string_view chunk);
// The last four non-blank lines of the output, joined by line feeds, at most 600 characters.
std::string failure_text(std::string_view output);
// "登录命令退出（x）".
std::string exit_text(std::string_view x);

class LoginManager : public std::enable_shared_from_this<LoginManager> {
public:
    static std::shared_ptr<LoginManager> create(boost::asio::any_io_executor executor, boost::asio::thread_pool& pool,
                                                std::filesystem::path data_dir, LoginCommands commands,
                                                Options options = {});
    ~LoginManager();
    LoginManager(const LoginManager&) = delete;
    LoginManager& operator=(const LoginManager&) = delete;

    // The profile's running job, else its last ended one.
    std::optional<LoginJob> get(std::string_view profile) const;
    // Starts the login command of the profile (its id keys the job; its runtime and home choose the
    // command), ending a running job of the same profile first. A job that could not spawn its
    // command comes back failed; an error only when the home or the openers cannot be made.
    boost::asio::awaitable<Result<LoginJob>> start(config::Profile profile);
    // Passes Claude Code's authorisation code to the command waiting for it, trimmed and ended by
    // one line feed. A code holding a control character (a line break within it would reach the
    // command as two lines) is refused before anything is written or changed.
    boost::asio::awaitable<Result<LoginJob>> send_code(std::string profile, std::string code);
    // Ends the profile's running job as cancelled; nothing without one.
    void cancel(std::string_view profile);
    // Cancels every running job.
    void stop_all();
    // Waits until the command of the profile's latest job has exited and its output ended, at most
    // `limit`; at once when it has or when none was started. An ended job's command may still be
    // exiting: the tool can write into the home as it goes.
    boost::asio::awaitable<void> command_ended(std::string profile, std::chrono::milliseconds limit);
    // Announces that the profile's job changed.
    void emit(std::string_view profile);
    // The announcements from now on (capacity 256).
    std::unique_ptr<broadcast::Broadcast<std::string>::Receiver> subscribe(const boost::asio::any_io_executor& executor);
    // Lets the ended commands' groups finish ending (each within its grace), then stops the jobs'
    // tasks and waits for them (after `stop_all`).
    boost::asio::awaitable<void> shutdown(std::chrono::milliseconds limit);

    // Called by a job's output readers with each chunk.
    void read_output(std::string_view profile, std::uint64_t serial, std::string_view chunk);
    // Fails the profile's running job when it is still the one with this serial.
    void fail_if_current(std::string_view profile, std::uint64_t serial, std::string error);

    const std::filesystem::path& no_browser() const { return no_browser_; }

    struct CodeEntry;
    struct Running;

private:
    LoginManager(boost::asio::any_io_executor executor, boost::asio::thread_pool& pool,
                 std::filesystem::path data_dir, LoginCommands commands, Options options);
    void finish(std::string_view profile, LoginState state, std::optional<std::string> error);
    // The waiter's decision once the command exited and both outputs ended.
    void exited(std::string_view profile, std::uint64_t serial, Result<std::optional<int>> status);
    void ended(LoginJob job);
    std::int64_t now_ms() const;

    // Constant after construction.
    boost::asio::any_io_executor executor_;
    boost::asio::thread_pool& pool_;
    const std::filesystem::path no_browser_;
    const LoginCommands commands_;
    const Options options_;
    broadcast::Broadcast<std::string> changes_{256};
    // Loop only (invariant 2).
    TaskGroup tasks_;
    // Ending ended commands' groups: never stopped, so that a stop of the station does not cut
    // a grace short of its SIGKILL.
    TaskGroup ends_;
    std::uint64_t serials_ = 0;
    std::map<std::string, std::unique_ptr<Running>, std::less<>> running_;
    std::map<std::string, LoginJob, std::less<>> ended_;
    // The latest command of each profile: true once it exited and its output ended (set by its
    // waiter). Kept after the job ended, as the ended table is.
    std::map<std::string, std::shared_ptr<watch::Sender<bool>>, std::less<>> exits_;
};

}  // namespace orvane::login
