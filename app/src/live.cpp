// The live hub and its records: running steps, phases and speed of running turns, and the
// timelines of watched sessions, sent to each session's subscribers.
#include "live.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <deque>
#include <exception>

#include "base/blocking.hpp"
#include "base/clock.hpp"
#include "base/log.hpp"
#include "base/utf8.hpp"

namespace orvane::live {

namespace asio = boost::asio;
namespace bj = boost::json;
using transcript::TimelineEntry;
using transcript::TranscriptTail;

// ---- Records

std::string_view word(LiveStepKind k) {
    switch (k) {
        case LiveStepKind::text: return "text";
        case LiveStepKind::thinking: return "thinking";
        case LiveStepKind::tool: return "tool";
    }
    return "text";
}

std::string_view word(LiveField f) {
    switch (f) {
        case LiveField::text: return "text";
        case LiveField::input: return "input";
        case LiveField::output: return "output";
    }
    return "text";
}

std::string_view word(LivePhase p) {
    switch (p) {
        case LivePhase::starting: return "starting";
        case LivePhase::requesting: return "requesting";
        case LivePhase::responding: return "responding";
        case LivePhase::working: return "working";
    }
    return "starting";
}

bj::value to_json(const LiveEvent& e) {
    bj::object o;
    std::visit(
        [&]<class T>(const T& v) {
            if constexpr (std::is_same_v<T, LiveEvent::Start>) {
                o.emplace("kind", "start");
                o.emplace("id", v.id);
                o.emplace("step", word(v.step));
                if (v.tool) o.emplace("tool", *v.tool);
                if (v.input) o.emplace("input", *v.input);
                if (v.subagent) o.emplace("subagent", *v.subagent);
                if (v.parent) o.emplace("parent", *v.parent);
            } else if constexpr (std::is_same_v<T, LiveEvent::Delta>) {
                o.emplace("kind", "delta");
                o.emplace("id", v.id);
                o.emplace("field", word(v.field));
                o.emplace("text", v.text);
            } else if constexpr (std::is_same_v<T, LiveEvent::End>) {
                o.emplace("kind", "end");
                o.emplace("id", v.id);
            } else {
                o.emplace("kind", "phase");
                o.emplace("phase", word(v.phase));
            }
        },
        e.what);
    return o;
}

bj::value to_json(const LiveStep& s) {
    bj::object o;
    o.emplace("id", s.id);
    o.emplace("step", word(s.step));
    if (s.tool) o.emplace("tool", *s.tool);
    if (s.subagent) o.emplace("subagent", true);
    if (s.parent) o.emplace("parent", *s.parent);
    o.emplace("input", s.input);
    o.emplace("startedAt", s.started_at);
    return o;
}

bj::value to_json(const LivePhaseView& p) {
    bj::object o;
    o.emplace("phase", word(p.phase));
    o.emplace("elapsedMs", p.elapsed_ms);
    return o;
}

bj::value to_json(const LiveMessage& m) {
    bj::object o;
    std::visit(
        [&]<class T>(const T& v) {
            if constexpr (std::is_same_v<T, LiveMessage::Steps>) {
                o.emplace("type", "steps");
                bj::array steps;
                for (const auto& s : v.steps) steps.push_back(to_json(s));
                o.emplace("steps", std::move(steps));
                o.emplace("phase", v.phase ? to_json(*v.phase) : bj::value(nullptr));
            } else if constexpr (std::is_same_v<T, LiveMessage::Step>) {
                o.emplace("type", "step");
                o.emplace("event", to_json(v.event));
            } else if constexpr (std::is_same_v<T, LiveMessage::Timeline>) {
                o.emplace("type", "timeline");
                o.emplace("start", v.start);
                bj::array entries;
                for (const auto& e : v.entries) entries.push_back(transcript::to_json(e));
                o.emplace("entries", std::move(entries));
                o.emplace("usage", transcript::to_json(v.usage));
            } else if constexpr (std::is_same_v<T, LiveMessage::Rate>) {
                o.emplace("type", "rate");
                o.emplace("tokensPerSecond", v.tokens_per_second);
            } else {
                o.emplace("type", "clear");
            }
        },
        m.what);
    return o;
}

// ---- The hub

namespace {

constexpr std::int64_t kBucketMs = 250;
constexpr std::int64_t kKeptMs = 2'000;
constexpr std::int64_t kRateEveryMs = 1'000;
constexpr std::int64_t kFirstRateAgeMs = 500;
constexpr std::int64_t kShortestWindowMs = 250;

// The file's length, 0 when it cannot be examined.
std::uint64_t file_length(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || st.st_size < 0) return 0;
    return static_cast<std::uint64_t>(st.st_size);
}

// What a read of the session's transcript gives; nothing (an empty result) when it threw, which
// is logged.
template <class Read>
auto unless_thrown(const std::string& key, Read&& read) -> decltype(read()) {
    try {
        return read();
    } catch (const std::exception& e) {
        log::warn("could not read a session's transcript", {{"session", key}, {"error", e.what()}});
        return {};
    }
}

// The most bytes of a transcript one read on the pool takes before its entries come to the loop.
constexpr std::uint64_t kSliceBytes = std::uint64_t(4) << 20;

// The `count` entries before `position` (held to the timeline's end), with where they start.
LiveHub::Page page_of(const std::deque<TimelineEntry>& entries, std::uint64_t position, std::uint64_t count) {
    const std::uint64_t end = std::min<std::uint64_t>(entries.size(), position);
    const std::uint64_t start = count > end ? 0 : end - count;
    return {start, std::vector<TimelineEntry>(entries.begin() + static_cast<std::ptrdiff_t>(start),
                                              entries.begin() + static_cast<std::ptrdiff_t>(end))};
}

}  // namespace

