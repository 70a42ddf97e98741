#include "admin/events.hpp"

#include <sys/stat.h>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <deque>
#include <exception>
#include <unordered_map>

#include "admin/overview.hpp"
#include "admin/views.hpp"
#include "base/blocking.hpp"
#include "base/clock.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/queue.hpp"
#include "config.hpp"
#include "connections.hpp"
#include "hub/hub.hpp"
#include "jobs/jobs.hpp"
#include "jobs/views.hpp"
#include "live.hpp"
#include "login.hpp"
#include "machine_logins.hpp"
#include "quota.hpp"
#include "settings.hpp"
#include "store.hpp"
#include "updates.hpp"

namespace orvane::admin::events {

namespace asio = boost::asio;
namespace bj = boost::json;

// ---- Frames and the frame queue

Frame frame_of_text(std::string_view name, std::string_view json) {
    std::string out;
    out.reserve(name.size() + json.size() + 16);
    out.append("event: ").append(name).append("\ndata: ").append(json).append("\n\n");
    return std::make_shared<const std::string>(std::move(out));
}

Frame frame(std::string_view name, const bj::value& data) { return frame_of_text(name, json::write(data)); }

namespace detail {

struct FrameState : channel::Core {
    FrameState(const asio::any_io_executor& ex, std::string v) : Core(ex), viewer(std::move(v)) {}
    const std::string viewer;
    std::deque<Frame> frames;
    std::size_t bytes = 0;
    // Ended for holding too much: what it held is dropped and nothing more is taken.
    bool ended = false;
    // Told once when the stream goes.
    std::function<void()> on_gone;
    void drop() {
        frames.clear();
        bytes = 0;
    }
};

}  // namespace detail

namespace {

// The stream's side of the queue.
class FrameStream final : public FrameSource {
public:
    explicit FrameStream(std::shared_ptr<detail::FrameState> s) : state_(std::move(s)) {}
    ~FrameStream() override {
        std::function<void()> told;
        {
            std::lock_guard lk(state_->mu);
            told = std::exchange(state_->on_gone, {});
        }
        if (told) told();
    }

