// The Codex driver and session against a scripted app-server (tests/fakes/codex_app_server).
#include "runtime/codex.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <fstream>

#include "asio_test.hpp"
#include "base/task_group.hpp"
#include "error_of.hpp"
#include "eventually.hpp"
#include "config.hpp"
#include "runtime_events.hpp"
#include "store.hpp"
#include "temp_dir.hpp"

namespace orvane::runtime::codex {
namespace {

namespace asio = boost::asio;
namespace bj = boost::json;
namespace fs = std::filesystem;
using asio::awaitable;
using Lines = std::vector<std::string>;
using orvane::testing::run_async;
using orvane::testing::eventually;
constexpr std::chrono::seconds kWait{20};

using orvane::testing::error_of;

class CodexDriverTest : public orvane::testing::InTempDir {
protected:
    void SetUp() override {
        InTempDir::SetUp();
        log_ = dir / "lines.log";
        ::setenv("FAKE_CODEX_LOG", log_.c_str(), 1);
        for (const char* name : {"FAKE_CODEX_HANG", "FAKE_CODEX_FAIL", "FAKE_CODEX_EXIT_ON", "FAKE_CODEX_MODEL_PAGES",
                                 "FAKE_CODEX_RESULTS", "FAKE_CODEX_HELLO"})
            ::unsetenv(name);
        auto store = store::Store::open(":memory:");
        ASSERT_TRUE(store);
        store_ = *store;
    }
    void TearDown() override {
        ::unsetenv("FAKE_CODEX_LOG");
        InTempDir::TearDown();
    }

    config::Profile profile(std::string id = "p1") const {
        config::Profile p;
        p.id = id;
        p.name = id;
        p.runtimes = {RuntimeKind::codex};
        p.runtime = RuntimeKind::codex;
        p.home = dir / "homes" / id;
        return p;
    }
    OpenRequest request(std::string id = "p1") const {
        OpenRequest r;
        r.profile = std::make_shared<const config::Profile>(profile(std::move(id)));
        r.cwd = dir.string();
        r.mcp_token = "tok";
        r.mcp_url = "http://127.0.0.1:4750/mcp";
        r.route = "k";
        return r;
    }
    // The lines the app-server received (notifications included), in order.
    Lines received() const {
        Lines out;
        std::ifstream in(log_);
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }
    Lines received(std::string_view method) const {
        Lines out;
        for (auto& l : received())
            if (l.find("\"method\":\"" + std::string(method) + "\"") != std::string::npos) out.push_back(l);
        return out;
    }

    // Requests get the station's own time limit unless a test that waits for one to run out asks
    // for a shorter one: a busy machine may take seconds to answer.
    template <class Body>
    void run(Body body, std::chrono::milliseconds request_limit = kRequestLimit) {
        run_async([&](asio::io_context& io) -> awaitable<void> {
            auto driver = std::make_shared<CodexDriver>(io.get_executor(), store_, ORVANE_FAKE_CODEX, dir / "skills");
            driver->set_request_limit_for_test(request_limit);
            co_await body(*driver);
            co_await driver->shutdown();
        });
    }