struct LiveHub::TrackedTail {
    // The transcript's reader: used by one read at a time, on the pool (`reading`); the loop only
    // asks its path and offset before the first read.
    std::shared_ptr<TranscriptTail> reader;
    // The timeline and the totals as the loop holds them. A deque: the loop appends to a long
    // timeline without ever moving what it holds.
    std::deque<TimelineEntry> entries;
    transcript::TranscriptUsage usage;
    // The watcher's timer: cancelling it ends the watcher at once.
    std::shared_ptr<asio::steady_timer> timer;
    // A read is scheduled or running; growth seen meanwhile sets `again`, read once it ends.
    bool reading = false;
    bool again = false;
    bool stopped = false;
    // Counts the reads and posts taken in: the timeline is the same while it stands.
    std::uint64_t changes = 0;
    // The last replay's timeline message, its start and the count it was made at.
    std::uint64_t replay_start = 0;
    std::uint64_t replay_changes = 0;
    std::weak_ptr<const LiveMessage> replay;
};

LiveHub::LiveHub(asio::any_io_executor executor, asio::thread_pool* pool, TranscriptOf transcript_of,
                 PostsOf posts_of, Clock clock)
    : ex_(std::move(executor)),
      pool_(pool),
      transcript_of_(std::move(transcript_of)),
      posts_of_(std::move(posts_of)),
      clock_(clock ? std::move(clock) : Clock(&clock::now_ms)),
      tasks_(ex_, "live hub") {}

LiveHub::~LiveHub() = default;

std::shared_ptr<LiveHub> LiveHub::create(asio::any_io_executor executor, asio::thread_pool* pool,
                                         TranscriptOf transcript_of, PostsOf posts_of, Clock clock) {
    return std::shared_ptr<LiveHub>(
        new LiveHub(std::move(executor), pool, std::move(transcript_of), std::move(posts_of), std::move(clock)));
}

std::int64_t LiveHub::now() const { return std::max<std::int64_t>(clock_(), 0); }

void LiveHub::broadcast(std::string_view key, LiveMessage message) {
    if (!subscribers_.contains(key)) return;
    broadcast(key, std::make_shared<const LiveMessage>(std::move(message)));
}

