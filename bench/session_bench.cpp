// The session actor's own costs: a kick that turns 50 waiting messages into a prompt, one command
// through the queue and back, progress events through the live pump and the tool tracking, and
// handing 100 sessions in the middle of their turns to the next binary and taking them up there.
#include <benchmark/benchmark.h>

#include <boost/asio/io_context.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/array.hpp>

#include "../tests/support/script_driver.hpp"
#include "../tests/support/session_deps.hpp"
#include "base/json.hpp"
#include "session/session.hpp"
#include "store.hpp"

namespace {

using namespace orvane;

// A chat that shows nothing, so that the actor's side is what is measured.
class QuietChat final : public chat::ChatSurface {
public:
    std::string bot_user_id() const override { return "UBOT"; }
    boost::asio::awaitable<Status> start(std::shared_ptr<ChatSurface>, chat::InboundHandler) override {
        co_return Status{};
    }
    boost::asio::awaitable<Result<std::string>> post(chat::ThreadRef, std::string,
                                                     std::vector<store::Attachment>) override {
        co_return std::string("1700000000.000001");
    }
    boost::asio::awaitable<std::optional<std::string>> user_name(std::string) override { co_return "Ann"; }
    void working(const chat::ThreadRef&, const std::optional<std::string>&, const std::string& status) override {
        benchmark::DoNotOptimize(status.data());
    }
    boost::asio::awaitable<void> stop() override { co_return; }
};

constexpr const char* kKey = "c1:C1:1.0";

void quiet_deps(testing::TestDeps& deps, std::shared_ptr<testing::ScriptDriver> driver) {
    deps.store_ = store::Store::open(":memory:").value();
    deps.chats["c1"] = std::make_shared<QuietChat>();
    deps.driver_ = std::move(driver);
    deps.profile->id = "p1";
    deps.nudges = 0;
}

// A Claude session of connect "c1" following its Slack thread; gives the thread's id.
std::int64_t seed_session(store::Store& store, const std::string& key, const std::string& thread_ts) {
    store::SessionRow row;
    row.key = key;
    row.connect = "c1";
    row.runtime = "claude";
    row.profile = "p1";
    row.workspace = "/tmp";
    row.token = "t";
    (void)store.insert_session(row);
    auto thread = store.open_thread("slack:T1", "C1", thread_ts, std::nullopt, std::nullopt).value().id;
    (void)store.join_thread(thread, key, "c1");
    return thread;
}

struct Bench {
    Bench() {
        quiet_deps(*deps, driver);
        thread = seed_session(store(), kKey, "1.0");
        actor = session::SessionActor::create(io.get_executor(), kKey, RuntimeKind::claude, deps);
    }
    store::Store& store() { return *deps->store_; }
    void run_until_settled_without_actor() {
        io.restart();
        io.poll();
    }
    void say(int count) {
        for (int i = 0; i < count; ++i) {
            auto ts = "1700000001." + std::to_string(100000 + ++said);
            auto n = store()
                         .insert_message(store::NewMessage(thread, ts, store::AuthorKind::Person, "U1",
                                                           "a message of a few words, number " + std::to_string(said)))
                         .value()
                         .n;
            (void)store().deliver(thread, n, {kKey});
        }
    }
    void run_until_settled() {
        for (;;) {
            io.restart();
            if (io.poll() == 0 && actor->settled()) return;
        }
    }

