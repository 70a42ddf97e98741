#include "admin/events.hpp"

#include <malloc.h>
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
#include "base/async_mutex.hpp"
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
#include "transcript.hpp"
#include "updates/updates.hpp"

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

// ---- Live frames

Frame live_frame(const live::LiveMessage& message, std::string_view key, std::size_t limit) {
    const auto* timeline = std::get_if<live::LiveMessage::Timeline>(&message.what);
    if (!timeline) {
        auto value = live::to_json(message);
        if (auto* o = value.if_object()) o->insert_or_assign("key", key);
        return frame("live", value);
    }
    // Written as to_json has it, an entry at a time, where each begins noted: a cut keeps the
    // newest entries, and no tree of the whole timeline is made.
    const auto& entries = timeline->entries;
    std::string written;
    std::vector<std::size_t> begins;
    begins.reserve(entries.size());
    for (const auto& e : entries) {
        if (!begins.empty()) written += ',';
        begins.push_back(written.size());
        json::Writer(written).value(transcript::to_json(e));
    }
    std::string tail = "],\"usage\":";
    json::Writer(tail).value(transcript::to_json(timeline->usage));
    tail += ",\"key\":";
    json::append_string(tail, key);
    tail += "}\n\n";
    constexpr std::string_view head = "event: live\ndata: {\"type\":\"timeline\",\"start\":";
    constexpr std::string_view after_start = ",\"entries\":[";
    auto size_from = [&](std::size_t first) {
        const auto start = std::to_string(timeline->start + first);
        const std::size_t kept = first < entries.size() ? written.size() - begins[first] : 0;
        return head.size() + start.size() + after_start.size() + kept + tail.size();
    };
    std::size_t first = 0;
    while (first < entries.size() && size_from(first) > limit) ++first;
    std::string out;
    out.reserve(size_from(first));
    out.append(head).append(std::to_string(timeline->start + first)).append(after_start);
    if (first < entries.size()) out.append(written, begins[first]);
    out += tail;
    return std::make_shared<const std::string>(std::move(out));
}

namespace detail {

// A hub message's "live" frame, made once for all the streams that follow its session. The entry
// keeps the message while it is in `Events::live_frames`: the hub hands that same message (a
// replay) to later subscribers while someone holds it, and they find its frame here.
struct LiveFrame {
    LiveFrame(const asio::any_io_executor& ex, live::LiveHub::Shared m) : message(std::move(m)), made(ex) {}
    live::LiveHub::Shared message;
    // Held while the frame is being made.
    AsyncMutex made;
    std::weak_ptr<const std::string> frame;
};

}  // namespace detail

std::shared_ptr<detail::LiveFrame> Events::live_frame_of(const live::LiveHub::Shared& message) {
    if (live_frames.size() >= 2 * live_frames_kept + 16) sweep_live_frames();
    auto& entry = live_frames[message.get()];
    if (!entry) entry = std::make_shared<detail::LiveFrame>(executor, message);
    return entry;
}

void Events::sweep_live_frames() {
    std::vector<std::shared_ptr<detail::LiveFrame>> gone;
    std::erase_if(live_frames, [&](auto& e) {
        if (e.second.use_count() > 1 || !e.second->frame.expired()) return false;
        gone.push_back(std::move(e.second));
        return true;
    });
    live_frames_kept = live_frames.size();
    // A replay's message is a whole timeline: freed on the pool.
    auto api = admin.lock();
    if (!gone.empty()) free_off_loop(api && !api->tasks.stopped() ? api->pool : nullptr, std::move(gone));
}

// ---- Work off the loop, and the views a flush and an open share

