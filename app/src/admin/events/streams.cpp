#include "admin/events/inner.hpp"

#include <sys/stat.h>

#include <boost/asio/this_coro.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <exception>

#include "admin/views.hpp"
#include "base/async_mutex.hpp"
#include "base/blocking.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/queue.hpp"
#include "hub/hub.hpp"
#include "jobs/jobs.hpp"
#include "live.hpp"
#include "store.hpp"

namespace orvane::admin::events {

namespace asio = boost::asio;
namespace bj = boost::json;

// ---- The asks of a stream

namespace {

// An unsigned decimal with an optional "+", the whole text.
std::optional<std::uint64_t> unsigned_text(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty() || text.front() == '+' || text.front() == '-') return std::nullopt;
    std::uint64_t n = 0;
    const char* end = text.data() + text.size();
    auto [at, ec] = std::from_chars(text.data(), end, n, 10);
    if (ec != std::errc() || at != end) return std::nullopt;
    return n;
}

// "from": a decimal number, negative and unreadable as 0, the fraction cut.
std::uint64_t from_text(const std::string* text) {
    auto d = text ? decimal_of(*text) : std::nullopt;
    if (!d || std::isnan(*d) || *d <= 0) return 0;
    if (*d >= 18446744073709551615.0) return UINT64_MAX;
    return static_cast<std::uint64_t>(*d);
}

const std::string* at(const std::vector<std::string>& list, std::size_t i) {
    return i < list.size() ? &list[i] : nullptr;
}

}  // namespace

Asks asks_of(store::Store& store, const Asked& asked) {
    Asks asks;
    const auto lives = asked.params("live");
    const auto froms = asked.params("from");
    const auto lasts = asked.params("last");
    for (std::size_t i = 0; i < lives.size(); ++i) {
        auto row = store.get_session(lives[i]);
        if (!row || !*row) continue;
        const auto* last_text = at(lasts, i);
        auto last = last_text ? unsigned_text(*last_text) : std::nullopt;
        if (last == 0u) last.reset();
        asks.lives.push_back(LiveAsk{.key = lives[i], .from = from_text(at(froms, i)), .last = last});
    }
    const auto jobs = asked.params("job");
    const auto lines = asked.params("lines");
    for (std::size_t i = 0; i < jobs.size(); ++i) {
        auto row = store.get_job(jobs[i]);
        if (!row || !*row) continue;
        const auto* lines_text = at(lines, i);
        auto n = lines_text ? unsigned_text(*lines_text) : std::nullopt;
        asks.logs.push_back(LogAsk{.id = (*row)->id,
                                   .lines = n ? std::clamp<std::uint64_t>(*n, 1, 1000) : 200,
                                   .log = (*row)->log});
    }
    asks.host = flag_param(asked, "host");
    return asks;
}

// ---- The tasks of one stream

