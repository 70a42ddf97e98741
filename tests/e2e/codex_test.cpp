// The Codex runtime against the real Codex command-line tool (tests/e2e/node_modules, pinned
// by the lock file): its app-server takes its model turns from the loopback Responses fake and
// calls the tools of a loopback MCP server; nothing leaves the machine.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json.hpp>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "asio_test.hpp"
#include "e2e_support.hpp"
#include "error_of.hpp"
#include "eventually.hpp"
#include "config.hpp"
#include "fake_http.hpp"
#include "fake_responses.hpp"
#include "runtime/codex.hpp"
#include "runtime_events.hpp"
#include "store.hpp"

namespace orvane::runtime::codex {
namespace {

namespace asio = boost::asio;
namespace bj = boost::json;
namespace fs = std::filesystem;
using asio::awaitable;
using fakes::FakeResponses;
using fakes::ModelReply;

using orvane::testing::error_of;

// The station's own MCP endpoint as the Codex tool sees it: one tool, "echo", and a record of
// the calls with the bearer token they carried.
class FakeMcp {
public:
    FakeMcp()
        : http_([this](const fakes::Request& req) { return answer(req); }) {}

    std::string url() const { return http_.origin() + "/mcp"; }
    std::vector<std::string> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }

private:
    fakes::Answer answer(const fakes::Request& req) {
        boost::system::error_code ec;
        bj::value msg = bj::parse(req.body(), ec);
        if (ec || !msg.is_object()) return {fakes::FakeHttp::text(202, "")};
        auto& o = msg.as_object();
        if (!o.contains("id")) return {fakes::FakeHttp::text(202, "")};
        std::string method(o.at("method").as_string());
        bj::object result;
        if (method == "initialize") {
            result = {{"protocolVersion", o.at("params").at("protocolVersion")},
                      {"capabilities", {{"tools", bj::object{}}}},
                      {"serverInfo", {{"name", "tovik"}, {"version", "1"}}}};
        } else if (method == "tools/list") {
            result = {{"tools",
                       bj::array{{{"name", "echo"},
                                  {"description", "Echo a text back"},
                                  {"inputSchema",
                                   {{"type", "object"},
                                    {"properties", {{"text", {{"type", "string"}}}}},
                                    {"required", bj::array{"text"}}}}}}}};
        } else if (method == "tools/call") {
            std::string text(o.at("params").at("arguments").at("text").as_string());
            {
                std::lock_guard lock(mutex_);
                calls_.push_back(std::string(req[boost::beast::http::field::authorization]) + " " + text);
            }
            result = {{"content", bj::array{{{"type", "text"}, {"text", "echo: " + text}}}}};
        }
        bj::object reply{{"jsonrpc", "2.0"}, {"id", o.at("id")}, {"result", std::move(result)}};
        return {fakes::FakeHttp::json(200, bj::serialize(reply))};
    }

    mutable std::mutex mutex_;
    std::vector<std::string> calls_;
    fakes::FakeHttp http_;
};

bj::object first_page() {
    bj::object p;
    p["cursor"] = nullptr;
    return p;
}

awaitable<void> ask_models(std::shared_ptr<Host> host, std::vector<std::string>& errors, int& done) {
    auto r = co_await host->request("model/list", first_page());
    errors.push_back(r ? std::string("answered") : r.error().full());
    ++done;
}

class CodexE2e : public ::testing::Test {
protected:
    void SetUp() override {
        codex_ = e2e::codex_program();
        // Anything that tries an outside host fails at once on a closed loopback port.
        ::setenv("HTTPS_PROXY", "http://127.0.0.1:9", 1);
        ::setenv("HTTP_PROXY", "http://127.0.0.1:9", 1);
        ::setenv("NO_PROXY", "127.0.0.1,localhost", 1);
        profile_.id = "e2e";
        profile_.name = "e2e";
        profile_.runtimes = {RuntimeKind::codex};
        profile_.runtime = RuntimeKind::codex;
        profile_.home = work_.path() / "home";
        profile_.envs["codex"] = {{"FAKE_KEY", "fake-key"}};
        fs::create_directories(profile_.home);
        e2e::write_codex_config(profile_.home, model_.base_url());
        fs::create_directories(work_.path() / "project");
        auto store = store::Store::open(":memory:");
        ASSERT_TRUE(store) << store.error().full();
        store_ = *store;
    }

    OpenRequest request() const {
        OpenRequest r;
        r.profile = std::make_shared<const config::Profile>(profile_);
        r.cwd = (work_.path() / "project").string();
        r.instructions = "Answer briefly.";
        r.mcp_token = "session-token";
        r.mcp_url = mcp_.url();
        r.route = "c:1:2";
        return r;
    }

