// The session_history tool: a window of a session's execution history, as the pages show it.
#include <boost/json/value.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <memory>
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
#include "live.hpp"
#include "store.hpp"
#include "transcript.hpp"
#include "unicode.hpp"

namespace orvane::hub {

namespace bj = boost::json;

boost::asio::awaitable<Result<std::string>> session_history(Hub& hub, std::string key, bj::object args) {
    (void)key;
    const auto chat = text_of_arg(args, "chat");
    auto named_chat = hub.named(chat);
    if (!named_chat) co_return fail(std::move(named_chat.error()));
    std::string session;
    if (named_chat->session) {
        session = *named_chat->session;
    } else {
        auto members = hub.store()->thread_sessions(named_chat->thread->id);
        if (!members) co_return fail(std::move(members.error()));
        if (members->empty()) co_return fail(fmt::format("{} has no agent, so no execution history", text::echo(chat)));
        if (members->size() > 1) {
            std::vector<std::string> keys;
            for (const auto& m : *members) keys.push_back(m.session);
            co_return fail(fmt::format("{} has several agents; give one of them as chat: {}", text::echo(chat),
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

    // The whole timeline, with the session's own posts woven in: the watched timeline when someone
    // watches the session, else read whole on the pool. Only the window is rendered, away from the loop.
    constexpr auto kWhole = std::numeric_limits<std::uint64_t>::max();
    auto page = co_await hub.live()->before(session, kWhole, kWhole);
    auto entries = std::make_shared<const std::vector<transcript::TimelineEntry>>(
        page ? std::move(page->second) : std::vector<transcript::TimelineEntry>{});
    auto body = [store = hub.store(), session, limit, max_chars, before, entries]() -> Result<std::string> {
        auto row = store->get_session(session);
        if (!row) return fail(std::move(row.error()));
        if (!*row) return fail("unknown session " + session);
        return history_window(**row, *entries, limit, max_chars, before);
    };
    co_return co_await hub.on_blocking(std::move(body));
}
namespace tools {

namespace {

bj::object session_history_schema() {
    bj::object p;
    p.emplace("chat", typed("string", "Whose: a session key, a chat's link (…/chats/<key>, …/o/…/<key>, or an "
                                      "execution history link with ?history=<key>&entry=<n>, which shows the entries "
                                      "around n), or a thread address CHANNEL/THREAD_TS with one agent."));
    p.emplace("before", bounded(0, std::nullopt, "Only entries before #before (the reply says where older ones "
                                                 "start)."));
    p.emplace("limit", bounded(1, 200, "Default 40."));
    p.emplace("max_chars", bounded(100, 4000, "Each entry cut to this many characters. Default 1500."));
    return object_schema(std::move(p), names({"chat"}));
}

}  // namespace

mcp::Tool session_history(std::weak_ptr<Hub> hub) {
    mcp::About about{.name = "session_history",
                     .description = "Read a session's execution history, as the pages show it: what its agent thought, the tools it "
                                    "called and what they returned, numbered #0 onwards. The latest entries unless before is given.",
                     .schema = session_history_schema()};
    return mcp::bind(hub, std::move(about), &orvane::hub::session_history);
}

}  // namespace tools

}  // namespace orvane::hub
