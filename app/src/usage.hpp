#pragma once
// Token usage accounting: every model answer the agents' runtimes wrote into their transcripts,
// read incrementally in passes 60 seconds apart, attributed to the station's sessions, turns,
// threads, people and profiles, and stored as usage rows; and the price table that gives the
// usage report its cost.
#include <boost/asio/any_io_executor.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace boost::asio {
class thread_pool;
}

namespace orvane::settings {
class Settings;
}

namespace orvane::json {
class Writer;
}

namespace orvane::store {
class Store;
struct UsageGroup;
}  // namespace orvane::store

namespace orvane::usage {

// US dollars per million tokens. Cache writes cost 1.25 times the input price, long (one-hour)
// cache writes 2 times.
struct Price {
    std::string_view model;
    double input = 0;
    double output = 0;
    double cache_read = 0;
};

// The entry whose name is the model's key, or its base name before a bracketed suffix
// ("claude-opus-4-5[1m]"); none for an unknown model.
std::optional<Price> price(std::string_view model);

// {"note", "rows": [{"model", "input", "cacheRead", "cacheWrite", "cacheWriteLong", "output"}]},
// the cache write prices null for models that are not Claude's.
boost::json::value price_table();

// The group's cost in US dollars: none without a model or a price for it; a fast group costs
// twice.
std::optional<double> cost(const store::UsageGroup& group);
// A line of the usage report: {"day", "session", "thread", "person", "profile", "runtime", "model",
// "calls", "input", "cacheRead", "cacheWrite" (both cache writes), "output", "cost"}, written
// straight to `out` (a report has tens of thousands).
void to_json(json::Writer& out, const store::UsageGroup& group);

// The transcript reader.
//
// Invariants:
// 1. `last_read_` is 0 until a pass completes, then the wall-clock start of the last complete
//    pass; only `read` moves it, at the end of a pass that met no error.
// 2. `reading_all_` is true exactly while a pass that reads every transcript (the first
//    complete one) runs or after it failed; `reading_all()` also holds while `last_read_` is 0.
// 3. Progress through each transcript lives in the store's file states, never here: a pass
//    reads each file from its saved offset, and only complete lines.
// 4. The background task holds the reader weakly (only a running pass holds it); one pass runs
//    at a time, on the blocking pool. The two fields above are touched off the loop only: the
//    pass moves them on one pool thread while the usage view, also built on the pool, may read
//    them on the other; `mu_` is held only to look at or move them.
// 5. `task_` is set by `start`; `stop` marks it stopped and ends its wait, both on the loop.
class Usage : public std::enable_shared_from_this<Usage> {
public:
    static constexpr std::chrono::seconds kPeriod{60};

    // The pool runs the passes; it outlives the reader.
    static std::shared_ptr<Usage> create(std::shared_ptr<store::Store> store,
                                         std::shared_ptr<settings::Settings> settings, boost::asio::thread_pool& pool);

    // Starts the background task on the executor: a pass at once, then one 60 seconds after
    // each pass ended, until the reader is gone or `stop` is called.
    void start(boost::asio::any_io_executor executor);
    // Ends the task at its next wait (call on the task's executor).
    void stop();

    // True until the first complete pass has ended.
    bool reading_all() const;
    // One pass: the number of new usage rows.
    Result<std::int64_t> read();

    // The background task's state, shared with its coroutine.
    struct Task;

private:
    Usage(std::shared_ptr<store::Store> store, std::shared_ptr<settings::Settings> settings,
          boost::asio::thread_pool& pool);

    // Constant after construction.
    const std::shared_ptr<store::Store> store_;
    const std::shared_ptr<settings::Settings> settings_;
    boost::asio::thread_pool& pool_;

    // Loop only.
    std::shared_ptr<Task> task_;

    // The blocking pool's side (invariant 4): the pass and the usage view, guarded by mu_.
    mutable std::mutex mu_;
    std::int64_t last_read_ = 0;
    bool reading_all_ = false;
};

}  // namespace orvane::usage
