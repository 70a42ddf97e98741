#pragma once
// The admin routes that answer with the thread, entry and session views.
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string_view>

#include "admin/routes.hpp"
#include "admin/views.hpp"

namespace orvane::store {
class Store;
struct ThreadRow;
}

namespace orvane::admin::views {

// A thread id as a path gives it: a signed 64-bit decimal, an optional leading "-" or "+".
std::optional<std::int64_t> thread_id_of(std::string_view segment);
// Every request under /threads/{thread} names a thread that exists: its row; 404 "unknown thread
// {segment}" for text that is no such number or a number of no thread; a store error as it is.
Result<store::ThreadRow> known_thread(store::Store& store, std::string_view segment);

// The view built by `build` (off the loop, see `off_loop`, with `sessions`), answered with status 200.
boost::asio::awaitable<Result<Answer>> answer(const AdminWiring& wiring, Build build, SessionKeys sessions = {});
// The same for a view that writes its own text.
boost::asio::awaitable<Result<Answer>> answer_written(const AdminWiring& wiring, WriteBuild build,
                                                      SessionKeys sessions = {});

// GET /threads (query "session"), /threads/{thread}, /threads/{thread}/entries (the paging
// query), /sessions (query "connect", flag "archived"), /sessions/{key}.
boost::asio::awaitable<Result<Answer>> get_threads(routes::Call call);
boost::asio::awaitable<Result<Answer>> get_thread(routes::Call call);
boost::asio::awaitable<Result<Answer>> get_entries(routes::Call call);
boost::asio::awaitable<Result<Answer>> get_sessions(routes::Call call);
boost::asio::awaitable<Result<Answer>> get_session(routes::Call call);

// GET /chats (flag "archived"), /jobs, /usage (numbers "from", "to", "tz").
boost::asio::awaitable<Result<Answer>> get_chats(routes::Call call);
boost::asio::awaitable<Result<Answer>> get_open_jobs(routes::Call call);
boost::asio::awaitable<Result<Answer>> get_usage(routes::Call call);

}  // namespace orvane::admin::views