namespace {

// No rows: what a stream knows when its member's rows could not be read.
std::shared_ptr<const views::MemberChats> no_chats() {
    return std::make_shared<const views::MemberChats>(views::MemberChats{std::make_shared<const views::ChatList>(), {}});
}

// Passes one live subscription's messages on as "live" frames with the session's key last.
asio::awaitable<void> forward_live(std::weak_ptr<Events> weak, std::string key,
                                   queue::Receiver<live::LiveHub::Shared> rx, FrameSender sender) {
    for (;;) {
        auto message = co_await rx.recv();
        if (!message || weak.expired()) co_return;
        // Named: see base/gcc12_await.hpp.
        auto op = shared_live_frame(weak, std::move(*message), key);
        auto f = co_await std::move(op);
        // Gone or ended: the receiver goes with this task, and the hub drops the subscriber at
        // its next send.
        if (!f || !sender.put(std::move(f))) co_return;
    }
}

// A log file's length and modification time; none when it cannot be examined.
struct LogState {
    std::uint64_t size = 0;
    std::optional<std::pair<std::int64_t, std::int64_t>> mtime;
    bool operator==(const LogState&) const = default;
};

std::optional<LogState> log_state(const std::filesystem::path& log) {
    struct stat st{};
    if (::stat(log.c_str(), &st) != 0) return std::nullopt;
    LogState out;
    out.size = static_cast<std::uint64_t>(st.st_size);
    out.mtime = std::pair<std::int64_t, std::int64_t>(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
    return out;
}

// Sends a job's log tail each time its file changed, checking every tick.
asio::awaitable<void> follow_log(std::weak_ptr<Events> weak, LogAsk ask, FrameSender sender) {
    std::optional<std::optional<LogState>> seen;
    SteadyTime time;
    {
        auto events = weak.lock();
        if (!events) co_return;
        time = events->time;
    }
    for (bool first = true;; first = false) {
        if (!first) {
            co_await time.sleep(kTick);
            if (cancelled(co_await asio::this_coro::cancellation_state)) co_return;
        }
        if (sender.closed()) co_return;
        auto events = weak.lock();
        auto parts = events ? events->admin.lock() : nullptr;
        if (!parts) co_return;
        auto stat_log = [log = ask.log] { return log_state(log); };
        auto state = co_await blocking(parts->wiring, std::move(stat_log));
        if (seen && *seen == state) continue;
        seen = state;
        using Read = std::pair<std::string, std::optional<std::int64_t>>;
        auto read = [log = ask.log, lines = ask.lines]() -> Read {
            return {jobs::tail(log, static_cast<std::size_t>(lines)), jobs::output_at(log)};
        };
        Read got;
        try {
            got = co_await blocking(parts->wiring, std::move(read));
        } catch (const std::exception& e) {
            log::warn("job log not read", {{"job", ask.id}, {"error", e.what()}});
            co_return;
        }
        bj::object data;
        data.emplace("id", ask.id);
        data.emplace("lines", ask.lines);
        data.emplace("text", std::move(got.first));
        data.emplace("outputAt", got.second ? bj::value(*got.second) : bj::value(nullptr));
        if (!sender.put(frame("job-log", data))) co_return;
    }
}

// The host facts once, to one new stream.
asio::awaitable<void> send_host_once(std::weak_ptr<Events> weak, FrameSender sender) {
    auto events = weak.lock();
    auto parts = events ? events->admin.lock() : nullptr;
    if (!parts) co_return;
    auto value = co_await host_value(parts->wiring);
    sender.put(frame("host", value));
}

}  // namespace

// ---- Opening a stream

namespace detail {

// An open's build of a member's rows: the member's other opens meanwhile wait for it.
struct Opening {
    explicit Opening(const asio::any_io_executor& ex) : done(ex), held(done.try_lock()) {}
    AsyncMutex done;
    AsyncMutex::Guard held;
    std::shared_ptr<const views::MemberChats> chats;
};

}  // namespace detail

asio::awaitable<std::shared_ptr<const views::MemberChats>> Events::chats_at_open(const access::Viewer& viewer) {
    auto parts = admin.lock();
    if (!parts) co_return nullptr;
    if (auto known = member_chats.find(viewer.email); known != member_chats.end()) co_return known->second;
    if (auto building = opening.find(viewer.email); building != opening.end()) {
        auto other = building->second;
        auto done = co_await other->done.lock();
        // Its build failed: this open tries again.
        if (other->chats) co_return other->chats;
    }
    auto mine = std::make_shared<detail::Opening>(executor);
    opening.insert_or_assign(viewer.email, mine);
    // Named: see base/gcc12_await.hpp.
    auto op = chat_rows_of(parts->wiring, std::vector<access::Viewer>{viewer}, RowsAsked{.before = chat_list});
    auto rows = co_await std::move(op);
    if (!rows.empty() && rows.front().chats) mine->chats = *rows.front().chats;
    if (auto at = opening.find(viewer.email); at != opening.end() && at->second == mine) opening.erase(at);
    mine->held.unlock();
    if (mine->chats) {
        chat_list = mine->chats->list;
        if (chat_list->rows.size() >= kLargeRows) after_large_work();
    }
    free_off_loop(parts->wiring.pool, std::move(rows));
    co_return mine->chats;
}

asio::awaitable<Answer> Events::open(access::Viewer viewer, Asks asks) {
    auto [sender, source] = frame_queue(executor, viewer.email, budget);
    sender.put(std::make_shared<const std::string>(kRetry));
    auto client = std::make_shared<Client>();
    client->id = next_id++;
    client->viewer = access::Viewer{.sub = viewer.sub,
                                    .email = viewer.email,
                                    .name = viewer.name,
                                    .role = viewer.role,
                                    .workspace = viewer.workspace,
                                    .device = viewer.device};
    client->host = asks.host;
    client->sender = sender;
    client->chats = no_chats();

    auto parts = admin.lock();
    std::shared_ptr<const views::MemberChats> chats;
    if (parts) {
        // Named: see base/gcc12_await.hpp.
        auto op = chats_at_open(client->viewer);
        chats = co_await std::move(op);
        if (chats) client->chats = chats;
        auto hub = parts->wiring.hub ? parts->wiring.hub->live() : nullptr;
        if (hub)
            for (auto& ask : asks.lives) {
                auto [tx, rx] = queue::channel<live::LiveHub::Shared>(executor);
                // Named: see base/gcc12_await.hpp.
                auto op = hub->subscribe(ask.key, ask.from, ask.last, std::move(tx));
                const auto id = co_await std::move(op);
                client->lives.emplace_back(ask.key, id);
                tasks.spawn(forward_live(weak_from_this(), ask.key, std::move(rx), sender));
            }
        for (auto& ask : asks.logs) tasks.spawn(follow_log(weak_from_this(), std::move(ask), sender));
        if (asks.host && parts->wiring.host_facts) tasks.spawn(send_host_once(weak_from_this(), sender));
    }

    const bool first = clients.empty();
    clients.push_back(client);
    if (chats) member_chats.try_emplace(client->viewer.email, std::move(chats));
    sender.when_gone([weak = weak_from_this(), id = client->id] {
        if (auto events = weak.lock()) events->gone(id);
    });
    if (first && parts) refresh_quotas();

    handoff::Response head;
    head.result(200);
    head.version(11);
    head.insert("content-type", "text/event-stream");
    head.insert("cache-control", "no-store");
    head.insert("connection", "keep-alive");
    head.insert("x-accel-buffering", "no");
    co_return Answer(std::move(head), std::move(source));
}

void Events::forget(std::vector<std::shared_ptr<Client>> gone) {
    auto parts = admin.lock();
    auto hub = parts && parts->wiring.hub ? parts->wiring.hub->live() : nullptr;
    if (hub)
        for (const auto& client : gone)
            for (const auto& [key, id] : client->lives) hub->unsubscribe(key, id);
    // The rows of members left without a stream go, on the pool: thousands of rows to free.
    std::vector<std::shared_ptr<const views::MemberChats>> left;
    for (const auto& client : gone) {
        const auto& email = client->viewer.email;
        if (std::ranges::any_of(clients, [&](const auto& c) { return c->viewer.email == email; })) continue;
        if (auto m = member_chats.find(email); m != member_chats.end()) {
            left.push_back(std::move(m->second));
            member_chats.erase(m);
        }
    }
    gone.clear();
    // At the station's stop a stream goes after the pool did: its rows are freed here then.
    auto* pool = parts && !tasks.stopped() ? parts->wiring.pool : nullptr;
    if (!left.empty()) free_off_loop(pool, std::move(left));
    if (clients.empty() && chat_list) {
        free_off_loop(pool, std::exchange(chat_list, nullptr));
        after_large_work();
    }
}

void Events::gone(std::uint64_t id) {
    auto it = std::ranges::find(clients, id, [](const auto& c) { return c->id; });
    if (it == clients.end()) return;
    std::vector<std::shared_ptr<Client>> going{std::move(*it)};
    clients.erase(it);
    forget(std::move(going));
}

}  // namespace orvane::admin::events
