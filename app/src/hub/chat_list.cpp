// The chat_list tool: the station's conversations, the latest first, found by a query.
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
#include "hub/tools.hpp"
#include "instructions.hpp"
#include "store.hpp"
#include "transcript.hpp"
#include "unicode.hpp"

namespace orvane::hub {

namespace bj = boost::json;

namespace {

// The agents of a thread for the reading session: keys in join order with their marks.
std::string agents_of(const std::vector<store::Membership>& members, std::string_view reader,
                      const std::map<std::string, bool, std::less<>>& archived) {
    if (members.empty()) return "none";
    std::vector<std::string> parts;
    parts.reserve(members.size());
    for (const auto& m : members) parts.push_back(render_participant(m.session, reader, archived));
    return text::join(parts, ", ");
}

// The answer from the page, for the session `key`: work over every listed thread (a query looks
// at each one's names and last message), done beside the read, off the loop.
std::string chat_list_text(const store::ThreadPage& page, std::string_view key, const std::string& query,
                           std::int64_t limit) {
    const std::int64_t others =
        query.empty() ? std::max<std::int64_t>(page.total - static_cast<std::int64_t>(page.threads.size()), 0) : 0;

    std::map<std::string, bool, std::less<>> archived;
    std::map<std::string, std::optional<std::string>, std::less<>> titles;
    for (const auto& s : page.sessions) {
        archived.emplace(s.key, s.archived_at.has_value());
        titles.emplace(s.key, s.title);
    }
    auto active = [](const store::ThreadListing& l) {
        return l.last_message ? l.last_message->created_at : l.thread.created_at;
    };
    // The page may be shared with later calls: ordered through pointers, left as it is.
    std::vector<const store::ThreadListing*> threads;
    threads.reserve(page.threads.size());
    for (const auto& l : page.threads) threads.push_back(&l);
    std::stable_sort(threads.begin(), threads.end(),
                     [&](const auto* a, const auto* b) { return active(*a) > active(*b); });

    std::vector<std::string> lines;
    std::int64_t matched = others;
    for (const auto* listed : threads) {
        const auto& l = *listed;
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
        auto line = fmt::format("- {} ({}{}) \"{}\"\n  agents: {}; last message {}",
                                instructions::thread_address(l.thread.channel, l.thread.thread_ts),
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
        return out;
    }
    if (query.empty()) return std::string("No conversations on this station.");
    std::string quoted;
    orvane::json::append_string(quoted, query);
    return fmt::format("No conversation matches {}.", quoted);
}

}  // namespace

namespace {

// The answer for the session from the kept page, written at most once while it is kept.
std::string listed_text(Hub::ListMemo& memo, std::shared_ptr<const store::ThreadPage> page, std::string_view key,
                        std::int64_t limit) {
    auto& texts = memo.texts;
    const auto same =
        std::ranges::find_if(texts, [&](const auto& t) { return t.page == page && t.key == key && t.limit == limit; });
    if (same != texts.end()) return same->text;
    auto text = chat_list_text(*page, key, std::string(), limit);
    // The oldest answer makes room, and those of pages no longer kept go with it in time.
    if (texts.size() >= Hub::ListMemo::kTexts) texts.erase(texts.begin());
    texts.push_back({std::move(page), std::string(key), limit, text});
    return text;
}

}  // namespace

boost::asio::awaitable<Result<std::string>> chat_list(Hub& hub, std::string key, bj::object args) {
    const auto limit = whole_arg(args, "limit", 20, 1, 100);
    const auto query = unicode::lower(text::trim(text_of_arg(args, "query")));
    // Without a query only the newest `limit` threads are read, and the others only counted. On a
    // small station that read is quicker than the trip to the pool and back, which was most of the
    // call: it is tried here first, bounded, and given up for a while once it ran out of time.
    // A page kept since the last write (read here or on the pool) is given while resting too.
    if (query.empty()) {
        auto& memo = hub.list_memo();
        if (memo.quick_page_rest > 0) {
            --memo.quick_page_rest;
            if (auto kept = hub.store()->kept_page("", limit)) co_return listed_text(memo, std::move(kept), key, limit);
        } else {
            auto quick = hub.store()->thread_page_quick("", limit, Hub::ListMemo::kQuickPageBudget);
            if (quick.page) co_return listed_text(memo, std::move(quick.page), key, limit);
            if (quick.over_budget) memo.quick_page_rest = Hub::ListMemo::kQuickPageRest;
        }
    }
    // The listing reads every thread for a query and thousands of keys without one: it runs on the
    // blocking pool, over the store's reading connection, in one read transaction, and the answer
    // is written there too.
    auto answer = [store = hub.store(), key = std::move(key), query, limit]() -> Result<std::string> {
        auto page = TRY(store->thread_page("", query.empty() ? std::optional<std::int64_t>(limit) : std::nullopt));
        return chat_list_text(page, key, query, limit);
    };
    // Named: see base/gcc12_await.hpp.
    auto written = hub.on_blocking(std::move(answer));
    co_return co_await std::move(written);
}

namespace tools {

namespace {

bj::object chat_list_schema() {
    bj::object p;
    p.emplace("query", typed("string", "Only conversations whose title, last message or agents contain this "
                                       "(case-insensitive)."));
    p.emplace("limit", bounded(1, 100, "Default 20."));
    return object_schema(std::move(p), std::nullopt);
}

}  // namespace

mcp::Tool chat_list(std::weak_ptr<Hub> hub) {
    mcp::About about{.name = "chat_list",
                     .description = "List the conversations on this station (orvane chats and Slack threads), the latest first: "
                                    "each with its address, title, agents (session keys) and last message. Use it to find a chat "
                                    "people refer to.",
                     .schema = chat_list_schema()};
    return mcp::bind(hub, std::move(about), &orvane::hub::chat_list);
}

}  // namespace tools

}  // namespace orvane::hub
