// Archiving and restoring sessions and chats, by hand and after the configured idle time, and
// removing the rebuildable build output of archived sessions.
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "base/blocking.hpp"
#include "base/log.hpp"
#include "base/try.hpp"
#include "config.hpp"
#include "footprint.hpp"
#include "hub/hub.hpp"
#include "store.hpp"
#include "transcript.hpp"

namespace orvane::hub {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

// Reads the transcript whole and writes its compressed copy.
Status copy_transcript(const fs::path& from, const fs::path& to) {
    std::ifstream in(from, std::ios::binary);
    if (!in) return fail_os(errno, fmt::format("reading {}", from.string()));
    std::string bytes;
    std::error_code ec;
    if (auto size = fs::file_size(from, ec); !ec) bytes.reserve(size);
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (in.bad()) return fail_os(errno, fmt::format("reading {}", from.string()));
    return store::write_compressed(to, bytes);
}

// The later of a session's last activity and its last restore.
std::int64_t idle_since(const store::SessionRow& row) {
    return std::max(row.last_active_at, row.shown_at.value_or(row.last_active_at));
}

// When a chat of its own was last seen active: its creation, its showing, its last message.
std::int64_t chat_since(const store::ThreadRow& chat, std::optional<std::int64_t> last_message) {
    auto since = std::max(chat.created_at, chat.shown_at.value_or(chat.created_at));
    return last_message ? std::max(since, *last_message) : since;
}

// What one auto-archive run takes from its start, read and decided off the event loop: what holds
// sessions and chats (pins, kept chats), and the sessions and chats of their own that were due
// then. The reads grow with the station; this stays as small as what is due. What only a due
// session or chat needs is read for it alone, fresh, on the loop.
// Hides or shows a chat of its own: the mark now, in the caller's step where it was decided;
// moving its entries into or out of its archive file writes and syncs files, on the pool.
asio::awaitable<Status> hide_chat(std::shared_ptr<store::Store> store, asio::thread_pool* pool, std::int64_t thread,
                                  bool hidden, std::string by) {
    if (auto s = store->mark_thread_hidden(thread, hidden, by); !s) co_return s;
    auto settle = [store, thread] { return store->settle_threads({thread}); };
    // Named: see base/gcc12_await.hpp.
    auto settling = offload_or_here(pool, std::move(settle));
    co_return co_await std::move(settling);
}

struct Due {
    std::set<std::string> pinned;
    std::set<std::int64_t> kept;
    std::vector<std::string> sessions;
    std::vector<std::int64_t> chats;
};

Result<Due> read_due(store::Store& store, std::int64_t now, std::int64_t t) {
    Due due;
    std::set<std::string, std::less<>> bound;
    for (auto& [connect, session] : TRY(store.list_bindings())) bound.insert(session);
    due.pinned = TRY(store.pinned_sessions());
    due.kept = TRY(store.kept_chats(std::nullopt));
    for (auto& row : TRY(store.list_sessions()))
        if (!row.archived_at && now - idle_since(row) >= t && !bound.contains(row.key) && !due.pinned.contains(row.key))
            due.sessions.push_back(std::move(row.key));
    for (auto& chat : TRY(store.chats_of_their_own())) {
        if (due.kept.contains(chat.id)) continue;
        auto last = TRY(store.last_message(chat.id));
        if (now - chat_since(chat, last ? std::optional<std::int64_t>(last->created_at) : std::nullopt) >= t)
            due.chats.push_back(chat.id);
    }
    return due;
}

}  // namespace

fs::path Hub::transcript_copy(std::string_view key) const { return store_->transcript_copy(key); }

asio::awaitable<Status> Hub::archive(std::string key, bool archived) {
    co_return co_await archive_by(std::move(key), archived, "manual");
}

