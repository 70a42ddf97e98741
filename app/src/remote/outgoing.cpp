// Tasks started from here on other stations: each outgoing record is followed by one delivery
// task, which asks the target how the task is and hands its new notices and its end to the
// session that started it, across reconnections and restarts.
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>

#include "base/blocking.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "remote/remote.hpp"

namespace orvane::remote {

namespace asio = boost::asio;
namespace bj = boost::json;
namespace fs = std::filesystem;

namespace {

// A record that says it was delivered, or one that is no record: its task ends.
bool delivered_record(const bj::value& record) {
    if (!record.is_object()) return true;
    const auto* d = record.as_object().if_contains("delivered");
    return d && d->is_bool() && d->as_bool();
}
bool delivered_record(const Result<bj::value>& record) { return !record || delivered_record(*record); }

std::vector<fs::path> outgoing_records(const fs::path& dir) {
    std::vector<fs::path> out;
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return out;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        // A record's temporary copy ends otherwise.
        if (it->path().extension() == ".json") out.push_back(it->path());
    }
    return out;
}

// Where in the pass period the record at `path` is asked. Spread by the record's name (a hash),
// so that the records followed together are asked one after another through the period rather
// than all in one instant: a thousand records asked at once hold both stations' loops for tens
// of milliseconds every period.
std::chrono::nanoseconds pass_phase(const fs::path& path, std::chrono::nanoseconds period) {
    if (period.count() <= 0) return {};
    const auto bits = std::hash<std::string>{}(path.filename().string());
    return std::chrono::nanoseconds(static_cast<std::int64_t>(bits % static_cast<std::uint64_t>(period.count())));
}

// The record's next pass: the first instant after `now` at its phase of the period. A pass that
// takes less than a period is followed by the next one a period after it began.
std::chrono::steady_clock::time_point next_pass(std::chrono::steady_clock::time_point now,
                                                std::chrono::nanoseconds period, std::chrono::nanoseconds phase) {
    if (period.count() <= 0) return now;
    const auto since = now.time_since_epoch() - phase;
    auto periods = since / period;
    if (since.count() < 0 && since % period != std::chrono::nanoseconds::zero()) --periods;
    return std::chrono::steady_clock::time_point(
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(phase + (periods + 1) * period));
}

}  // namespace

fs::path Remote::outgoing(std::string_view workspace, std::string_view session, std::string_view station,
                          std::string_view key) const {
    bj::array named;
    named.emplace_back(workspace);
    named.emplace_back(session);
    named.emplace_back(station);
    named.emplace_back(key);
    return dir_.outgoing() / (hash(named) + ".json");
}

void Remote::watch(fs::path path, bool at_once) {
    // Followed already: its task reads the record again before it ends.
    if (auto [at, fresh] = watched_.try_emplace(path, 0); !fresh) {
        ++at->second;
        return;
    }
    asio::dispatch(deliveries_.executor(), [weak = weak_from_this(), path = std::move(path), at_once] {
        auto self = weak.lock();
        if (!self) return;
        if (self->deliveries_.spawn(deliver(path, weak, at_once))) return;
        // Stopping: nothing follows the record in this process.
        self->watched_.erase(path);
    });
}

std::size_t Remote::watching() const { return watched_.size(); }

asio::awaitable<void> Remote::shutdown() { co_await deliveries_.shutdown(TaskGroup::kStopLimit); }

asio::awaitable<void> Remote::resume() {
    // The service may be gone at any wait below: only `weak` is used after the first.
    auto weak = weak_from_this();
    auto listing = [dir = dir_.outgoing()] { return outgoing_records(dir); };
    auto records = co_await offload(pool_, std::move(listing));
    // Spread over the period: after a restart a thousand records asked in one instant would open
    // a thousand requests at once on the connection to their target. Followed a few a loop turn:
    // each one's task and its first wait cost tens of microseconds (new memory, touched for the
    // first time), and a thousand followed in one turn held the loop for milliseconds.
    constexpr std::size_t kStep = 8;
    for (std::size_t from = 0; from < records.size(); from += kStep) {
        if (from > 0) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        auto self = weak.lock();
        if (!self) co_return;
        for (std::size_t i = from; i < std::min(records.size(), from + kStep); ++i) self->watch(records[i], false);
    }
    if (auto self = weak.lock()) free_off_loop(&self->pool_, std::move(records));
}

