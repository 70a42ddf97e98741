#pragma once
// Chat surfaces: the one interface through which the station hears people and answers them
// (the built-in chat and every Slack connect implement it), the records that cross it, and the
// splitter that cuts long texts into postable pieces.
#include <boost/asio/awaitable.hpp>
#include <boost/json/fwd.hpp>

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "store/records.hpp"

namespace orvane::json {
class Reader;
}

namespace orvane::chat {

// A chat thread: its channel and the timestamp of its first message.
struct ThreadRef {
    std::string channel;
    std::string thread_ts;
    bool operator==(const ThreadRef&) const = default;
};

// A person of a chat service; email is empty when unknown.
struct Person {
    std::string name;
    std::string email;
    bool operator==(const Person&) const = default;
};

// {"name": ..., "email": ...}, both required (errors name "struct Person").
Result<Person> read_person(json::Reader& r);
boost::json::object to_json(const Person& person);

// One earlier message of a thread.
struct HistoryMessage {
    std::string ts;
    // The author's user id, or for a bot without one its bot id, or "unknown".
    std::string user;
    std::string text;
    // A bot wrote it, the station's own bot included.
    bool bot = false;
    bool operator==(const HistoryMessage&) const = default;
};

// A new message; thread_ts equals ts for a message that starts a thread. `addressed`: meant for
// the station's bot (a mention, a direct conversation).
struct InboundMessage {
    std::string channel;
    std::string thread_ts;
    std::string ts;
    std::string user;
    std::string text;
    bool addressed = false;
    bool operator==(const InboundMessage&) const = default;
};

// The new text of an existing message ts.
struct MessageEdit {
    std::string channel;
    std::string thread_ts;
    std::string ts;
    std::string text;
    bool operator==(const MessageEdit&) const = default;
};

// One inbound event a surface hands to its inbound handler.
using ChatEvent = std::variant<InboundMessage, MessageEdit>;

// Called once per event; the surface acknowledges the event to its service only after the
// handler succeeded, or when it refused the event for good (an error tagged `kRefused`): a
// delivery again would be refused again. May be called from the surface's tasks, several at once.
using InboundFn = std::function<boost::asio::awaitable<Status>(ChatEvent)>;
using InboundHandler = std::shared_ptr<const InboundFn>;

// The largest file a post carries: 50 MB, as the agents' tools promise.
inline constexpr std::size_t kLargestAttachment = 52'428'800;

// The tag of an inbound handler's error that no later delivery of the event can mend. The handler
// has logged it already.
inline constexpr std::string_view kRefused = "refused";

// A Slack channel id and message timestamps as the station lets them name a thread and its
// directory: a channel of 1 to 64 ASCII letters and digits, and timestamps of 1 to 20 digits, a
// point and 1 to 20 digits. `what` names the ts in the error ("thread", "ts").
Status plain_channel(std::string_view channel);
Status plain_ts(std::string_view ts, std::string_view what);
// A channel as Slack's own id names it, never by its name: "C", "G" or "D" (a public channel, a
// private one, a direct message), then 1 to 63 capital ASCII letters and digits. A name such as
// "general" may be resolved by Slack to a conversation the station cannot tell apart.
Status channel_id(std::string_view channel);

// Who a connect's bot is in its Slack workspace. The bot id stays in memory only: it never
// appears in the JSON form.
struct SlackIdentity {
    std::string team;
    std::string team_id;
    std::string url;
    std::string bot_user_id;
    std::string bot_name;
    std::string bot_id;
    std::optional<std::string> bot_image;
    bool operator==(const SlackIdentity&) const = default;
};

// Exactly "team", "teamId", "url", "botUserId", "botName", "botImage", in that order.
boost::json::object to_json(const SlackIdentity& identity);

// One chat service, held shared by everybody who uses it. Every operation may be called from
// many tasks at once; a surface guards its own state. The synchronous operations return at once
// and never wait on the network. Look-ups never fail: they answer none.
class ChatSurface {
public:
    virtual ~ChatSurface() = default;

    // The user id under which the station's bot writes here; empty while not yet known.
    virtual std::string bot_user_id() const = 0;
    // The bot's display name; empty while unknown.
    virtual std::string bot_name() const;
    // The workspace the surface is in (the Slack team id); none while unknown.
    virtual std::optional<std::string> workspace() const;
    // Makes the surface live: from then on it may call `inbound` from its own tasks. `self` is
    // the surface itself, for the tasks it spawns. An error: the surface did not start.
    virtual boost::asio::awaitable<Status> start(std::shared_ptr<ChatSurface> self, InboundHandler inbound) = 0;
    // Posts the text and the files into the thread; answers the new message's ts.
    virtual boost::asio::awaitable<Result<std::string>> post(ThreadRef thread, std::string text,
                                                             std::vector<store::Attachment> attachments) = 0;
    // A person's display name.
    virtual boost::asio::awaitable<std::optional<std::string>> user_name(std::string user) = 0;
    // An agent is at work in the thread: `status` is the progress line to show (empty clears
    // it), `message_ts` the person's message it works on. Surfaces that cannot show it ignore it.
    virtual void working(const ThreadRef& thread, const std::optional<std::string>& message_ts,
                         const std::string& status);
    // A raw call of the service's web API: the whole answer.
    virtual boost::asio::awaitable<Result<boost::json::value>> api(std::string method, boost::json::object args);
    // The same call for long answers of which little is kept: the answer's text goes to `read`
    // where it arrives (for Slack on the blocking pool), which takes it apart and answers true
    // for an answer of success. The default hands `read` the whole answer of `api`.
    virtual boost::asio::awaitable<Status> api_read(std::string method, boost::json::object args,
                                                    std::function<bool(std::string_view)> read);
    virtual boost::asio::awaitable<std::optional<std::string>> user_email(std::string user);
    // A person or channel name already known, without asking the service.
    virtual std::optional<Person> known_person(std::string_view user) const;
    virtual std::optional<std::string> known_channel(std::string_view channel) const;
    // A channel's name, asking the service when needed; none for direct conversations.
    virtual boost::asio::awaitable<std::optional<std::string>> channel_name(std::string channel);
    // The last `limit` messages of the thread written before `before`, in the thread's order.
    // None: the surface keeps no history (the store holds it); an error: it could not be read.
    virtual boost::asio::awaitable<std::optional<Result<std::vector<HistoryMessage>>>> history(ThreadRef thread,
                                                                                               std::string before,
                                                                                               std::size_t limit);
    // Ends the surface's live work; it is not started again.
    virtual boost::asio::awaitable<void> stop() = 0;
};

// Cuts a text into pieces of at most `limit` (at least 2) characters (Unicode scalar values):
// at the last paragraph break that leaves a piece at least half full, else at the last line
// break that does, else hard at `limit`. Newlines at a cut are dropped. An empty text gives one
// empty piece; no other piece is empty.
std::vector<std::string> split_for_slack(std::string_view text, std::size_t limit);

}  // namespace orvane::chat
