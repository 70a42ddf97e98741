#pragma once
// What a Slack thread shows while an agent works in it: the short progress line of a tool, and
// the thread's status line (or, where the app may not set one, an "eyes" reaction on the
// person's message), sent at most once every 2 s per thread.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/async_mutex.hpp"
#include "base/error.hpp"
#include "base/steady_time.hpp"
#include "chat/web_api.hpp"

namespace orvane::chat::status {

// The progress line of a running tool, judged by its name in any letter case. A tool of an MCP
// server ("mcp__<server>__<tool>") is judged by its own name.
std::string_view tool_status(std::string_view tool);

// True when the error of a status call shows the app may not use the status line in this thread
// (the thread then falls back to a reaction).
bool no_status(std::string_view error);

// The status of one Slack thread, shared by the surface's table and its send tasks.
//
// Invariants:
// 1. At most one send task is scheduled at a time (`scheduled_`); `say` sets it and the task
//    clears it when it wakes, so a later `say` may schedule the next task while this one still
//    talks to Slack. Texts asked for meanwhile are merged: a task sends the newest `wanted_`. A
//    task that wakes while another is under way (`under_way_`) always waits its turn and then
//    compares with what that one showed.
// 2. A non-empty text is sent no sooner than 2 s after the previous send began; an empty text
//    (clearing) is sent at once.
// 3. Tasks talk to Slack one at a time, in order (`send_lock_`, held across their waits). The
//    status lives on the event loop, so its state takes no lock.
// 4. `reactions_only_` goes from false to true once, when the status call fails with a
//    `no_status` error, and never back; from then on a non-empty text puts an "eyes" reaction on
//    `mark_` and an empty one removes it from `marked_`.
// 5. `shown_` changes only when Slack took the text (or, in reaction mode, when a task handles it).
class ThreadStatus {
public:
    // One Web API call with the surface's bot token; the error's text holds Slack's error code.
    using Caller = std::function<boost::asio::awaitable<Status>(std::string method, web_api::Fields fields)>;

    // Send tasks run on `executor`; the gap between sends is measured and waited with `time`.
    static std::shared_ptr<ThreadStatus> create(boost::asio::any_io_executor executor, Caller caller,
                                                std::string channel, std::string thread_ts,
                                                SteadyTime time = SteadyTime::real());

    // Asks for `text` (empty clears) and, when given, marks the message that a reaction would go
    // on; makes sure a send task will run. Returns at once.
    static void say(const std::shared_ptr<ThreadStatus>& self, std::string text, std::optional<std::string> mark);

    // The send task: waits `delay`, then sends the newest text asked for.
    static boost::asio::awaitable<void> send(std::chrono::milliseconds delay, std::shared_ptr<ThreadStatus> self);

    // The form fields of a reaction call on the message at `ts`.
    web_api::Fields reaction(std::string_view ts) const;

    ThreadStatus(const ThreadStatus&) = delete;
    ThreadStatus& operator=(const ThreadStatus&) = delete;

private:
    ThreadStatus(boost::asio::any_io_executor executor, Caller caller, std::string channel, std::string thread_ts,
                 SteadyTime time);

    boost::asio::awaitable<void> show_by_reaction(const std::string& text);

    // Constant after construction.
    boost::asio::any_io_executor executor_;
    Caller caller_;
    std::string channel_;
    std::string thread_ts_;
    SteadyTime time_;

    // Loop only (invariant 3).
    std::string shown_;
    std::string wanted_;
    std::optional<std::string> mark_;
    std::optional<std::string> marked_;
    std::optional<SteadyTime::Point> last_send_;
    // Send tasks past their wait that have not finished with Slack.
    std::size_t under_way_ = 0;
    bool scheduled_ = false;
    bool reactions_only_ = false;

    // Held by a send task across its calls to Slack.
    AsyncMutex send_lock_;
};

// A Slack surface's thread statuses, keyed "<channel>/<thread_ts>". A thread's record is dropped
// only when its status is cleared while the table holds more than 200; send tasks keep a dropped
// record alive until they end. Loop only, like the surface that holds it.
class StatusTable {
public:
    StatusTable(boost::asio::any_io_executor executor, ThreadStatus::Caller caller,
                SteadyTime time = SteadyTime::real());

    // Shows `text` in the thread (empty clears); `mark` is the person's message that would carry
    // the reaction.
    void working(const std::string& channel, const std::string& thread_ts, std::optional<std::string> mark,
                 std::string text);
    std::size_t size() const;

private:
    const boost::asio::any_io_executor executor_;
    const ThreadStatus::Caller caller_;
    const SteadyTime time_;
    std::map<std::string, std::shared_ptr<ThreadStatus>, std::less<>> threads_;
};

}  // namespace orvane::chat::status
