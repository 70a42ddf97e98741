#include "admin/frames.hpp"

#include <boost/json/value.hpp>

#include <algorithm>
#include <deque>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "base/channel.hpp"
#include "base/json.hpp"
#include "base/log.hpp"

namespace orvane::admin::events {

namespace asio = boost::asio;

Frame frame_of_text(std::string_view name, std::string_view json) {
    std::string out;
    out.reserve(name.size() + json.size() + 16);
    out.append("event: ").append(name).append("\ndata: ").append(json).append("\n\n");
    return std::make_shared<const std::string>(std::move(out));
}

Frame frame(std::string_view name, const boost::json::value& data) { return frame_of_text(name, json::write(data)); }

namespace detail {

// A member's share of the budget. Kept while a stream of the member exists or a buffer is held
// for it (`refs`).
struct Member {
    std::string id;
    std::size_t bytes = 0;
    std::size_t refs = 0;
};

// One buffer held by some streams: how many holds in all, and per member.
struct Held {
    std::size_t size = 0;
    std::size_t holds = 0;
    std::vector<std::pair<Member*, std::size_t>> members;
};

// Why a stream ended, for its log line.
struct Ended {
    std::string viewer;
    std::size_t frames = 0;
    std::size_t bytes = 0;
    std::string_view bound;
};

struct BudgetState {
    explicit BudgetState(FrameBudget::Limits l) : limits(l) {}
    const FrameBudget::Limits limits;

    // Guards everything below, and every queue of the budget.
    mutable std::mutex mu;
    std::size_t station = 0;
    std::unordered_map<std::string, Member> members;
    std::unordered_map<const std::string*, Held> buffers;
    // The queues that take frames (not ended, their stream not gone), oldest first.
    std::vector<FrameState*> open;

    Member& join(const std::string& id) {
        auto& m = members[id];
        if (m.id.empty()) m.id = id;
        ++m.refs;
        return m;
    }
    void leave(Member& m) {
        if (--m.refs == 0) members.erase(std::string(m.id));
    }

    // Whether the member's streams hold the buffer already, and whether any stream does.
    std::pair<bool, bool> holders(const std::string* buffer, const Member& m) const {
        auto h = buffers.find(buffer);
        if (h == buffers.end()) return {false, false};
        const bool mine = std::ranges::any_of(h->second.members, [&](const auto& p) { return p.first == &m; });
        return {mine, true};
    }

    void hold(const Frame& f, Member& m) {
        auto& h = buffers[f.get()];
        if (h.holds++ == 0) {
            h.size = f->size();
            station += h.size;
        }
        auto it = std::ranges::find(h.members, &m, [](const auto& p) { return p.first; });
        if (it != h.members.end()) {
            ++it->second;
            return;
        }
        h.members.emplace_back(&m, 1);
        m.bytes += h.size;
        ++m.refs;
    }

    void let_go(const std::string* buffer, Member& m) {
        auto h = buffers.find(buffer);
        if (h == buffers.end()) return;
        auto& held = h->second;
        auto it = std::ranges::find(held.members, &m, [](const auto& p) { return p.first; });
        if (it != held.members.end() && --it->second == 0) {
            m.bytes -= held.size;
            held.members.erase(it);
            leave(m);
        }
        if (--held.holds == 0) {
            station -= held.size;
            buffers.erase(h);
        }
    }

    void close(FrameState& s);
    Ended end(FrameState& s, std::string_view bound);
};

struct FrameState {
    FrameState(const asio::any_io_executor& ex, std::string v, std::shared_ptr<BudgetState> b)
        : viewer(std::move(v)), budget(std::move(b)), wakeup(ex) {}
    ~FrameState() {
        std::lock_guard lk(budget->mu);
        budget->close(*this);
        budget->leave(*member);
    }

    const std::string viewer;
    const std::shared_ptr<BudgetState> budget;
    channel::Wakeup wakeup;