    asio::awaitable<Result<std::optional<std::string>>> next() override {
        for (;;) {
            {
                std::lock_guard lk(state_->mu);
                if (state_->ended) co_return std::optional<std::string>();
                if (!state_->frames.empty()) {
                    Frame f = std::move(state_->frames.front());
                    state_->frames.pop_front();
                    state_->bytes -= f->size();
                    co_return std::optional<std::string>(*f);
                }
                if (state_->senders == 0) co_return std::optional<std::string>();
            }
            co_await state_->wakeup.wait();
        }
    }

private:
    channel::ReceiverEnd<detail::FrameState> state_;
};

}  // namespace

FrameSender::FrameSender(const FrameSender& o) : state_(o.state_) {
    if (state_) {
        std::lock_guard lk(state_->mu);
        ++state_->senders;
    }
}

FrameSender::~FrameSender() {
    if (!state_) return;
    std::lock_guard lk(state_->mu);
    if (--state_->senders == 0) state_->wakeup.wake();
}

bool FrameSender::put(Frame frame) const {
    if (!state_) return false;
    std::size_t frames = 0;
    std::size_t bytes = 0;
    {
        std::lock_guard lk(state_->mu);
        if (state_->receiver_gone || state_->ended) return false;
        frames = state_->frames.size();
        bytes = state_->bytes;
        if (frames < kMaxFrames && bytes + frame->size() <= kMaxBytes) {
            state_->bytes += frame->size();
            state_->frames.push_back(std::move(frame));
            state_->wakeup.wake();
            return true;
        }
        // What the stream held unread when it was ended.
        state_->ended = true;
        state_->drop();
        state_->wakeup.wake();
    }
    log::info("event stream ended: client too slow",
              {{"viewer", state_->viewer}, {"frames", std::to_string(frames)}, {"bytes", std::to_string(bytes)}});
    return false;
}

void FrameSender::when_gone(std::function<void()> f) const {
    if (!state_) return;
    {
        std::lock_guard lk(state_->mu);
        if (!state_->receiver_gone) {
            state_->on_gone = std::move(f);
            return;
        }
    }
    f();
}

bool FrameSender::closed() const {
    if (!state_) return true;
    std::lock_guard lk(state_->mu);
    return state_->receiver_gone || state_->ended;
}

std::pair<FrameSender, std::shared_ptr<FrameSource>> frame_queue(const asio::any_io_executor& ex, std::string viewer) {
    auto state = std::make_shared<detail::FrameState>(ex, std::move(viewer));
    return {FrameSender(state), std::make_shared<FrameStream>(state)};
}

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

// ---- Work off the loop, and the views a flush and an open share

namespace {

// Runs blocking work on the admin API's pool, or here without one.
template <class F>
asio::awaitable<std::invoke_result_t<F&>> blocking(const AdminApi& api, F f) {
    return offload_or_here(api.pool, std::move(f));
}

// A member's chat rows in list order with the map made of them.
struct ChatRows {
    std::vector<std::pair<std::string, std::string>> rows;
    std::shared_ptr<const ChatMap> map;
};

Result<ChatRows> chat_rows(Result<bj::array> list) {
    if (!list) return fail(std::move(list.error()));
    ChatRows out;
    auto map = std::make_shared<ChatMap>();
    out.rows.reserve(list->size());
    for (const auto& row : *list) {
        const auto* id = row.is_object() ? row.get_object().if_contains("id") : nullptr;
        std::string key = id && id->is_string() ? std::string(id->get_string()) : std::string();
        std::string text = json::write(row);
        (*map)[key] = text;
        out.rows.emplace_back(std::move(key), std::move(text));
    }
    out.map = std::move(map);
    return out;
}

// The frames that bring a stream that knew `old` to `fresh`: each new or changed row in list
// order, then each row gone. A row's frame is made once in `made` (one slot a row) for all the
// streams of the member that need it.
std::vector<Frame> row_changes(const ChatMap& old, const ChatRows& fresh, std::vector<Frame>& made) {
    std::vector<Frame> out;
    const ChatMap& now = *fresh.map;
    for (std::size_t r = 0; r < fresh.rows.size(); ++r) {
        const auto& [key, text] = fresh.rows[r];
        auto was = old.find(key);
        if (was != old.end() && was->second == now.find(key)->second) continue;
        if (!made[r]) made[r] = frame_of_text("chat", text);
        out.push_back(made[r]);
    }
    for (const auto& [key, text] : old)
        if (!now.contains(key)) out.push_back(frame("chat-removed", bj::object{{"id", key}}));
    return out;
}

// One member's fresh rows and, for each map the member's streams knew when they were read, the
// frames that bring those streams up to date.
struct MemberRows {
    Result<ChatRows> rows;
    std::vector<std::pair<std::shared_ptr<const ChatMap>, std::vector<Frame>>> changes;
};

// Each viewer's chat rows, built off the loop in one go, with what the streams that knew the
// maps in `known` (one list a viewer, or none) are to be sent: with thousands of rows and many
// streams, comparing them is the larger part of the work.
asio::awaitable<std::vector<MemberRows>> chat_rows_of(AdminApi& api, std::vector<access::Viewer> viewers,
                                                      std::vector<std::vector<std::shared_ptr<const ChatMap>>> known = {}) {
    auto out = std::make_shared<std::vector<MemberRows>>();
    views::Work work = [out, api = &api, viewers = std::move(viewers), known = std::move(known)](const views::Sources& sources) {
        out->clear();
        auto lists = views::current_chats(*api, sources, viewers);
        for (std::size_t i = 0; i < viewers.size(); ++i) {
            auto& member = out->emplace_back(MemberRows{chat_rows(std::move(lists[i])), {}});
            if (!member.rows || i >= known.size()) continue;
            std::vector<Frame> made(member.rows->rows.size());
            for (const auto& old : known[i]) member.changes.emplace_back(old, row_changes(*old, *member.rows, made));
        }
    };
    // Every session's answers are asked ahead, a slice a loop step, as the chats route asks
    // them: a build that missed them would have them read again on the loop in one step.
    // Named: see base/gcc12_await.hpp.
    auto op = views::off_loop_run(api, std::move(work), views::every_session(api));
    co_await std::move(op);
    co_return std::move(*out);
}

// The host facts as JSON; null without a source or when they cannot be read.
asio::awaitable<bj::value> host_value(const AdminApi& api) {
    if (!api.host_facts || !api.settings) co_return bj::value(nullptr);
    auto config = api.config();
    if (!config) co_return bj::value(nullptr);
    try {
        // Named: see base/gcc12_await.hpp.
        auto op = api.host_facts(config->data_dir);
        co_return co_await std::move(op);
    } catch (const std::exception& e) {
        log::warn("host facts not read", {{"error", e.what()}});
    }
    co_return bj::value(nullptr);
}

bool cancelled(const asio::cancellation_state& state) { return state.cancelled() != asio::cancellation_type::none; }

// ---- The tasks of one stream

// Passes one live subscription's messages on as "live" frames with the session's key last.
asio::awaitable<void> forward_live(std::weak_ptr<Events> weak, std::string key, queue::Receiver<live::LiveMessage> rx,
                                   FrameSender sender) {
    for (;;) {
        auto message = co_await rx.recv();
        if (!message || weak.expired()) co_return;
        auto value = live::to_json(*message);
        if (auto* o = value.if_object()) o->insert_or_assign("key", key);
        // Gone or ended: the receiver goes with this task, and the hub drops the subscriber at
        // its next send.
        if (!sender.put(frame("live", value))) co_return;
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
        auto api = events ? events->admin.lock() : nullptr;
        if (!api) co_return;
        auto stat_log = [log = ask.log] { return log_state(log); };
        auto state = co_await blocking(*api, std::move(stat_log));
        if (seen && *seen == state) continue;
        seen = state;
        using Read = std::pair<std::string, std::optional<std::int64_t>>;
        auto read = [log = ask.log, lines = ask.lines]() -> Read {
            return {jobs::tail(log, static_cast<std::size_t>(lines)), jobs::output_at(log)};
        };
        Read got;
        try {
            got = co_await blocking(*api, std::move(read));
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
    auto api = events ? events->admin.lock() : nullptr;
    if (!api) co_return;
    auto value = co_await host_value(*api);
    sender.put(frame("host", value));
}

asio::awaitable<void> refresh_one(std::shared_ptr<AdminApi> api, std::string id) {
    auto refreshed = co_await api->refresh_quota(id);
    if (!refreshed) log::warn("quota refresh failed", {{"profile", id}, {"error", refreshed.error().full()}});
}

}  // namespace

// ---- The record

std::shared_ptr<Events> Events::create(asio::any_io_executor executor, std::weak_ptr<AdminApi> admin, SteadyTime time) {
    return std::shared_ptr<Events>(new Events(executor, std::move(admin), std::move(time)));
}

void Events::rows_changed(std::optional<std::string_view> viewer) {
    if (!viewer) pending.all_rows = true;
    else if (!pending.rows.contains(*viewer)) pending.rows.emplace(*viewer);
    wake.wake();
}

void Events::overview_changed() {
    pending.overview = true;
    wake.wake();
}

Pending Events::take_pending() {
    return std::exchange(pending, Pending{});
}

// ---- Opening a stream

asio::awaitable<Answer> Events::open(access::Viewer viewer, Asks asks) {
    auto [sender, source] = frame_queue(executor, viewer.email);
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
    client->chats = std::make_shared<const ChatMap>();

    auto api = admin.lock();
    if (api) {
        std::vector<access::Viewer> one{client->viewer};
        auto rows = co_await chat_rows_of(*api, std::move(one));
        if (!rows.empty() && rows.front().rows) client->chats = std::move(rows.front().rows->map);
        free_off_loop(api->pool, std::move(rows));
        auto hub = api->hub ? api->hub->live() : nullptr;
        if (hub)
            for (auto& ask : asks.lives) {
                auto [tx, rx] = queue::channel<live::LiveMessage>(executor);
                // Named: see base/gcc12_await.hpp.
                auto op = hub->subscribe(ask.key, ask.from, ask.last, std::move(tx));
                const auto id = co_await std::move(op);
                client->lives.emplace_back(ask.key, id);
                api->tasks.spawn(forward_live(weak_from_this(), ask.key, std::move(rx), sender));
            }
        for (auto& ask : asks.logs) api->tasks.spawn(follow_log(weak_from_this(), std::move(ask), sender));
        if (asks.host && api->host_facts) api->tasks.spawn(send_host_once(weak_from_this(), sender));
    }

    const bool first = clients.empty();
    clients.push_back(client);
    sender.when_gone([weak = weak_from_this(), id = client->id] {
        if (auto events = weak.lock()) events->gone(id);
    });
    if (first && api) refresh_quotas();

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
    auto api = admin.lock();
    auto hub = api && api->hub ? api->hub->live() : nullptr;
    if (hub)
        for (const auto& client : gone)
            for (const auto& [key, id] : client->lives) hub->unsubscribe(key, id);
    gone.clear();
}

void Events::gone(std::uint64_t id) {
    auto it = std::ranges::find(clients, id, [](const auto& c) { return c->id; });
    if (it == clients.end()) return;
    std::vector<std::shared_ptr<Client>> going{std::move(*it)};
    clients.erase(it);
    forget(std::move(going));
}

// ---- Sending

template <class Chosen>
void Events::send_to(const Frame& f, Chosen chosen) {
    std::vector<std::shared_ptr<Client>> gone;
    {
        auto& list = clients;
        std::size_t kept = 0;
        for (std::size_t i = 0; i < list.size(); ++i) {
            if (chosen(*list[i]) && !list[i]->sender.put(f)) {
                gone.push_back(std::move(list[i]));
                continue;
            }
            if (kept != i) list[kept] = std::move(list[i]);
            ++kept;
        }
        list.resize(kept);
    }
    if (!gone.empty()) forget(std::move(gone));
}

void Events::send_all(std::string_view name, const bj::value& data) {
    send_to(frame(name, data), [](const Client&) { return true; });
}

void Events::send_viewer(std::string_view viewer, std::string_view name, const bj::value& data) {
    send_to(frame(name, data), [viewer](const Client& c) { return c.viewer.email == viewer; });
}

void Events::send_host(std::string_view name, const bj::value& data) {
    send_to(frame(name, data), [](const Client& c) { return c.host; });
}

void Events::broadcast(Frame chunk) {
    send_to(chunk, [](const Client&) { return true; });
}

// ---- Quota refreshes

void Events::refresh_quotas() {
    auto api = admin.lock();
    if (!api || !api->quota || !api->settings) return;
    quotas_refreshed = time.now();
    const auto now = std::max<std::int64_t>(clock::now_ms(), 0);
    auto config = api->config();
    if (!config) return;
    for (const auto& profile : config->profiles) {
        bool fresh = false;
        {
            auto found = api->quotas->find(profile.id);
            fresh = found != api->quotas->end() && now - found->second.checked_at <= kQuotaFreshMs;
        }
        if (!fresh) api->tasks.spawn(refresh_one(api, profile.id));
    }
}

// ---- The ticker

asio::awaitable<void> Events::tick(SteadyTime::Point& last_ping, SteadyTime::Point& last_host) {
    bool host = false;
    for (const auto& c : clients) host = host || c->host;
    if (clients.empty()) {
        quotas_refreshed.reset();
        co_return;
    }
    using std::chrono::duration_cast;
    using std::chrono::seconds;
    const auto now = time.now();
    if (duration_cast<seconds>(now - last_ping) >= kPingEvery) {
        last_ping = now;
        broadcast(std::make_shared<const std::string>(kPing));
    }
    auto api = admin.lock();
    if (host && api && api->host_facts && duration_cast<seconds>(now - last_host) >= kHostEvery) {
        last_host = now;
        auto value = co_await host_value(*api);
        bj::value bare = value;
        if (auto* o = bare.if_object()) {
            o->erase("checkedAt");
            o->erase("uptimeSec");
        }
        auto text = json::write(bare);
        if (text != host_seen) {
            host_seen = std::move(text);
            send_host("host", value);
        }
    }
    if (!host) host_seen.clear();
    if (!quotas_refreshed || duration_cast<seconds>(time.now() - *quotas_refreshed) > kQuotasAfter) refresh_quotas();
}

namespace {

asio::awaitable<void> ticker(std::weak_ptr<Events> weak, SteadyTime time) {
    auto last_ping = time.now();
    auto last_host = last_ping;
    for (bool first = true;; first = false) {
        if (!first) {
            co_await time.sleep(kTick);
            if (cancelled(co_await asio::this_coro::cancellation_state)) co_return;
        }
        auto events = weak.lock();
        if (!events) co_return;
        // Named: see base/gcc12_await.hpp.
        auto op = events->tick(last_ping, last_host);
        co_await std::move(op);
    }
}

// ---- The followers and the flusher

using StoreChanges = std::unique_ptr<broadcast::Broadcast<store::Change>::Receiver>;

// Changes handled in one loop step at most: a backlog (thousands after a burst of writes) is
// worked through in short steps, with the loop free for others between them.
constexpr int kChangesPerStep = 16;

asio::awaitable<void> follow_store(std::weak_ptr<Events> weak, StoreChanges rx) {
    for (int handled = 0;; ++handled) {
        if (handled == kChangesPerStep) {
            handled = 0;
            co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        }
        auto got = co_await rx->recv();
        auto events = weak.lock();
        if (!events) co_return;
        if (got) {
            auto op = events->on_change(std::move(*got));
            co_await std::move(op);
        } else if (got.error().kind == broadcast::RecvError::Kind::Lagged) {
            events->overview_changed();
            events->rows_changed(std::nullopt);
        } else {
            co_return;
        }
    }
}

// Every change of a watched value: the overview, and with `rows` every member's rows.
template <class T>
asio::awaitable<void> follow_watch(std::weak_ptr<Events> weak, watch::Receiver<T> rx, bool rows) {
    while (co_await rx.changed()) {
        auto events = weak.lock();
        if (!events) co_return;
        events->overview_changed();
        if (rows) events->rows_changed(std::nullopt);
    }
}

// A connect's Slack identity, learnt when it connects, is kept in the configuration first, so
// that the rows marked next show it.
template <typename T>
asio::awaitable<void> follow_connections(std::weak_ptr<Events> weak, watch::Receiver<T> rx) {
    while (co_await rx.changed()) {
        auto events = weak.lock();
        auto api = events ? events->admin.lock() : nullptr;
        if (!api) co_return;
        api->keep_slack_identities();
        events->overview_changed();
        events->rows_changed(std::nullopt);
    }
}

using LoginEvents = std::unique_ptr<broadcast::Broadcast<std::string>::Receiver>;

asio::awaitable<void> follow_logins(std::weak_ptr<Events> weak, LoginEvents rx) {
    // A job sends several events and may already be done when an earlier one is read here, so a
    // finished sign-in of a configured profile is checked once: it is known by its job's start,
    // and forgotten once a job of that profile is seen unfinished.
    std::unordered_map<std::string, std::int64_t> checked_jobs;
    for (;;) {
        auto got = co_await rx->recv();
        auto events = weak.lock();
        auto api = events ? events->admin.lock() : nullptr;
        if (!api) co_return;
        if (!got) {
            if (got.error().kind == broadcast::RecvError::Kind::Closed) co_return;
            // Behind: which logins changed is not known. Every new profile's sign-in is taken
            // where its job stands, so that one whose end was missed still becomes a profile (one
            // already handled changes nothing); the overview shows where every login stands.
            std::vector<std::string> pending;
            for (const auto& entry : api->new_logins) pending.push_back(entry.first);
            for (auto& id : pending) co_await api->finish_new_login(std::move(id));
            events->overview_changed();
            continue;
        }
        std::string id = std::move(*got);
        if (api->new_logins.contains(id)) {
            co_await api->finish_new_login(std::move(id));
            events->overview_changed();
            continue;
        }
        // A configured profile signed in again is checked and its quota read.
        events->overview_changed();
        if (!api->logins) continue;
        auto job = api->logins->get(id);
        if (!job || job->state != login::LoginState::done) {
            checked_jobs.erase(id);
            continue;
        }
        auto [seen, fresh] = checked_jobs.try_emplace(id, job->started_at);
        if (!fresh) {
            if (seen->second == job->started_at) continue;
            seen->second = job->started_at;
        }
        api->after_sign_in(std::move(id));
    }
}

asio::awaitable<void> flusher(std::weak_ptr<Events> weak) {
    for (;;) {
        {
            auto events = weak.lock();
            if (!events) co_return;
            co_await events->woken();
        }
        // Changes made by tasks ready at this moment join this flush.
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        auto events = weak.lock();
        if (!events) co_return;
        auto op = events->flush();
        co_await std::move(op);
    }
}

}  // namespace

void Events::follow() {
    auto api = admin.lock();
    if (!api) return;
    auto weak = weak_from_this();
    auto& tasks = api->tasks;
    if (api->store) tasks.spawn(follow_store(weak, api->store->changes().subscribe(executor)));
    if (api->settings) tasks.spawn(follow_watch(weak, api->settings->subscribe(), true));
    // The connects' Slack identities are recorded in the configuration where the admin API learns them.
    if (api->connections) tasks.spawn(follow_connections(weak, api->connections->subscribe()));
    if (api->logins) tasks.spawn(follow_logins(weak, api->logins->subscribe(executor)));
    if (api->mesh) tasks.spawn(follow_watch(weak, api->mesh->changes(), false));
    if (api->machine_logins) tasks.spawn(follow_watch(weak, api->machine_logins->changes(), false));
    if (api->updates) tasks.spawn(follow_watch(weak, api->updates->changes(), false));
    tasks.spawn(flusher(weak));
    tasks.spawn(ticker(weak, time));
}

// ---- Store changes

asio::awaitable<void> Events::on_change(store::Change change) {
    auto api = admin.lock();
    if (!api) co_return;
    using C = store::Change;
    if (const auto* c = change.as<C::Session>()) {
        pending.sessions.insert(c->key);
        rows_changed(std::nullopt);
    } else if (const auto* c = change.as<C::SessionRemoved>()) {
        pending.sessions.erase(c->key);
        process_states.erase(c->key);
        send_all("session-removed", bj::object{{"key", c->key}});
        overview_changed();
        rows_changed(std::nullopt);
    } else if (auto* t = std::get_if<C::Thread>(&change.what)) {
        const bool open = !clients.empty();
        if (open) {
            auto entries = std::make_shared<bj::array>();
            views::Work work = [api = api.get(), entries, id = t->id,
                                rows = std::make_shared<std::vector<store::EntryRow>>(std::move(t->entries))](
                                   const views::Sources& sources) {
                entries->clear();
                auto names = views::thread_names(*api, sources, id);
                for (const auto& entry : *rows) entries->emplace_back(views::entry_json(entry, names));
            };
            // Named: see base/gcc12_await.hpp.
            auto op = views::off_loop_run(*api, std::move(work));
            co_await std::move(op);
            bj::object data;
            data.emplace("id", t->id);
            data.emplace("entries", std::move(*entries));
            send_all("thread", data);
        }
        rows_changed(std::nullopt);
    } else if (const auto* c = change.as<C::ThreadRemoved>()) {
        send_all("thread-removed", bj::object{{"id", c->id}});
        rows_changed(std::nullopt);
    } else if (const auto* c = change.as<C::Read>()) {
        bj::object data;
        data.emplace("viewer", c->viewer);
        data.emplace("thread", c->thread);
        data.emplace("n", c->n);
        send_viewer(c->viewer, "read", data);
        rows_changed(c->viewer);
    } else if (const auto* c = change.as<C::Identities>()) {
        overview_changed();
        rows_changed(c->viewer);
    } else if (const auto* c = change.as<C::Pins>()) {
        rows_changed(c->viewer);
    } else if (const auto* c = change.as<C::ViewerRows>()) {
        rows_changed(c->viewer);
    } else if (change.as<C::Processes>()) {
        overview_changed();
    } else if (const auto* c = change.as<C::Job>()) {
        // Missing or unreadable: nothing to show.
        auto read = [store = api->store, id = c->id]() -> std::optional<bj::object> {
            auto row = store->get_job(id);
            if (!row || !*row) return std::nullopt;
            return jobs::shown(*store, **row);
        };
        auto shown = co_await blocking(*api, std::move(read));
        if (shown) send_all("job", *shown);
    } else if (const auto* c = change.as<C::JobRemoved>()) {
        bj::object data;
        data.emplace("id", c->id);
        data.emplace("session", c->session);
        send_all("job-removed", data);
    } else if (change.as<C::Usage>()) {
        send_all("usage", bj::object{});
    }
}

// ---- The flush

asio::awaitable<void> Events::flush() {
    auto api = admin.lock();
    if (!api) co_return;
    auto taken = take_pending();
    bool open = !clients.empty();
    bool overview_due = taken.overview;

    // Sessions: their process states, and with a stream open their summaries.
    if (!taken.sessions.empty() && api->store) {
        struct Seen {
            std::string key;
            std::string state;
            std::optional<Result<std::string>> summary;
        };
        auto seen = std::make_shared<std::vector<Seen>>();
        auto keys = std::make_shared<std::set<std::string, std::less<>>>(std::move(taken.sessions));
        views::Work work = [api = api.get(), seen, open, keys](const views::Sources& sources) {
            seen->clear();
            for (const auto& key : *keys) {
                auto row = api->store->get_session(key);
                if (!row || !*row) continue;
                Seen s{key, sources.process_state(key), std::nullopt};
                if (open) {
                    auto summary = api->summary(sources, key);
                    if (summary) s.summary = json::write(*summary);
                    else s.summary = fail(std::move(summary.error()));
                }
                seen->push_back(std::move(s));
            }
        };
        // The loop answers the sessions' process states ahead of the build, 128 a step.
        views::SessionKeys named = [keys] { return std::vector<std::string>(keys->begin(), keys->end()); };
        // Named: see base/gcc12_await.hpp.
        auto op = views::off_loop_run(*api, std::move(work), std::move(named));
        co_await std::move(op);
        // Likewise 128 sessions a step here.
        constexpr std::size_t kStep = 128;
        std::size_t at = 0;
        for (auto& s : *seen) {
            if (++at % kStep == 0) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
            auto [it, made] = process_states.try_emplace(s.key, s.state);
            if (made || it->second != s.state) {
                it->second = s.state;
                overview_due = true;
            }
            if (!s.summary) continue;
            if (!*s.summary) {
                log::warn("session event not sent", {{"session", s.key}, {"error", s.summary->error().full()}});
                continue;
            }
            send_to(frame_of_text("session", **s.summary), [](const Client&) { return true; });
        }
        // Its texts were made on the pool: freed there too, as the frames below.
        free_off_loop(api->pool, std::move(seen));
    }

    // The distinct members with a stream, in client order.
    std::vector<access::Viewer> viewers;
    {
        std::set<std::string_view> ids;
        for (const auto& c : clients)
            if (ids.insert(c->viewer.email).second) viewers.push_back(c->viewer);
        open = !clients.empty();
    }

    if (overview_due && open) {
        auto common = std::make_shared<overview::Common>(co_await overview::common(*api));
        auto build = [api = api.get(), common, viewers] {
            // The common part is written once and spliced into each viewer's text.
            const auto text = overview::write_common(std::move(*common));
            std::vector<Frame> out;
            out.reserve(viewers.size());
            for (const auto& viewer : viewers)
                out.push_back(frame_of_text("overview", overview::text_for_viewer(*api, text, viewer)));
            return out;
        };
        auto frames = co_await blocking(*api, std::move(build));
        for (std::size_t i = 0; i < viewers.size(); ++i) {
            const auto& id = viewers[i].email;
            send_to(frames[i], [&id](const Client& c) { return c.viewer.email == id; });
        }
        // Made on the pool at the end of its build, the list mostly borders the free top of the
        // pool's heap: freed here, the loop would hand that top back to the system, which took
        // it milliseconds after a flush of this size.
        free_off_loop(api->pool, std::move(frames));
    }

    if (taken.all_rows || !taken.rows.empty()) {
        std::vector<access::Viewer> due;
        for (const auto& v : viewers)
            if (taken.all_rows || taken.rows.contains(v.email)) due.push_back(v);
        if (due.empty()) co_return;
        // The maps each member's streams know, once each (a member's streams mostly share one).
        std::vector<std::vector<std::shared_ptr<const ChatMap>>> known(due.size());
        for (std::size_t i = 0; i < due.size(); ++i)
            for (const auto& c : clients)
                if (c->viewer.email == due[i].email && std::ranges::find(known[i], c->chats) == known[i].end())
                    known[i].push_back(c->chats);
        auto rows = co_await chat_rows_of(*api, due, std::move(known));
        // The maps the streams leave, freed with the fresh rows' texts off the loop.
        std::vector<std::shared_ptr<const ChatMap>> left;
        for (std::size_t i = 0; i < due.size(); ++i) {
            auto& member = rows[i];
            if (!member.rows) {
                log::warn("sidebar rows not read", {{"error", member.rows.error().full()}});
                continue;
            }
            const auto& fresh = *member.rows;
            std::vector<Frame> made;
            for (auto& c : clients) {
                if (c->viewer.email != due[i].email) continue;
                auto known_map = std::ranges::find(member.changes, c->chats, [](const auto& m) { return m.first; });
                if (known_map != member.changes.end()) {
                    for (const auto& f : known_map->second) c->sender.put(f);
                } else {
                    // A stream opened while the rows were read.
                    made.resize(fresh.rows.size());
                    for (auto& f : row_changes(*c->chats, fresh, made)) c->sender.put(std::move(f));
                }
                left.push_back(std::move(c->chats));
                c->chats = fresh.map;
            }
        }
        // Awaited: the next flush's views find the pool done with them.
        // Named: see base/gcc12_await.hpp.
        auto drop = blocking(*api, [rows = std::move(rows), left = std::move(left)]() mutable {
            rows.clear();
            left.clear();
        });
        co_await std::move(drop);
    }
}

}  // namespace orvane::admin::events
