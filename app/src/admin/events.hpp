#pragma once
// The admin API's hub of event streams: the open streams and the changes marked for them. Marks
// are only recorded here; the flusher turns what is pending into events, so any number of marks
// between two flushes costs one flush.
//
// Invariants:
// 1. Every lock below is taken in synchronous code only, never across a wait, and no two of them
//    are ever held together.
// 2. A mark records under the pending lock, releases it, then wakes the flusher; a wake-up given
//    while the flusher is busy is kept (one only) and ends its next wait at once.
// 3. Client ids come from `next_id`, from 1, and are never reused while the station runs.
// 4. The hub holds the admin API weakly: it never keeps it alive.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "admin/admin.hpp"
#include "base/channel.hpp"

namespace orvane::admin::events {

// One open event stream (made by the stream itself).
struct Client;

// Changes recorded and not yet flushed.
struct Pending {
    // Sessions whose "session" event is due.
    std::set<std::string, std::less<>> sessions;
    // Viewers whose chat rows must be compared again.
    std::set<std::string, std::less<>> rows;
    // Every viewer's overview is due.
    bool overview = false;
    // Every viewer's chat rows must be compared again.
    bool all_rows = false;

    bool empty() const { return sessions.empty() && rows.empty() && !overview && !all_rows; }
};

class Events {
public:
    // Empty: no clients, ids from 1, nothing pending, no process states, no host facts sent, no
    // quota refresh started. `admin` is the API being built.
    static std::shared_ptr<Events> create(boost::asio::any_io_executor executor, std::weak_ptr<AdminApi> admin);

    // Marks a viewer's chat rows as changed, or every viewer's with none; then wakes the flusher.
    // Never waits; any thread.
    void rows_changed(std::optional<std::string_view> viewer);
    // Marks every viewer's overview as due; then wakes the flusher. Never waits; any thread.
    void overview_changed();

    // What is pending, leaving the record empty (the flusher's take).
    Pending take_pending();
    // Waits for the next wake-up (a kept one ends it at once).
    boost::asio::awaitable<void> woken() { return wake.wait(); }

    // Constant after construction.
    const std::weak_ptr<AdminApi> admin;

    // In the order they were opened.
    Locked<std::vector<std::shared_ptr<Client>>> clients;
    std::atomic<std::uint64_t> next_id{1};
    Locked<Pending> pending;
    channel::Wakeup wake;
    // The last process state seen per session.
    Locked<std::map<std::string, std::string, std::less<>>> process_states;
    // The compact JSON of the last host facts sent, without "checkedAt" and "uptimeSec"; empty
    // when none.
    Locked<std::string> host_seen;
    // When quota refreshes were last started.
    Locked<std::optional<std::chrono::steady_clock::time_point>> quotas_refreshed;

private:
    Events(const boost::asio::any_io_executor& executor, std::weak_ptr<AdminApi> a) : admin(std::move(a)), wake(executor) {}
};

}  // namespace orvane::admin::events
