#pragma once
// Live progress of running agent turns: the messages the hub sends to whoever watches a session,
// and the hub itself. The events it is fed are the runtimes' (runtime/live_event.hpp).
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/json/fwd.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/queue.hpp"
#include "base/task_group.hpp"
#include "runtime/live_event.hpp"
#include "shapes.hpp"
#include "transcript.hpp"

namespace boost::asio {
class thread_pool;
}

namespace orvane::live {

// The runtimes make the progress events; the hub keeps and relays them in their own words.
using runtime::LiveEvent;
using runtime::LiveField;
using runtime::LivePhase;
using runtime::LiveStepKind;

std::string_view word(LiveStepKind k);
std::string_view word(LiveField f);
std::string_view word(LivePhase p);

// One running step of a session as the hub keeps it.
struct LiveStep {
    std::string id;
    LiveStepKind step = LiveStepKind::text;
    std::optional<std::string> tool;
    // Written only when true.
    bool subagent = false;
    std::optional<std::string> parent;
    // At most 300 characters; empty when the start carried none.
    std::string input;
    std::int64_t started_at = 0;
    bool operator==(const LiveStep&) const = default;
};

// The current phase of a session as a watcher sees it.
struct LivePhaseView {
    LivePhase phase = LivePhase::starting;
    std::int64_t elapsed_ms = 0;
    bool operator==(const LivePhaseView&) const = default;
};

// What the hub sends to a session's subscribers.
struct LiveMessage {
    // The replay of the running steps and phase, for a new subscriber.
    struct Steps {
        std::vector<LiveStep> steps;
        std::optional<LivePhaseView> phase;
        bool operator==(const Steps&) const = default;
    };
    // A start, end or phase event as it happened.
    struct Step {
        LiveEvent event;
        bool operator==(const Step&) const = default;
    };
    // Entries of the session's timeline from position `start`, with the transcript's usage so far.
    struct Timeline {
        std::uint64_t start = 0;
        std::vector<transcript::TimelineEntry> entries;
        transcript::TranscriptUsage usage;
        bool operator==(const Timeline&) const = default;
    };
    // The output speed in tokens a second; 0 once a step ended after speeds were sent.
    struct Rate {
        std::int64_t tokens_per_second = 0;
        bool operator==(const Rate&) const = default;
    };
    // The running steps, phase and speed are gone.
    struct Clear {
        bool operator==(const Clear&) const = default;
    };

    std::variant<Steps, Step, Timeline, Rate, Clear> what;
    bool operator==(const LiveMessage&) const = default;
};

// JSON objects with the tag first ("kind", "type") and optional keys left out, never null.
boost::json::value to_json(const LiveEvent& e);
boost::json::value to_json(const LiveStep& s);
boost::json::value to_json(const LivePhaseView& p);
boost::json::value to_json(const LiveMessage& m);

// Carries the live progress of running turns to the clients that watch them: per session the
// running steps, the phase, a speed estimate, the subscribers and, while it has subscribers and a
// transcript, a tail that follows the transcript and holds the session's timeline.
//
// Invariants:
// 1. The hub lives on the event loop: every member function runs there and its tables take no
//    lock; each synchronous operation is atomic with respect to every other. Every read of a
//    transcript (making a tail, `before` without a tail, a tail's growth) and the two lookups run
//    on the blocking pool, on values that no table holds (a tail's reader is used by its one read
//    in flight only); their parsed result is taken in on the loop. A tail's growth is read in
//    slices of a bounded size, each taken in on the loop in file order before the next is read.
// 2. Steps, phases and rates exist whether or not a session has subscribers; they leave at the
//    end of their step (a rate), at `turn_ended` and at `forget`.
// 3. A tail exists only for a session with a subscribers entry and a transcript; it goes at
//    untrack (the last unsubscribe, `forget`, `close`). Each tail has exactly one watcher, which
//    ends when the tail goes (its timer is cancelled) or the hub is gone (it holds it weakly).
// 4. At most one tail read is scheduled or running per tail (`reading`); growth seen while it
//    runs marks the tail (`again`) and that read goes on once more. At most one tail is being
//    made per session (`making_`); a made tail is taken in only when none was taken meanwhile and
//    the hub was not closed since the making began. A read of a tail that went meanwhile drops
//    what it read.
// 5. Every message of a session goes to each of its subscribers in the order it is sent, and a
//    new subscriber gets its replay ("timeline" when there is a tail, then "steps") before any
//    later message of the session. A subscriber whose receiver is gone leaves at the next send.
// 6. Watchers, tail reads and tail making run in `tasks_`; `shutdown` closes the hub and stops
//    that group, so nothing of the hub runs after the station's stop. `close` alone keeps the
//    hub usable: a later subscribe makes a new tail and watcher.
class LiveHub : public std::enable_shared_from_this<LiveHub> {
public:
    using Where = std::pair<RuntimeKind, std::filesystem::path>;
    // Where the session's transcript is, when it has one. Runs on the blocking pool.
    using TranscriptOf = std::function<std::optional<Where>(std::string_view key)>;
    // The session's own chat posts as timeline entries, in time order. Runs on the blocking pool.
    using PostsOf = std::function<std::vector<transcript::TimelineEntry>(std::string_view key)>;
    // Wall-clock milliseconds since the epoch, 0 before it. Injected by tests only.
    using Clock = std::function<std::int64_t()>;
    // Every subscriber of a session gets the same message: a timeline is thousands of entries.
    using Shared = std::shared_ptr<const LiveMessage>;
    using Queue = queue::Sender<Shared>;

