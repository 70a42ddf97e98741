// What a session hands to the next binary: the snapshot of an actor, its adoption by a new one,
// and the records' JSON.
#include "session/session.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <algorithm>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "base/json.hpp"
#include "base/json_read.hpp"
#include "store.hpp"

namespace orvane::session {

namespace asio = boost::asio;

// ---- Hand-over

std::optional<Declared> declared_from(const std::optional<std::string>& text, std::optional<std::uint64_t> wait) {
    if (!text) return std::nullopt;
    const std::string& t = *text;
    if (t == "all_done" || t == "final") return Declared::all_done();
    if (t == "need_help" || t == "need_human" || t == "need_decision" || t == "block") return Declared::need_help();
    if (t == "waiting") return Declared::waiting(wait.value_or(0));
    return std::nullopt;
}

HandedSession SessionActor::snapshot(boost::json::value agent) {
    handed_.store(true);
    HandedSession out;
    // Not ended: the runtime process belongs to the next binary now.
    state_.agent.reset();
    out.key = key_;
    out.runtime = runtime_;
    if (state_.turn) {
        auto& t = *state_.turn;
        HandedTurn turn{t.id, t.auth_retried, t.by, std::nullopt, std::nullopt};
        if (t.declared) {
            turn.declared = std::string(word(t.declared->kind));
            if (t.declared->kind == Declared::Kind::waiting) turn.wait = t.declared->seconds;
        }
        out.turn = std::move(turn);
    }
    for (auto& w : state_.working_for)
        out.working_for.push_back({w.connect, w.thread.channel, w.thread.thread_ts, w.ts});
    out.notices = state_.notices;
    if (state_.waiting) out.waiting_ms = std::max<std::int64_t>(state_.wait_until - store::now_ms(), 0);
    out.waiting_seconds = state_.waiting_seconds;
    out.nudges = state_.nudges;
    out.stop_requested = state_.stop_requested;
    out.agent = std::move(agent);
    return out;
}

void SessionActor::adopt(const HandedSession& handed, std::shared_ptr<runtime::AgentSession> agent,
                         std::optional<runtime::EventReceiver> events) {
    std::uint64_t gen = 0;
    {
        gen = ++state_.agent_serial;
        state_.agent = agent;
        state_.agent_gen = gen;
        state_.turn.reset();
        if (handed.turn) {
            auto& t = *handed.turn;
            state_.turn = TurnInFlight{t.by, declared_from(t.declared, t.wait), t.id, t.auth_retried};
        }
        state_.working_for.clear();
        for (auto& w : handed.working_for)
            state_.working_for.push_back({w.connect, chat::ThreadRef{w.channel, w.thread_ts}, w.ts});
        state_.notices = handed.notices;
        state_.nudges = handed.nudges;
        state_.stop_requested = handed.stop_requested;
        state_.idle_since = store::now_ms();
    }
    if (handed.waiting_ms)
        wait_ms(handed.waiting_seconds, static_cast<std::uint64_t>(std::max<std::int64_t>(*handed.waiting_ms, 0)));
    // Ends by itself, as the pump of an opened session does.
    if (agent && events) asio::co_spawn(ex_, pump(std::move(*events), weak_from_this(), gen), asio::detached);
}

// ---- Hand-over records

namespace {

namespace bj = boost::json;
namespace jr = json::by_hand;

bj::value opt_value(const std::optional<std::string>& v) { return v ? bj::value(*v) : bj::value(nullptr); }

Result<store::TurnFor> read_turn_for(json::Reader& r) {
    auto v = r.read_value();
    if (!v) return fail(std::move(v.error()));
    return store::turn_for_from_json(*v);
}

Result<RuntimeKind> read_runtime(json::Reader& r) {
    auto i = r.read_name(names<RuntimeKind>(), "enum RuntimeKind");
    if (!i) return fail(std::move(i.error()));
    return static_cast<RuntimeKind>(*i);
}

Result<HandedWorking> read_working(json::Reader& r) {
    static constexpr std::array<json::Field, 4> keys{
        {{"connect", true}, {"channel", true}, {"thread_ts", true}, {"ts", false}}};
    HandedWorking out;
    auto s = jr::object_or_array(r, "struct HandedWorking", keys, 4, [&](std::size_t i) -> Status {
        switch (i) {
            case 0: return jr::into(r, out.connect, jr::string);
            case 1: return jr::into(r, out.channel, jr::string);
            case 2: return jr::into(r, out.thread_ts, jr::string);
            default: return jr::opt(r, out.ts, jr::string);
        }
    });
    if (!s) return fail(std::move(s.error()));
    return out;
}

Result<HandedTurn> read_turn(json::Reader& r) {
    static constexpr std::array<json::Field, 5> keys{
        {{"id", true}, {"auth_retried", false}, {"by", false}, {"declared", false}, {"wait", false}}};
    HandedTurn out;
    auto s = jr::object_or_array(r, "struct HandedTurn", keys, 5, [&](std::size_t i) -> Status {
        switch (i) {
            case 0: return jr::into(r, out.id, jr::string);
            case 1: return jr::into(r, out.auth_retried, jr::boolean);
            case 2: return jr::into(r, out.by, read_turn_for);
            case 3: return jr::opt(r, out.declared, jr::string);
            default: return jr::opt(r, out.wait, jr::u64);
        }
    });
    if (!s) return fail(std::move(s.error()));
    return out;
}

}  // namespace

bj::value HandedSession::to_json() const {
    bj::object o;
    o["key"] = key;
    o["runtime"] = name(runtime);
    o["agent"] = agent;
    if (turn) {
        bj::object t;
        t["id"] = turn->id;
        t["auth_retried"] = turn->auth_retried;
        t["by"] = store::to_json(turn->by);
        t["declared"] = opt_value(turn->declared);
        t["wait"] = turn->wait ? bj::value(*turn->wait) : bj::value(nullptr);
        o["turn"] = std::move(t);
    } else {
        o["turn"] = nullptr;
    }
    bj::array working;
    for (auto& w : working_for) {
        bj::object x;
        x["connect"] = w.connect;
        x["channel"] = w.channel;
        x["thread_ts"] = w.thread_ts;
        x["ts"] = opt_value(w.ts);
        working.push_back(std::move(x));
    }
    o["working_for"] = std::move(working);
    bj::array n;
    for (auto& text : notices) n.push_back(bj::value(text));
    o["notices"] = std::move(n);
    o["waiting_ms"] = waiting_ms ? bj::value(*waiting_ms) : bj::value(nullptr);
    o["waiting_seconds"] = waiting_seconds;
    o["nudges"] = nudges;
    o["stop_requested"] = stop_requested;
    return o;
}

Result<HandedSession> HandedSession::read(json::Reader& r) {
    static constexpr std::array<json::Field, 10> keys{{{"key", true},
                                                       {"runtime", true},
                                                       {"agent", true},
                                                       {"turn", false},
                                                       {"working_for", false},
                                                       {"notices", false},
                                                       {"waiting_ms", false},
                                                       {"waiting_seconds", false},
                                                       {"nudges", false},
                                                       {"stop_requested", false}}};
    HandedSession out;
    out.agent = nullptr;
    auto s = jr::object_or_array(r, "struct HandedSession", keys, 7, [&](std::size_t i) -> Status {
        switch (i) {
            case 0: return jr::into(r, out.key, jr::string);
            case 1: return jr::into(r, out.runtime, read_runtime);
            case 2: return jr::into(r, out.agent, jr::any);
            case 3: return jr::opt(r, out.turn, read_turn);
            case 4: return jr::into(r, out.working_for, jr::list_of(read_working));
            case 5: return jr::into(r, out.notices, jr::list_of(jr::string));
            case 6: return jr::opt(r, out.waiting_ms, jr::i64);
            case 7: return jr::into(r, out.waiting_seconds, jr::u64);
            case 8: return jr::into(r, out.nudges, jr::u32);
            default: return jr::into(r, out.stop_requested, jr::boolean);
        }
    });
    if (!s) return fail(std::move(s.error()));
    return out;
}

Result<HandedSession> HandedSession::from_text(std::string_view text) { return jr::whole(text, HandedSession::read); }

}  // namespace orvane::session
