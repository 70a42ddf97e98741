#pragma once
// A Slack connect's surface: the station's presence in one Slack workspace. It learns who its
// bot is, posts messages and files into threads, reads threads, names people and channels,
// passes raw Web API calls through, shows a thread's working status, and keeps one Socket Mode
// connection open that hands every message to the inbound handler.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/json/fwd.hpp>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/task_group.hpp"
#include "base/watch.hpp"
#include "chat/chat.hpp"
#include "chat/connection.hpp"
#include "chat/web_api.hpp"

namespace boost::asio {
class thread_pool;
}

namespace orvane::chat::names {
class NameBook;
}

namespace orvane::chat::status {
class StatusTable;
}

namespace orvane::chat::slack {

// Slack's published token prefixes.
inline constexpr std::string_view kAppTokenPrefix = "xapp-";
inline constexpr std::string_view kBotTokenPrefix = "xoxb-";
// The refresh token of an app configuration token, and the user-token prefix that a rotating
// user token's refresh token carries after the same letters and a dot.
inline constexpr std::string_view kConfigRefreshPrefix = "xoxe-";
inline constexpr std::string_view kUserTokenPrefix = "xoxp-";

// How long a message's turn waits for the name of a person the names book does not know yet.
inline constexpr std::chrono::milliseconds kNewPersonWait{1000};

// Who the bot of a bot token is: "auth.test" (its failure is the error), then "users.info" of the
// bot user (its failure leaves the profile's name and image out). The name is the first of the
// profile's display name, the real name and the profile's real name holding more than blanks,
// else the auth answer's user; the image the first of image_72, image_48 and image_original that
// is an "https://" address. Calls go through web_api::call, which waits out rate limits.
boost::asio::awaitable<Result<SlackIdentity>> bot_identity(boost::asio::thread_pool& pool, std::string bot_token);

// The timing of one Socket Mode connection. Only tests change it.
struct SocketTimes {
    // A ping this often, the first one a period after opening.
    std::chrono::milliseconds ping{5000};
    // A connection that received nothing for this long fails at the next tick.
    std::chrono::milliseconds silence{20000};
};

// The chat event an event of the Events API stands for, if any: new messages and edits of
// people and other bots, never the bot's own (known by `bot_user_id` or `bot_id`).
std::optional<ChatEvent> to_event(const boost::json::value& event, std::string_view bot_user_id,
                                  std::string_view bot_id);

// The acknowledgement of an envelope: {"envelope_id":<the id as it came>}.
std::string acknowledgement(const boost::json::value& envelope_id);

// Invariants:
// 1. The tokens, the executor, the pool, the names book and the times never change. The bot
//    token serves every Web API call but the Socket Mode opening, which takes the app-level token.
// 2. The identity is none until `start` or `refresh_identity` read it, and is then replaced
//    whole; the people and channels caches only grow. The surface lives on the event loop, so
//    they take no lock; only the Web API's transfers and the files' reading run on the pool, with
//    values handed to them.
// 3. The socket state is written only by the connect loop, and published only when it differs;
//    `refresh_identity` republishes the same state to wake its watchers.
// 4. The stop signal goes from false to true once, in `stop`. The connect loop (one, spawned by
//    `start` into `tasks_`) checks it before each connection and races it against the running
//    one; it closes the open socket (`current_`) the moment the signal turns. `stop` then stops
//    the group and waits for it, so no loop (nor its back-off) outlives the stop.
// 5. Envelope tasks are not tracked: each holds its connection's write half until it ends.
class SlackSurface final : public Connection, public std::enable_shared_from_this<SlackSurface> {
public:
    // Checks the tokens' kinds (the app-level token first) and calls nothing. Tasks run on
    // `executor`, transfers on `pool`, which must outlive the surface.
    static Result<std::shared_ptr<SlackSurface>> create(boost::asio::any_io_executor executor,
                                                        boost::asio::thread_pool& pool, std::string app_token,
                                                        std::string bot_token,
                                                        std::shared_ptr<names::NameBook> names,
                                                        SocketTimes times = {});
    ~SlackSurface() override;

