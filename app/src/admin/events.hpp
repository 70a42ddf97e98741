#pragma once
// The admin API's event streams (`Events`): the open streams (clients), the frames sent to them, the
// tasks of one stream (live sessions, job logs, host facts), the followers that turn the station's
// changes into events, the flusher and the one-second ticker. Marks are only recorded; the
// flusher turns what is pending into events, so any number of marks between two flushes costs one
// flush, and one flush builds each member's overview once for all their streams and the chat rows
// once for all members.
//
// Its sources in admin/events/, by job (inner.hpp holds what they share):
//   frames.cpp     the "live" frames of the hub's messages, the frames of chat rows, sending
//   streams.cpp    the asks of a stream, opening one, its tasks (live sessions, job logs, host
//                  facts), and a stream gone
//   followers.cpp  the followers of the station's changes, the store's change notices, the
//                  ticker and its quota refreshes
//   flush.cpp      the marks, the flusher and the flush, the chat rows a flush and an open build,
//                  handing memory back
//
// Invariants:
// 1. Everything here lives on the loop and takes no lock: the marks come from the admin API's
//    routes and checks and from the followers, all on the loop; what a flush or a log task needs
//    off the loop it is handed as values.
// 2. A mark records what is pending, then wakes the flusher; a wake-up given while the flusher is
//    busy is kept (one only) and ends its next wait at once.
// 3. Client ids come from `next_id`, from 1, and are never reused while the station runs.
// 4. `Events` holds the admin API's parts weakly: it never keeps them alive. Its tasks run in its
//    own group, which the admin API's shutdown stops, and hold `Events` weakly, ending at their
//    next step once it is gone.
// 5. Putting a frame never waits. What the streams hold is bounded per stream, per member and
//    across the station (admin/frames.hpp, `budget`): a put past a bound ends a stream instead
//    (its queue closes and drops what it held).
// 6. A client whose stream went leaves the list at once; one whose queue was closed otherwise
//    (ended for holding too much) at the next send of the four sending operations. Its live
//    subscriptions are then unsubscribed once, after the list was walked.
// 7. One flush runs at a time (the one flusher); its views run off the loop.
// 8. The chat rows are built once for every member due (views::current_chats), or, when the store's
//    notices named what changed, only the rows those sessions and threads show, each member's
//    marks read again on those rows alone (views::changed_chats): the rows are shared by all
//    members and builds, each member has only their marks. `member_chats` holds an entry
//    only for a member with a stream (or one being opened); every client of a member shares the
//    entry, but for a stream opened while a flush read the rows, until the flush ends.
// 9. A hub message's "live" frame is made once for every stream of its session (`live_frames`):
//    its entry keeps the message while a stream holds the frame, so that later subscribers given
//    the same replay find it; a sweep (each tick, and as the table grows) drops the others.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/json/fwd.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "access.hpp"
#include "admin/admin.hpp"
#include "admin/frames.hpp"
#include "base/channel.hpp"
#include "base/steady_time.hpp"

namespace orvane::store {
struct Change;
class Store;
}

namespace orvane::admin::views {
struct ChatList;
struct MemberChats;
}  // namespace orvane::admin::views

namespace orvane::live {
struct LiveMessage;
}