    // How often a watcher checks its transcript's length, and how long a read waits to batch changes.
    static constexpr std::chrono::milliseconds kWatchPeriod{250};
    static constexpr std::chrono::milliseconds kReadDelay{40};
    // A start event's input is kept and sent cut to this many characters.
    static constexpr std::size_t kInputChars = 300;

    // `pool` runs the whole reads and the lookups; inline on the loop when null.
    static std::shared_ptr<LiveHub> create(boost::asio::any_io_executor executor, boost::asio::thread_pool* pool,
                                           TranscriptOf transcript_of, PostsOf posts_of, Clock clock = {});
    ~LiveHub();
    LiveHub(const LiveHub&) = delete;
    LiveHub& operator=(const LiveHub&) = delete;

    void event(std::string_view key, const LiveEvent& event);
    // Entries the agent just posted; kept and sent only while the session is watched.
    void posted(std::string_view key, std::vector<transcript::TimelineEntry> entries);
    void turn_ended(std::string_view key);
    // Adds a subscriber and puts the replay into its queue alone; the subscription id. The replay's
    // timeline starts at `from` (held to the timeline's length), or `last` entries before its end
    // when that is later. Subscribers asking the same start of an unchanged timeline get the same
    // timeline message while one of them still holds it.
    boost::asio::awaitable<std::uint64_t> subscribe(std::string key, std::uint64_t from,
                                                    std::optional<std::uint64_t> last, Queue queue);
    // The `count` timeline entries before `position`, with the position of the first; nothing when
    // the session has no transcript.
    using Page = std::pair<std::uint64_t, std::vector<transcript::TimelineEntry>>;
    boost::asio::awaitable<std::optional<Page>> before(std::string key, std::uint64_t position, std::uint64_t count);
    void unsubscribe(std::string_view key, std::uint64_t id);
    // The session is gone: "clear" to its subscribers, whose queues then close; its tail goes.
    void forget(std::string_view key);
    // Drops every tail and stops every watcher; steps, phases, rates and subscribers stay.
    void close();
    // The station's stop: `close`, then the hub's tasks end (under a limit).
    boost::asio::awaitable<void> shutdown();

    // What tests look at: whether the session has a tail, and how many watchers run.
    bool tracked(std::string_view key) const;
    std::size_t watchers() const;

private:
    struct RateState {
        std::vector<std::pair<std::int64_t, std::int64_t>> samples;
        std::int64_t last_at = 0;
        std::int64_t last_rate = 0;
    };
    struct Subscriber {
        std::uint64_t id = 0;
        Queue queue;
    };
    struct PhaseAt {
        LivePhase phase = LivePhase::starting;
        std::int64_t since = 0;
    };
    struct TrackedTail;

    LiveHub(boost::asio::any_io_executor executor, boost::asio::thread_pool* pool, TranscriptOf transcript_of,
            PostsOf posts_of, Clock clock);
    std::int64_t now() const;
    void broadcast(std::string_view key, LiveMessage message);
    void broadcast(std::string_view key, const Shared& message);
    // Removes the session's steps, phase and speed.
    void drop_progress(std::string_view key);
    void pull(std::string_view key);
    void untrack(std::string_view key);
    // A tail read whole, with the session's posts woven in: nothing without a transcript. Blocking.
    static std::shared_ptr<TrackedTail> make_tail(const TranscriptOf& transcript_of, const PostsOf& posts_of,
                                                  const std::string& key);
    boost::asio::awaitable<std::shared_ptr<TrackedTail>> made_tail(std::string key);
    // Takes a made tail in and starts its watcher, unless one was taken meanwhile.
    void take_in(const std::string& key, std::shared_ptr<TrackedTail> tail);
    // Reads the tail's growth, slice by slice on the pool, while the tail stays and grows.
    boost::asio::awaitable<void> read_tail(std::string key, bool fresh);
    // Takes one slice into the timeline and sends it with `message` (its entries' copy, made on
    // the pool), whose start is set here.
    void take_slice(std::string_view key, TrackedTail& tracked, transcript::TranscriptTail::Slice slice,
                    std::shared_ptr<LiveMessage> message, bool fresh);
    boost::asio::awaitable<void> make_and_read(std::string key, std::uint64_t closes);
    static boost::asio::awaitable<void> watch_transcript(std::weak_ptr<LiveHub> hub, std::string key,
                                                         std::filesystem::path path, std::uint64_t size,
                                                         std::shared_ptr<TrackedTail> tracked);

    // Constant after construction.
    const boost::asio::any_io_executor ex_;
    boost::asio::thread_pool* const pool_;
    const TranscriptOf transcript_of_;
    const PostsOf posts_of_;
    const Clock clock_;
    // Loop only (invariant 1).
    TaskGroup tasks_;
    std::map<std::string, std::vector<LiveStep>, std::less<>> steps_;
    std::map<std::string, PhaseAt, std::less<>> phases_;
    std::map<std::string, RateState, std::less<>> rates_;
    std::map<std::string, std::vector<Subscriber>, std::less<>> subscribers_;
    std::map<std::string, std::shared_ptr<TrackedTail>, std::less<>> tails_;
    std::set<std::string, std::less<>> making_;
    std::uint64_t last_id_ = 0;
    // Counts `close` calls: a tail whose making began before a close is not taken in.
    std::uint64_t closes_ = 0;
};

}  // namespace orvane::live
