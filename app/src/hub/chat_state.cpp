// The chat_state tool: how the agent's turn ends, recorded without a post.
#include <boost/json/object.hpp>

#include <cmath>
#include <fmt/format.h>

#include "base/text.hpp"
#include "hub/endings.hpp"
#include "hub/hub.hpp"
#include "hub/text.hpp"
#include "hub/tools.hpp"
#include "store.hpp"

namespace orvane::hub {

namespace asio = boost::asio;
namespace bj = boost::json;

namespace {

constexpr double kShortestWait = 10;
constexpr double kLongestWait = 3600;

// Whole seconds within 10 to 3600; a negative estimate counts as 0.
std::uint64_t wait_seconds(double given) {
    const double whole = std::floor(std::max(given, 0.0));
    return static_cast<std::uint64_t>(std::clamp(whole, kShortestWait, kLongestWait));
}

// The newer of two open cards: by the time their messages were posted, then by their ts.
bool newer(const store::MessageRow& a, const store::MessageRow& b) {
    if (a.created_at != b.created_at) return a.created_at > b.created_at;
    if (a.ts.size() != b.ts.size()) return a.ts.size() > b.ts.size();
    return a.ts > b.ts;
}

}  // namespace

asio::awaitable<Result<std::string>> chat_state(Hub& hub, std::string key, bj::object args) {
    StateKind kind = StateKind::waiting;
    std::optional<std::string> detail;
    std::uint64_t seconds = 0;
    const auto* kind_arg = args.if_contains("kind");
    if (kind_arg && kind_arg->is_string() && kind_arg->get_string() == "waiting") {
        auto given = number_of(args.if_contains("seconds"));
        if (!given) co_return fail("seconds is required for waiting: how long until the work brings you back");
        detail = text_arg(args, "for");
        if (!detail) co_return fail("for is required for waiting: what you wait for, in a few words people read");
        seconds = wait_seconds(*given);
    } else {
        auto state = state_arg(kind_arg);
        if (!state) co_return fail(std::move(state.error()));
        if (!*state) co_return fail("kind is required");
        if ((*state)->variant == Variant::need_decision)
            co_return fail("need_decision is posted with chat_post: the question in the text, its options in a card; "
                           "then the turn ends need_human");
        kind = (*state)->kind;
        auto need = need_arg(args, kind, (*state)->variant);
        if (!need) co_return fail(std::move(need.error()));
        detail = std::move(*need);
    }

    auto threads = hub.store()->session_threads(key);
    if (!threads) co_return fail(std::move(threads.error()));
    std::optional<store::TurnAbout> about;
    if (auto ts = about_ts(args)) {
        for (const auto& t : *threads) {
            auto found = hub.store()->message_at(t.thread.id, *ts);
            if (!found) co_return fail(std::move(found.error()));
            if (*found) {
                about = store::TurnAbout{t.thread.id, (*found)->n, (*found)->ts};
                break;
            }
        }
        if (!about)
            co_return fail("about must be the ts of a message in one of your conversations (or leave it out), got " +
                           text::echo(*ts));
    } else if (kind == StateKind::need_human) {
        std::optional<store::MessageRow> card;
        for (const auto& t : *threads) {
            // A thread whose card cannot be read counts as one without a card.
            auto open = hub.store()->pending_card(t.thread.id);
            if (open && *open && (!card || newer((*open)->message, *card))) card = std::move((*open)->message);
        }
        if (card) about = store::TurnAbout{card->thread, card->n, card->ts};
    }

    // Outside a turn there is nothing to record it on: the agent is told so rather than that it was.
    if (auto why = hub.unrecorded_state(key)) co_return fail(fmt::format("Nothing recorded: {}.", *why));
    if (kind == StateKind::waiting) {
        if (auto actor = hub.actor_of(key)) actor->wait_for(*detail);
    } else if (detail) {
        hub.need(key, *detail);
    }
    hub.about(key, about);
    hub.declare(key, kind, seconds);

    if (kind == StateKind::waiting)
        co_return fmt::format(
            "Recorded state waiting: you are asked again in {} seconds unless something brings you back first.",
            seconds);
    co_return fmt::format("Recorded state {}.", state_name(kind));
}

namespace tools {

namespace {

bj::object chat_state_schema() {
    bj::object kind{{"type", "string"}};
    kind.emplace("enum", names({"all_done", "need_human", "waiting"}));
    bj::object seconds{{"type", "integer"}};
    seconds.emplace("minimum", 10);
    seconds.emplace("maximum", 3600);
    seconds.emplace("description", "For waiting: your estimate of how long until the work brings you back. If nothing "
                                   "has by then, you are asked again (not while a watch of yours runs: job_start with "
                                   "watch).");
    bj::object p;
    p.emplace("kind", std::move(kind));
    p.emplace("need", typed("string", kNeed));
    p.emplace("about", typed("string", "Optional: the ts of the message in your conversation the state is about "
                                       "(all_done: the one with the result; need_human: the one that asks, by default "
                                       "the card still waiting; waiting: the one saying what you started). People's "
                                       "lists jump to it."));
    p.emplace("done", typed("string", kDone));
    p.emplace("seconds", std::move(seconds));
    p.emplace("for", typed("string", "For waiting (required): what you wait for, in a few words people read under "
                                     "your name, in the language they use there (e.g. 安卓滑动测试在模拟器上跑完)."));
    return object_schema(std::move(p), names({"kind"}));
}

}  // namespace

mcp::Tool chat_state(std::weak_ptr<Hub> hub) {
    mcp::About about{.name = "chat_state",
                     .description = "Record how this turn ends without posting another message: all_done (nothing in the chat is "
                                    "left unfinished: done says why, with the evidence), need_human (a person has to give, do or "
                                    "decide something, a card you posted included: need says what) or waiting (only for work you "
                                    "started that brings you back on its own, such as CI, a build, a job: for says what; waiting on "
                                    "a person is need_human).",
                     .schema = chat_state_schema()};
    return mcp::bind(hub, std::move(about), &orvane::hub::chat_state);
}

}  // namespace tools

}  // namespace orvane::hub
