#pragma once
// Request idempotency: the answer of a keyed request is kept for 600 s and replayed to a repeat
// of the same key, so that a client that retries after a lost answer does not act twice.
//
// Only a whole answer of at most kKeepLimit bytes is kept. A streamed answer (a preview, a file,
// an event stream) goes out as it comes and a larger whole one goes out as it is, both unkept:
// collecting either would hold it whole in memory, and a stream has no end to wait for. The route
// has acted all the same, so such a key keeps a mark without the answer, and a repeat is refused
// (409) rather than run a second time.
//
// Invariants:
// 1. The table lives on the event loop, where every admin request's frame runs, so it takes no
//    lock. A slot's asynchronous mutex is held across the whole route call (and the copy of a kept
//    body), so requests of one key run one after the other; it is let go before a streamed body is
//    read, which the requester's writer does, and stops doing when the requester leaves.
// 2. A slot holds a kept answer only when a route answered below 500, and a whole one of at most
//    kKeepLimit bytes; it holds a mark without the answer (`withheld`) when a route answered below
//    500 with a stream or a larger body. An abandoned request (its coroutine destroyed or
//    cancelled) releases the slot empty.
// 3. Entries leave the table only in the prune at the start of a keyed request: those idle whose
//    answer is at least 600 s old, and those empty that no request holds (nothing to replay).
//    The prune reads only what may go: the kept answers in the order they were kept, oldest
//    first, and the keys whose last request ended keeping nothing; so a request costs the same
//    whatever the number of answers kept.
#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/fields.hpp>

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "admin/request.hpp"
#include "base/async_mutex.hpp"
#include "handoff.hpp"

namespace orvane::admin::once {

// How long a kept answer is replayed.
inline constexpr std::chrono::seconds kKeep{600};
// The largest body kept for a replay.
inline constexpr std::size_t kKeepLimit = std::size_t(1) << 20;

using Clock = std::function<std::chrono::steady_clock::time_point()>;

// One kept answer.
struct Kept {
    unsigned status = 200;
    boost::beast::http::fields headers;
    std::string body;
    std::chrono::steady_clock::time_point at;
    // The route answered with a stream or a body over kKeepLimit, which went out unkept: nothing
    // above is replayed, and a repeat of the key is refused.
    bool withheld = false;

    // A new answer from it: the kept status (200 when it is not from 100 to 999), a copy of the
    // headers and of the body.
    handoff::Response response() const;
};

struct Slot {
    explicit Slot(const boost::asio::any_io_executor& ex) : mutex(ex) {}
    AsyncMutex mutex;
    // Touched only by the holder of `mutex`.
    std::optional<Kept> kept;
};

struct Table {
    // Without a clock, the process's steady clock.
    explicit Table(Clock c = {})
        : now(c ? std::move(c) : Clock([] { return std::chrono::steady_clock::now(); })) {}

    const Clock now;
    // Loop only (invariant 1).
    std::unordered_map<std::string, std::shared_ptr<Slot>> slots;
    // Each kept answer's time and key, in the order they were kept (invariant 3).
    std::deque<std::pair<std::chrono::steady_clock::time_point, std::string>> kept_order;
    // Keys whose request ended keeping nothing, also when the request was abandoned; shared with
    // the requests, which may end after the table.
    std::shared_ptr<std::vector<std::string>> ended_empty = std::make_shared<std::vector<std::string>>();
};

// The table key of a request: the viewer's id, NUL, the path (without the query), NUL and the
// request's "idempotency-key"; none for GET and HEAD and for a key that is empty, longer than
// 200 bytes or not visible ASCII.
std::optional<std::string> table_key(const Asked& asked, std::string_view viewer_id);

// Sets "orvane-idempotent: 1" on an answer, replacing an earlier value.
void mark(handoff::Response& answer);

// Runs `call` under the slot of `key`, or replays the answer kept there. A whole answer of at most
// kKeepLimit bytes is kept (below 500) and returned as a copy; any other answer is returned as
// the route gave it, and a mark is kept in its place (below 500). A repeat of a marked key answers
// 409 without running the route.
boost::asio::awaitable<Answer> run(Table& table, std::string key, std::function<boost::asio::awaitable<Answer>()> call);

}  // namespace orvane::admin::once
