#include "hub/endings.hpp"

#include <array>

#include "base/json.hpp"
#include "base/text.hpp"
#include "hub/hub.hpp"
#include "hub/text.hpp"
#include "unicode.hpp"

namespace orvane::hub {

namespace bj = boost::json;

namespace {

constexpr std::size_t kShortestDone = 6;
// What is left of a `done` that says only that it is done.
constexpr std::array<std::string_view, 9> kEmptyDone = {"ok",  "done",   "alldone", "finished", "allfinished",
                                                         "做完了", "已完成", "全部完成", "都完成了"};

// Whether a `done` says why nothing is left: its letters and digits, lower-cased, are enough
// and are not one of the bare words for done.
bool says_why(std::string_view done) {
    std::string kept;
    std::size_t chars = 0;
    for (std::size_t i = 0; i < done.size();) {
        const char32_t cp = unicode::next(done, i);
        if (!unicode::alphanumeric(cp)) continue;
        const auto before = kept.size();
        unicode::append_lower(kept, cp);
        for (std::size_t j = before; j < kept.size();) {
            unicode::next(kept, j);
            ++chars;
        }
    }
    return chars >= kShortestDone && std::ranges::find(kEmptyDone, kept) == kEmptyDone.end();
}

}  // namespace

std::string_view state_name(StateKind kind) {
    switch (kind) {
        case StateKind::all_done: return "all_done";
        case StateKind::need_human: return "need_human";
        case StateKind::waiting: return "waiting";
    }
    return "all_done";
}

session::Declared declared_of(StateKind kind, std::uint64_t seconds) {
    switch (kind) {
        case StateKind::all_done: return session::Declared::all_done();
        case StateKind::need_human: return session::Declared::need_help();
        case StateKind::waiting: return session::Declared::waiting(seconds);
    }
    return session::Declared::all_done();
}

Result<std::optional<State>> state_arg(const bj::value* kind) {
    if (!kind || kind->is_null()) return std::nullopt;
    if (const auto* s = kind->if_string()) {
        struct Name {
            std::string_view written;
            State state;
        };
        static constexpr Name kNames[] = {
            {"all_done", {StateKind::all_done, Variant::plain}},
            {"need_human", {StateKind::need_human, Variant::plain}},
            {"need_help", {StateKind::need_human, Variant::plain}},
            {"need_decision", {StateKind::need_human, Variant::need_decision}},
            {"final", {StateKind::all_done, Variant::legacy}},
            {"block", {StateKind::need_human, Variant::legacy}},
        };
        if (s->empty()) return std::nullopt;
        for (const auto& n : kNames)
            if (n.written == *s) return n.state;
    }
    return fail("kind must be \"all_done\" or \"need_human\" (or \"waiting\", with chat_state), got " +
                text::echo(json::write(*kind)));
}

Result<std::optional<std::string>> need_arg(const bj::object& args, StateKind kind, Variant variant) {
    auto need = text_arg(args, "need");
    auto done = text_arg(args, "done");
    if (need && kind != StateKind::need_human) return fail("need goes only with kind \"need_human\"");
    if (done && kind != StateKind::all_done) return fail("done goes only with kind \"all_done\"");
    if (done && !says_why(*done))
        return fail(
            "done must say why nothing in the chat is left, so people can trust it: what was finished and where it "
            "landed or how it was confirmed (a commit, a release, a person's confirmation, the answer given), e.g. "
            "已合进 main 82f108a5，测试版 1389 已发，你确认过滑动可以; not just that it is done");
    switch (kind) {
        case StateKind::need_human:
            if (need || variant != Variant::plain) return need;
            return fail("need is required for need_human: what the person has to give, do or decide, in one sentence");
        case StateKind::all_done:
            if (done || variant == Variant::legacy) return done;
            return fail("done is required for all_done: why nothing in the chat is left, with the evidence (e.g. "
                        "已合进 main 82f108a5，测试版 1389 已发，你确认过滑动可以)");
        case StateKind::waiting: break;
    }
    return std::nullopt;
}

std::optional<std::string> about_ts(const bj::object& args) {
    const auto* v = args.if_contains("about");
    if (!v || v->is_null()) return std::nullopt;
    return text_arg(args, "about");
}

// ---- Passing a declaration on

std::shared_ptr<session::SessionActor> Hub::actor_of(std::string_view key) {
    auto found = actors_.find(key);
    return found == actors_.end() ? nullptr : found->second;
}

void Hub::declare(std::string_view key, StateKind kind, std::uint64_t detail) {
    if (auto actor = actor_of(key)) actor->declare(declared_of(kind, detail));
}

std::optional<std::string_view> Hub::unrecorded_state(std::string_view key) {
    auto actor = actor_of(key);
    if (!actor) return "this session is not running here, so no turn is there for the state to end";
    if (!actor->st([](const session::ActorState& s) { return s.turn.has_value(); }))
        return "no turn of this session is running (its last one has ended), so no turn is there for the state to end";
    return std::nullopt;
}

}  // namespace orvane::hub
