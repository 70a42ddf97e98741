#include "admin/events/inner.hpp"

#include <malloc.h>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <algorithm>

#include "admin/overview.hpp"
#include "admin/views.hpp"
#include "base/blocking.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "store.hpp"

namespace orvane::admin::events {

namespace asio = boost::asio;
namespace bj = boost::json;

// ---- The record

std::shared_ptr<Events> Events::create(asio::any_io_executor executor, std::weak_ptr<const Workings> admin,
                                       SteadyTime time) {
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

// ---- The rows a flush and an open share

asio::awaitable<std::vector<MemberRows>> chat_rows_of(
    const AdminWiring& wiring, std::vector<access::Viewer> viewers, RowsAsked asked,
    std::vector<std::vector<std::shared_ptr<const views::MemberChats>>> known) {
    auto out = std::make_shared<std::vector<MemberRows>>();
    // A build of the changed rows asks the loop only for the answers of the sessions named and of
    // those of the threads named (any other it asks is read between two runs).
    views::SessionKeys sessions = views::every_session(wiring);
    if (asked.changes) {
        sessions = [store = wiring.store, keys = std::vector<std::string>(asked.changes->sessions.begin(), asked.changes->sessions.end()),
                    threads = asked.changes->threads] {
            auto out = keys;
            for (auto id : threads)
                if (auto members = store->thread_sessions(id))
                    for (auto& m : *members) out.push_back(std::move(m.session));
            return out;
        };
    }
    views::Work work = [out, wiring = &wiring, viewers = std::move(viewers), asked = std::move(asked),
                        known = std::move(known)](const views::Sources& sources) {
        out->clear();
        auto lists = asked.changes ? views::changed_chats(*wiring, sources, viewers, asked.members, asked.before, *asked.changes)
                                   : views::current_chats(*wiring, sources, viewers, asked.before);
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
    auto op = views::off_loop_run(wiring, std::move(work), std::move(sessions));
    co_await std::move(op);
    co_return std::move(*out);
}

// ---- Handing memory back

namespace {

asio::awaitable<void> trim_later(std::weak_ptr<Events> weak, SteadyTime time) {
    co_await time.sleep(kTrimAfter);
    if (cancelled(co_await asio::this_coro::cancellation_state)) co_return;
    auto events = weak.lock();
    auto parts = events ? events->admin.lock() : nullptr;
    if (!parts) co_return;
    // Large work that comes later schedules the next.
    events->trimming = false;
    events.reset();
    // glibc keeps what large work freed for the process; this returns the free pages (of every
    // thread's heap) to the system. It walks the heaps, which takes milliseconds: on the pool.
    co_await blocking(parts->wiring, [] { ::malloc_trim(0); });
}

}  // namespace

void Events::after_large_work() {
    auto parts = admin.lock();
    if (!parts || !parts->wiring.pool || trimming) return;
    trimming = tasks.spawn(trim_later(weak_from_this(), time));
}

// ---- The flush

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

asio::awaitable<void> Events::flush() {
    auto parts = admin.lock();
    if (!parts) co_return;
    auto taken = take_pending();
    bool open = !clients.empty();
    bool overview_due = taken.overview;

    // Sessions: their process states, and with a stream open their summaries.
    if (!taken.sessions.empty() && parts->wiring.store) {
        struct Seen {
            std::string key;
            std::string state;
            std::optional<Result<std::string>> summary;
        };
        auto seen = std::make_shared<std::vector<Seen>>();
        auto keys = std::make_shared<std::set<std::string, std::less<>>>(std::move(taken.sessions));
        views::Work work = [parts = parts.get(), seen, open, keys](const views::Sources& sources) {
            seen->clear();
            for (const auto& key : *keys) {
                auto row = parts->wiring.store->get_session(key);
                if (!row || !*row) continue;
                Seen s{key, sources.process_state(key), std::nullopt};
                if (open) {
                    auto summary = views::summary(parts->wiring, sources, key);
                    if (summary) s.summary = json::write(*summary);
                    else s.summary = fail(std::move(summary.error()));
                }
                seen->push_back(std::move(s));
            }
        };
        // The loop answers the sessions' process states ahead of the build, 128 a step.
        views::SessionKeys named = [keys] { return std::vector<std::string>(keys->begin(), keys->end()); };
        // Named: see base/gcc12_await.hpp.
        auto op = views::off_loop_run(parts->wiring, std::move(work), std::move(named));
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
        free_off_loop(parts->wiring.pool, std::move(seen));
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
        auto common = std::make_shared<overview::Common>(co_await overview::common(parts->shown()));
        auto build = [parts = parts.get(), common, viewers] {
            // The common part is written once and spliced into each viewer's text.
            const auto text = overview::write_common(std::move(*common));
            std::vector<Frame> out;
            out.reserve(viewers.size());
            for (const auto& viewer : viewers)
                out.push_back(frame_of_text("overview", overview::text_for_viewer(parts->wiring, text, viewer)));
            return out;
        };
        auto frames = co_await blocking(parts->wiring, std::move(build));
        for (std::size_t i = 0; i < viewers.size(); ++i) {
            const auto& id = viewers[i].email;
            send_to(frames[i], [&id](const Client& c) { return c.viewer.email == id; });
        }
        // Made on the pool at the end of its build, the list mostly borders the free top of the
        // pool's heap: freed here, the loop would hand that top back to the system, which took
        // it milliseconds after a flush of this size.
        free_off_loop(parts->wiring.pool, std::move(frames));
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
        auto op = chat_rows_of(parts->wiring, due, std::move(asked), std::move(known));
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
        auto drop = blocking(parts->wiring, [rows = std::move(rows), left = std::move(left)]() mutable {
            rows.clear();
            left.clear();
        });
        co_await std::move(drop);
    }
}

}  // namespace orvane::admin::events