    fs::path log_;
    std::shared_ptr<store::Store> store_;
};

TEST_F(CodexDriverTest, AMachineProfilesHomeIsLinkedToTheStationsLoginBeforeItsAppServerStarts) {
    const fs::path machine = dir / "machine-codex";
    ::setenv("CODEX_HOME", machine.c_str(), 1);
    run([&](CodexDriver& driver) -> awaitable<void> {
        auto p = profile();
        p.machine = true;
        auto host = co_await driver.host(p);
        EXPECT_TRUE(host) << error_of(host);
        EXPECT_TRUE(fs::is_symlink(p.home / "auth.json"));
        EXPECT_EQ(fs::read_symlink(p.home / "auth.json"), machine / "auth.json");

        // A directory in the way is an error, and nothing starts.
        auto blocked = profile("p2");
        blocked.machine = true;
        fs::create_directories(blocked.home / "auth.json");
        auto refused = co_await driver.host(blocked);
        EXPECT_FALSE(refused);
        EXPECT_EQ(received("initialize").size(), 1u) << "only the first profile's app-server started";
    });
    ::unsetenv("CODEX_HOME");
}

TEST_F(CodexDriverTest, TheFirstRequestIsInitializeAndConcurrentCallersShareOneHost) {
    run([&](CodexDriver& driver) -> awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        std::vector<std::shared_ptr<Host>> got;
        for (int i = 0; i < 2; ++i)
            asio::co_spawn(
                ex,
                [&]() -> awaitable<void> {
                    auto h = co_await driver.host(profile());
                    if (h) got.push_back(*h);
                },
                asio::detached);
        EXPECT_TRUE(co_await eventually([&] { return got.size() == 2; }, kWait, asio::use_awaitable));
        if (got.size() != 2) co_return;
        EXPECT_EQ(got[0], got[1]);
        EXPECT_TRUE(got[0]->ready);
        auto r = co_await got[0]->request("account/rateLimits/read", bj::object{});
        EXPECT_TRUE(r);
        EXPECT_EQ(received(), (Lines{R"({"id":1,"method":"initialize","params":{"clientInfo":{"name":"orvane","version":"0"},)"
                                     R"("capabilities":{"experimentalApi":true}}})",
                                     R"({"method":"initialized","params":{}})",
                                     R"({"id":2,"method":"account/rateLimits/read","params":{}})"}));
        // The process is recorded while it runs.
        auto rows = store_->list_processes();
        EXPECT_TRUE(rows && rows->size() == 1 && (*rows)[0].label == "codex app-server p1");
    });
}

TEST_F(CodexDriverTest, InitializeFailures) {
    ::setenv("FAKE_CODEX_FAIL", "initialize", 1);
    run([&](CodexDriver& driver) -> awaitable<void> {
        auto h = co_await driver.host(profile());
        EXPECT_FALSE(h);
        EXPECT_EQ(error_of(h), R"(codex {"code":-32000,"message":"scripted failure"})");
        // The host stays and is initialized again on the next call.
        auto again = co_await driver.host(profile());
        EXPECT_FALSE(again);
        auto host = co_await driver.current_host("p1");
        EXPECT_TRUE(host && host->alive() && !host->ready);
        EXPECT_EQ(received("initialize").size(), 2u);
    });
}

TEST_F(CodexDriverTest, AHungInitializeStopsTheHostSoTheNextCallStartsAfresh) {
    ::setenv("FAKE_CODEX_HANG", "initialize", 1);
    run([&](CodexDriver& driver) -> awaitable<void> {
        auto h = co_await driver.host(profile());
        EXPECT_FALSE(h);
        EXPECT_EQ(error_of(h), "codex app-server did not answer initialize within 1500 ms");
        auto first = co_await driver.current_host("p1");
        EXPECT_TRUE(first && !first->alive());
        EXPECT_EQ(first->pending().size(), 0u);
        ::unsetenv("FAKE_CODEX_HANG");
        driver.set_request_limit_for_test(kRequestLimit);
        auto fresh = co_await driver.host(profile());
        EXPECT_TRUE(fresh);
        EXPECT_TRUE(fresh && fresh->get() != first.get());
    }, std::chrono::milliseconds(1500));
}

TEST_F(CodexDriverTest, RequestsAfterTheEndAndTimeLimits) {
    ::setenv("FAKE_CODEX_HANG", "model/list", 1);
    ::setenv("FAKE_CODEX_EXIT_ON", "bye", 1);
    run([&](CodexDriver& driver) -> awaitable<void> {
        auto h = co_await driver.host(profile());
        EXPECT_TRUE(h);
        if (!h) co_return;
        auto host = *h;
        host->set_request_limit(std::chrono::milliseconds(1500));
        auto slow = co_await host->request("model/list", bj::object{});
        EXPECT_FALSE(slow);
        EXPECT_TRUE(!slow && slow.error().is("timeout"));
        EXPECT_EQ(host->pending().size(), 0u) << "a request that ran out of time is forgotten";
        host->set_request_limit(kRequestLimit);
        auto bye = co_await host->request("bye", bj::object{});
        EXPECT_FALSE(bye);
        EXPECT_EQ(error_of(bye), "codex app-server exited (3)");
        auto late = co_await host->request("model/list", bj::object{});
        EXPECT_FALSE(late);
        EXPECT_EQ(error_of(late), "codex app-server is not running");
        // The next lookup replaces the dead host.
        auto next = co_await driver.host(profile());
        EXPECT_TRUE(next && next->get() != host.get());
    });
}

TEST_F(CodexDriverTest, AnAppServerThatStopsReadingIsStoppedAtTheLimit) {
    run_async([&](asio::io_context& io) -> awaitable<void> {
        // It never reads its input: a request larger than the pipe cannot be written whole.
        process::Launch deaf{.program = "/bin/sh",
                             .args = {"-c", "exec sleep 600"},
                             .cwd = dir,
                             .env = {{"PATH", "/usr/bin:/bin"}},
                             .runtime = "codex",
                             .label = "codex app-server p1"};
        auto tasks = std::make_shared<TaskGroup>(io.get_executor(), "test");
        auto started = co_await Host::launch(io.get_executor(), deaf, "p1", "sig", store_, tasks);
        EXPECT_TRUE(started);
        if (!started) co_return;
        auto host = *started;
        host->set_request_limit(std::chrono::milliseconds(300));
        std::vector<std::string> errors;
        auto ask = [&](bj::value params) -> awaitable<void> {
            auto r = co_await host->request("thread/start", std::move(params));
            errors.push_back(r ? "answered" : r.error().full() + (r.error().is("timeout") ? " [timeout]" : ""));
        };
        asio::co_spawn(io, ask(bj::object{{"text", std::string(300'000, 'x')}}), asio::detached);
        asio::co_spawn(io, ask(bj::object{}), asio::detached);  // queued behind the stuck one
        EXPECT_TRUE(co_await eventually([&] { return errors.size() == 2; }, kWait, asio::use_awaitable));
        EXPECT_EQ(errors, Lines(2, "codex app-server did not answer thread/start within 300 ms [timeout]"));
        EXPECT_TRUE(co_await eventually([&] { return !host->alive(); }, kWait, asio::use_awaitable));
        co_await host->process()->stop(std::chrono::seconds(1));
    });
}

TEST_F(CodexDriverTest, RequestsOfTheAppServerAreRefusedAndOddLinesSkipped) {
    ::setenv("FAKE_CODEX_HELLO", "not json\n{\"id\":\"x-1\",\"method\":\"item/tool/call\",\"params\":{}}", 1);
    run([&](CodexDriver& driver) -> awaitable<void> {
        auto h = co_await driver.host(profile());
        EXPECT_TRUE(h);
        const std::string refusal =
            R"({"id":"x-1","error":{"code":-32601,"message":"the station does not answer client requests"}})";
        auto refused = [&] {
            auto lines = received();
            return std::find(lines.begin(), lines.end(), refusal) != lines.end();
        };
        EXPECT_TRUE(co_await eventually(refused, kWait, asio::use_awaitable));
    });
}

TEST_F(CodexDriverTest, AProfileChangeRestartsTheHostOnceNoThreadIsAttached) {
    run([&](CodexDriver& driver) -> awaitable<void> {
        Events events(co_await asio::this_coro::executor);
        auto session = co_await open_session(driver, request(), events);
        if (!session) co_return;
        auto old = co_await driver.current_host("p1");
        auto changed = profile();
        changed.envs["codex"] = {{"NEW", "1"}};
        auto same = co_await driver.host(changed);
        EXPECT_TRUE(same && same->get() == old.get()) << "a thread is attached: the old host goes on";
        co_await session->dispose();
        auto fresh = co_await driver.host(changed);
        EXPECT_TRUE(fresh && fresh->get() != old.get());
        EXPECT_FALSE(old->alive());
        EXPECT_FALSE(events.saw("exited codex app-server exited (SIGTERM)"))
            << "a disposed session hears nothing of its old host";
    });
}

TEST_F(CodexDriverTest, ModelListPages) {
    ::setenv("FAKE_CODEX_MODEL_PAGES",
             R"([{"data":[{"id":"b","supportedReasoningEfforts":[{"reasoningEffort":"low"}]}],"nextCursor":"A"},
                 {"data":[{"id":"a"},{"id":"b","supportedReasoningEfforts":[{"reasoningEffort":"high"}]}],"nextCursor":"B"},
                 {"data":[{"id":"c"}],"nextCursor":""},
                 {"data":[],"nextCursor":"A"},
                 {"data":[],"nextCursor":"A"}])",
             1);
    run([&](CodexDriver& driver) -> awaitable<void> {
        auto catalog = co_await driver.models(profile());
        EXPECT_TRUE(catalog);
        if (!catalog) co_return;
        EXPECT_EQ(catalog->names, (Lines{"a", "b", "c"}));
        EXPECT_EQ(catalog->efforts.at("b"), Lines{"high"});
        auto asked = received("model/list");
        EXPECT_EQ(asked, (Lines{R"({"id":2,"method":"model/list","params":{"cursor":null}})",
                                R"({"id":3,"method":"model/list","params":{"cursor":"A"}})",
                                R"({"id":4,"method":"model/list","params":{"cursor":"B"}})"}));
        auto repeated = co_await driver.models(profile());
        EXPECT_FALSE(repeated);
        EXPECT_EQ(error_of(repeated), "model/list repeated its cursor");
    });
}

// A child that hands out a new cursor with every page is asked for its first 100 pages only.
TEST_F(CodexDriverTest, ModelListPagesAreBounded) {
    std::string pages = "[";
    for (std::size_t i = 0; i <= kModelListPages; ++i)
        pages += (i ? "," : "") + std::string(R"({"data":[{"id":"m"}],"nextCursor":"c)") + std::to_string(i) + "\"}";
    pages += "]";
    ::setenv("FAKE_CODEX_MODEL_PAGES", pages.c_str(), 1);
    run([&](CodexDriver& driver) -> awaitable<void> {
        auto catalog = co_await driver.models(profile());
        EXPECT_FALSE(catalog);
        EXPECT_EQ(error_of(catalog), "model/list has more than 100 pages");
        EXPECT_EQ(received("model/list").size(), kModelListPages);
    });
}

TEST_F(CodexDriverTest, RateLimitsComeBackUnchanged) {
    ::setenv("FAKE_CODEX_RESULTS", R"({"account/rateLimits/read":{"rateLimits":{"primary":{"usedPercent":40.5}},"x":[1]}})",
             1);
    run([&](CodexDriver& driver) -> awaitable<void> {
        auto limits = co_await driver.rate_limits(profile());
        EXPECT_TRUE(limits);
        EXPECT_EQ(limits ? bj::serialize(*limits) : error_of(limits), R"({"rateLimits":{"primary":{"usedPercent":4.05E1}},"x":[1]})");
        EXPECT_EQ(received("account/rateLimits/read"),
                  Lines{R"({"id":2,"method":"account/rateLimits/read","params":{}})"});
    });
}

TEST_F(CodexDriverTest, OpenSendsTheThreadConfiguration) {
    fs::create_directories(dir / "skills" / "mine");
    put(dir / "skills" / "mine" / "SKILL.md", "x");
    run([&](CodexDriver& driver) -> awaitable<void> {
        Events events(co_await asio::this_coro::executor);
        auto plain = co_await driver.open(request(), events.sender());
        EXPECT_TRUE(plain);
        EXPECT_EQ(plain ? (*plain)->id() : error_of(plain), "thr_1");
        auto r = request();
        r.instructions = "Be brief.";
        r.model = "gpt-x";
        r.effort = "high";
        r.resume = "thr_9";
        auto resumed = co_await driver.open(r, events.sender());
        EXPECT_TRUE(resumed);
        EXPECT_EQ(resumed ? (*resumed)->id() : error_of(resumed), "thr_9");
        std::string skills = R"([{"path":")" + (dir / "skills/mine/SKILL.md").string() + R"(","enabled":false}])";
        std::string config = R"("config":{"mcp_servers.tovik.url":"http://127.0.0.1:4750/mcp",)"
                             R"("mcp_servers.tovik.http_headers":{"Authorization":"Bearer tok"},)";
        EXPECT_EQ(received("thread/start"),
                  Lines{R"({"id":2,"method":"thread/start","params":{"cwd":")" + dir.string() +
                        R"(","approvalPolicy":"never","sandbox":"danger-full-access",)" + config +
                        R"("skills.config":)" + skills + "}}}"});
        EXPECT_EQ(received("thread/resume"),
                  Lines{R"({"id":3,"method":"thread/resume","params":{"cwd":")" + dir.string() +
                        R"(","approvalPolicy":"never","sandbox":"danger-full-access","developerInstructions":"Be brief.",)" +
                        config + R"("model_reasoning_effort":"high","skills.config":)" + skills +
                        R"(},"model":"gpt-x","threadId":"thr_9"}})"});
    });
}

