#pragma once
// The background coroutines one owner runs (a loop, a watch, a child's exit watch): each is
// spawned into its owner's group, which knows how many still run, tells them all to stop, and
// waits for them under a limit, so that "nothing runs after stop" is checked at shutdown.
//
// Invariants:
// 1. Every member is touched on the group's executor only (the event loop): spawn, stop, wait and
//    the children's ends all happen there. Cancellation is emitted from that thread alone.
// 2. A child counts as running from spawn until its coroutine has ended (returned, thrown or been
//    destroyed with the loop); running() is that count.
// 3. stop() is terminal: it emits terminal cancellation once to every running child and from then
//    on spawn() refuses (answers false and destroys the task unrun). A child that ignores the
//    cancellation keeps running and keeps counting.
// 4. wait() answers when the count reaches 0 or the limit passes, with the count then; it never
//    stops anything itself. Waiting on an empty group answers 0 at once.
// 5. A child's failure (an exception) is logged with the group's name; a cancellation after stop
//    is the expected end and logged at debug level only.
// 6. The group's state outlives the group object while children run: a child may end after its
//    owner has gone. Destroying the group does not stop its children; the owner calls stop().
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

namespace orvane {

class TaskGroup {
public:
    // How long an owner's shutdown waits for its children after telling them to stop.
    static constexpr std::chrono::milliseconds kStopLimit{5000};

    // `name` names the group in log lines ("hub", "claude driver").
    TaskGroup(boost::asio::any_io_executor executor, std::string name);
    ~TaskGroup();
    TaskGroup(const TaskGroup&) = delete;
    TaskGroup& operator=(const TaskGroup&) = delete;

    // Starts `task` on the group's executor with its own cancellation slot. False once the group
    // has been stopped: the task is destroyed without running.
    bool spawn(boost::asio::awaitable<void> task);
    // The same on `on`, an executor of the group's own thread (a lane of its loop, base/lane.hpp).
    bool spawn(boost::asio::awaitable<void> task, const boost::asio::any_io_executor& on);

    // Tells every running child to stop (terminal cancellation) and refuses later spawns.
    void stop();

    // Waits until every child has ended or `limit` has passed; answers how many still run.
    boost::asio::awaitable<std::size_t> wait(std::chrono::milliseconds limit);

    // stop() then wait(limit); stragglers are logged by count. Answers their count.
    boost::asio::awaitable<std::size_t> shutdown(std::chrono::milliseconds limit);

    std::size_t running() const;
    bool stopped() const;
    const boost::asio::any_io_executor& executor() const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

// Starts `task` in `group` when there is one, else on `executor` by itself: a task whose caller
// has no owner's group (a test's bare process) ends by itself with what it serves. False when the
// group refused it.
bool spawn_in(TaskGroup* group, const boost::asio::any_io_executor& executor, boost::asio::awaitable<void> task);
// Starts `task` on `on` (an executor of the group's own thread), in `group` when there is one.
bool spawn_on(TaskGroup* group, const boost::asio::any_io_executor& on, boost::asio::awaitable<void> task);

}  // namespace orvane