    // chat::ChatSurface
    std::string bot_user_id() const override;
    std::string bot_name() const override;
    std::optional<std::string> workspace() const override;
    boost::asio::awaitable<Status> start(std::shared_ptr<ChatSurface> self, InboundHandler inbound) override;
    boost::asio::awaitable<Result<std::string>> post(ThreadRef thread, std::string text,
                                                     std::vector<store::Attachment> attachments) override;
    boost::asio::awaitable<std::optional<std::string>> user_name(std::string user) override;
    void working(const ThreadRef& thread, const std::optional<std::string>& message_ts,
                 const std::string& status) override;
    boost::asio::awaitable<Result<boost::json::value>> api(std::string method, boost::json::object args) override;
    boost::asio::awaitable<Status> api_read(std::string method, boost::json::object args,
                                            std::function<bool(std::string_view)> read) override;
    boost::asio::awaitable<std::optional<std::string>> user_email(std::string user) override;
    std::optional<Person> known_person(std::string_view user) const override;
    std::optional<std::string> known_channel(std::string_view channel) const override;
    boost::asio::awaitable<std::optional<std::string>> channel_name(std::string channel) override;
    boost::asio::awaitable<std::optional<Result<std::vector<HistoryMessage>>>> history(ThreadRef thread,
                                                                                       std::string before,
                                                                                       std::size_t limit) override;
    boost::asio::awaitable<void> stop() override;

    // chat::Connection
    SocketState socket() const override;
    std::optional<SlackIdentity> identity() const override;
    watch::Receiver<SocketState> changes() const override;
    boost::asio::awaitable<Status> refresh_identity() override;

    // Keeps one Socket Mode connection open until the surface stops; never fails.
    static boost::asio::awaitable<void> connect_loop(std::shared_ptr<SlackSurface> self, InboundHandler inbound);
    // One Socket Mode connection to its end: success when it ended cleanly.
    static boost::asio::awaitable<Status> run_socket(std::shared_ptr<SlackSurface> self, InboundHandler inbound);

    // One open Socket Mode connection, shared by its read loop and its envelope tasks.
    struct Socket;

    SlackSurface(const SlackSurface&) = delete;
    SlackSurface& operator=(const SlackSurface&) = delete;

private:
    SlackSurface(boost::asio::any_io_executor executor, boost::asio::thread_pool& pool, std::string app_token,
                 std::string bot_token, std::shared_ptr<names::NameBook> names, SocketTimes times);

    boost::asio::awaitable<Result<boost::json::value>> call(std::string method, web_api::Fields fields) const;
    boost::asio::awaitable<std::optional<Person>> look_up(const std::string& user);
    // Publishes the state when it differs from the current one.
    void publish(bool connected, std::optional<std::string> detail);
    // Publishes "not connected" with the current detail.
    void disconnected();
    std::string book_key(char kind, std::string_view id) const;

    // Constant after construction.
    const boost::asio::any_io_executor executor_;
    boost::asio::thread_pool& pool_;
    const std::string app_token_;
    const std::string bot_token_;
    const std::shared_ptr<names::NameBook> names_;
    const SocketTimes times_;
    const std::unique_ptr<status::StatusTable> statuses_;

    // Watched values: writers never wait for readers.
    watch::Sender<SocketState> socket_state_;
    watch::Sender<bool> stop_signal_;

    // Loop only (invariant 2).
    std::optional<SlackIdentity> identity_;
    std::map<std::string, Person, std::less<>> people_;
    std::map<std::string, std::optional<std::string>, std::less<>> channels_;

    // The open connection, for the stop to close at once (loop only).
    std::weak_ptr<Socket> current_;
    // The connect loop (loop only).
    TaskGroup tasks_;
};

// Makes Slack connects' surfaces, all sharing the station's names book; tokens of the wrong kind
// are refused, and the connect's state shows why. `pool` must outlive every surface made.
ConnectionFactory surface_factory(boost::asio::any_io_executor executor, boost::asio::thread_pool& pool,
                                  std::shared_ptr<names::NameBook> names);

}  // namespace orvane::chat::slack
