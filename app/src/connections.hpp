#pragma once
// The table of running connects: one live surface for every configured connect that is enabled
// and has both Slack tokens. It brings the running surfaces in line with the configuration,
// stops them all, answers which surface serves a connect, reports each connect's state for the
// admin views and announces every change of its surfaces.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/json/fwd.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/backoff.hpp"
#include "base/error.hpp"
#include "base/watch.hpp"
#include "chat/connection.hpp"

namespace boost::asio {
class cancellation_signal;
}

namespace orvane {
class AsyncMutex;
}

namespace orvane::config {
struct Config;
struct Connect;
}  // namespace orvane::config

namespace orvane::connections {

// A configured connect's state, for the admin views.
struct ConnectState {
    enum class Kind : std::uint8_t { disabled, no_tokens, starting, connected, reconnecting, error };
    Kind kind = Kind::starting;
    // connected and reconnecting
    std::string bot_user_id;
    std::optional<std::string> last_error;
    std::optional<chat::SlackIdentity> workspace;
    // error
    std::string error;
    bool operator==(const ConnectState&) const = default;
};

// {"state": ...} and the keys of its kind, in order: "botUserId", "lastError", "workspace" for
// connected and reconnecting, "error" for error.
boost::json::object to_json(const ConnectState& state);

// The app-level token, a newline, the bot token: it differs as soon as either token changed.
std::string token_key(const config::Connect& connect);

// Takes every inbound chat event of a connect.
using Inbound = std::function<boost::asio::awaitable<Status>(std::string connect, chat::ChatEvent event)>;

// Invariants:
// 1. A wanted connect (enabled, both tokens) is running (in the table, with the token key it
//    started with), failed (its last start's message in the errors map, not in the table), or
//    not yet tried; `apply`, `stop_all` and the retry tasks alone move connects between these,
//    and they exclude each other and themselves through the apply permit, held across their waits.
// 2. Stops come before starts within one `apply`; starts run one at a time. A running connect is
//    restarted only when its token key changed.
// 3. The table lives on the event loop: the table, the token keys, the errors (with the retries)
//    and the applied configuration take no lock. The readers (`chat`, `ids`, `state`, `refresh`)
//    never take the permit and may see an apply's intermediate steps.
// 4. Every surface `apply` made has one forwarding task that announces its socket changes on the
//    change notice; it ends with the surface or with the table.
// 5. A connect whose surface failed to start has one retry entry while it stays failed: its retry
//    task sleeps the back-off (1 s, doubling to 60 s) and, holding the permit, starts the connect
//    of the configuration last applied again, unless its entry was replaced or dropped meanwhile.
//    `apply` drops the entry before it starts or forgets the connect itself; `stop_all` drops
//    every entry and cancels their sleeps. A task holds the table weakly while it sleeps.
class Connections : public std::enable_shared_from_this<Connections> {
public:
    // Empty maps, a free permit, no subscriber, no inbound handler; starts nothing. Forwarding
    // and retry tasks run on `executor`; retries sleep with `sleep` (a steady timer when empty;
    // tests give their own).
    static std::shared_ptr<Connections> create(boost::asio::any_io_executor executor, chat::ConnectionFactory factory,
                                               Sleep sleep = {});
    ~Connections();

    // Takes every inbound event of the surfaces, those running already included. Until it is
    // given, an event is dropped and counts as handled. Loop only.
    void set_inbound(Inbound inbound);

    // Brings the running surfaces in line with the configuration. Never fails: a connect that
    // does not start is logged and its message kept for `state`.
    boost::asio::awaitable<void> apply(std::shared_ptr<const config::Config> config);
    // Takes every surface out of the table and stops it; token keys and errors stay.
    boost::asio::awaitable<void> stop_all();

    // The ids in the table now, in no particular order.
    std::vector<std::string> ids() const;
    // The connect's running surface; none when the id is not in the table.
    std::shared_ptr<chat::ChatSurface> chat(std::string_view id) const;
    ConnectState state(const config::Connect& connect) const;
    // Announces a change on the change notice.
    void changed();
    // Woken once for each later announcement (announcements while it is not waiting fold).
    watch::Receiver<std::uint64_t> subscribe() const { return notice_.subscribe(); }
    // The running surface's `refresh_identity`; success at once when the connect is not running.
    boost::asio::awaitable<Status> refresh(std::string id);

private:
    // A failed connect's next try (invariant 5).
    struct Retry {
        std::uint64_t serial = 0;
        // Ends the retry task's sleep.
        std::shared_ptr<boost::asio::cancellation_signal> cancel;
    };

    Connections(boost::asio::any_io_executor executor, chat::ConnectionFactory factory, Sleep sleep);
    std::shared_ptr<chat::Connection> find(std::string_view id) const;
    // Starts one wanted connect: into the table on success, into the errors map on failure. Its
    // retry, when its start failed, waits `backoff`'s next wait. Only while the permit is held.
    boost::asio::awaitable<void> start_one(const config::Connect& connect, Backoff backoff);
    // Drops the connect's retry entry and ends its sleep. Loop only.
    void drop_retry(std::string_view id);
    // Sleeps `wait`, then starts the connect again when entry `serial` is still its retry. Holds
    // the signal its cancellation slot is bound to.
    static boost::asio::awaitable<void> retry(std::weak_ptr<Connections> table, std::string id, std::uint64_t serial,
                                              Backoff backoff, std::chrono::milliseconds wait,
                                              std::shared_ptr<boost::asio::cancellation_signal> signal);

    // Constant after construction.
    const boost::asio::any_io_executor executor_;
    const chat::ConnectionFactory factory_;
    // The surfaces' handlers read it at each event; filled by `set_inbound` (loop only).
    const std::shared_ptr<Inbound> inbound_;
    const std::unique_ptr<AsyncMutex> permit_;
    const Sleep sleep_;

    // Loop only (invariant 3).
    std::map<std::string, std::shared_ptr<chat::Connection>, std::less<>> table_;
    std::map<std::string, std::string, std::less<>> token_keys_;
    std::map<std::string, std::string, std::less<>> errors_;
    std::map<std::string, Retry, std::less<>> retries_;
    std::uint64_t retry_serial_ = 0;
    std::shared_ptr<const config::Config> applied_;

    std::uint64_t announcements_ = 0;
    watch::Sender<std::uint64_t> notice_{std::make_shared<const std::uint64_t>(0)};
};

// Announces `changed` on the table for every change of one surface's socket state; ends when the
// surface is gone or the table is.
boost::asio::awaitable<void> forward_changes(watch::Receiver<chat::SocketState> changes, std::weak_ptr<Connections> table);

}  // namespace orvane::connections