void LiveHub::broadcast(std::string_view key, const Shared& shared) {
    auto found = subscribers_.find(key);
    if (found == subscribers_.end()) return;
    // A subscriber whose receiver has gone leaves here; the entry stays even when emptied.
    std::erase_if(found->second, [&](const Subscriber& s) {
        if (s.queue.closed()) return true;
        s.queue.send(shared);
        return false;
    });
}

void LiveHub::event(std::string_view key, const LiveEvent& event) {
    std::visit(
        [&]<class T>(const T& v) {
            if constexpr (std::is_same_v<T, LiveEvent::Start>) {
                std::string cut = v.input ? std::string(utf8::first_chars(*v.input, kInputChars)) : std::string();
                auto& list = steps_.try_emplace(std::string(key)).first->second;
                std::int64_t started = now();
                auto same = std::find_if(list.begin(), list.end(), [&](const LiveStep& s) { return s.id == v.id; });
                if (same != list.end()) started = same->started_at;
                std::erase_if(list, [&](const LiveStep& s) { return s.id == v.id; });
                list.push_back(LiveStep{v.id, v.step, v.tool, v.subagent.value_or(false), v.parent, cut, started});
                LiveEvent::Start sent = v;
                sent.input = std::move(cut);
                broadcast(key, LiveMessage{LiveMessage::Step{LiveEvent{std::move(sent)}}});
            } else if constexpr (std::is_same_v<T, LiveEvent::Delta>) {
                auto& rate = rates_.try_emplace(std::string(key)).first->second;
                const auto at = now();
                const auto bucket = at / kBucketMs * kBucketMs;
                const auto bytes = static_cast<std::int64_t>(v.text.size());
                if (!rate.samples.empty() && rate.samples.back().first == bucket)
                    rate.samples.back().second += bytes;
                else
                    rate.samples.emplace_back(bucket, bytes);
                std::erase_if(rate.samples, [&](const auto& s) { return s.first < at - kKeptMs; });
                if (at - rate.last_at < kRateEveryMs || rate.samples.empty()) return;
                const auto age = at - rate.samples.front().first;
                if (rate.last_at == 0 && age < kFirstRateAgeMs) return;
                const auto window = std::clamp(age, kShortestWindowMs, kKeptMs);
                double sum = 0;
                for (const auto& s : rate.samples) sum += static_cast<double>(s.second);
                // Four bytes of text count as one token.
                auto tokens = std::llround(sum * 1000.0 / (static_cast<double>(window) * 4.0));
                if (tokens < 1) tokens = 1;
                rate.last_at = at;
                rate.last_rate = tokens;
                broadcast(key, LiveMessage{LiveMessage::Rate{tokens}});
            } else if constexpr (std::is_same_v<T, LiveEvent::End>) {
                auto list = steps_.find(key);
                if (list == steps_.end()) return;
                if (std::erase_if(list->second, [&](const LiveStep& s) { return s.id == v.id; }) == 0) return;
                broadcast(key, LiveMessage{LiveMessage::Step{event}});
                if (auto rate = rates_.find(key); rate != rates_.end()) {
                    const bool sent = rate->second.last_rate >= 1;
                    rates_.erase(rate);
                    if (sent) broadcast(key, LiveMessage{LiveMessage::Rate{0}});
                }
                pull(key);
            } else {
                phases_.insert_or_assign(std::string(key), PhaseAt{v.phase, now()});
                broadcast(key, LiveMessage{LiveMessage::Step{event}});
            }
        },
        event.what);
}

void LiveHub::posted(std::string_view key, std::vector<TimelineEntry> entries) {
    auto found = tails_.find(key);
    if (found == tails_.end()) return;
    auto& tracked = *found->second;
    const std::uint64_t start = tracked.entries.size();
    ++tracked.changes;
    tracked.entries.insert(tracked.entries.end(), entries.begin(), entries.end());
    broadcast(key, LiveMessage{LiveMessage::Timeline{start, std::move(entries), tracked.usage}});
}

