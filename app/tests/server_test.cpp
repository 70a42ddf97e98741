// The application's share of a hand-over: what a start takes up from the previous binary, and
// hand-offs abandoned (a request under way, sessions that do not settle, a driver that refuses)
// that leave the application as it was.
#include "server.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <boost/asio/thread_pool.hpp>

#include <fstream>
#include <future>

#include "asio_test.hpp"
#include "base/posix.hpp"
#include "data_dir.hpp"
#include "eventually.hpp"
#include "handoff.hpp"
#include "log_capture.hpp"
#include "hub/hub.hpp"
#include "ports.hpp"
#include "runtime/codex.hpp"
#include "process_run.hpp"
#include "session_row.hpp"
#include "start_args.hpp"

namespace orvane::server {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

bool has_line(const testing::LogCapture& log, std::string_view text) {
    for (const auto& l : log.lines())
        if (l.find(text) != std::string::npos) return true;
    return false;
}

class ServerHandOver : public ::testing::Test, protected testing::Loop {
protected:
    ServerHandOver() { std::ofstream(data / "config.json") << R"({"http":{"port":0}})"; }
    ~ServerHandOver() override { pool.join(); }

    Result<std::shared_ptr<App>> start(std::optional<handoff_file::HandedApp> handed) {
        auto args = testing::start_args(data, pool);
        args.handed = std::move(handed);
        return run(App::start(std::move(args)));
    }
    static std::uint16_t port_of(const App& app) {
        return static_cast<std::uint16_t>(std::stoi(app.mcp_url().substr(app.mcp_url().rfind(':') + 1)));
    }

