#pragma once
// Claude logins and their renewal. Claude Code keeps a login (access token, refresh token, their
// expiries, the granted scopes) in ".credentials.json" of its configuration directory (the
// Claude directory), or, for the machine's own login on a Mac, in the keychain item
// "Claude Code-credentials". `access_token` hands out a token that is valid now: it uses the
// stored one while it has more than five minutes left and no server refused it, and otherwise
// renews the login at the OAuth token endpoint and writes it back where it came from.
//
// Several parties may renew one login at once: tasks of this station, and other processes on
// the same Claude directory. Invariants:
// 1. Renewers exclude each other through two lock directories, always taken in this order and
//    released the other way: ".oauth_refresh.lock" inside the Claude directory, then the
//    directory's canonical path followed by ".lock" beside it. A lock is made by mkdir, kept
//    fresh every 5 s through its open handle, judged stale 60 s after its last refresh, and
//    removed by its holder only while the directory at its path is still the one it made.
// 2. The login is read again after the locks and after a refused request: another party may
//    have renewed it meanwhile, and its fresh token is used instead of renewing again.
// 3. A renewed login is written back only when the stored one is still the one renewed (same
//    place, same refresh token); a failed renewal leaves the stored login as it was.
// 4. Callers of this process for one Claude directory also queue for each other in memory
//    (`Renewals`), so that they wake the moment the one before them is done instead of polling
//    the lock directories.
// Everything here runs on the event loop; file reads and writes and the request go to the
// blocking pool, and the keychain tool runs as a child under a time limit.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/posix.hpp"
#include "base/steady_time.hpp"
#include "profiles.hpp"

namespace boost::asio {
class thread_pool;
}
namespace boost::json {
class value;
}

namespace orvane::claude_oauth {

// A token and its expiry in milliseconds since the epoch (0: the login states none).
struct Access {
    std::string token;
    std::int64_t expires_at = 0;
};

// A token must have more than this left to be handed out.
inline constexpr std::int64_t kUsableMarginMs = 300'000;
// The OAuth client renewed for when the login names none.
inline constexpr std::string_view kClientId = "3f7a2c91-5b04-4e8d-a6c2-0d9e81b47f35";
// The keychain item of the machine's own login.
inline constexpr std::string_view kKeychainService = "Claude Code-credentials";

struct Options {
    // Waiting for a lock held by another party gives up after this long.
    std::chrono::milliseconds lock_wait{40'000};
    std::chrono::milliseconds lock_retry{100};
    // A lock not refreshed for longer than this was left by a holder that died.
    std::chrono::seconds lock_stale{60};
    std::chrono::milliseconds heartbeat{5'000};
    // The renewal request, and each keychain command.
    std::chrono::milliseconds request{30'000};
    std::chrono::milliseconds keychain{10'000};
    // Between attempts to save a renewed login (three in all).
    std::chrono::milliseconds save_retry{100};
    // Milliseconds since the epoch (0 before it).
    std::function<std::int64_t()> now;
    // Measures the waits for a lock and between saves.
    SteadyTime time = SteadyTime::real();
    // Tells the name of the user running the station, the keychain item's account.
    std::filesystem::path id_tool = "/usr/bin/id";
};

// What this process's renewals share: the blocking pool, the options, and one queue per Claude
// directory (invariant 4). Made once by the station; used on the event loop only.
class Renewals {
public:
    explicit Renewals(boost::asio::thread_pool& pool, Options options = {});
    ~Renewals();
    Renewals(const Renewals&) = delete;
    Renewals& operator=(const Renewals&) = delete;

    boost::asio::thread_pool& pool() const { return pool_; }
    const Options& options() const { return options_; }
    std::int64_t now_ms() const { return options_.now(); }

    struct Queues;
    Queues& queues() { return *queues_; }

private:
    boost::asio::thread_pool& pool_;
    Options options_;
    std::unique_ptr<Queues> queues_;
};

// One login as read, and where it came from (written back to the same place).
struct Credentials {
    std::shared_ptr<const boost::json::value> json;
    bool keychain = false;

    // The login object's non-empty `accessToken` and its `expiresAt` (0 when missing, a
    // fraction or out of range); "没找到 Claude 登录凭据，请重新登录" without a token.
    Result<Access> access() const;
    // Whether the token may be handed out at `now_ms`: it is not the refused one, and its expiry
    // is unknown or more than five minutes away.
    bool usable(std::optional<std::string_view> refused, std::int64_t now_ms) const;
};

// A valid access token of the login in `dir`, or with no directory of the machine's own login
// (".claude" in the environment's home, the keychain first). `refused` is a token a server just
// rejected: it is never handed out. `endpoint` is the token endpoint's full URL; `env` gives the
// home and is the whole environment of the keychain commands. Errors are texts for people.
boost::asio::awaitable<Result<Access>> access_token(Renewals& renewals, std::optional<std::filesystem::path> dir,
                                                    std::optional<std::string> refused, std::string endpoint,
                                                    profiles::Env env);

// The login of `dir`; with `keychain`, the keychain item first (`security` on the environment's
// PATH), the file when the keychain has none.
boost::asio::awaitable<Result<Credentials>> read_credentials(Renewals& renewals, std::filesystem::path dir,
                                                             bool keychain, profiles::Env env);

// Writes the login back where it came from: the directory's file (owner-only, replaced
// atomically) or the keychain item.
boost::asio::awaitable<Status> save_credentials(Renewals& renewals, std::filesystem::path dir, profiles::Env env,
                                                Credentials credentials);

// A held renewal lock (invariant 1); dropping it releases the lock.
class RefreshLock {
public:
    // Makes the lock directory `path`, waiting while another party holds it, taking over one
    // that went stale.
    static boost::asio::awaitable<Result<RefreshLock>> take(std::filesystem::path path, const Options& options);

    RefreshLock(RefreshLock&&) noexcept = default;
    RefreshLock& operator=(RefreshLock&&) = delete;
    RefreshLock(const RefreshLock&) = delete;
    ~RefreshLock();

    struct Heartbeat;

private:
    RefreshLock(std::filesystem::path path, posix::UniqueFd directory, std::shared_ptr<Heartbeat> heartbeat);

    std::filesystem::path path_;
    // The directory made, to tell it from one another party put there after judging it stale.
    posix::UniqueFd directory_;
    std::shared_ptr<Heartbeat> heartbeat_;
};

}  // namespace orvane::claude_oauth