void LiveHub::drop_progress(std::string_view key) {
    if (auto s = steps_.find(key); s != steps_.end()) steps_.erase(s);
    if (auto p = phases_.find(key); p != phases_.end()) phases_.erase(p);
    if (auto r = rates_.find(key); r != rates_.end()) rates_.erase(r);
}

void LiveHub::turn_ended(std::string_view key) {
    drop_progress(key);
    broadcast(key, LiveMessage{LiveMessage::Clear{}});
    pull(key);
}

asio::awaitable<std::uint64_t> LiveHub::subscribe(std::string key, std::uint64_t from,
                                                   std::optional<std::uint64_t> last, Queue queue) {
    auto self = shared_from_this();
    // A whole read stalls whoever waits on it: it runs on the pool, and the tail is taken in
    // afterwards unless another was made meanwhile.
    std::shared_ptr<TrackedTail> made;
    if (!tails_.contains(key)) made = co_await made_tail(key);
    const auto id = ++last_id_;
    subscribers_[key].push_back(Subscriber{id, queue});
    if (made) take_in(key, std::move(made));
    if (auto found = tails_.find(key); found != tails_.end()) {
        auto& tracked = *found->second;
        const std::uint64_t height = tracked.entries.size();
        std::uint64_t start = std::min(from, height);
        if (last) {
            const std::uint64_t back = *last > height ? 0 : height - *last;
            if (back > start) start = back;
        }
        Shared replay;
        if (tracked.replay_start == start && tracked.replay_changes == tracked.changes) replay = tracked.replay.lock();
        if (!replay) {
            auto [first, entries] = page_of(tracked.entries, height, height - start);
            replay = std::make_shared<const LiveMessage>(
                LiveMessage{LiveMessage::Timeline{first, std::move(entries), tracked.usage}});
            tracked.replay_start = start;
            tracked.replay_changes = tracked.changes;
            tracked.replay = replay;
        }
        queue.send(std::move(replay));
    }
    LiveMessage::Steps steps;
    if (auto s = steps_.find(key); s != steps_.end()) steps.steps = s->second;
    if (auto p = phases_.find(key); p != phases_.end())
        steps.phase = LivePhaseView{p->second.phase, now() - p->second.since};
    queue.send(std::make_shared<const LiveMessage>(LiveMessage{std::move(steps)}));
    co_return id;
}

asio::awaitable<std::optional<LiveHub::Page>> LiveHub::before(std::string key, std::uint64_t position,
                                                               std::uint64_t count) {
    if (auto found = tails_.find(key); found != tails_.end())
        co_return page_of(found->second->entries, position, count);
    // No tail: the transcript read whole on the pool, keeping only the page's entries.
    auto work = [transcript_of = transcript_of_, posts_of = posts_of_, key, position,
                 count]() -> std::optional<Page> {
        return unless_thrown(key, [&]() -> std::optional<Page> {
            auto where = transcript_of(key);
            if (!where) return std::nullopt;
            return transcript::page_before(where->first, where->second, posts_of(key), position, count);
        });
    };
    // Named: see base/gcc12_await.hpp.
    auto op = offload_or_here(pool_, std::move(work));
    co_return co_await std::move(op);
}

void LiveHub::unsubscribe(std::string_view key, std::uint64_t id) {
    auto found = subscribers_.find(key);
    if (found == subscribers_.end()) return;
    std::erase_if(found->second, [&](const Subscriber& s) { return s.id == id; });
    if (!found->second.empty()) return;
    subscribers_.erase(found);
    untrack(key);
}

void LiveHub::forget(std::string_view key) {
    drop_progress(key);
    broadcast(key, LiveMessage{LiveMessage::Clear{}});
    // Dropping the sending ends closes the subscribers' queues once they have drained.
    if (auto s = subscribers_.find(key); s != subscribers_.end()) subscribers_.erase(s);
    untrack(key);
}