TEST_F(CodexDriverTest, OpenWithoutAThreadId) {
    ::setenv("FAKE_CODEX_RESULTS", R"({"thread/start":{"thread":{"id":5}}})", 1);
    run([&](CodexDriver& driver) -> awaitable<void> {
        Events events(co_await asio::this_coro::executor);
        auto s = co_await driver.open(request(), events.sender());
        EXPECT_FALSE(s);
        EXPECT_EQ(error_of(s), "codex gave no thread id");
    });
}

TEST_F(CodexDriverTest, SessionTurns) {
    run([&](CodexDriver& driver) -> awaitable<void> {
        Events events(co_await asio::this_coro::executor);
        auto s = co_await open_session(driver, request(), events);
        if (!s) co_return;
        EXPECT_FALSE(co_await s->steer("idle")) << "nothing runs";
        co_await s->abort();
        EXPECT_EQ(received("turn/steer").size() + received("turn/interrupt").size(), 0u);

        EXPECT_TRUE(co_await s->prompt("hello"));
        EXPECT_TRUE(co_await events.until("turn ended completed"));
        EXPECT_EQ(events.text(), "echo: hello");
        EXPECT_EQ(received("turn/start").back(),
                  R"({"id":3,"method":"turn/start","params":{"threadId":"thr_1","input":[{"type":"text","text":"hello"}]}})");

        events.clear();
        EXPECT_TRUE(co_await s->prompt("hold on"));
        EXPECT_TRUE(s->busy());
        auto second = co_await s->prompt("again");
        EXPECT_FALSE(second);
        EXPECT_EQ(error_of(second), "a turn is already running");
        EXPECT_TRUE(co_await s->steer("more"));
        EXPECT_EQ(received("turn/steer").back(),
                  R"({"id":5,"method":"turn/steer","params":{"threadId":"thr_1","input":[{"type":"text","text":"more"}],)"
                  R"("expectedTurnId":"turn_2"}})");
        co_await s->abort();
        EXPECT_TRUE(co_await events.until("turn ended aborted"));
        EXPECT_EQ(received("turn/interrupt").back(),
                  R"({"id":6,"method":"turn/interrupt","params":{"threadId":"thr_1","turnId":"turn_2"}})");

        events.clear();
        EXPECT_TRUE(co_await s->prompt("fail please"));
        EXPECT_TRUE(co_await events.until("turn ended failed rate_limit: boom"));

        co_await s->dispose();
        co_await s->dispose();
        EXPECT_EQ(received("thread/unsubscribe").size(), 1u);
        auto closed = co_await s->prompt("after");
        EXPECT_FALSE(closed);
        EXPECT_EQ(error_of(closed), "codex session is closed");
    });
}