asio::awaitable<Status> Hub::archive_by(std::string key, bool archived, std::string by) {
    auto read = store_->get_session(key);
    if (!read) co_return fail(std::move(read.error()));
    if (!*read) co_return fail(fmt::format("unknown session {}", key));
    const auto row = std::move(**read);
    if (!archived) co_return restore(key, by);
    // The mark here, in the same step as the caller's decision; moving the followed threads'
    // entries into their archive files writes and syncs files: on the blocking pool.
    auto marked = store_->mark_archived(key, true, by);
    if (!marked) co_return fail(std::move(marked.error()));
    {
        auto settle = [store = store_, threads = std::move(*marked)] { return store->settle_threads(threads); };
        // Named: see base/gcc12_await.hpp.
        auto settling = offload_or_here(pool_, std::move(settle));
        auto settled = co_await std::move(settling);
        store_->notify(key);
        if (!settled) co_return settled;
    }
    const auto copy = transcript_copy(key);

    // The warm runtime ends first: it still writes to its transcript as it exits, and the copy
    // must hold all of it.
    co_await evict(key);
    // Removing the rebuildable output is file work nobody waits for.
    if (pool_) {
        auto tidy = [](std::shared_ptr<Hub> hub, std::string key) -> asio::awaitable<void> {
            // The pool gets values: what the actor says is read here, on the loop.
            const bool running = hub->process_state(key) == "running";
            // Named: see base/gcc12_await.hpp.
            auto clean = [store = hub->store_, data = hub->config_()->data_dir, key, running] {
                return clean_room(*store, data, key, running);
            };
            auto cleaning = offload(*hub->pool_, std::move(clean));
            (void)co_await std::move(cleaning);
        };
        tasks_.spawn(tidy(shared_from_this(), key));
    }

    auto config = config_();
    const config::Profile* profile = nullptr;
    for (const auto& p : config->profiles)
        if (p.id == row.profile) {
            profile = &p;
            break;
        }
    auto kind = config::runtime_named(row.runtime);
    if (!profile || !kind || !row.runtime_session_id) co_return Status{};
    // Finding, reading and compressing the transcript are file work: off the loop.
    auto write = [kind = *kind, home = profile->home, id = *row.runtime_session_id, copy]() -> Status {
        auto path = transcript::transcript_path(kind, home, id);
        std::error_code ec;
        if (!path || !fs::exists(*path, ec) || ec) return {};
        return copy_transcript(*path, copy);
    };
    if (!pool_) co_return write();
    auto writing = offload(*pool_, std::move(write));
    co_return co_await std::move(writing);
}

// The store deletes the transcript copy with the mark, as it does for a session a new message
// brings back.
Status Hub::restore(std::string_view key, std::string_view by) { return store_->set_archived(key, false, by); }

asio::awaitable<Status> Hub::archive_chat(std::int64_t thread, bool archived) {
    auto row = store_->get_thread(thread);
    if (!row) co_return fail(std::move(row.error()));
    if (!*row || (*row)->surface != "tovik") co_return fail(fmt::format("no orvane chat {}", thread));
    if (!(*row)->home) co_return co_await hide_chat(store_, pool_, thread, archived, "manual");
    co_return co_await archive_by(*(*row)->home, archived, "manual");
}

std::uint64_t Hub::clean_rebuildable(std::string_view key) {
    return clean_room(*store_, config_()->data_dir, key, process_state(key) == "running");
}

std::uint64_t clean_room(store::Store& store, const fs::path& data, std::string_view key, bool running) {
    auto row = store.get_session(key);
    if (!row || !*row) return 0;
    auto room = footprint::room_of(data, (*row)->workspace);
    if (!room) return 0;
    if (!(*row)->archived_at || (*row)->running || running) return 0;
    if (auto all = store.list_sessions()) {
        for (const auto& other : *all) {
            if (other.key == key || other.archived_at) continue;
            if (footprint::room_of(data, other.workspace) == room) return 0;
        }
    }
    std::uint64_t freed = 0;
    for (const auto& [path, size] : footprint::measure_room(*room).rebuildable) {
        std::error_code ec;
        fs::remove_all(path, ec);
        if (ec) {
            log::warn("not removed", {{"path", path.string()}, {"error", ec.message()}});
            continue;
        }
        freed += size;
    }
    if (freed > 0)
        log::info("rebuildable files of an archived session cleaned",
                  {{"session", std::string(key)}, {"freed", std::to_string(freed)}});
    return freed;
}

