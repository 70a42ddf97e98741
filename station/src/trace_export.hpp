#pragma once
// What the station exports of its request spans: made once by `run`, switched on by config.json's
// telemetry.traces, fed by the request tasks and drained by the mesh's trace sender, which sends
// the spans to the cloud in signed OTLP/JSON batches, best effort.
//
// Invariants:
// 1. `enabled_` is constant after construction; when it is off nothing is ever queued.
// 2. The pending spans (at most kTracesPending, oldest first), the kept wake-up and the sender's
//    wake-up are loop only and take no lock: spans are recorded by the request tasks and taken by
//    the trace sender, all of which run on the loop.
// 3. A wake-up given while no sender waits is kept (one at most) and ends its next wait at once.
#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/steady_time.hpp"
#include "cloud_post.hpp"
#include "identity.hpp"

namespace orvane::channel {
class Wakeup;
}

namespace orvane::station {

class SharedCloud;

inline constexpr std::size_t kTracesPending = 2'000;
inline constexpr std::string_view kTraceScope = "orvane-mesh";

// The identifiers and the start of one span.
struct SpanStart {
    std::chrono::system_clock::time_point wall;
    std::chrono::steady_clock::time_point instant;
    std::array<unsigned char, 8> span_id{};
    std::array<unsigned char, 16> trace_id{};
    std::array<unsigned char, 8> parent_id{};
};

using SpanAttributes = std::vector<std::pair<std::string, boost::json::value>>;

class TraceExport {
public:
    explicit TraceExport(bool enabled) : enabled_(enabled) {}
    bool enabled() const { return enabled_; }

    // Encodes one finished span, ending now (or at `end`), and queues it; never waits. Beyond the
    // limit a span is dropped without a word; the sender is woken either way.
    void record_span(const SpanStart& start, std::string_view name, const SpanAttributes& attributes, bool error,
                     std::chrono::steady_clock::time_point end = std::chrono::steady_clock::now());

    // The oldest pending spans, at most `most`, each with its scope name.
    std::vector<std::pair<std::string, boost::json::object>> take(std::size_t most);
    std::size_t pending() const;

    // The sender's side of the wake-up: waits until a span was recorded since the last wait.
    boost::asio::awaitable<void> woken();

private:
    const bool enabled_;
    // Loop only (invariant 2).
    std::deque<std::pair<std::string, boost::json::object>> pending_;
    bool kept_ = false;
    channel::Wakeup* waiter_ = nullptr;
};

// {"key": key, "value": {…}}: the value's member chosen by its JSON kind.
boost::json::object otlp_attribute(std::string_view key, const boost::json::value& value);
// One element of `resourceSpans`: the resource with service.name and orvane.station, then the
// one scope with its spans.
boost::json::object resource_spans(std::string_view scope, boost::json::array spans, std::string_view station);

// The body of one batch: {"resourceSpans": [...]}, one element per scope in order of first appearance.
boost::json::value traces_body(std::vector<std::pair<std::string, boost::json::object>> batch, std::string_view station);

struct TraceSettings {
    CloudClient client;
    SteadyTime time = SteadyTime::real();
    // After a wake-up, so that spans recorded meanwhile join the batch.
    std::chrono::milliseconds pause{3'000};
    std::size_t batch = 500;
};

// The trace sender: runs until cancelled; at once when there is no HTTP client. Sends while the
// station is marked removed as well.
boost::asio::awaitable<void> send_traces(SecretKey key, std::shared_ptr<SharedCloud> cloud,
                                         std::shared_ptr<TraceExport> traces, TraceSettings settings);

}  // namespace orvane::station