TEST_F(CodexDriverTest, AFailedTurnStartLeavesTheSessionIdle) {
    ::setenv("FAKE_CODEX_FAIL", "turn/start", 1);
    run([&](CodexDriver& driver) -> awaitable<void> {
        Events events(co_await asio::this_coro::executor);
        auto opened = co_await open_session(driver, request(), events);
        if (!opened) co_return;
        auto first = co_await opened->prompt("x");
        EXPECT_FALSE(first);
        EXPECT_FALSE(opened->busy());
        auto second = co_await opened->prompt("y");
        EXPECT_EQ(error_of(second), R"(codex {"code":-32000,"message":"scripted failure"})");
        EXPECT_EQ(received("turn/start").size(), 2u);
    });
}

TEST_F(CodexDriverTest, ADroppedSessionLeavesNothingBehind) {
    run([&](CodexDriver& driver) -> awaitable<void> {
        Events events(co_await asio::this_coro::executor);
        auto opened = co_await open_session(driver, request(), events);
        if (!opened) co_return;
        auto host = co_await driver.current_host("p1");
        EXPECT_EQ(host->threads().size(), 1u);
        opened.reset();
        EXPECT_EQ(host->threads().size(), 0u);
        EXPECT_TRUE(co_await eventually([&] { return !received("thread/unsubscribe").empty(); }, kWait,
                                        asio::use_awaitable));
        EXPECT_EQ(received("thread/unsubscribe").size(), 1u);
    });
}

