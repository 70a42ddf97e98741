// chat_state: how the agent's turn ends, recorded without a post.
#include <boost/json/object.hpp>

#include <cmath>
#include <fmt/format.h>

#include "hub/endings.hpp"
#include "hub/hub.hpp"
#include "hub/text.hpp"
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

asio::awaitable<Result<std::string>> Hub::chat_state(std::string key, bj::object args) {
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

    auto threads = store_->session_threads(key);
    if (!threads) co_return fail(std::move(threads.error()));
    std::optional<store::TurnAbout> about;
    if (auto ts = about_ts(args)) {
        for (const auto& t : *threads) {
            auto found = store_->message_at(t.thread.id, *ts);
            if (!found) co_return fail(std::move(found.error()));
            if (*found) {
                about = store::TurnAbout{t.thread.id, (*found)->n, (*found)->ts};
                break;
            }
        }
        if (!about)
            co_return fail("about must be the ts of a message in one of your conversations (or leave it out), got " +
                           *ts);
    } else if (kind == StateKind::need_human) {
        std::optional<store::MessageRow> card;
        for (const auto& t : *threads) {
            // A thread whose card cannot be read counts as one without a card.
            auto open = store_->pending_card(t.thread.id);
            if (open && *open && (!card || newer((*open)->message, *card))) card = std::move((*open)->message);
        }
        if (card) about = store::TurnAbout{card->thread, card->n, card->ts};
    }

    if (kind == StateKind::waiting) {
        if (auto actor = actor_of(key)) actor->wait_for(*detail);
    } else if (detail) {
        need(key, *detail);
    }
    this->about(key, about);
    declare(key, kind, seconds);

    if (kind == StateKind::waiting)
        co_return fmt::format(
            "Recorded state waiting: you are asked again in {} seconds unless something brings you back first.",
            seconds);
    co_return fmt::format("Recorded state {}.", state_name(kind));
}

}  // namespace orvane::hub