    template <class Body>
    void run(Body body) {
        testing::run_async(
            [&](asio::io_context& io) -> awaitable<void> {
                auto driver = std::make_shared<CodexDriver>(io.get_executor(), store_, codex_,
                                                            work_.path() / "skills");
                co_await body(*driver);
                co_await driver->shutdown();
            },
            std::chrono::seconds(240));
    }

    orvane::testing::TempDir work_{e2e::work_base()};
    FakeResponses model_;
    FakeMcp mcp_;
    config::Profile profile_;
    std::string codex_;
    std::shared_ptr<store::Store> store_;
};

TEST_F(CodexE2e, TurnsSteerInterruptAndModels) {
    run([&](CodexDriver& driver) -> awaitable<void> {
        Events events(co_await asio::this_coro::executor);
        auto session = co_await open_session(driver, request(), events);
        if (!session) co_return;
        EXPECT_FALSE(session->id().empty());

        // A turn with text: the answer streams as live deltas and the turn completes.
        model_.push(ModelReply::text({"Hello ", "there"}));
        auto prompted = co_await session->prompt("say hello");
        EXPECT_TRUE(prompted) << prompted.error().full();
        EXPECT_TRUE(co_await events.until("turn ended completed"));
        EXPECT_EQ(events.text(), "Hello there");
        EXPECT_FALSE(events.saw("turn started")) << "a prompted turn is not announced again";
        EXPECT_FALSE(session->busy());
        auto first = model_.requests().at(0);
        EXPECT_EQ(fakes::user_texts(first).back(), "say hello");
        EXPECT_NE(bj::serialize(first).find("Answer briefly."), std::string::npos);

        // A second turn calls the station's MCP tool with the session's token: the thread's
        // configuration is enough for the app-server to run it without asking.
        events.clear();
        model_.push(ModelReply::call("echo", "mcp__tovik", {{"text", "ping"}}));
        model_.push(ModelReply::text({"done"}));
        prompted = co_await session->prompt("use the tool");
        EXPECT_TRUE(prompted) << prompted.error().full();
        EXPECT_TRUE(co_await events.until("turn ended completed"));
        EXPECT_EQ(mcp_.calls(), std::vector<std::string>{"Bearer session-token ping"});
        EXPECT_NE(events.dump().find(" tool tovik.echo {\n  \"text\": \"ping\"\n}"), std::string::npos)
            << events.dump();

        // Steering a running turn: the text reaches the model's next request of that turn.
        events.clear();
        std::size_t before = model_.requests().size();
        model_.push(ModelReply::hanging({"working"}));
        model_.push(ModelReply::text({"steered"}));
        prompted = co_await session->prompt("a long task");
        EXPECT_TRUE(prompted) << prompted.error().full();
        EXPECT_TRUE(model_.wait_requests(before + 1));
        EXPECT_TRUE(co_await session->steer("and one more thing"));
        model_.release();
        EXPECT_TRUE(co_await events.until("turn ended completed"));
        auto steered = model_.requests().back();
        EXPECT_EQ(fakes::user_texts(steered).back(), "and one more thing");
        EXPECT_FALSE(co_await session->steer("too late")) << "nothing runs now";

        // Interrupting a running turn ends it aborted.
        events.clear();
        before = model_.requests().size();
        model_.push(ModelReply::hanging({"thinking"}));
        prompted = co_await session->prompt("another long task");
        EXPECT_TRUE(prompted) << prompted.error().full();
        EXPECT_TRUE(model_.wait_requests(before + 1));
        co_await session->abort();
        EXPECT_TRUE(co_await events.until("turn ended aborted"));
        EXPECT_FALSE(session->busy());

        // The model list comes from the app-server, sorted, with effort levels.
        auto models = co_await driver.models(profile_);
        EXPECT_TRUE(models) << models.error().full();
        if (models) {
            EXPECT_FALSE(models->names.empty());
            EXPECT_TRUE(std::is_sorted(models->names.begin(), models->names.end()));
            EXPECT_FALSE(models->efforts.empty());
        }
        // Without a ChatGPT login the app-server refuses the rate limits; its error passes through.
        auto limits = co_await driver.rate_limits(profile_);
        EXPECT_FALSE(limits);
        EXPECT_TRUE(error_of(limits).starts_with("codex {")) << error_of(limits);

        co_await session->dispose();
        EXPECT_EQ(model_.other_requests(), std::vector<std::string>{});
    });
}

TEST_F(CodexE2e, KillFailsWaitingRequestsAndTheNextCallStartsAnew) {
    run([&](CodexDriver& driver) -> awaitable<void> {
        Events events(co_await asio::this_coro::executor);
        auto session = co_await open_session(driver, request(), events);
        if (!session) co_return;
        model_.push(ModelReply::hanging({"busy"}));
        auto prompted = co_await session->prompt("run until killed");
        EXPECT_TRUE(prompted) << prompted.error().full();
        EXPECT_TRUE(model_.wait_requests(1));

        auto host = co_await driver.current_host(profile_.id);
        // Stopped, the app-server answers nothing: these requests are all still waiting when it dies.
        ::kill(-host->process()->pgid(), SIGSTOP);
        auto ex = co_await asio::this_coro::executor;
        std::vector<std::string> errors;
        int done = 0;
        for (int i = 0; i < 3; ++i) asio::co_spawn(ex, ask_models(host, errors, done), asio::detached);
        EXPECT_TRUE(co_await orvane::testing::eventually([&] { return host->pending().size() == 3u; }, std::chrono::seconds(20),
                                                 asio::use_awaitable));
        ::kill(-host->process()->pgid(), SIGKILL);
        ::kill(-host->process()->pgid(), SIGCONT);
        EXPECT_TRUE(co_await orvane::testing::eventually([&] { return done == 3; }, std::chrono::seconds(20), asio::use_awaitable));
        EXPECT_EQ(errors, std::vector<std::string>(3, "codex app-server exited (SIGKILL)"));
        EXPECT_TRUE(co_await events.until("exited codex app-server exited (SIGKILL)"));
        EXPECT_TRUE(events.saw("turn ended failed exited: codex app-server exited (SIGKILL)")) << events.dump();

        auto late = co_await host->request("model/list", first_page());
        EXPECT_FALSE(late);
        EXPECT_EQ(error_of(late), "codex app-server is not running");
        auto closed = co_await session->prompt("again");
        EXPECT_FALSE(closed);
        EXPECT_EQ(error_of(closed), "codex session is closed");

        auto fresh = co_await driver.host(profile_);
        EXPECT_TRUE(fresh) << fresh.error().full();
        EXPECT_TRUE(fresh && fresh->get() != host.get() && (*fresh)->ready);
    });
}

TEST_F(CodexE2e, HandOverToANextDriverAndResume) {
    run([&](CodexDriver& driver) -> awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        Events events(ex);
        auto session = co_await open_session(driver, request(), events);
        if (!session) co_return;
        model_.push(ModelReply::text({"first answer"}));
        EXPECT_TRUE(co_await session->prompt("remember the word apricot"));
        EXPECT_TRUE(co_await events.until("turn ended completed"));

        // The app-server and the thread go over to a next driver, as to the next binary.
        auto hosts = co_await driver.hand_off();
        EXPECT_TRUE(hosts) << error_of(hosts);
        auto thread = co_await session->hand_off();
        EXPECT_TRUE(thread) << error_of(thread);
        if (!hosts || !thread) co_return;
        auto next = std::make_shared<CodexDriver>(ex, store_, codex_, work_.path() / "skills");
        EXPECT_TRUE(co_await next->adopt(*hosts));
        Events later(ex);
        auto taken = co_await next->adopt_session(*thread, later.sender());
        EXPECT_TRUE(taken) << error_of(taken);
        if (taken) {
            model_.push(ModelReply::text({"still here"}));
            EXPECT_TRUE(co_await (*taken)->prompt("are you there?"));
            EXPECT_TRUE(co_await later.until("turn ended completed")) << later.dump();
            EXPECT_EQ(later.text(), "still here");
            co_await (*taken)->dispose();
        }

        // A new thread resumed from the old one's id carries its history.
        auto resume = request();
        resume.resume = session->id();
        Events again(ex);
        auto resumed = co_await next->open(resume, again.sender());
        EXPECT_TRUE(resumed) << error_of(resumed);
        if (resumed) {
            EXPECT_EQ((*resumed)->id(), session->id());
            model_.push(ModelReply::text({"apricot"}));
            EXPECT_TRUE(co_await (*resumed)->prompt("which word?"));
            EXPECT_TRUE(co_await again.until("turn ended completed")) << again.dump();
            auto texts = fakes::user_texts(model_.requests().back());
            EXPECT_NE(std::find(texts.begin(), texts.end(), "remember the word apricot"), texts.end());
            co_await (*resumed)->dispose();
        }
        co_await next->shutdown();
    });
}

}  // namespace
}  // namespace orvane::runtime::codex