    testing::TempDir dir;
    fs::path data = dir.path();
    asio::thread_pool pool{2};
};

TEST_F(ServerHandOver, TakesUpWhatItCanAndSaysWhyForTheRest) {
    {
        auto store = store::Store::open(data_dir::Layout{data}.database().string());
        ASSERT_TRUE(store) << store.error().full();
        ASSERT_TRUE((*store)->insert_session(testing::session_row("kept")));
        // Groups that are not ours any more: forgotten, unless the hand-over names them.
        ASSERT_TRUE((*store)->record_process(424242, 1, "claude", "named"));
        ASSERT_TRUE((*store)->record_process(434343, 1, "claude", "stale"));
    }
    handoff_file::HandedApp handed;
    handed.mcp = 987;  // not an open descriptor
    session::HandedSession gone;
    gone.key = "gone";
    gone.agent = boost::json::object{{"pgid", 424242}, {"stdout", 9}};
    session::HandedSession kept;
    kept.key = "kept";
    kept.agent = nullptr;
    kept.notices = {"a job ended"};
    handed.hub.sessions = {gone, kept};

    testing::LogCapture log;
    auto app = start(std::move(handed));
    ASSERT_TRUE(app) << app.error().full();
    EXPECT_TRUE(has_line(log, "the MCP endpoint's socket handed over could not be taken up; listening anew "
                              "error=\"descriptor 987 was not handed over\""));
    EXPECT_TRUE(has_line(log, "session handed over could not be taken up; it resumes the usual way session=gone "
                              "error=\"session gone is gone\""));
    EXPECT_TRUE(has_line(log, "session taken up from the previous binary session=kept with_agent=false"));
    auto rows = (*app)->store()->list_processes();
    ASSERT_TRUE(rows);
    std::vector<std::int64_t> pgids;
    for (const auto& r : *rows) pgids.push_back(r.pgid);
    EXPECT_EQ(pgids, std::vector<std::int64_t>{424242});
    run((*app)->shutdown());
}

TEST_F(ServerHandOver, AHandedListenerIsServedAsItIs) {
    auto listener = ports::listen(io.get_executor(), "127.0.0.1", 0);
    ASSERT_TRUE(listener);
    const auto port = listener->local_endpoint().port();
    auto fd = posix::dup_for_exec(listener->native_handle());
    ASSERT_TRUE(fd);
    handoff_file::HandedApp handed;
    handed.mcp = *fd;
    testing::LogCapture log;
    auto app = start(std::move(handed));
    ASSERT_TRUE(app) << app.error().full();
    EXPECT_EQ(port_of(**app), port);
    for (const auto& l : log.lines()) {
        EXPECT_EQ(l.find("usual port"), std::string::npos) << l;
        EXPECT_EQ(l.find("could not be taken up"), std::string::npos) << l;
    }
    run((*app)->shutdown());
}

TEST_F(ServerHandOver, ARequestStillArrivingDoesNotHoldTheHandOff) {
    auto app = start(std::nullopt);
    ASSERT_TRUE(app) << app.error().full();
    const auto port = port_of(**app);
    // A request whose body never ends: it reached no service, and is cut at the pause.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    const std::string head = "POST /health HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n{";
    ASSERT_EQ(::write(fd, head.data(), head.size()), static_cast<ssize_t>(head.size()));
    while ((*app)->mcp()->in_flight() == 0) step();

    // Far less than the body's own limit of 60 s.
    auto handed = run((*app)->hand_off(std::chrono::seconds(20), std::chrono::seconds(1)));
    ASSERT_TRUE(handed) << handed.error().full();
    EXPECT_EQ((*app)->mcp()->connections(), 0u);
    char c = 0;
    EXPECT_LE(::read(fd, &c, 1), 0) << "cut without an answer";
    ::close(fd);
    if (handed->mcp) ::close(*handed->mcp);
    run((*app)->shutdown());
}

// In a workspace, with one Codex profile "p" whose app-server is the scripted stand-in, leaving
// the methods of `hang` unanswered; it notes every line it reads in "codex.log".
class ServerHandOverCodex : public ServerHandOver {
protected:
    Result<std::shared_ptr<App>> start_with(const std::string& hang) {
        fs::create_directories(bin);
        fs::create_symlink(ORVANE_FAKE_CODEX, bin / "codex");
        fs::create_directories(data / "mesh");
        std::ofstream(data / "mesh" / "cloud.json") << R"({"station":"s1","workspace":"w1"})";
        boost::json::object env{{"PATH", bin.string() + ":/usr/bin:/bin"},
                                {"FAKE_CODEX_HANG", hang},
                                {"FAKE_CODEX_LOG", codex_log.string()}};
        boost::json::object profile{{"id", "p"}, {"name", "P"}, {"runtime", "codex"},
                                    {"access", {{"kind", "env"}}}, {"home", (data / "homes" / "p").string()},
                                    {"env", env}};
        boost::json::object config{{"http", {{"port", 0}}},
                                   {"agentHome", (data / "agents").string()},
                                   {"profiles", boost::json::array{profile}}};
        std::ofstream(data / "config.json") << boost::json::serialize(config);
        return start(std::nullopt);
    }
    bool codex_read(std::string_view method) {
        return testing::slurp(codex_log.string()).find("\"method\":\"" + std::string(method) + "\"") !=
               std::string::npos;
    }
    // The application's door answers /health again, while the loop serves it.
    bool door_answers(const App& app) {
        auto answer = std::async(std::launch::async, [port = port_of(app)] {
            return testing::http_get(port, "/health");
        });
        if (!until([&] { return answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
                   std::chrono::seconds(20)))
            return false;
        return answer.get().starts_with("HTTP/1.1 200 ");
    }

    fs::path bin = data / "bin";
    fs::path codex_log = data / "codex.log";
};

TEST_F(ServerHandOverCodex, SessionsThatDoNotSettleAbandonTheHandOffAndReleaseTheHold) {
    auto app = start_with("thread/start");
    ASSERT_TRUE(app) << app.error().full();
    const fs::path workspace = data / "w";
    fs::create_directories(workspace);
    auto row = testing::session_row("busy");
    row.runtime = "codex";
    row.profile = "p";
    row.workspace = workspace.string();
    ASSERT_TRUE((*app)->store()->insert_session(row));
    auto actor = (*app)->hub()->actor(row);
    ASSERT_TRUE(actor) << actor.error().full();
    // Opening its thread never ends: the warm stays in flight.
    (void)(*actor)->warm();
    ASSERT_TRUE(until([&] { return codex_read("thread/start"); }, std::chrono::seconds(20)));

    testing::LogCapture log;
    auto handed = run((*app)->hand_off(std::chrono::seconds(5), std::chrono::seconds(1)));
    ASSERT_FALSE(handed);
    EXPECT_EQ(handed.error().full(), "sessions did not settle within 1 s");
    EXPECT_FALSE((*app)->hub()->held());
    EXPECT_TRUE((*app)->up());
    EXPECT_TRUE(door_answers(**app));
    EXPECT_FALSE(has_line(log, "handed over"));
    run((*app)->shutdown());
}

TEST_F(ServerHandOverCodex, ClaudeGivingNullAndCodexFailingAbandonTheHandOff) {
    auto app = start_with("account/rateLimits/read");
    ASSERT_TRUE(app) << app.error().full();
    // The app-server owes a reply that never comes: Codex cannot hand it over.
    auto codex = std::dynamic_pointer_cast<runtime::codex::CodexDriver>((*app)->drivers().at(1));
    ASSERT_TRUE(codex);
    const auto profile = (*app)->settings()->config()->profiles.at(0);
    asio::co_spawn(io, [codex, profile]() -> asio::awaitable<void> { (void)co_await codex->rate_limits(profile); },
                   asio::detached);
    ASSERT_TRUE(until([&] { return codex_read("account/rateLimits/read"); }, std::chrono::seconds(20)));

    auto handed = run((*app)->hand_off(std::chrono::seconds(5), std::chrono::seconds(5)));
    ASSERT_FALSE(handed);
    EXPECT_EQ(handed.error().full(), "codex would not hand over: codex app-server p still owes replies");
    EXPECT_FALSE((*app)->hub()->held());
    EXPECT_TRUE((*app)->up());
    EXPECT_TRUE(door_answers(**app));
    run((*app)->shutdown());
}

}  // namespace
}  // namespace orvane::server
