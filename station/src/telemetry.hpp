#pragma once
// Error reports: the station's own ERROR events, scrubbed of home paths and quoted values, sent
// in batches to the makers' error-capture service, only when the release carries a project key
// and a member switched them on in config.json (`telemetry.errors`).
//
// Invariants:
// 1. The setup, the home and the run's id are constant after creation.
// 2. The queue's sending end and the sender's task group exist only when there was a key, and
//    only until `flush` takes them under `mutex_`; a report finds them there or drops its event.
//    `mutex_` is never held while the enabled or station query runs, nor across a wait.
// 3. Reports come from any thread (the one that logs); the sender, its group and `flush` live
//    on the event loop. The sender's POSTs wait on the setup's pool, never on the loop nor on the
//    store's blocking threads.
// 4. Nothing here logs while reporting; the sender logs only at WARN, which is never reported.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/http_client.hpp"
#include "base/lazy_pool.hpp"
#include "base/queue.hpp"
#include "base/task_group.hpp"

namespace orvane::telemetry {

// The release's key of the capture service: dist/admin/posthog.json.
struct ProjectKey {
    std::string key;
    std::string host;
    std::string release;
};

// `<dir>/posthog.json` when it is an object with the three texts; nothing otherwise, silently.
std::optional<ProjectKey> built_key(const std::filesystem::path& dir);

struct ReportSetup {
    std::optional<ProjectKey> key;
    // The home directory to hide; $HOME without it.
    std::optional<std::string> home;
    // Asked at every ERROR while there is a queue (any thread).
    std::function<bool()> enabled;
    // The station id, asked once a report (any thread).
    std::function<std::optional<std::string>()> station;
    // Where the POSTs wait. Required with a key.
    PoolRef pool;
    // One POST's limit, and how long `flush` waits for the sender (tests shorten them).
    std::chrono::milliseconds request_limit{10'000};
    std::chrono::milliseconds flush_limit{5'000};
};

class ErrorReports {
public:
    // On the event loop: the sender starts now when there is a key.
    static std::shared_ptr<ErrorReports> create(boost::asio::any_io_executor executor, ReportSetup setup);
    ~ErrorReports();

    // False without a queue (the enabled query is not asked then), else the enabled query.
    bool active() const;
    // Builds and queues one event while active; never waits, never fails, never logs.
    void report(std::string_view text, const std::optional<std::string>& error);
    // The event `report` queues (keys in the capture format's order).
    boost::json::value event(std::string_view text, const std::optional<std::string>& error) const;
    // Closes the queue and waits for the sender to send what it holds, at most the flush limit;
    // later reports are dropped. On the event loop.
    boost::asio::awaitable<void> flush();
    // For a process that ends at once on an error: what waits is sent on the calling thread, in
    // one POST of at most the flush limit, blocking; later reports are dropped. Any thread.
    void flush_now();

    const std::string& id() const { return id_; }
    const std::string& home() const { return home_; }

private:
    explicit ErrorReports(ReportSetup setup);

    const ReportSetup setup_;
    const std::string home_;
    const std::string id_;
    // Told to a POST on its way when the flush limit passed.
    std::shared_ptr<std::atomic<bool>> cancel_ = std::make_shared<std::atomic<bool>>(false);
    mutable std::mutex mutex_;
    std::optional<queue::Sender<boost::json::value>> queue_;
    // The queue's far end, shared with the sender, so that `flush_now` can take what waits.
    std::shared_ptr<queue::Receiver<boost::json::value>> waiting_;
    std::shared_ptr<TaskGroup> sender_;
};

// Home paths to "~": every occurrence of `home` (unless it is empty or "/"), then each
// "/Users/<name>" and "/home/<name>".
std::string scrub_paths(std::string_view text, std::string_view home);
// scrub_paths, then each quoted passage's inside to "…".
std::string scrub_message(std::string_view text, std::string_view home);

// The sender: one batch at a time, everything waiting taken at once; a failed batch is dropped
// with WARN "error reports not sent".
boost::asio::awaitable<void> send(ProjectKey key, std::shared_ptr<queue::Receiver<boost::json::value>> events,
                                  PoolRef pool, std::chrono::milliseconds limit,
                                  std::shared_ptr<std::atomic<bool>> cancel);
// One batch's POST of {"api_key","batch"} to `url`, blocking: the body is written, and the batch
// freed, on the calling thread (the sender calls it on the pool).
Result<http_client::Response> post_batch(const std::string& url, std::string api_key, boost::json::array batch,
                                         std::chrono::milliseconds limit, const std::atomic<bool>* cancel);
// "{host without trailing /}/batch/".
std::string batch_url(std::string_view host);

// The switch: the configuration file re-read at each call; true only for `telemetry.errors: true`.
bool errors_on(const std::filesystem::path& config);

// The process's sink (the first one given stays), and its hand-over from the log's ERROR events
// and from the end of a process that ends on an error (`flush_now`).
void install(std::shared_ptr<ErrorReports> sink);
// Flushes the process's sink, when there is one.
boost::asio::awaitable<void> shutdown();

}  // namespace orvane::telemetry
