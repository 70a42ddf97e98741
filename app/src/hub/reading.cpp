// What the agents' reading tools share: how they read their arguments, the chat an agent names,
// and the window of an execution history.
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
                                    text::echo(given), text::echo(link->key)));
        return Named{link->key, link->entry, std::nullopt};
    }
    if (auto address = instructions::parse_thread_address(given)) {
        auto threads = store_->threads_at(address->first, address->second);
        if (!threads) return fail(std::move(threads.error()));
        if (threads->empty()) return fail(fmt::format("no conversation {} on this station", text::echo(given)));
        return Named{std::nullopt, std::nullopt, std::move(threads->front())};
    }
    auto row = store_->get_session(given);
    if (!row) return fail(std::move(row.error()));
    if (!*row) {
        std::string quoted;
        orvane::json::append_string(quoted, text::echo(given));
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

std::optional<live::LiveHub::Where> live_transcript_of(store::Store& store, const config::Config& config,
                                                       std::string_view key) {
    auto row = store.get_session(key);
    if (!row || !*row) return std::nullopt;
    const auto* profile = profile_by_id(config, (*row)->profile);
    if (!profile) return std::nullopt;
    auto kind = named<RuntimeKind>((*row)->runtime);
    if (!kind) return std::nullopt;
    if (!(*row)->runtime_session_id) return std::nullopt;
    auto path = transcript::transcript_path(*kind, profile->home, *(*row)->runtime_session_id);
    if (!path) return std::nullopt;
    return live::LiveHub::Where{*kind, std::move(*path)};
}

std::vector<transcript::TimelineEntry> live_posts_by(store::Store& store, std::string_view key) {
    auto posts = store.posts_by(key);
    if (!posts) return {};
    return post_timeline_entries(*posts);
}

live::LiveHub::TranscriptOf live_transcript_lookup(std::shared_ptr<store::Store> store, ConfigFn config) {
    return [store = std::move(store), config = std::move(config)](std::string_view key) {
        return live_transcript_of(*store, *config(), key);
    };
}

live::LiveHub::PostsOf live_posts_lookup(std::shared_ptr<store::Store> store) {
    return [store = std::move(store)](std::string_view key) { return live_posts_by(*store, key); };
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
