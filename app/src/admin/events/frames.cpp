#include "admin/events/inner.hpp"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "base/async_mutex.hpp"
#include "base/blocking.hpp"
#include "base/json.hpp"
#include "live.hpp"
#include "transcript.hpp"

namespace orvane::admin::events {

namespace asio = boost::asio;
namespace bj = boost::json;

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
    auto parts = admin.lock();
    if (!gone.empty()) free_off_loop(parts && !tasks.stopped() ? parts->wiring.pool : nullptr, std::move(gone));
}

// ---- The frames of rows

namespace {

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

}  // namespace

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

// ---- Shared frames of the hub's messages

// A timeline of more entries than this has its frame made on the pool.
constexpr std::size_t kTimelineOnPool = 64;

asio::awaitable<Frame> shared_live_frame(std::weak_ptr<Events> weak, live::LiveHub::Shared message, std::string key) {
    std::shared_ptr<detail::LiveFrame> made;
    std::shared_ptr<const Workings> parts;
    {
        auto events = weak.lock();
        if (!events) co_return nullptr;
        parts = events->admin.lock();
        if (!parts) co_return nullptr;
        made = events->live_frame_of(message);
    }
    auto guard = co_await made->made.lock();
    if (auto f = made->frame.lock()) co_return f;
    Frame f;
    const auto* timeline = std::get_if<live::LiveMessage::Timeline>(&message->what);
    if (timeline && timeline->entries.size() > kTimelineOnPool) {
        auto make = [message, key] { return live_frame(*message, key); };
        f = co_await blocking(parts->wiring, std::move(make));
        // A large frame leaves its writing's memory behind: handed back to the system soon.
        if (auto events = weak.lock()) events->after_large_work();
    } else {
        f = live_frame(*message, key);
    }
    made->frame = f;
    co_return f;
}

// ---- Sending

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

}  // namespace orvane::admin::events