void LiveHub::close() {
    ++closes_;
    std::vector<std::string> keys;
    keys.reserve(tails_.size());
    for (const auto& [key, tracked] : tails_) keys.push_back(key);
    for (const auto& key : keys) untrack(key);
}

asio::awaitable<void> LiveHub::shutdown() {
    close();
    co_await tasks_.shutdown(TaskGroup::kStopLimit);
}

bool LiveHub::tracked(std::string_view key) const { return tails_.contains(key); }

std::size_t LiveHub::watchers() const {
    return static_cast<std::size_t>(
        std::count_if(tails_.begin(), tails_.end(), [](const auto& t) { return !t.second->stopped; }));
}

void LiveHub::untrack(std::string_view key) {
    auto found = tails_.find(key);
    if (found == tails_.end()) return;
    auto& tracked = *found->second;
    tracked.stopped = true;
    tracked.timer->cancel();
    // A tail holds its transcript's whole timeline, and freeing that takes about as long as
    // reading it: the pool frees it, not the loop.
    free_off_loop(pool_, std::make_pair(std::move(tracked.entries), std::move(tracked.reader)));
    tails_.erase(found);
}

void LiveHub::pull(std::string_view key) {
    if (!subscribers_.contains(key)) return;
    auto found = tails_.find(key);
    if (found == tails_.end()) {
        // The first read of a transcript is whole: it is made on the pool, once per session.
        if (making_.contains(key)) return;
        making_.emplace(key);
        if (!tasks_.spawn(make_and_read(std::string(key), closes_))) making_.erase(std::string(key));
        return;
    }
    if (found->second->reading) {
        found->second->again = true;
        return;
    }
    found->second->reading = true;
    if (!tasks_.spawn(read_tail(std::string(key), false))) found->second->reading = false;
}

std::shared_ptr<LiveHub::TrackedTail> LiveHub::make_tail(const TranscriptOf& transcript_of, const PostsOf& posts_of,
                                                         const std::string& key) {
    return unless_thrown(key, [&]() -> std::shared_ptr<TrackedTail> {
        auto where = transcript_of(key);
        if (!where) return nullptr;
        auto tail = std::make_shared<TranscriptTail>(where->first, where->second);
        tail->catch_up();
        tail->weave(posts_of(key));
        auto made = std::make_shared<TrackedTail>();
        auto entries = tail->take_entries();
        made->entries.assign(std::make_move_iterator(entries.begin()), std::make_move_iterator(entries.end()));
        made->usage = tail->usage();
        made->reader = std::move(tail);
        return made;
    });
}

asio::awaitable<std::shared_ptr<LiveHub::TrackedTail>> LiveHub::made_tail(std::string key) {
    if (!pool_) co_return make_tail(transcript_of_, posts_of_, key);
    // Named: see base/gcc12_await.hpp.
    auto work = [transcript_of = transcript_of_, posts_of = posts_of_, key] {
        return make_tail(transcript_of, posts_of, key);
    };
    auto op = offload(*pool_, std::move(work));
    co_return co_await std::move(op);
}

void LiveHub::take_in(const std::string& key, std::shared_ptr<TrackedTail> tracked) {
    // Not taken: freed here and now. Several subscribers of one session may each have made one,
    // and handed to the pool, busy with the others' reads, they would all be held at once.
    if (tails_.contains(key) || !subscribers_.contains(key) || tasks_.stopped()) return;
    tracked->timer = std::make_shared<asio::steady_timer>(ex_);
    // The watcher starts from what the read consumed, so growth since then counts as a change.
    const auto size = tracked->reader->offset();
    auto path = tracked->reader->path();
    if (!tasks_.spawn(watch_transcript(weak_from_this(), key, std::move(path), size, tracked))) return;
    tails_.emplace(key, std::move(tracked));
}

