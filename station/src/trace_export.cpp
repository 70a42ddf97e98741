#include "trace_export.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/json/array.hpp>

#include <cmath>

#include "base/channel.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "cloud.hpp"

namespace orvane::station {

namespace asio = boost::asio;
namespace bj = boost::json;

namespace {

std::uint64_t unix_nanos(std::chrono::system_clock::time_point t) {
    const auto n = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
    return n < 0 ? 0 : static_cast<std::uint64_t>(n);
}

}  // namespace

bj::object otlp_attribute(std::string_view key, const bj::value& value) {
    bj::object inner;
    switch (value.kind()) {
        case bj::kind::bool_: inner["boolValue"] = value.get_bool(); break;
        case bj::kind::int64: inner["intValue"] = std::to_string(value.get_int64()); break;
        case bj::kind::uint64: inner["intValue"] = std::to_string(value.get_uint64()); break;
        case bj::kind::double_:
            if (std::isfinite(value.get_double())) inner["doubleValue"] = value.get_double();
            else inner["doubleValue"] = nullptr;
            break;
        case bj::kind::string: inner["stringValue"] = value.get_string(); break;
        default: inner["stringValue"] = json::write(value); break;
    }
    bj::object out;
    out["key"] = key;
    out["value"] = std::move(inner);
    return out;
}

bj::object resource_spans(std::string_view scope, bj::array spans, std::string_view station) {
    bj::object resource;
    resource["attributes"] = bj::array{otlp_attribute("service.name", bj::string(scope)),
                                       otlp_attribute("orvane.station", bj::string(station))};
    bj::object scope_spans;
    scope_spans["scope"] = bj::object{{"name", scope}};
    scope_spans["spans"] = std::move(spans);
    bj::object out;
    out["resource"] = std::move(resource);
    out["scopeSpans"] = bj::array{std::move(scope_spans)};
    return out;
}

bj::value traces_body(std::vector<std::pair<std::string, bj::object>> batch, std::string_view station) {
    // Grouped by scope, groups in order of first appearance.
    std::vector<std::pair<std::string, bj::array>> groups;
    for (auto& [scope, span] : batch) {
        auto it = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == scope; });
        if (it == groups.end()) it = groups.insert(groups.end(), {scope, bj::array{}});
        it->second.push_back(std::move(span));
    }
    bj::array resources;
    for (auto& [scope, spans] : groups) resources.push_back(resource_spans(scope, std::move(spans), station));
    bj::object body;
    body["resourceSpans"] = std::move(resources);
    return body;
}

void TraceExport::record_span(const SpanStart& start, std::string_view name, const SpanAttributes& attributes,
                              bool error, std::chrono::steady_clock::time_point end) {
    const std::uint64_t begin = unix_nanos(start.wall);
    const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(end - start.instant).count();
    // A span that ends before it began (an end given by a caller) lasts nothing.
    const std::uint64_t finish = begin + static_cast<std::uint64_t>(elapsed < 0 ? 0 : elapsed);
    bj::object span;
    span["traceId"] = text::hex(start.trace_id.data(), start.trace_id.size());
    span["spanId"] = text::hex(start.span_id.data(), start.span_id.size());
    span["parentSpanId"] = text::hex(start.parent_id.data(), start.parent_id.size());
    span["name"] = name;
    span["kind"] = 2;
    span["startTimeUnixNano"] = std::to_string(begin);
    span["endTimeUnixNano"] = std::to_string(finish);
    bj::array attrs;
    attrs.reserve(attributes.size());
    for (const auto& [key, value] : attributes) attrs.push_back(otlp_attribute(key, value));
    span["attributes"] = std::move(attrs);
    span["status"] = bj::object{{"code", error ? 2 : 1}};
    if (!enabled_) return;
    if (pending_.size() < kTracesPending) pending_.emplace_back(std::string(kTraceScope), std::move(span));
    if (waiter_) {
        waiter_->wake();
        waiter_ = nullptr;
    } else {
        kept_ = true;
    }
}

std::vector<std::pair<std::string, bj::object>> TraceExport::take(std::size_t most) {
    const std::size_t n = std::min(most, pending_.size());
    std::vector<std::pair<std::string, bj::object>> out;
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        out.push_back(std::move(pending_.front()));
        pending_.pop_front();
    }
    return out;
}

std::size_t TraceExport::pending() const {
    return pending_.size();
}

asio::awaitable<void> TraceExport::woken() {
    channel::Wakeup wakeup(co_await asio::this_coro::executor);
    if (kept_) {
        kept_ = false;
        co_return;
    }
    waiter_ = &wakeup;
    // Cleared however the wait ends (a cancelled wait throws), so that no span wakes a dead waiter.
    struct Unregister {
        TraceExport& self;
        channel::Wakeup* mine;
        ~Unregister() {
            if (self.waiter_ == mine) self.waiter_ = nullptr;
        }
    } unregister{*this, &wakeup};
    co_await wakeup.wait();
}

asio::awaitable<void> send_traces(SecretKey key, std::shared_ptr<SharedCloud> cloud, std::shared_ptr<TraceExport> traces,
                                  TraceSettings settings) {
    if (!settings.client.pool) co_return;
    for (;;) {
        co_await traces->woken();
        co_await settings.time.sleep(settings.pause);
        for (;;) {
            auto batch = traces->take(settings.batch);
            if (batch.empty()) break;
            const std::string station = cloud->with_state([](const CloudState& s) { return s.station; });
            bj::value body = traces_body(std::move(batch), station);
            // Named: see base/gcc12_await.hpp.
            auto sending = send_signed(settings.client, *cloud, key, "/v1/telemetry/traces", context::traces,
                                       StationHeaders::both, std::move(body));
            auto answer = co_await std::move(sending);
            if (answer && answer->ok()) log::info("traces sent");
            else if (answer) log::warn("traces dropped", {{"error", "orvane cloud answered " + answer->status_text()}});
            else log::warn("traces dropped", {{"error", answer.error().full()}});
        }
    }
}

}  // namespace orvane::station