namespace orvane::admin::events {

namespace detail {
struct Opening;
struct LiveFrame;
}  // namespace detail

// The first chunk of every stream: the client waits this long before it reconnects.
inline constexpr std::string_view kRetry = "retry: 3000\n\n";
// The keep-alive comment.
inline constexpr std::string_view kPing = ": ping\n\n";
// The ticker's period, and how often it sends pings and host facts and refreshes quotas.
inline constexpr std::chrono::seconds kTick{1};
inline constexpr std::chrono::seconds kPingEvery{25};
inline constexpr std::chrono::seconds kHostEvery{10};
inline constexpr std::chrono::seconds kQuotasAfter{299};
// A quota checked this recently is not refreshed.
inline constexpr std::int64_t kQuotaFreshMs = 298'999;

// A timeline's "live" frame holds at most this: half a stream's bound, so that the frames behind
// it still fit while its client reads it.
inline constexpr std::size_t kMaxTimelineBytes = kMaxBytes / 2;
// Large work leaves freed memory in the heap; it is handed back to the system this long after.
inline constexpr std::chrono::seconds kTrimAfter{1};

// The "live" frame of the hub's message for the session `key`: its JSON with "key" last. A
// timeline whose frame would pass `limit` keeps only its newest entries that fit, and its "start"
// tells where they begin: the client pages to the earlier ones itself.
Frame live_frame(const live::LiveMessage& message, std::string_view key, std::size_t limit = kMaxTimelineBytes);

// One open event stream.
struct Client {
    // The six texts of the member; the e-mail is the viewer id.
    access::Viewer viewer;
    // The live subscriptions made for this stream: (session key, subscription id).
    std::vector<std::pair<std::string, std::uint64_t>> lives;
    // The rows last sent to (or known by) this stream: its member's, shared read-only by the
    // member's streams (see `member_chats`).
    std::shared_ptr<const views::MemberChats> chats;
    FrameSender sender;
    std::uint64_t id = 0;
    // Asked for host facts.
    bool host = false;
};

// What a stream follows.
struct LiveAsk {
    std::string key;
    std::uint64_t from = 0;
    std::optional<std::uint64_t> last;
};
struct LogAsk {
    std::string id;
    std::uint64_t lines = 200;
    std::filesystem::path log;
};
struct Asks {
    std::vector<LiveAsk> lives;
    std::vector<LogAsk> logs;
    bool host = false;
};

// The asks of GET /events from its query: "live" with "from" and "last" by position, "job" with
// "lines" by position, "host" only for exactly "1". Sessions and jobs the store does not find (or
// fails to read) are left out; values that do not read take their defaults.
Asks asks_of(store::Store& store, const Asked& asked);

// Changes recorded and not yet flushed.
struct Pending {
    // Sessions whose "session" event is due.
    std::set<std::string, std::less<>> sessions;
    // Viewers whose own marks on the chat rows must be read again.
    std::set<std::string, std::less<>> rows;
    // Every viewer's overview is due.
    bool overview = false;
    // Every viewer's chat rows must be compared again.
    bool all_rows = false;
    // The sessions and threads whose chat rows must be built again, for every viewer.
    std::set<std::string, std::less<>> chat_sessions;
    std::set<std::int64_t> chat_threads;

    bool empty() const {
        return sessions.empty() && rows.empty() && !overview && !all_rows && chat_sessions.empty() &&
               chat_threads.empty();
    }
};

class Events : public std::enable_shared_from_this<Events> {
public:
    // Empty: no clients, ids from 1, nothing pending, no process states, no host facts sent, no
    // quota refresh started. `admin` is the admin API's parts being built; `time` paces the ticker
    // and the log tasks (a test gives its own).
    static std::shared_ptr<Events> create(boost::asio::any_io_executor executor, std::weak_ptr<const Workings> admin,
                                          SteadyTime time = SteadyTime::real());

    // Marks a viewer's chat rows as changed, or every viewer's with none; then wakes the flusher.
    // Never waits; loop only.
    void rows_changed(std::optional<std::string_view> viewer);
    // Marks the chat rows that show the session, or the thread, as changed for every viewer; then
    // wakes the flusher. Never waits; loop only.
    void session_rows_changed(std::string_view key);
    void thread_rows_changed(std::int64_t id);
    // Marks every viewer's overview as due; then wakes the flusher. Never waits; loop only.
    void overview_changed();

    // What is pending, leaving the record empty (the flusher's take).
    Pending take_pending();
    // Waits for the next wake-up (a kept one ends it at once).
    boost::asio::awaitable<void> woken() { return wake.wait(); }

    // Opens a stream for the viewer: the answer whose body is the stream. Loop only.
    boost::asio::awaitable<Answer> open(access::Viewer viewer, Asks asks);
    // The rows a new stream of the viewer knows: its member's when there are, else those an open
    // of the member is building, else built here. None when they cannot be read.
    boost::asio::awaitable<std::shared_ptr<const views::MemberChats>> chats_at_open(const access::Viewer& viewer);
    // Unsubscribes the clients' live subscriptions, in order, and drops the clients.
    void forget(std::vector<std::shared_ptr<Client>> gone);
    // Takes the client out of the list and forgets it, when it is still there: its stream went.
    void gone(std::uint64_t id);