asio::awaitable<void> LiveHub::make_and_read(std::string key, std::uint64_t closes) {
    auto self = shared_from_this();
    auto made = co_await made_tail(key);
    making_.erase(key);
    if (!made || closes != closes_) co_return;
    take_in(key, std::move(made));
    auto found = tails_.find(key);
    if (found == tails_.end() || found->second->reading) co_return;
    found->second->reading = true;
    // Made by this pull: its first message tells the timeline's length and usage even when empty.
    co_await read_tail(std::move(key), true);
}

asio::awaitable<void> LiveHub::read_tail(std::string key, bool fresh) {
    auto self = shared_from_this();
    auto found = tails_.find(key);
    // A tail not marked is not the one this read was scheduled for (that one went): it has no
    // read of this one's, and its reader is left to reads of its own.
    if (found == tails_.end() || !found->second->reading) co_return;
    const auto tracked = found->second;
    asio::steady_timer wait(ex_);
    do {
        wait.expires_after(kReadDelay);
        boost::system::error_code ec;
        co_await wait.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        if (ec || tracked->stopped) co_return;
        tracked->again = false;
        // Slice by slice on the pool: the loop takes in parsed entries, never a read of the file.
        for (bool more = true; more;) {
            auto work = [reader = tracked->reader, key]() -> std::pair<TranscriptTail::Slice, std::shared_ptr<LiveMessage>> {
                return unless_thrown(key, [&]() -> std::pair<TranscriptTail::Slice, std::shared_ptr<LiveMessage>> {
                    auto slice = reader->next_slice(kSliceBytes);
                    // The subscribers' copy is made here too, not on the loop.
                    auto message = std::make_shared<LiveMessage>(
                        LiveMessage{LiveMessage::Timeline{0, slice.entries, slice.usage}});
                    return {std::move(slice), std::move(message)};
                });
            };
            // Named: see base/gcc12_await.hpp.
            auto op = offload_or_here(pool_, std::move(work));
            auto [slice, message] = co_await std::move(op);
            if (tracked->stopped) {
                free_off_loop(pool_, std::make_pair(std::move(slice), std::move(message)));
                co_return;
            }
            more = slice.more;
            take_slice(key, *tracked, std::move(slice), std::move(message), fresh);
            fresh = false;
        }
    } while (tracked->again);
    tracked->reading = false;
}

void LiveHub::take_slice(std::string_view key, TrackedTail& tracked, TranscriptTail::Slice slice,
                         std::shared_ptr<LiveMessage> message, bool fresh) {
    // A read that threw gave nothing: the timeline stays as it was.
    if (!message) return;
    ++tracked.changes;
    if (slice.restarted) free_off_loop(pool_, std::exchange(tracked.entries, {}));
    tracked.usage = std::move(slice.usage);
    // A timeline started over is told even when empty, so that no subscriber keeps the old one.
    if (slice.entries.empty() && !fresh && !slice.restarted) return;
    auto& timeline = std::get<LiveMessage::Timeline>(message->what);
    timeline.start = tracked.entries.size();
    tracked.entries.insert(tracked.entries.end(), std::make_move_iterator(slice.entries.begin()),
                           std::make_move_iterator(slice.entries.end()));
    broadcast(key, Shared(std::move(message)));
}

asio::awaitable<void> LiveHub::watch_transcript(std::weak_ptr<LiveHub> hub, std::string key,
                                                std::filesystem::path path, std::uint64_t size,
                                                std::shared_ptr<TrackedTail> tracked) {
    auto timer = tracked->timer;
    for (;;) {
        // Every watcher ticks on the same grid of periods: a station watching many idle sessions
        // wakes once a period for all of them, not once for each.
        const auto since = std::chrono::steady_clock::now().time_since_epoch();
        timer->expires_at(std::chrono::steady_clock::time_point((since / kWatchPeriod + 1) * kWatchPeriod));
        boost::system::error_code ec;
        co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
        if (ec || tracked->stopped) co_return;
        const auto now_size = file_length(path);
        auto strong = hub.lock();
        if (!strong) co_return;
        if (now_size == size) continue;
        size = now_size;
        strong->pull(key);
    }
}

}  // namespace orvane::live
