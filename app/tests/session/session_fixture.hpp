#pragma once
// A session actor with everything real but the runtime: the store in a scratch directory, the
// built-in chat, a recording chat for a Slack-style connect "c1", and a scripted driver.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "asio_test.hpp"
#include "base/sqlite.hpp"
#include "chat/internal.hpp"
#include "config.hpp"
#include "script_driver.hpp"
#include "session_deps.hpp"
#include "session/session.hpp"
#include "session_row.hpp"
#include "store.hpp"
#include "temp_dir.hpp"

namespace orvane::session::testing {

using orvane::testing::RecordingChat;
using orvane::testing::session_row;
using orvane::testing::ScriptDriver;
using orvane::testing::ScriptSession;
using orvane::testing::TestDeps;

// One turn row as the tests compare it.
struct TurnRow {
    std::string kind;
    std::string outcome;  // empty while running
    std::string detail;
    std::string declared;
    std::int64_t wait = 0;
    std::string person;
    std::int64_t thread = 0;
    std::string profile;
};

template <class T>
T ok(Result<T> r) {
    if (!r) throw std::runtime_error(r.error().full());
    return std::move(*r);
}
// Whether `text` holds `part`.
inline bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

inline void ok(Status s) {
    if (!s) throw std::runtime_error(s.error().full());
}

class ActorTest : public ::testing::Test, protected orvane::testing::Loop {
protected:
    static constexpr const char* kKey = "c1:C1:1.0";

    void SetUp() override {
        deps->store_ = ok(store::Store::open(db_path));
        deps->chats["c1"] = slack;
        deps->chats["tovik"] = std::make_shared<chat::internal::InternalChat>(
            std::make_shared<const chat::internal::Names>([](std::string_view id) { return "person " + std::string(id); }));
        deps->driver_ = driver;
        deps->profile->id = "p1";
        deps->profile->name = "first";
        auto row = session_row(std::string(kKey));
        row.workspace = dir.path().string();
        row.token = "secret-token";
        adjust(row);
        ok(store().insert_session(row));
        slack_thread = ok(store().open_thread("slack:T1", "C1", "1.0", std::nullopt, std::nullopt)).id;
        ok(store().join_thread(slack_thread, kKey, "c1"));
        tovik_thread = ok(store().open_thread("tovik", "TOVIK", chat::internal::next_ts(), std::nullopt, "u-7")).id;
        ok(store().join_thread(tovik_thread, kKey, "tovik"));
        actor = SessionActor::create(io.get_executor(), kKey, runtime_kind(), deps);
    }
    void TearDown() override {
        actor.reset();
        io.restart();
        io.poll();
    }
    // Hooks for fixtures that need another session row or runtime.
    virtual void adjust(store::SessionRow&) {}
    virtual RuntimeKind runtime_kind() { return RuntimeKind::claude; }

    store::Store& store() { return *deps->store_; }

    // A message in the thread, delivered to the session.
    void say(std::int64_t thread, const std::string& author, const std::string& text,
             store::AuthorKind kind = store::AuthorKind::Person) {
        auto ts = "1700000001." + std::to_string(100000 + ++said_);
        auto n = ok(store().insert_message(store::NewMessage(thread, ts, kind, author, text))).n;
        ok(store().deliver(thread, n, {kKey}));
    }
    // Runs the loop until nothing is ready to run and the actor finished its commands.
    void quiet() {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        for (;;) {
            io.restart();
            if (io.poll() == 0 && actor->settled()) {
                io.restart();
                if (io.poll() == 0) return;
            }
            if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("the actor did not settle");
        }
    }
    // Runs the loop until `ready()` holds; fails once nothing is left to run before it does.
    template <class F>
    void run_until(F&& ready) {
        while (!ready()) {
            io.restart();
            if (io.poll() == 0 && !ready()) throw std::runtime_error("the loop ran out of work first");
        }
    }
    void run_kick() {
        (void)actor->kick();
        quiet();
    }
    std::shared_ptr<ScriptSession> rt() { return driver->last(); }
    // Ends the running turn of the current runtime session.
    void end(runtime::TurnOutcome outcome) {
        rt()->end(std::move(outcome));
        quiet();
    }

    std::vector<TurnRow> turns() {
        auto db = ok(sqlite::Db::open(db_path));
        return ok(db.all(
            "SELECT kind, COALESCE(outcome, ''), COALESCE(detail, ''), COALESCE(declared, ''), COALESCE(wait_seconds, 0), "
            "COALESCE(person, ''), COALESCE(thread, 0), COALESCE(profile, '') FROM turns WHERE session_key = ? "
            "ORDER BY started_at, rowid",
            [](sqlite::Stmt& st) -> Result<TurnRow> {
                TurnRow t;
                TRY(sqlite::Row(st)
                        .at(0, t.kind)
                        .at(1, t.outcome)
                        .at(2, t.detail)
                        .at(3, t.declared)
                        .at(4, t.wait)
                        .at(5, t.person)
                        .at(6, t.thread)
                        .at(7, t.profile)
                        .status());
                return t;
            },
            std::string(kKey)));
    }
    std::vector<std::string> kinds() {
        std::vector<std::string> out;
        for (auto& t : turns()) out.push_back(t.kind);
        return out;
    }
    bool running_row() { return ok(store().get_session(kKey))->running; }
    std::size_t pending() { return ok(store().pending_messages(kKey)).size(); }
    // The texts the station posted as notices into the thread, oldest first.
    std::vector<std::string> notices(std::int64_t thread) {
        std::vector<std::string> out;
        for (auto& m : ok(store().messages_before(thread, std::nullopt, 100)))
            if (m.author_kind == store::AuthorKind::Tovik) out.push_back(m.text);
        return out;
    }

    orvane::testing::TempDir dir;
    std::string db_path = (dir.path() / "tovik.db").string();
    std::shared_ptr<TestDeps> deps = std::make_shared<TestDeps>();
    std::shared_ptr<RecordingChat> slack = std::make_shared<RecordingChat>();
    std::shared_ptr<ScriptDriver> driver = std::make_shared<ScriptDriver>();
    std::int64_t slack_thread = 0;
    std::int64_t tovik_thread = 0;
    std::shared_ptr<SessionActor> actor;
    int said_ = 0;
};

}  // namespace orvane::session::testing
