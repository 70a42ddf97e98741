#pragma once
// The admin routes that create, steer and delete sessions, give their timelines and widget
// states, and list, read and continue the conversations the machine's own agent tools ran.
#include <boost/asio/awaitable.hpp>

#include <cstdint>

#include "admin/routes.hpp"

namespace orvane {
class TaskGroup;
}

namespace orvane::admin::session_routes {

// The largest widget state kept, in bytes of its compact JSON text.
inline constexpr std::size_t kWidgetStateBytes = 16'384;
// Titles: a new session keeps the first 120 characters as given, a rename the first 80 trimmed.
inline constexpr std::size_t kNewTitleChars = 120;
inline constexpr std::size_t kTitleChars = 80;
// Machine conversations listed at most.
inline constexpr std::size_t kMachineListed = 5'000;

// POST /sessions: {"key", "thread": the thread view of its chat}.
boost::asio::awaitable<Result<Answer>> create(routes::Call call);
// DELETE /sessions/{key}, POST stop, evict: {"ok": true}. POST warm: 202 {"ok": true} at once,
// the warm-up left running in `tasks`.
boost::asio::awaitable<Result<Answer>> remove(routes::Call call);
boost::asio::awaitable<Result<Answer>> stop(routes::Call call);
boost::asio::awaitable<Result<Answer>> warm(TaskGroup& tasks, routes::Call call);
boost::asio::awaitable<Result<Answer>> evict(routes::Call call);
// POST title and settings: {"ok": true}.
boost::asio::awaitable<Result<Answer>> title(routes::Call call);
boost::asio::awaitable<Result<Answer>> settings(routes::Call call);
// POST and DELETE archive: the session's summary.
boost::asio::awaitable<Result<Answer>> archive(routes::Call call);
boost::asio::awaitable<Result<Answer>> restore(routes::Call call);
// PUT and DELETE pin, for the viewer.
boost::asio::awaitable<Result<Answer>> pin(routes::Call call);
boost::asio::awaitable<Result<Answer>> unpin(routes::Call call);
// GET and PUT widget-state.
boost::asio::awaitable<Result<Answer>> widget_state(routes::Call call);
boost::asio::awaitable<Result<Answer>> put_widget_state(routes::Call call);
// DELETE /sessions/{key}/jobs: {"removed": the ended jobs' ids}.
boost::asio::awaitable<Result<Answer>> clear_jobs(routes::Call call);
// GET /sessions/{key}/timeline: {"start", "entries"}.
boost::asio::awaitable<Result<Answer>> timeline(routes::Call call);
// GET and POST /machine-sessions, GET /machine-sessions/{runtime}/{id}.
boost::asio::awaitable<Result<Answer>> machine_list(routes::Call call);
boost::asio::awaitable<Result<Answer>> machine_continue(routes::Call call);
boost::asio::awaitable<Result<Answer>> machine_read(routes::Call call);

// The position a timeline page ends at: missing, not a number or 0 is the end of the timeline.
std::uint64_t timeline_end(std::uint64_t before);

}  // namespace orvane::admin::session_routes
