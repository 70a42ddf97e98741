// The application's share of a hand-over: what a start takes up from the previous binary, and a
// hand-off abandoned while a request is under way.
#include "server.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <boost/asio/thread_pool.hpp>

#include <fstream>

#include "asio_test.hpp"
#include "base/posix.hpp"
#include "data_dir.hpp"
#include "eventually.hpp"
#include "handoff.hpp"
#include "log_capture.hpp"
#include "ports.hpp"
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

    Result<std::shared_ptr<App>> start(std::optional<handoff::HandedApp> handed) {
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
    handoff::HandedApp handed;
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
    handoff::HandedApp handed;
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

TEST_F(ServerHandOver, ARequestStillUnderWayAbandonsTheHandOffAndTheDoorAcceptsAgain) {
    auto app = start(std::nullopt);
    ASSERT_TRUE(app) << app.error().full();
    const auto port = port_of(**app);
    // A request whose body never ends: under way until the door gives up on it.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    const std::string head = "POST /mcp HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n{";
    ASSERT_EQ(::write(fd, head.data(), head.size()), static_cast<ssize_t>(head.size()));
    while ((*app)->mcp()->in_flight() == 0) step();

    auto handed = run((*app)->hand_off(std::chrono::seconds(1), std::chrono::seconds(1)));
    ASSERT_FALSE(handed);
    EXPECT_EQ(handed.error().full(), "requests still under way after 1 s");
    EXPECT_TRUE((*app)->up());
    EXPECT_TRUE((*app)->mcp()->running());
    ::close(fd);
    run((*app)->shutdown());
}

}  // namespace
}  // namespace orvane::server
