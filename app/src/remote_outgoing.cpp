// Tasks started from here on other stations: each outgoing record is followed by one delivery
// task, which asks the target how the task is and hands its new notices and its end to the
// session that started it, across reconnections and restarts.
#include <boost/asio/dispatch.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <utility>

#include "base/blocking.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "remote.hpp"

namespace orvane::remote {

namespace asio = boost::asio;
namespace bj = boost::json;
namespace fs = std::filesystem;

namespace {

bool delivered_record(const Result<bj::value>& record) {
    if (!record || !record->is_object()) return true;
    const auto* d = record->as_object().if_contains("delivered");
    return d && d->is_bool() && d->as_bool();
}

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

void Remote::watch(fs::path path) {
    // Followed already: its task reads the record again before it ends.
    if (auto [at, fresh] = watched_.try_emplace(path, 0); !fresh) {
        ++at->second;
        return;
    }
    asio::dispatch(deliveries_.executor(), [weak = weak_from_this(), path = std::move(path)] {
        auto self = weak.lock();
        if (!self) return;
        if (self->deliveries_.spawn(deliver(path, weak))) return;
        // Stopping: nothing follows the record in this process.
        self->watched_.erase(path);
    });
}

std::size_t Remote::watching() const { return watched_.size(); }

asio::awaitable<void> Remote::shutdown() { co_await deliveries_.shutdown(TaskGroup::kStopLimit); }

asio::awaitable<void> Remote::resume() {
    auto listing = [dir = dir_.outgoing()] { return outgoing_records(dir); };
    const auto records = co_await offload(pool_, std::move(listing));
    for (const auto& path : records) watch(path);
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

asio::awaitable<bool> Remote::delivery_pass(const fs::path& path) {
    auto reading = [path] { return read(path); };
    auto record = co_await offload(pool_, std::move(reading));
    if (delivered_record(record)) co_return true;

    bj::object request;
    request["method"] = "task.get";
    request["workspace"] = member_or_null(*record, "workspace");
    request["session"] = member_or_null(*record, "session");
    request["key"] = member_or_null(*record, "key");
    const std::string station = text(*record, "station");
    auto calling = call(station, bj::value(std::move(request)));
    auto answer = co_await std::move(calling);
    // Unreachable, not answering or refusing: asked again at the next pass.
    if (!answer) co_return false;

    const std::string state = text(member_or_null(*answer, "job"), "state");
    bj::value notices = member_or_null(*answer, "notices");
    const bool ended = !state.empty() && state != "running";
    if (!ended) {
        const auto* list = notices.if_array();
        if (!list || list->empty() || notices == member_or_null(*record, "notices")) co_return false;
    }

    const std::string session = text(*record, "session");
    const std::string notice = "Remote task " + text(*record, "key") + " on " + station + ": " + json::write(*answer);
    if (auto told = tell_(session, notice); !told) {
        // Told again at the next pass; nothing is recorded until it reached the session.
        log::debug("remote task notice not given", {{"session", session}, {"error", told.error().full()}});
        co_return false;
    }
    record->as_object()["notices"] = std::move(notices);
    record->as_object()["delivered"] = ended;
    auto writing = [path, record = std::move(*record)] { return write(path, record); };
    if (auto wrote = co_await offload(pool_, std::move(writing)); !wrote)
        log::warn("remote task record not written", {{"path", path.string()}, {"error", wrote.error().full()}});
    co_return ended;
}

asio::awaitable<void> deliver(fs::path path, std::weak_ptr<Remote> weak) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        std::chrono::milliseconds pause{};
        {
            // Held for one pass only: between passes the task keeps nothing alive.
            auto self = weak.lock();
            if (!self) co_return;
            auto passing = self->delivery_pass(path);
            if (co_await std::move(passing)) {
                // Read again: a start may have written a fresh record since the pass read it.
                const std::uint64_t seen = self->watches(path);
                auto checking = [path] { return delivered_record(read(path)); };
                if (co_await offload(self->pool_, std::move(checking)) && self->delivery_done(path, seen)) co_return;
            }
            pause = self->delivery_pass_.load();
        }
        timer.expires_after(pause);
        co_await timer.async_wait(asio::use_awaitable);
    }
}

}  // namespace orvane::remote