    // Guarded by the budget's mutex. Set at the start, kept to the end.
    Member* member = nullptr;
    std::size_t senders = 1;
    bool receiver_gone = false;
    // Ended for holding too much: what it held is dropped and nothing more is taken.
    bool ended = false;
    // In the budget's open list.
    bool open = true;
    std::deque<Frame> frames;
    std::size_t bytes = 0;
    // Told once when the stream goes.
    std::function<void()> on_gone;
};

// Drops what the queue holds unread and takes it out of the open list. Under the mutex.
void BudgetState::close(FrameState& s) {
    for (const auto& f : s.frames) let_go(f.get(), *s.member);
    s.frames.clear();
    s.bytes = 0;
    if (!s.open) return;
    s.open = false;
    std::erase(open, &s);
}

Ended BudgetState::end(FrameState& s, std::string_view bound) {
    Ended out{s.viewer, s.frames.size(), s.bytes, bound};
    s.ended = true;
    close(s);
    s.wakeup.wake();
    return out;
}

void log_ended(const std::vector<Ended>& ended) {
    for (const auto& e : ended)
        log::info("event stream ended: client too slow", {{"viewer", e.viewer},
                                                          {"frames", std::to_string(e.frames)},
                                                          {"bytes", std::to_string(e.bytes)},
                                                          {"bound", e.bound}});
}

// What a writer holds: the frame, counted for its member until the writer drops it.
struct Lease {
    std::shared_ptr<BudgetState> budget;
    Frame frame;
    Member* member = nullptr;
    Lease(std::shared_ptr<BudgetState> b, Frame f, Member* m) : budget(std::move(b)), frame(std::move(f)), member(m) {}
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease() {
        std::lock_guard lk(budget->mu);
        budget->let_go(frame.get(), *member);
    }
};

}  // namespace detail

// ---- The budget

FrameBudget::FrameBudget(Limits limits) : state_(std::make_shared<detail::BudgetState>(limits)) {}

std::shared_ptr<FrameBudget> FrameBudget::create(Limits limits) {
    return std::shared_ptr<FrameBudget>(new FrameBudget(limits));
}

std::size_t FrameBudget::held(std::string_view member) const {
    std::lock_guard lk(state_->mu);
    auto m = state_->members.find(std::string(member));
    return m == state_->members.end() ? 0 : m->second.bytes;
}

std::size_t FrameBudget::held() const {
    std::lock_guard lk(state_->mu);
    return state_->station;
}

namespace {

using detail::BudgetState;
using detail::Ended;
using detail::FrameState;

// The stream's side of the queue.
class FrameStream final : public FrameSource {
public:
    explicit FrameStream(std::shared_ptr<FrameState> s) : state_(std::move(s)) {}
    ~FrameStream() override {
        std::function<void()> told;
        {
            std::lock_guard lk(state_->budget->mu);
            state_->receiver_gone = true;
            state_->budget->close(*state_);
            told = std::exchange(state_->on_gone, {});
        }
        if (told) told();
    }
    FrameStream(const FrameStream&) = delete;
    FrameStream& operator=(const FrameStream&) = delete;

    asio::awaitable<Result<std::optional<std::string>>> next() override {
        auto taken = co_await take();
        if (!taken) co_return std::optional<std::string>();
        // Copied: the copy is the caller's, and the frame is let go here.
        std::string text = **taken;
        {
            std::lock_guard lk(state_->budget->mu);
            state_->budget->let_go(taken->get(), *state_->member);
        }
        co_return std::optional<std::string>(std::move(text));
    }

    asio::awaitable<Result<std::optional<SharedText>>> next_shared() override {
        auto taken = co_await take();
        if (!taken) co_return std::optional<SharedText>();
        // The hold moves from the queue to the writer, and ends when the writer drops the frame.
        auto lease = std::make_shared<const detail::Lease>(state_->budget, std::move(*taken), state_->member);
        co_return std::optional<SharedText>(SharedText(lease, lease->frame.get()));
    }

private:
    // The next frame, still held for the member; none once the stream has ended.
    asio::awaitable<std::optional<Frame>> take() {
        for (;;) {
            {
                std::lock_guard lk(state_->budget->mu);
                if (state_->ended) co_return std::nullopt;
                if (!state_->frames.empty()) {
                    Frame f = std::move(state_->frames.front());
                    state_->frames.pop_front();
                    state_->bytes -= f->size();
                    co_return f;
                }
                if (state_->senders == 0) co_return std::nullopt;
            }
            co_await state_->wakeup.wait();
        }
    }