TEST_F(CodexDriverTest, ShutdownEndsEveryBackgroundTaskOfItsHostsAndSessions) {
    ::setenv("FAKE_CODEX_HANG", "thread/unsubscribe", 1);
    run([&](CodexDriver& driver) -> awaitable<void> {
        Events events(co_await asio::this_coro::executor);
        auto opened = co_await open_session(driver, request(), events);
        if (!opened) co_return;
        // The host's exit watch and its process's readers and exit task.
        const auto serving = driver.running_tasks();
        EXPECT_GE(serving, 2u);
        opened.reset();
        EXPECT_TRUE(co_await eventually([&] { return !received("thread/unsubscribe").empty(); }, kWait,
                                        asio::use_awaitable));
        EXPECT_EQ(driver.running_tasks(), serving + 1) << "the unanswered unsubscribe";
        co_await driver.shutdown();
        EXPECT_EQ(driver.running_tasks(), 0u);
        auto after = co_await driver.host(profile());
        EXPECT_EQ(error_of(after), "the runtime is shutting down");
    });
}

TEST_F(CodexDriverTest, HandOverAndTakeUp) {
    bj::value hosts, thread;
    run([&](CodexDriver& driver) -> awaitable<void> {
        Events events(co_await asio::this_coro::executor);
        auto s = co_await open_session(driver, request(), events);
        if (!s) co_return;
        EXPECT_TRUE(co_await s->prompt("hold this"));
        auto early = co_await s->hand_off();
        EXPECT_FALSE(early);
        EXPECT_EQ(error_of(early), "codex app-server p1 was not handed over");

        auto handed = co_await driver.hand_off();
        EXPECT_TRUE(handed);
        if (!handed) co_return;
        hosts = *handed;
        if (hosts.as_array().size() != 1u) {
            ADD_FAILURE() << "hosts handed over: " << bj::serialize(hosts);
            co_return;
        }
        auto& rec = hosts.as_array()[0].as_object();
        EXPECT_EQ(rec.at("profile"), bj::value("p1"));
        EXPECT_EQ(rec.at("signature"), bj::value(signature_digest(host_signature(profile()))));
        EXPECT_EQ(rec.at("next_id"), bj::value(4));
        EXPECT_EQ(rec.at("ready"), bj::value(true));
        auto t = co_await s->hand_off();
        EXPECT_TRUE(t);
        if (t) thread = *t;
        EXPECT_EQ(bj::serialize(thread), R"({"thread_id":"thr_1","profile":"p1","busy":true,"turn_id":"turn_1"})");
        co_await s->dispose();  // after the hand-over: nothing is sent
        EXPECT_TRUE(received("thread/unsubscribe").empty());

        // The next binary's driver takes the app-server up and the thread goes on.
        auto next = std::make_shared<CodexDriver>(co_await asio::this_coro::executor, store_, ORVANE_FAKE_CODEX,
                                                  dir / "skills");
        auto none = co_await next->adopt_session(thread, events.sender());
        EXPECT_FALSE(none);
        EXPECT_EQ(error_of(none), "codex app-server p1 was not taken up");
        EXPECT_TRUE(co_await next->adopt(hosts));
        Events later(co_await asio::this_coro::executor);
        auto taken = co_await next->adopt_session(thread, later.sender());
        EXPECT_TRUE(taken);
        if (taken) {
            EXPECT_TRUE((*taken)->busy());
            co_await (*taken)->abort();
            EXPECT_TRUE(co_await later.until("turn ended aborted"));
            EXPECT_EQ(received("turn/interrupt").back(),
                      R"({"id":4,"method":"turn/interrupt","params":{"threadId":"thr_1","turnId":"turn_1"}})");
            EXPECT_TRUE(co_await (*taken)->prompt("bye"));
            EXPECT_TRUE(co_await later.until("turn ended completed"));
        }
        auto host = co_await next->host(profile());
        EXPECT_TRUE(host && (*host)->ready) << "ready was handed over: no second initialize";
        EXPECT_EQ(received("initialize").size(), 1u);
        co_await next->shutdown();
    });
}

