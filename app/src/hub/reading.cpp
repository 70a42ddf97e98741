// The agents' reading tools: the station's conversations as a list, any conversation, and a
// window of a session's execution history. None of them changes anything.
#include <boost/json/value.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <fmt/format.h>

#include "base/blocking.hpp"
#include "base/clock.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "config.hpp"
#include "hub/hub.hpp"
#include "hub/links.hpp"
#include "hub/reading.hpp"
#include "hub/render.hpp"
#include "hub/text.hpp"
#include "instructions.hpp"
#include "store.hpp"
#include "transcript.hpp"
#include "unicode.hpp"

namespace orvane::hub {

namespace bj = boost::json;

std::int64_t whole_arg(const bj::object& args, std::string_view name, double fallback, double low, double high) {
    double given = number_of(args.if_contains(name)).value_or(fallback);
    if (std::isnan(given)) given = fallback;
    return static_cast<std::int64_t>(std::floor(std::clamp(given, low, high)));
}

std::string text_of_arg(const bj::object& args, std::string_view name) {
    const auto* v = args.if_contains(name);
    return v ? js_string(*v) : std::string();
}

namespace {

std::string address_of(const store::ThreadRow& t) { return fmt::format("{}/{}", t.channel, t.thread_ts); }

// The agents of a thread for the reading session: keys in join order with their marks.
std::string agents_of(const std::vector<store::Membership>& members, std::string_view reader,
                      const std::map<std::string, bool, std::less<>>& archived) {
    if (members.empty()) return "none";
    std::vector<std::string> parts;
    parts.reserve(members.size());
    for (const auto& m : members) parts.push_back(render_participant(m.session, reader, archived));
    return text::join(parts, ", ");
}

// The session's whole execution history: its transcript's timeline with its own chat posts woven in.
std::vector<transcript::TimelineEntry> timeline_of(store::Store& store, const config::Config& config,
                                                   const store::SessionRow& row) {
    if (!row.runtime_session_id) return {};
    auto kind = row.runtime == "codex" ? RuntimeKind::codex : RuntimeKind::claude;
    std::optional<std::filesystem::path> path;
    for (const auto& p : config.profiles)
        if (p.id == row.profile) path = transcript::transcript_path(kind, p.home, *row.runtime_session_id);
    if (!path) return {};
    transcript::TranscriptTail tail(kind, *path);
    tail.read();
    if (tail.entries().empty()) return {};
    if (auto posts = store.posts_by(row.key); posts && !posts->empty()) tail.weave(post_timeline_entries(*posts));
    return tail.entries();
}

}  // namespace

Result<Hub::Named> Hub::named(std::string_view chat) {
    const auto given = text::trim(chat);
    if (given.empty())
        return fail("chat is required: a chat's link, a thread address (CHANNEL/THREAD_TS) or a session key; "
                    "chat_list lists them");
    if (auto link = read_chat_link(given)) {
        auto row = store_->get_session(link->key);
        if (!row) return fail(std::move(row.error()));
        if (!*row)
            return fail(fmt::format("{} names session {}, which is not on this station (it may be another station's, "
                                    "or deleted)",
                                    given, link->key));
        return Named{link->key, link->entry, std::nullopt};
    }
    if (auto address = instructions::parse_thread_address(given)) {
        auto threads = store_->threads_at(address->first, address->second);
        if (!threads) return fail(std::move(threads.error()));
        if (threads->empty()) return fail(fmt::format("no conversation {} on this station", given));
        return Named{std::nullopt, std::nullopt, std::move(threads->front())};
    }
    auto row = store_->get_session(given);
    if (!row) return fail(std::move(row.error()));
    if (!*row) {
        std::string quoted;
        orvane::json::append_string(quoted, given);
        return fail(fmt::format("{} is not a chat of this station: give a chat's link, a thread address "
                                "(CHANNEL/THREAD_TS) or a session key; chat_list lists them",
                                quoted));
    }
    return Named{std::string(given), std::nullopt, std::nullopt};
}

Result<store::ThreadWithConnect> Hub::session_thread_of(std::string_view key) {
    auto threads = store_->session_threads(key);
    if (!threads) return fail(std::move(threads.error()));
    for (auto& t : *threads)
        if (t.thread.home == key) return std::move(t);
    auto latest = store_->latest_thread(key);
    if (!latest) return fail(std::move(latest.error()));
    if (!*latest) return fail(fmt::format("session {} has no conversation yet", key));
    return std::move(**latest);
}

boost::asio::awaitable<Result<std::string>> Hub::chat_history(std::string key, bj::object args) {
    auto thread = target(key, args.if_contains("to"));
    if (!thread) co_return fail(std::move(thread.error()));
    const auto* to = args.if_contains("to");
    co_return co_await earlier_messages(thread->thread, key, thread->connect, std::string(to->as_string()), args);
}

boost::asio::awaitable<Result<std::string>> Hub::chat_list(std::string key, bj::object args) {
    const auto limit = whole_arg(args, "limit", 20, 1, 100);
    const auto query = unicode::lower(text::trim(text_of_arg(args, "query")));
    auto sessions = store_->list_sessions();
    if (!sessions) co_return fail(std::move(sessions.error()));
    auto threads = store_->list_threads("", std::nullopt, std::nullopt);
    if (!threads) co_return fail(std::move(threads.error()));

    std::map<std::string, bool, std::less<>> archived;
    std::map<std::string, std::optional<std::string>, std::less<>> titles;
    for (const auto& s : *sessions) {
        archived.emplace(s.key, s.archived_at.has_value());
        titles.emplace(s.key, s.title);
    }
    auto active = [](const store::ThreadListing& l) {
        return l.last_message ? l.last_message->created_at : l.thread.created_at;
    };
    std::stable_sort(threads->begin(), threads->end(),
                     [&](const auto& a, const auto& b) { return active(a) > active(b); });

    std::vector<std::string> lines;
    std::int64_t matched = 0;
    for (const auto& l : *threads) {
        std::vector<std::string_view> names;
        for (const auto* name : {&l.thread.title, &l.thread.auto_title, &l.first_text})
            if (*name) names.push_back(**name);
        for (const auto& m : l.sessions)
            if (auto t = titles.find(m.session); t != titles.end() && t->second) names.push_back(*t->second);
        const std::string last_text = l.last_message ? l.last_message->text : std::string();
        if (!query.empty()) {
            std::string search;
            for (auto n : names) (search += n) += ' ';
            if (!names.empty()) search.pop_back();
            (search += ' ') += last_text;
            search += ' ';
            for (std::size_t i = 0; i < l.sessions.size(); ++i) (search += i ? " " : "") += l.sessions[i].session;
            if (unicode::lower(search).find(query) == std::string::npos) continue;
        }
        ++matched;
        if (static_cast<std::int64_t>(lines.size()) >= limit) continue;
        auto line = fmt::format("- {} ({}{}) \"{}\"\n  agents: {}; last message {}", address_of(l.thread),
                                l.thread.surface == "tovik" ? "orvane chat" : "Slack thread",
                                l.archived ? ", archived" : "",
                                names.empty() ? std::string("(untitled)") : one_line_preview(names.front(), 80),
                                agents_of(l.sessions, key, archived), clock::iso(active(l)));
        if (!last_text.empty()) (line += ": ") += one_line_preview(last_text, 120);
        lines.push_back(std::move(line));
    }
    if (!lines.empty()) {
        auto out = text::join(lines, "\n");
        if (matched > static_cast<std::int64_t>(lines.size()))
            out += fmt::format("\n({} more; raise limit or narrow query)", matched - static_cast<std::int64_t>(lines.size()));
        co_return out;
    }
    if (query.empty()) co_return std::string("No conversations on this station.");
    std::string quoted;
    orvane::json::append_string(quoted, query);
    co_return fmt::format("No conversation matches {}.", quoted);
}

boost::asio::awaitable<Result<std::string>> Hub::chat_read(std::string key, bj::object args) {
    auto named_chat = named(text_of_arg(args, "chat"));
    if (!named_chat) co_return fail(std::move(named_chat.error()));
    store::ThreadWithConnect at;
    std::string note;
    if (named_chat->session) {
        const auto& session = *named_chat->session;
        auto own = session_thread_of(session);
        if (!own) co_return fail(std::move(own.error()));
        at = std::move(*own);
        auto all = store_->session_threads(session);
        if (!all) co_return fail(std::move(all.error()));
        std::vector<std::string> others;
        for (const auto& t : *all)
            if (t.thread.id != at.thread.id) others.push_back(address_of(t.thread));
        if (!others.empty())
            note = fmt::format("\n\n(Session {} also takes part in {}; read them with chat_read chat=<address>.)",
                               session, text::join(others, ", "));
    } else {
        at.thread = std::move(*named_chat->thread);
    }
    auto members = store_->thread_sessions(at.thread.id);
    if (!members) co_return fail(std::move(members.error()));
    if (!named_chat->session && !members->empty()) at.connect = members->front().connect;
    const auto address = address_of(at.thread);
    auto messages = co_await earlier_messages(at.thread, key, at.connect, address, args);
    if (!messages) co_return fail(std::move(messages.error()));
    std::vector<std::string> keys;
    for (const auto& m : *members) keys.push_back(m.session);
    co_return fmt::format("Conversation {}; its agents: {}.\n{}{}", address,
                          keys.empty() ? std::string("none") : text::join(keys, ", "), *messages, note);
}

boost::asio::awaitable<Result<std::string>> Hub::session_history(std::string key, bj::object args) {
    (void)key;
    const auto chat = text_of_arg(args, "chat");
    auto named_chat = named(chat);
    if (!named_chat) co_return fail(std::move(named_chat.error()));
    std::string session;
    if (named_chat->session) {
        session = *named_chat->session;
    } else {
        auto members = store_->thread_sessions(named_chat->thread->id);
        if (!members) co_return fail(std::move(members.error()));
        if (members->empty()) co_return fail(fmt::format("{} has no agent, so no execution history", chat));
        if (members->size() > 1) {
            std::vector<std::string> keys;
            for (const auto& m : *members) keys.push_back(m.session);
            co_return fail(fmt::format("{} has several agents; give one of them as chat: {}", chat,
                                       text::join(keys, ", ")));
        }
        session = members->front().session;
    }
    const auto limit = whole_arg(args, "limit", 40, 1, 200);
    const auto max_chars = whole_arg(args, "max_chars", 1500, 100, 4000);
    // Either form of the bound is kept near `kFurthestEntry` at most: past any history, far from overflow.
    constexpr auto kFurthest = static_cast<double>(kFurthestEntry);
    std::optional<std::int64_t> before;
    if (number_of(args.if_contains("before")))
        before = whole_arg(args, "before", kFurthest, 0, kFurthest);
    else if (named_chat->entry)
        before = static_cast<std::int64_t>(std::min(*named_chat->entry, kFurthestEntry)) + 1 + limit / 2;

    // The whole timeline is read and only the window rendered, away from the loop.
    auto body = [store = store_, config = config_(), session, limit, max_chars, before]() -> Result<std::string> {
        auto row = store->get_session(session);
        if (!row) return fail(std::move(row.error()));
        if (!*row) return fail("unknown session " + session);
        auto entries = timeline_of(*store, *config, **row);
        return history_window(**row, entries, limit, max_chars, before);
    };
    co_return co_await on_blocking(std::move(body));
}

boost::asio::awaitable<Result<std::string>> Hub::on_blocking(std::function<Result<std::string>()> work) {
    if (!pool_) co_return work();
    co_return co_await offload(*pool_, std::move(work));
}

std::string history_window(const store::SessionRow& row, const std::vector<transcript::TimelineEntry>& entries,
                           std::int64_t limit, std::int64_t max_chars, std::optional<std::int64_t> before) {
    const auto n = static_cast<std::int64_t>(entries.size());
    if (n == 0) return fmt::format("Session {} has no execution history yet.", row.key);
    // A bound past the end is no bound; none lies below 0. Nothing here can overflow.
    const auto end = before ? std::clamp<std::int64_t>(*before, 0, n) : n;
    const auto start = end - std::clamp<std::int64_t>(limit, 0, end);
    if (start == end) return fmt::format("Session {} has {} entries of execution history; none before #{}.", row.key, n, end);
    auto out = fmt::format("Session {} ({}{}): entries #{}–#{} of {}.", row.key, row.runtime,
                           row.model ? ", " + *row.model : std::string(), start, end - 1, n);
    if (start > 0) out += fmt::format(" Older ones: before={}.", start);
    std::vector<transcript::TimelineEntry> window(entries.begin() + start, entries.begin() + end);
    out += "\n\n";
    out += history_text(static_cast<std::uint64_t>(start), window, static_cast<std::size_t>(std::max<std::int64_t>(max_chars, 0)));
    return out;
}

}  // namespace orvane::hub
