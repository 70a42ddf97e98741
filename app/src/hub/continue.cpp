// Continuing a conversation the machine's own agent tools ran: the station copies its transcript,
// makes a session that resumes it on a fitting profile, and opens its chat with a note that
// links to what was said before.
#include <boost/asio/thread_pool.hpp>

#include <algorithm>
#include <fmt/format.h>

#include "base/async_mutex.hpp"
#include "base/blocking.hpp"
#include "base/log.hpp"
#include "base/utf8.hpp"
#include "chat/internal.hpp"
#include "config.hpp"
#include "data_dir.hpp"
#include "hub/hub.hpp"
#include "machine_sessions.hpp"
#include "runtime/kinds.hpp"
#include "store.hpp"
#include "transcript.hpp"

namespace orvane::hub {

namespace fs = std::filesystem;

namespace {

// The session that continues the conversation already, with its home chat.
struct Earlier {
    std::string key;
    bool archived = false;
    store::ThreadRow home;
};

// What the blocking pool hands back: where the copy went, how many timeline entries the
// conversation holds, and the new session's row with its directories made.
struct Copied {
    fs::path copy;
    std::size_t entries = 0;
    store::SessionRow row;
};

}  // namespace

boost::asio::awaitable<Result<std::pair<std::string, store::ThreadRow>>> Hub::continue_machine_session(
    machine_sessions::MachineRoots roots, machine_sessions::MachineSession from, std::optional<std::string> created_by) {
    const auto self = shared_from_this();
    // One continue at a time: the check for an earlier session below and the insert of a new one
    // are apart by the copy's wait, and a second request for the same conversation must find the
    // session the first made, not copy over a transcript it may already be writing to.
    auto locking = continuing_->lock();
    const auto held = co_await std::move(locking);
    const auto runtime = std::string(name(from.runtime));
    const auto creator = created_by.value_or("");

    // A conversation continued before goes on in the session that continues it. Finding it reads
    // every session row: on the blocking pool (the store is thread-safe); only the restore below
    // touches the hub's tables.
    auto find_earlier = [store = store_, runtime, id = from.id]() -> Result<std::optional<Earlier>> {
        auto sessions = store->list_sessions();
        if (!sessions) return fail(std::move(sessions.error()));
        auto earlier = std::ranges::find_if(
            *sessions, [&](const store::SessionRow& r) { return r.runtime == runtime && r.runtime_session_id == id; });
        if (earlier == sessions->end()) return std::nullopt;
        auto home = store->home_chat(earlier->key);
        if (!home) return fail(std::move(home.error()));
        if (!*home) return std::nullopt;
        return Earlier{earlier->key, earlier->archived_at.has_value(), std::move(**home)};
    };
    // Named: see base/gcc12_await.hpp.
    auto finding = offload_or_here(pool_, std::move(find_earlier));
    auto earlier = co_await std::move(finding);
    if (!earlier) co_return fail(std::move(earlier.error()));
    if (*earlier) {
        if ((*earlier)->archived)
            if (auto s = restore((*earlier)->key, "manual"); !s) co_return fail(std::move(s.error()));
        co_return std::make_pair(std::move((*earlier)->key), std::move((*earlier)->home));
    }

    std::error_code ec;
    if (from.cwd.empty() || !fs::is_directory(from.cwd, ec))
        co_return fail(fmt::format("它原来的目录 {} 已经不在了", from.cwd));

    auto config = config_();
    auto candidates = profiles_of(*config, from.runtime);
    if (candidates.empty()) co_return fail(fmt::format("没有能跑 {} 的 Profile", runtime::row(from.runtime).display));
    std::optional<std::string_view> model;
    if (from.model && std::ranges::any_of(candidates, [&](const pool::ProfileRef& p) {
            return std::ranges::find(p->models, *from.model) != p->models.end();
        }))
        model = *from.model;
    auto picked = pick(candidates, model, false);
    if (!picked) co_return fail(std::move(picked.error()));
    const auto& profile = **picked;
    std::optional<std::string> session_model;
    if (model) session_model = std::string(*model);
    else if (profile.model) session_model = profile.model;
    else if (!profile.models.empty()) session_model = profile.models.front();

    // Copying and reading a transcript of any size is file work, and so is making the new
    // session's directories: on the blocking pool, with values read here (invariant 1).
    auto copy = [roots, from, config, into = data_dir::Layout{config->data_dir}.transcripts(runtime),
                 home = profile.home]() -> Result<Copied> {
        auto copied = machine_sessions::copy_transcript(roots, from, into);
        if (!copied) return fail(std::move(copied.error()));
        // The entries the note links to: read from the profile's own transcript of the
        // conversation when it has one, else from the copy.
        auto read_at = transcript::transcript_path(from.runtime, home, from.id).value_or(*copied);
        const auto entries = transcript::TranscriptTail(from.runtime, read_at).catch_up();
        auto row = new_station_row(*config);
        if (!row) return fail(std::move(row.error()));
        return Copied{std::move(*copied), entries, std::move(*row)};
    };
    // Named: see base/gcc12_await.hpp.
    auto copying = offload_or_here(pool_, std::move(copy));
    auto copied = co_await std::move(copying);
    if (!copied) co_return fail(std::move(copied.error()));
    const auto n = copied->entries;
    auto& row = copied->row;
    if (from.title) row.title = from.title;
    else if (from.first) row.title = std::string(utf8::first_chars(*from.first, 80));
    row.created_by = created_by;
    row.runtime = runtime;
    row.profile = profile.id;
    row.profile_pinned = false;
    row.model = std::move(session_model);
    row.cwd = from.cwd;
    row.runtime_session_id = from.id;
    if (!internal_chat_) co_return fail("orvane chat is not available");
    const auto entry = n > 0 ? fmt::format("&entry={}", n - 1) : std::string();
    store::OwnChat own;
    own.thread_ts = chat::internal::next_ts();
    own.created_by = creator;
    own.note_ts = chat::internal::next_ts();
    own.note = fmt::format("接着本机 {} 在 {} 的会话 · [查看之前的对话](?history={}{})", runtime::row(from.runtime).display,
                            from.cwd, row.key, entry);
    // The session, its chat, the note and the read mark are one transaction, on the pool: a short
    // burst of writes, but ten statements and a commit the loop need not wait for. Nothing here
    // touches the hub's tables; the continue stays held until it is done.
    auto add = [store = store_, row, own = std::move(own)] { return store->insert_session_with_chat(row, own); };
    // Named: see base/gcc12_await.hpp.
    auto adding = offload_or_here(pool_, std::move(add));
    auto opened = co_await std::move(adding);
    if (!opened) co_return fail(std::move(opened.error()));
    log::info("session continued from the machine's own", {{"session", row.key},
                                                           {"runtime", row.runtime},
                                                           {"profile", row.profile},
                                                           {"from", from.id},
                                                           {"cwd", from.cwd}});
    co_return std::make_pair(row.key, std::move(*opened));
}

}  // namespace orvane::hub