TEST(CodexHandOverRecords, ReadBothFormsAndRefuseOthers) {
    auto obj = HandedThread::from_json(bj::parse(R"({"busy":false,"profile":"p","x":1,"thread_id":"t"})"));
    ASSERT_TRUE(obj) << obj.error().full();
    EXPECT_EQ(obj->thread_id, "t");
    EXPECT_EQ(obj->turn_id, std::nullopt);
    auto arr = HandedThread::from_json(bj::parse(R"(["t","p",true,"u"])"));
    ASSERT_TRUE(arr) << arr.error().full();
    EXPECT_EQ(arr->turn_id, "u");
    EXPECT_TRUE(arr->busy);

    auto bad = HandedThread::from_json(bj::parse("7"));
    ASSERT_FALSE(bad);
    EXPECT_NE(bad.error().full().find("expected struct HandedThread"), std::string::npos) << bad.error().full();
    auto missing = HandedThread::from_json(bj::parse(R"({"thread_id":"t","profile":"p"})"));
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().full().find("missing field `busy`"), std::string::npos);
    auto not_bool = HandedHost::from_json(
        bj::parse(R"({"profile":"p","signature":"s","next_id":3,"ready":1,"process":{"pgid":1,"stdout":3}})"));
    ASSERT_FALSE(not_bool);
}