std::uint64_t Remote::watches(const fs::path& path) const {
    auto at = watched_.find(path);
    return at == watched_.end() ? 0 : at->second;
}

bool Remote::delivery_done(const fs::path& path, std::uint64_t seen) {
    if (watches(path) != seen) return false;
    watched_.erase(path);
    return true;
}

asio::awaitable<void> Remote::keep_record(const fs::path& path, bj::value record, Known& known) {
    // What the pass decided counts from now on, also when the file cannot be written.
    known.record = record;
    auto writing = [path, record = std::move(record)] { return write(path, record); };
    if (auto wrote = co_await offload(pool_, std::move(writing)); !wrote)
        log::warn("remote task record not written", {{"path", path.string()}, {"error", wrote.error().full()}});
}

asio::awaitable<bool> Remote::delivery_pass(const fs::path& path, Known& known) {
    if (!known.record || known.watches != watches(path)) {
        known.watches = watches(path);
        auto reading = [path] { return read(path); };
        auto read_now = co_await offload(pool_, std::move(reading));
        if (delivered_record(read_now)) co_return true;
        known.record = std::move(*read_now);
    }
    const bj::value& record = *known.record;
    if (delivered_record(record)) co_return true;

    bj::object request;
    request["method"] = "task.get";
    request["workspace"] = member_or_null(record, "workspace");
    request["session"] = member_or_null(record, "session");
    request["key"] = member_or_null(record, "key");
    const std::string station = text(record, "station");
    auto calling = call(station, bj::value(std::move(request)));
    auto answer = co_await std::move(calling);
    if (!answer && answer.error().is(kOutside)) {
        // Not in the workspace by a current roster: no later pass can change that, so the record
        // is closed as refused rather than asked about every pass for ever.
        log::info("remote task no longer followed", {{"key", text(record, "key")}, {"station", station},
                                                     {"error", answer.error().full()}});
        bj::value closed = record;
        closed.as_object()["delivered"] = true;
        closed.as_object()["refused"] = true;
        co_await keep_record(path, std::move(closed), known);
        co_return true;
    }
    if (!answer) {
        // Unreachable, not answering or refusing: asked again at the next pass, without a word at
        // the usual levels (a station away for hours would fill the log).
        log::debug("remote task not asked", {{"key", text(record, "key")}, {"station", station},
                                             {"error", answer.error().full()}});
        co_return false;
    }

    const std::string state = text(member_or_null(*answer, "job"), "state");
    bj::value notices = member_or_null(*answer, "notices");
    const bool ended = !state.empty() && state != "running";
    if (!ended) {
        const auto* list = notices.if_array();
        if (!list || list->empty() || notices == member_or_null(record, "notices")) co_return false;
    }

    const std::string session = text(record, "session");
    const std::string notice = "Remote task " + text(record, "key") + " on " + station + ": " + json::write(*answer);
    if (auto told = tell_(session, notice); !told) {
        // Told again at the next pass; nothing is recorded until it reached the session.
        log::debug("remote task notice not given", {{"session", session}, {"error", told.error().full()}});
        co_return false;
    }
    bj::value updated = record;
    updated.as_object()["notices"] = std::move(notices);
    updated.as_object()["delivered"] = ended;
    co_await keep_record(path, std::move(updated), known);
    co_return ended;
}

asio::awaitable<void> deliver(fs::path path, std::weak_ptr<Remote> weak, bool at_once) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    Remote::Known known;
    for (bool first = true;; first = false) {
        if (!first || !at_once) {
            std::chrono::nanoseconds period{};
            if (auto self = weak.lock()) period = self->delivery_pass_.load();
            else co_return;
            timer.expires_at(next_pass(std::chrono::steady_clock::now(), period, pass_phase(path, period)));
            co_await timer.async_wait(asio::use_awaitable);
        }
        // Held for one pass only: between passes the task keeps nothing alive.
        auto self = weak.lock();
        if (!self) co_return;
        auto passing = self->delivery_pass(path, known);
        // Done, unless a start wrote a fresh record since the one the pass went by was read: the
        // next pass reads that one. A final delivery whose record could not be written ends here
        // too, and is not handed to the session again every pass.
        if (co_await std::move(passing) && self->delivery_done(path, known.watches)) co_return;
    }
}

}  // namespace orvane::remote