    boost::asio::io_context io;
    std::shared_ptr<testing::TestDeps> deps = std::make_shared<testing::TestDeps>();
    std::shared_ptr<testing::ScriptDriver> driver = std::make_shared<testing::ScriptDriver>();
    std::shared_ptr<session::SessionActor> actor;
    std::int64_t thread = 0;
    int said = 0;
};

// Each kick finds 50 messages waiting in a session that already took `history` messages (the
// store's reads of deliveries grow with the session's history).
void BM_KickToPromptWith50Messages(benchmark::State& state) {
    const auto history = static_cast<int>(state.range(0));
    for (auto _ : state) {
        state.PauseTiming();
        Bench b;
        if (history > 0) {
            b.say(history);
            (void)b.store().mark_delivered(kKey, [&] {
                std::vector<store::Store::EntryRef> all;
                for (int n = 1; n <= history; ++n) all.emplace_back(b.thread, n);
                return all;
            }());
        }
        b.say(50);
        state.ResumeTiming();
        (void)b.actor->kick();
        b.run_until_settled();
        state.PauseTiming();
        if (b.driver->last()->prompts().size() != 1) state.SkipWithError("the kick gave no prompt");
        b.actor.reset();
        b.run_until_settled_without_actor();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_KickToPromptWith50Messages)->Arg(0)->Arg(5000)->Unit(benchmark::kMicrosecond);

// The store's part of such a kick alone: the reads and writes the kick makes, without the actor.
void BM_StoreWorkOfAKick(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        Bench b;
        b.say(50);
        state.ResumeTiming();
        auto& st = b.store();
        auto pending = st.pending_messages(kKey).value();
        benchmark::DoNotOptimize(st.heard_threads(kKey));
        benchmark::DoNotOptimize(st.untold_widget_models(kKey));
        benchmark::DoNotOptimize(st.get_session(kKey));
        benchmark::DoNotOptimize(st.told_notes(kKey));
        benchmark::DoNotOptimize(st.get_session(kKey));
        (void)st.update_session("UPDATE sessions SET runtime_session_id = ?1 WHERE key = ?2",
                                {sqlite::Value(std::string("rt-1")), sqlite::Value(std::string(kKey))}, kKey);
        (void)st.start_turn_for("turn-1", kKey, "input", store::TurnFor{});
        (void)st.update_session("UPDATE sessions SET running = ?1, last_active_at = ?2 WHERE key = ?3",
                                {sqlite::Value(std::int64_t{1}), sqlite::Value(std::int64_t{2}),
                                 sqlite::Value(std::string(kKey))},
                                kKey);
        std::vector<store::Store::EntryRef> refs;
        for (auto& p : pending) refs.emplace_back(p.message.thread, p.message.n);
        (void)st.mark_delivered(kKey, refs);
        (void)st.mark_widget_models_told(kKey, {});
    }
}
BENCHMARK(BM_StoreWorkOfAKick)->Unit(benchmark::kMicrosecond);

void BM_CommandRoundTrip(benchmark::State& state) {
    Bench b;
    for (auto _ : state) {
        // A turn end of a runtime session that is not the actor's: the command does nothing.
        auto reply = b.actor->on_turn_ended(7, runtime::TurnOutcome::completed());
        while (!reply.try_recv()) {
            b.io.restart();
            b.io.poll();
        }
    }
}
BENCHMARK(BM_CommandRoundTrip);

void BM_EventsThroughThePump(benchmark::State& state) {
    Bench b;
    b.say(1);
    (void)b.actor->kick();
    b.run_until_settled();
    auto rt = b.driver->last();
    using E = runtime::LiveEvent;
    const E start{E::Start{"s1", runtime::LiveStepKind::tool, "Bash", std::nullopt, std::nullopt, std::nullopt}};
    const E delta{E::Delta{"s1", runtime::LiveField::output, "a line of output\n"}};
    const E end{E::End{"s1"}};
    const std::int64_t batch = 1'000'000;
    for (auto _ : state) {
        for (std::int64_t i = 0; i < batch; i += 4) {
            rt->live(start);
            rt->live(delta);
            rt->live(delta);
            rt->live(end);
        }
        b.run_until_settled();
    }
    state.SetItemsProcessed(state.iterations() * batch);
}
BENCHMARK(BM_EventsThroughThePump)->Unit(benchmark::kMillisecond)->Iterations(3);

// 100 sessions, each in the middle of a turn with notices waiting, as a hand-over finds them.
struct Fleet {
    static constexpr int kSessions = 100;
    Fleet() {
        quiet_deps(*deps, driver);
        for (int i = 0; i < kSessions; ++i) {
            const auto key = "c1:C1:" + std::to_string(1700000000 + i) + ".000100";
            auto thread = seed_session(store(), key, std::to_string(1700000000 + i) + ".000100");
            auto n = store()
                         .insert_message(store::NewMessage(thread, std::to_string(1700000000 + i) + ".000200",
                                                           store::AuthorKind::Person, "U1", "build it"))
                         .value()
                         .n;
            (void)store().deliver(thread, n, {key});
            auto actor = session::SessionActor::create(io.get_executor(), key, RuntimeKind::claude, deps);
            (void)actor->kick();
            actor->st([](session::ActorState& s) { s.notices = {"job 1 finished", "job 2 finished"}; });
            actors.push_back(std::move(actor));
            keys.push_back(key);
        }
        settle();
    }
    store::Store& store() { return *deps->store_; }
    void settle() {
        for (;;) {
            io.restart();
            if (io.poll() != 0) continue;
            bool all = true;
            for (auto& a : actors) all = all && a->settled();
            if (all) return;
        }
    }

    boost::asio::io_context io;
    std::shared_ptr<testing::TestDeps> deps = std::make_shared<testing::TestDeps>();
    std::shared_ptr<testing::ScriptDriver> driver = std::make_shared<testing::ScriptDriver>();
    std::vector<std::shared_ptr<session::SessionActor>> actors;
    std::vector<std::string> keys;
};

// The old binary's side: every actor's state taken and written as the hand-over record's list.
void BM_Snapshot100(benchmark::State& state) {
    std::optional<Fleet> f;
    for (auto _ : state) {
        state.PauseTiming();
        f.reset();
        f.emplace();
        state.ResumeTiming();
        boost::json::array all;
        for (auto& a : f->actors) all.push_back(a->snapshot(boost::json::value("rt-session-id")).to_json());
        auto text = json::write(boost::json::value(std::move(all)));
        benchmark::DoNotOptimize(text.data());
        state.PauseTiming();
        if (text.find("\"turn\":{") == std::string::npos) state.SkipWithError("no turn was handed");
        state.ResumeTiming();
    }
}
BENCHMARK(BM_Snapshot100)->Unit(benchmark::kMillisecond);

// The next binary's side: the list read back and each session's state installed on a new actor.
void BM_Adopt100(benchmark::State& state) {
    Fleet f;
    std::vector<std::string> texts;
    for (auto& a : f.actors) texts.push_back(json::write(a->snapshot(boost::json::value("rt-session-id")).to_json()));
    f.actors.clear();
    for (auto _ : state) {
        std::vector<std::shared_ptr<session::SessionActor>> next;
        next.reserve(texts.size());
        for (std::size_t i = 0; i < texts.size(); ++i) {
            auto handed = session::HandedSession::from_text(texts[i]);
            if (!handed) {
                state.SkipWithError("a handed record did not read back");
                break;
            }
            auto actor = session::SessionActor::create(f.io.get_executor(), f.keys[i], RuntimeKind::claude, f.deps);
            actor->adopt(*handed);
            next.push_back(std::move(actor));
        }
        benchmark::DoNotOptimize(next.data());
        state.PauseTiming();
        next.clear();
        f.io.restart();
        f.io.poll();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_Adopt100)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