TEST(CodexHandOverRecords, ArraysNeedEveryRequiredValueAndNoMore) {
    struct Case {
        const char* name;
        const char* text;
        const char* error;  // empty when read
    };
    const std::string process = R"({"pgid":1,"stdout":3})";
    const Case threads[] = {
        {"without the optional turn", R"(["t","p",false])", ""},
        {"with a null turn", R"(["t","p",true,null])", ""},
        {"one value short", R"(["t","p"])", "invalid length 2, expected struct HandedThread"},
        {"one value too many", R"(["t","p",true,"u",1])", "invalid length 5, expected struct HandedThread"},
        {"a value of the wrong type", R"(["t","p","yes"])", "invalid type"},
    };
    for (const auto& c : threads) {
        SCOPED_TRACE(c.name);
        auto read = HandedThread::from_json(bj::parse(c.text));
        if (*c.error == '\0') {
            EXPECT_TRUE(read) << read.error().full();
        } else {
            ASSERT_FALSE(read);
            EXPECT_NE(read.error().full().find(c.error), std::string::npos) << read.error().full();
        }
    }
    const Case hosts[] = {
        {"every value", R"(["p","s",3,true,PROCESS])", ""},
        {"without the process", R"(["p","s",3,true])", "invalid length 4, expected struct HandedHost"},
        {"one value too many", R"(["p","s",3,true,PROCESS,0])", "invalid length 6, expected struct HandedHost"},
        {"not a record", R"("p")", "expected struct HandedHost"},
    };
    for (const auto& c : hosts) {
        SCOPED_TRACE(c.name);
        std::string text = c.text;
        if (auto at = text.find("PROCESS"); at != std::string::npos) text.replace(at, 7, process);
        auto read = HandedHost::from_json(bj::parse(text));
        if (*c.error == '\0') {
            ASSERT_TRUE(read) << read.error().full();
            EXPECT_EQ(read->next_id, 3);
            EXPECT_EQ(read->process.stdout_fd, 3);
        } else {
            ASSERT_FALSE(read);
            EXPECT_NE(read.error().full().find(c.error), std::string::npos) << read.error().full();
        }
    }
}

}  // namespace
}  // namespace orvane::runtime::codex
