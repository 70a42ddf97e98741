// Addressing a conversation by its thread address, handing a post to the thread's other
// sessions, and reading how an agent says its turn ends.
#include <boost/json.hpp>
#include <fmt/format.h>

#include "base/json.hpp"
#include "base/text.hpp"
#include "hub/hub.hpp"
#include "hub/endings.hpp"
#include "hub/text.hpp"
#include "instructions.hpp"
#include "store.hpp"

namespace orvane::hub {
namespace bj = boost::json;
Result<std::optional<State>> state_arg(const bj::value* kind) {
    if (!kind || kind->is_null() || (kind->is_string() && kind->as_string().empty())) return std::optional<State>();
    if (kind->is_string()) {
        std::string_view k = kind->as_string();
        if (k == "all_done") return std::optional(State{StateKind::all_done, Variant::plain});
        if (k == "need_human" || k == "need_help") return std::optional(State{StateKind::need_human, Variant::plain});
        if (k == "need_decision") return std::optional(State{StateKind::need_human, Variant::need_decision});
        if (k == "final") return std::optional(State{StateKind::all_done, Variant::legacy});
        if (k == "block") return std::optional(State{StateKind::need_human, Variant::legacy});
    }
    return fail("kind must be \"all_done\" or \"need_human\" (or \"waiting\", with chat_state), got " + bj::serialize(*kind));
}
Result<std::optional<std::string>> need_arg(const bj::object& args, StateKind kind, Variant variant) {
    auto need = text_arg(args, "need");
    auto done = text_arg(args, "done");
    if (need && kind != StateKind::need_human) return fail("need goes only with kind \"need_human\"");
    if (done && kind != StateKind::all_done) return fail("done goes only with kind \"all_done\"");
    if (kind == StateKind::need_human) {
        if (need) return need;
        if (variant != Variant::plain) return std::optional<std::string>();
        return fail("need is required for need_human: what the person has to give, do or decide, in one sentence");
    }
    if (kind == StateKind::all_done) {
        if (done) return done;
        if (variant == Variant::legacy) return std::optional<std::string>();
        return fail("done is required for all_done");
    }
    return std::optional<std::string>();
}
std::optional<std::string> about_ts(const bj::object& args) {
    auto* v = args.if_contains("about");
    if (!v || v->is_null()) return std::nullopt;
    return text_arg(args, "about");
}
std::optional<std::string> text_arg(const bj::object& args, std::string_view name) {
    auto* v = args.if_contains(name);
    if (!v) return std::nullopt;
    auto t = std::string(text::trim(js_string(*v)));
    if (t.empty()) return std::nullopt;
    return t;
}
std::string_view state_name(StateKind d) { return d == StateKind::all_done ? "all_done" : d == StateKind::need_human ? "need_human" : "waiting"; }
session::Declared declared_of(StateKind kind, std::uint64_t seconds) {
    switch (kind) {
        case StateKind::all_done: return session::Declared::all_done();
        case StateKind::need_human: return session::Declared::need_help();
        case StateKind::waiting: return session::Declared::waiting(seconds);
    }
    return session::Declared::all_done();
}

Result<store::ThreadWithConnect> Hub::target(std::string_view key, const bj::value* to) {
    auto row = store_->get_session(key);
    if (!row) return fail(std::move(row.error()));
    if (!*row) return fail("unknown session");
    auto list = [&] {
        std::vector<std::string> out;
        if (auto t = store_->session_threads(key))
            for (auto& x : *t) out.push_back(x.thread.channel + "/" + x.thread.thread_ts);
        return out.empty() ? std::string("none yet") : text::join(out, ", ");
    };
    if (!to || !to->is_string() || text::trim(std::string_view(to->as_string())).empty())
        return fail("to is required: the thread attribute of the message you are answering. This session's threads: " + list());
    std::string_view given = to->as_string();
    auto a = instructions::parse_thread_address(given);
    if (!a) return fail("to must look like CHANNEL/THREAD_TS, got " + bj::serialize(*to));
    auto t = store_->session_thread(key, a->first, a->second);
    if (!t) return fail(std::move(t.error()));
    if (!*t) return fail(std::string(given) + " is not a conversation of this session. Its threads: " + list());
    return std::move(**t);
}
Status Hub::shared(std::int64_t thread, std::int64_t n, std::string_view key, std::string_view text) {
    auto m = store_->thread_sessions(thread);
    if (!m) return fail(std::move(m.error()));
    std::vector<std::string> keys;
    for (auto& x : *m)
        if (x.session != key) keys.push_back(x.session);
    if (keys.empty()) return {};
    return hand_over(thread, n, keys, text);
}
void Hub::declare(std::string_view key, StateKind kind, std::uint64_t detail) {
    std::shared_ptr<session::SessionActor> a;
    {
        std::lock_guard lock(actors_mutex_);
        if (auto found = actors_.find(key); found != actors_.end()) a = found->second;
    }
    if (a) a->declare(declared_of(kind, detail));
}
}  // namespace orvane::hub