asio::awaitable<Status> Hub::auto_archive(std::int64_t now) {
    const auto limit = config_()->auto_archive_ms;
    if (limit < 1) co_return Status{};
    const auto t = static_cast<std::int64_t>(std::min<std::uint64_t>(limit, INT64_MAX));

    // The reads grow with the station (every session and chat): on the blocking pool, which also
    // picks what is due, so the loop never holds every row. The loop then looks only at what is
    // due, and lets other work run between one due session or chat and the next.
    auto read = [store = store_, now, t] { return read_due(*store, now, t); };
    // Named: see base/gcc12_await.hpp.
    auto reading = offload_or_here(pool_, std::move(read));
    auto due = co_await std::move(reading);
    if (!due) co_return fail(std::move(due.error()));
    const Due& at = *due;
    auto next_slice = [ex = ex_]() { return asio::post(ex, asio::use_awaitable); };

    auto busy = [&](const std::string& key) -> Result<bool> {
        auto row = TRY(store_->get_session(key));
        if (!row || row->running || process_state(key) == "running") return true;
        for (const auto& j : TRY(store_->list_jobs(key)))
            if (j.state == "running" || (j.state == "exited" && j.port)) return true;
        auto stats = TRY(store_->session_stats(key));
        if (!stats.empty()) {
            if (stats.front().pending > 0) return true;
            if (const auto& last = stats.front().last; last && (!last->ended_at || last->declared == "block")) return true;
        }
        return false;
    };
    auto unread = [&](const store::ThreadRow& thread) -> Result<bool> {
        if (thread.surface != "tovik" || !thread.created_by) return false;
        return TRY(store_->unread_count(*thread.created_by, thread.id)) > 0;
    };

    for (const auto& key : at.sessions) {
        co_await next_slice();
        // Read again: the session may have been used since it was found due.
        auto fresh = store_->get_session(key);
        if (!fresh) co_return fail(std::move(fresh.error()));
        if (!*fresh || (*fresh)->archived_at || now - idle_since(**fresh) < t) continue;
        auto is_busy = busy(key);
        if (!is_busy) co_return fail(std::move(is_busy.error()));
        if (*is_busy) continue;
        auto threads = store_->session_threads(key);
        if (!threads) co_return fail(std::move(threads.error()));
        bool held = false;
        for (const auto& th : *threads) {
            if (at.kept.contains(th.thread.id)) held = true;
            else if (auto u = unread(th.thread); !u) co_return fail(std::move(u.error()));
            else held = *u;
            if (held) break;
        }
        if (held) continue;
        log::info("archiving an idle session", {{"session", key}});
        if (auto s = co_await archive_by(key, true, "auto"); !s) co_return s;
    }

    for (const auto id : at.chats) {
        co_await next_slice();
        auto now_row = store_->get_thread(id);
        if (!now_row) co_return fail(std::move(now_row.error()));
        if (!*now_row || (*now_row)->hidden_at) continue;
        auto last = store_->last_message(id);
        if (!last) co_return fail(std::move(last.error()));
        if (now - chat_since(**now_row, *last ? std::optional<std::int64_t>((*last)->created_at) : std::nullopt) < t)
            continue;
        auto u = unread(**now_row);
        if (!u) co_return fail(std::move(u.error()));
        if (*u) continue;
        auto members = store_->thread_sessions(id);
        if (!members) co_return fail(std::move(members.error()));
        bool held = false;
        for (const auto& m : *members) {
            if (at.pinned.contains(m.session)) held = true;
            else if (auto b = busy(m.session); !b) co_return fail(std::move(b.error()));
            else held = *b;
            if (held) break;
        }
        if (held) continue;
        log::info("archiving an idle chat", {{"thread", std::to_string(id)}});
        if (auto s = co_await hide_chat(store_, pool_, id, true, "auto"); !s) co_return s;
    }
    co_return Status{};
}

}  // namespace orvane::hub