    // The frame to every client, to a member's clients, to the clients that asked for host facts;
    // a prepared chunk to every client. Clients whose queue is closed leave the list.
    void send_all(std::string_view name, const boost::json::value& data);
    void send_viewer(std::string_view viewer, std::string_view name, const boost::json::value& data);
    void send_host(std::string_view name, const boost::json::value& data);
    void broadcast(Frame chunk);

    // Starts the followers of the store, the configuration, the connections, the logins and the
    // watched states, then the flusher and the ticker, in `tasks`. Once.
    void follow();
    // One change notice of the store. Loop only.
    boost::asio::awaitable<void> on_change(store::Change change);
    // Sends what is pending. The flusher's; loop only.
    boost::asio::awaitable<void> flush();
    // Starts a quota refresh of every configured profile whose quota is not fresh.
    void refresh_quotas();
    // The entry of the hub's message in `live_frames`, made when new. Loop only.
    std::shared_ptr<detail::LiveFrame> live_frame_of(const std::shared_ptr<const live::LiveMessage>& message);
    // Drops the entries of `live_frames` whose frame no stream holds and that nobody waits on.
    void sweep_live_frames();
    // Large work (a build of thousands of rows, a large frame) was done: the heap's free memory
    // is handed back to the system kTrimAfter later, on the pool. Loop only.
    void after_large_work();
    // One tick of the ticker, with the instants of its last ping and last host facts.
    boost::asio::awaitable<void> tick(SteadyTime::Point& last_ping, SteadyTime::Point& last_host);

    // Constant after construction.
    const std::weak_ptr<const Workings> admin;
    const boost::asio::any_io_executor executor;
    const SteadyTime time;
    // What the streams hold, bounded per member and across the station.
    const std::shared_ptr<FrameBudget> budget = FrameBudget::create();

    // In the order they were opened.
    std::vector<std::shared_ptr<Client>> clients;
    std::uint64_t next_id = 1;
    Pending pending;
    channel::Wakeup wake;
    // The last process state seen per session.
    std::map<std::string, std::string, std::less<>> process_states;
    // The compact JSON of the last host facts sent, without "checkedAt" and "uptimeSec"; empty
    // when none.
    std::string host_seen;
    // When quota refreshes were last started.
    std::optional<std::chrono::steady_clock::time_point> quotas_refreshed;
    // Each member's chat rows as their streams last learnt them, one for all of the member's
    // streams: set by the flush, and by an open when the member had none; gone with the member's
    // last stream.
    std::map<std::string, std::shared_ptr<const views::MemberChats>, std::less<>> member_chats;
    // The rows of the latest build, which the next build takes unchanged rows from; none while no
    // stream is open.
    std::shared_ptr<const views::ChatList> chat_list;
    // A flush could not read some member's rows: what changed since is not all known, so the next
    // flush builds every row.
    bool rows_unsure = false;
    // The builds of a member's rows that opens are making, which the member's other opens wait
    // for rather than build the same again.
    std::map<std::string, std::shared_ptr<detail::Opening>, std::less<>> opening;
    // The "live" frames made of the hub's messages, by message, and how many entries were left
    // at the last sweep.
    std::map<const live::LiveMessage*, std::shared_ptr<detail::LiveFrame>> live_frames;
    std::size_t live_frames_kept = 0;
    // A hand-back of free memory is due.
    bool trimming = false;
    // Loop only: the followers, the flusher, the ticker and the streams' tasks.
    TaskGroup tasks;

private:
    Events(const boost::asio::any_io_executor& ex, std::weak_ptr<const Workings> a, SteadyTime t)
        : admin(std::move(a)), executor(ex), time(std::move(t)), wake(ex), tasks(ex, "admin events") {}

    // The frame to every client `chosen` picks; those whose queue is closed are forgotten.
    template <class Chosen>
    void send_to(const Frame& frame, Chosen chosen);
};

}  // namespace orvane::admin::events