namespace {

// Runs blocking work on the admin API's pool, or here without one.
template <class F>
asio::awaitable<std::invoke_result_t<F&>> blocking(const AdminApi& api, F f) {
    return offload_or_here(api.pool, std::move(f));
}

// No rows: what a stream knows when its member's rows could not be read.
std::shared_ptr<const views::MemberChats> no_chats() {
    return std::make_shared<const views::MemberChats>(views::MemberChats{std::make_shared<const views::ChatList>(), {}});
}

// The frames of rows, made once a flush for every stream that is sent them: a row's "chat" frame
// for each set of marks it goes with, and a "chat-removed" frame for each id.
class RowFrames {
public:
    const Frame& chat(const views::ChatRow& row, const views::ChatMarks& marks) {
        auto [at, fresh] = chats_.try_emplace(std::pair(&row, marks));
        if (fresh) {
            std::string text = "event: chat\ndata: ";
            row.write(text, marks);
            text += "\n\n";
            at->second = std::make_shared<const std::string>(std::move(text));
        }
        return at->second;
    }
    const Frame& removed(std::string_view id) {
        auto at = removed_.find(id);
        if (at == removed_.end()) at = removed_.emplace(std::string(id), frame("chat-removed", bj::object{{"id", id}})).first;
        return at->second;
    }

private:
    std::map<std::pair<const views::ChatRow*, views::ChatMarks>, Frame> chats_;
    std::map<std::string, Frame, std::less<>> removed_;
};

// Whether row `a` of one list reads as row `b` of another: the same row with the same marks, or
// (rows of builds apart) the same text.
bool same_row(const views::MemberChats& x, std::size_t a, const views::MemberChats& y, std::size_t b) {
    const auto& rx = x.list->rows[a];
    const auto& ry = y.list->rows[b];
    if (rx == ry) return x.marks[a] == y.marks[b];
    if (x.marks[a] == y.marks[b] && *rx == *ry) return true;
    std::string tx, ty;
    rx->write(tx, x.marks[a]);
    ry->write(ty, y.marks[b]);
    return tx == ty;
}

// The frames that bring a stream that knew `old` to `now`: each new or changed row in list
// order, then each row gone, in the order of their ids. An id's row is its last in a list.
std::vector<Frame> row_changes(const views::MemberChats& old, const views::MemberChats& now, RowFrames& made) {
    std::vector<Frame> out;
    const auto& rows = now.list->rows;
    for (std::size_t r = 0; r < rows.size(); ++r) {
        const auto& id = rows[r]->id();
        auto was = old.list->last.find(id);
        if (was != old.list->last.end() && same_row(old, was->second, now, now.list->last.at(id))) continue;
        out.push_back(made.chat(*rows[r], now.marks[r]));
    }
    std::vector<std::string_view> gone;
    for (const auto& [id, at] : old.list->last)
        if (!now.list->last.contains(id)) gone.push_back(id);
    std::ranges::sort(gone);
    for (auto id : gone) out.push_back(made.removed(id));
    return out;
}

// One member's fresh rows and, for each list the member's streams knew when they were read, the
// frames that bring those streams up to date.
struct MemberRows {
    Result<std::shared_ptr<const views::MemberChats>> chats;
    std::vector<std::pair<std::shared_ptr<const views::MemberChats>, std::vector<Frame>>> changes;
};

// What a flush builds the rows from: with `changes`, only the rows they name are built again
// (views::changed_chats) on `before`, each viewer's marks taken from their list in `members` (one
// a viewer, or none); without, every row.
struct RowsAsked {
    std::shared_ptr<const views::ChatList> before;
    std::optional<views::ChatChanges> changes;
    std::vector<std::shared_ptr<const views::MemberChats>> members;
};

// Each viewer's chat rows, built off the loop in one go (the rows once, each viewer's marks on
// them), with what the streams that knew the lists in `known` (one list a viewer, or none) are to
// be sent. Rows unchanged since `asked.before` are taken from it.
asio::awaitable<std::vector<MemberRows>> chat_rows_of(
    AdminApi& api, std::vector<access::Viewer> viewers, RowsAsked asked,
    std::vector<std::vector<std::shared_ptr<const views::MemberChats>>> known = {}) {
    auto out = std::make_shared<std::vector<MemberRows>>();
    // A build of the changed rows asks the loop only for the answers of the sessions named and of
    // those of the threads named (any other it asks is read between two runs).
    views::SessionKeys sessions = views::every_session(api);
    if (asked.changes) {
        sessions = [store = api.store, keys = std::vector<std::string>(asked.changes->sessions.begin(), asked.changes->sessions.end()),
                    threads = asked.changes->threads] {
            auto out = keys;
            for (auto id : threads)
                if (auto members = store->thread_sessions(id))
                    for (auto& m : *members) out.push_back(std::move(m.session));
            return out;
        };
    }
    views::Work work = [out, api = &api, viewers = std::move(viewers), asked = std::move(asked),
                        known = std::move(known)](const views::Sources& sources) {
        out->clear();
        auto lists = asked.changes ? views::changed_chats(*api, sources, viewers, asked.members, asked.before, *asked.changes)
                                   : views::current_chats(*api, sources, viewers, asked.before);
        RowFrames made;
        for (std::size_t i = 0; i < viewers.size(); ++i) {
            auto& member = out->emplace_back(MemberRows{std::move(lists[i]), {}});
            if (!member.chats || i >= known.size()) continue;
            for (const auto& old : known[i]) member.changes.emplace_back(old, row_changes(*old, **member.chats, made));
        }
    };
    // Every session's answers are asked ahead, a slice a loop step, as the chats route asks
    // them: a build that missed them would have them read again on the loop in one step.
    // Named: see base/gcc12_await.hpp.
    auto op = views::off_loop_run(api, std::move(work), std::move(sessions));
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

// A timeline of more entries than this has its frame made on the pool.
constexpr std::size_t kTimelineOnPool = 64;
// A build of this many chat rows is large work (see Events::after_large_work).
constexpr std::size_t kLargeRows = 1000;

// The frame of the hub's message for the session `key`, made once for every stream that follows
// the session: the first to ask makes it (on the pool when large) while the others wait, and the
// same frame serves later asks while a stream still holds it.
asio::awaitable<Frame> shared_live_frame(std::weak_ptr<Events> weak, live::LiveHub::Shared message, std::string key) {
    std::shared_ptr<detail::LiveFrame> made;
    std::shared_ptr<AdminApi> api;
    {
        auto events = weak.lock();
        if (!events) co_return nullptr;
        api = events->admin.lock();
        if (!api) co_return nullptr;
        made = events->live_frame_of(message);
    }
    auto guard = co_await made->made.lock();
    if (auto f = made->frame.lock()) co_return f;
    Frame f;
    const auto* timeline = std::get_if<live::LiveMessage::Timeline>(&message->what);
    if (timeline && timeline->entries.size() > kTimelineOnPool) {
        auto make = [message, key] { return live_frame(*message, key); };
        f = co_await blocking(*api, std::move(make));
        // A large frame leaves its writing's memory behind: handed back to the system soon.
        if (auto events = weak.lock()) events->after_large_work();
    } else {
        f = live_frame(*message, key);
    }
    made->frame = f;
    co_return f;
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

void Events::session_rows_changed(std::string_view key) {
    if (!pending.chat_sessions.contains(key)) pending.chat_sessions.emplace(key);
    wake.wake();
}

void Events::thread_rows_changed(std::int64_t id) {
    pending.chat_threads.insert(id);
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
    auto api = admin.lock();
    if (!api) co_return nullptr;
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
    auto op = chat_rows_of(*api, std::vector<access::Viewer>{viewer}, RowsAsked{.before = chat_list});
    auto rows = co_await std::move(op);
    if (!rows.empty() && rows.front().chats) mine->chats = *rows.front().chats;
    if (auto at = opening.find(viewer.email); at != opening.end() && at->second == mine) opening.erase(at);
    mine->held.unlock();
    if (mine->chats) {
        chat_list = mine->chats->list;
        if (chat_list->rows.size() >= kLargeRows) after_large_work();
    }
    free_off_loop(api->pool, std::move(rows));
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

    auto api = admin.lock();
    std::shared_ptr<const views::MemberChats> chats;
    if (api) {
        // Named: see base/gcc12_await.hpp.
        auto op = chats_at_open(client->viewer);
        chats = co_await std::move(op);
        if (chats) client->chats = chats;
        auto hub = api->hub ? api->hub->live() : nullptr;
        if (hub)
            for (auto& ask : asks.lives) {
                auto [tx, rx] = queue::channel<live::LiveHub::Shared>(executor);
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
    if (chats) member_chats.try_emplace(client->viewer.email, std::move(chats));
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
    auto* pool = api && !api->tasks.stopped() ? api->pool : nullptr;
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

// ---- Handing memory back

namespace {

asio::awaitable<void> trim_later(std::weak_ptr<Events> weak, SteadyTime time) {
    co_await time.sleep(kTrimAfter);
    if (cancelled(co_await asio::this_coro::cancellation_state)) co_return;
    auto events = weak.lock();
    auto api = events ? events->admin.lock() : nullptr;
    if (!api) co_return;
    // Large work that comes later schedules the next.
    events->trimming = false;
    events.reset();
    // glibc keeps what large work freed for the process; this returns the free pages (of every
    // thread's heap) to the system. It walks the heaps, which takes milliseconds: on the pool.
    co_await blocking(*api, [] { ::malloc_trim(0); });
}

}  // namespace

void Events::after_large_work() {
    auto api = admin.lock();
    if (!api || !api->pool || trimming) return;
    trimming = api->tasks.spawn(trim_later(weak_from_this(), time));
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
    sweep_live_frames();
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
        session_rows_changed(c->key);
    } else if (const auto* c = change.as<C::SessionRemoved>()) {
        pending.sessions.erase(c->key);
        process_states.erase(c->key);
        send_all("session-removed", bj::object{{"key", c->key}});
        overview_changed();
        session_rows_changed(c->key);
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
        thread_rows_changed(t->id);
    } else if (const auto* c = change.as<C::ThreadRemoved>()) {
        send_all("thread-removed", bj::object{{"id", c->id}});
        thread_rows_changed(c->id);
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

    // Rows built again for every viewer: all of them, or those of the sessions and threads named.
    // A viewer named alone has only their marks read again.
    const bool changed = !taken.chat_sessions.empty() || !taken.chat_threads.empty();
    const bool every_row = taken.all_rows || rows_unsure || (changed && !chat_list);
    if (every_row || changed || !taken.rows.empty()) {
        std::vector<access::Viewer> due;
        for (const auto& v : viewers)
            if (every_row || changed || taken.rows.contains(v.email)) due.push_back(v);
        if (due.empty()) co_return;
        RowsAsked asked{.before = chat_list};
        if (!every_row) {
            asked.changes = views::ChatChanges{.sessions = std::move(taken.chat_sessions),
                                               .threads = std::move(taken.chat_threads),
                                               .viewers = std::move(taken.rows)};
            for (const auto& v : due) {
                auto m = member_chats.find(v.email);
                asked.members.push_back(m == member_chats.end() ? nullptr : m->second);
            }
        }
        rows_unsure = false;
        // The lists each member's streams know, once each (a member's streams mostly share one).
        std::vector<std::vector<std::shared_ptr<const views::MemberChats>>> known(due.size());
        for (std::size_t i = 0; i < due.size(); ++i)
            for (const auto& c : clients)
                if (c->viewer.email == due[i].email && std::ranges::find(known[i], c->chats) == known[i].end())
                    known[i].push_back(c->chats);
        // Named: see base/gcc12_await.hpp.
        auto op = chat_rows_of(*api, due, std::move(asked), std::move(known));
        auto rows = co_await std::move(op);
        // The lists the streams leave, freed with the fresh rows' texts off the loop.
        std::vector<std::shared_ptr<const views::MemberChats>> left;
        for (std::size_t i = 0; i < due.size(); ++i) {
            auto& member = rows[i];
            if (!member.chats) {
                log::warn("sidebar rows not read", {{"error", member.chats.error().full()}});
                rows_unsure = true;
                continue;
            }
            const auto& fresh = *member.chats;
            RowFrames made;
            bool streams = false;
            for (auto& c : clients) {
                if (c->viewer.email != due[i].email) continue;
                streams = true;
                auto known_list = std::ranges::find(member.changes, c->chats, [](const auto& m) { return m.first; });
                if (known_list != member.changes.end()) {
                    for (const auto& f : known_list->second) c->sender.put(f);
                } else {
                    // A stream opened while the rows were read.
                    for (auto& f : row_changes(*c->chats, *fresh, made)) c->sender.put(std::move(f));
                }
                left.push_back(std::exchange(c->chats, fresh));
            }
            // The member's streams may all have gone meanwhile.
            if (!streams) continue;
            left.push_back(std::exchange(member_chats[due[i].email], fresh));
            chat_list = fresh->list;
        }
        if (chat_list && chat_list->rows.size() >= kLargeRows) after_large_work();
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