    std::shared_ptr<FrameState> state_;
};

// Ends the streams of the scope holding the most unread bytes until the frame fits, or the putter.
// False when the putter ended. Under the mutex.
bool make_room(BudgetState& b, FrameState& putter, const Frame& f, std::vector<Ended>& ended) {
    auto& m = *putter.member;
    for (;;) {
        const auto [member_holds, anyone_holds] = b.holders(f.get(), m);
        const std::size_t member_after = m.bytes + (member_holds ? 0 : f->size());
        const std::size_t station_after = b.station + (anyone_holds ? 0 : f->size());
        const bool member_over = member_after > b.limits.member;
        const bool station_over = station_after > b.limits.station;
        if (!member_over && !station_over) return true;
        const std::size_t over = member_over ? member_after - b.limits.member : station_after - b.limits.station;
        // Only unread frames go with a stream that ends: a writer lets go of its own in time.
        FrameState* most = nullptr;
        std::size_t unread = 0;
        for (auto* s : b.open) {
            if (member_over && s->member != &m) continue;
            unread += s->bytes;
            if (s->bytes > 0 && (!most || s->bytes > most->bytes)) most = s;
        }
        const std::string_view bound = member_over ? "member" : "station";
        if (!most || unread < over || most == &putter) {
            ended.push_back(b.end(putter, bound));
            return false;
        }
        ended.push_back(b.end(*most, bound));
    }
}

}  // namespace

FrameSender::FrameSender(const FrameSender& o) : state_(o.state_) {
    if (state_) {
        std::lock_guard lk(state_->budget->mu);
        ++state_->senders;
    }
}

FrameSender::~FrameSender() {
    if (!state_) return;
    std::lock_guard lk(state_->budget->mu);
    if (--state_->senders == 0) state_->wakeup.wake();
}

bool FrameSender::put(Frame frame) const {
    if (!state_) return false;
    std::vector<Ended> ended;
    bool put = false;
    {
        auto& b = *state_->budget;
        std::lock_guard lk(b.mu);
        auto& s = *state_;
        if (s.receiver_gone || s.ended) return false;
        if (s.frames.size() >= kMaxFrames || s.bytes + frame->size() > kMaxBytes) {
            ended.push_back(b.end(s, "stream"));
        } else if (make_room(b, s, frame, ended)) {
            b.hold(frame, *s.member);
            s.bytes += frame->size();
            s.frames.push_back(std::move(frame));
            s.wakeup.wake();
            put = true;
        }
    }
    detail::log_ended(ended);
    return put;
}

void FrameSender::when_gone(std::function<void()> f) const {
    if (!state_) return;
    {
        std::lock_guard lk(state_->budget->mu);
        if (!state_->receiver_gone) {
            state_->on_gone = std::move(f);
            return;
        }
    }
    f();
}

bool FrameSender::closed() const {
    if (!state_) return true;
    std::lock_guard lk(state_->budget->mu);
    return state_->receiver_gone || state_->ended;
}

std::pair<FrameSender, std::shared_ptr<FrameSource>> frame_queue(const asio::any_io_executor& ex, std::string viewer,
                                                                 std::shared_ptr<FrameBudget> budget) {
    if (!budget) budget = FrameBudget::create();
    auto state = std::make_shared<FrameState>(ex, std::move(viewer), budget->state_);
    {
        std::lock_guard lk(state->budget->mu);
        state->member = &state->budget->join(state->viewer);
        state->budget->open.push_back(state.get());
    }
    return {FrameSender(state), std::make_shared<FrameStream>(state)};
}

}  // namespace orvane::admin::events
