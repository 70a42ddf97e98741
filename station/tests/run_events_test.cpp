// The event stream of a running application, read frame by frame through the admin entry: the
// live replay of a followed session, one overview per stream after a profile edit, no host facts
// without their source, and a client that goes is taken out at the next send.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/json.hpp>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "admin/admin.hpp"
#include "admin/events.hpp"
#include "admin_client.hpp"
#include "eventually.hpp"
#include "process_run.hpp"
#include "session_row.hpp"
#include "station_dir.hpp"
#include "store.hpp"

namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using namespace orvane::testing;
using namespace std::chrono_literals;

constexpr std::string_view kConfig = R"({"http":{"port":0},
  "connects":[{"id":"c1","bind":{"runtime":"claude"}}],
  "profiles":[{"id":"p","runtime":"claude","access":{"kind":"subscription"},"home":"homes/p"}]})";

// The data of every frame of the event, in order.
std::vector<bj::value> data_of(const OpenStream& s, std::string_view name) {
    std::vector<bj::value> out;
    const std::string head = "event: " + std::string(name) + "\ndata: ";
    for (const auto& f : s.frames)
        if (f.starts_with(head)) out.push_back(bj::parse(f.substr(head.size())));
    return out;
}

std::size_t clients(AdminClient& c) {
    auto& events = *c.app().admin()->events;
    return events.clients.size();
}

TEST(RunEvents, StreamsFollowLiveSessionsAndProfileEditsAndLoseClientsThatGo) {
    AdminClient client{std::string(kConfig)};
    ASSERT_TRUE(client.app().store()->insert_session(session_row("K")));
    const auto a = viewer("a@x.test", "member");
    const auto b = viewer("b@x.test", "member");

    auto live = client.open_stream("/admin/api/events?live=K&live=gone&host=1", a);
    auto a2 = client.open_stream("/admin/api/events", a);
    auto b1 = client.open_stream("/admin/api/events", b);
    EXPECT_EQ(live->status, 200u);
    ASSERT_GE(live->headers.size(), 4u);
    EXPECT_EQ(live->headers[0], (std::pair<std::string, std::string>{"content-type", "text/event-stream"}));
    ASSERT_TRUE(client.loop.until([&] { return !data_of(*live, "live").empty(); }));
    EXPECT_EQ(live->frames.front(), "retry: 3000\n\n");
    const auto replay = data_of(*live, "live");
    ASSERT_EQ(replay.size(), 1u) << "the unknown session is left out";
    EXPECT_EQ(bj::serialize(replay.front()), R"({"type":"steps","steps":[],"phase":null,"key":"K"})");

    // A profile edit: one overview on each stream, of its own member.
    ASSERT_TRUE(client.loop.until([&] { return clients(client) == 3; }));
    const std::size_t before[] = {data_of(*live, "overview").size(), data_of(*a2, "overview").size(),
                                  data_of(*b1, "overview").size()};
    auto put = client.request("PUT", "/admin/api/profiles/p", a, R"({"name":"P"})");
    ASSERT_EQ(put.status, 200u) << put.body;
    ASSERT_TRUE(client.loop.until([&] {
        return data_of(*live, "overview").size() > before[0] && data_of(*a2, "overview").size() > before[1] &&
               data_of(*b1, "overview").size() > before[2];
    }));
    EXPECT_EQ(data_of(*live, "overview").back().at("viewer").at("email"), "a@x.test");
    EXPECT_EQ(data_of(*b1, "overview").back().at("viewer").at("email"), "b@x.test");
    EXPECT_TRUE(data_of(*live, "host").empty()) << "no host facts without their source";

    // A client that goes leaves the list at the next send.
    a2->close();
    ASSERT_TRUE(client.loop.until([&] { return a2->ended; }));
    client.app().admin()->events->send_all("usage", bj::object{});
    EXPECT_EQ(clients(client), 2u);
    ASSERT_TRUE(client.loop.until([&] { return live->count("event: usage\n") == 1 && b1->count("event: usage\n") == 1; }));
}

std::string stream_viewer_header(std::string_view email) {
    return R"(x-test-viewer: {"sub":"s","email":")" + std::string(email) +
           R"(","name":"","role":"member","workspace":"w","device":"d"})";
}

DoorStream follow(unsigned short door, const fs::path& dir, std::string_view email, std::string name) {
    return door_follow(door, "/admin/api/events", stream_viewer_header(email), dir, std::move(name));
}

TEST(RunEvents, CurlStreamsOfARunningStationGetTheirOverviewsAndThePing) {
    StationDir r(station_test_program());
    fs::create_directories(r.data());
    std::ofstream(r.data() / "config.json") << kConfig;
    auto running = start(r.launch({"--port", "0"}));
    ASSERT_TRUE(r.wait_up(running.pid));
    auto door = r.test_door();
    ASSERT_TRUE(door);

    std::vector<DoorStream> curls;
    curls.push_back(follow(*door, r.dir.path(), "a@x.test", "a1"));
    curls.push_back(follow(*door, r.dir.path(), "a@x.test", "a2"));
    curls.push_back(follow(*door, r.dir.path(), "b@x.test", "b1"));
    for (auto& c : curls) ASSERT_TRUE(eventually([&] { return c.text().starts_with("retry: 3000\n\n"); })) << c.out;
    const auto head = slurp((r.dir.path() / "a1.head").string());
    EXPECT_NE(head.find("content-type: text/event-stream"), std::string::npos) << head;
    EXPECT_NE(head.find("x-accel-buffering: no"), std::string::npos) << head;

    std::vector<std::size_t> before;
    for (auto& c : curls) before.push_back(c.count("event: overview\n"));
    const fs::path body = r.dir.path() / "body.json";
    std::ofstream(body) << R"({"name":"P"})";
    auto put = run(Launch{.args = {"/usr/bin/curl", "-s", "--max-time", "30", "-o", "/dev/null", "-w", "%{http_code}",
                                   "-X", "PUT", "-H", stream_viewer_header("a@x.test"), "--data-binary", "@" + body.string(),
                                   "http://127.0.0.1:" + std::to_string(*door) + "/admin/api/profiles/p"}});
    EXPECT_EQ(put.out, "200");
    for (std::size_t i = 0; i < curls.size(); ++i)
        ASSERT_TRUE(eventually([&] { return curls[i].count("event: overview\n") > before[i]; })) << curls[i].out;
    EXPECT_NE(curls[2].text().find(R"("email":"b@x.test")"), std::string::npos);
    EXPECT_EQ(curls[2].text().find(R"("email":"a@x.test")"), std::string::npos);

    // The keep-alive comes 25 s after the ticker started: waited for once, here.
    for (auto& c : curls) ASSERT_TRUE(eventually([&] { return c.count(": ping\n\n") >= 1; }, 60s)) << c.out;

    for (auto& c : curls) {
        ::kill(c.running.pid, SIGKILL);
        finish(c.running);
    }
    ::kill(running.pid, SIGTERM);
    auto o = finish(running);
    EXPECT_EQ(o.status, 0) << o.err;
}

// A plain TCP client on the door: a small receive buffer, the request sent, nothing ever read.
int never_reading(unsigned short door, const std::string& target, std::string_view email) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int small = 4096;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(door);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return -1;
    const std::string request =
        "GET " + target + " HTTP/1.1\r\nhost: orvane\r\n" + stream_viewer_header(email) + "\r\n\r\n";
    if (::write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) return -1;
    return fd;
}

TEST(RunEvents, AReaderThatNeverReadsIsEndedAtItsBoundWhileAnotherStreamGoesOn) {
    StationDir r(station_test_program());
    fs::create_directories(r.data());
    std::ofstream(r.data() / "config.json") << kConfig;
    // A job whose log holds 1,000 lines of 1,000 bytes: each follow of it sends its tail (64 KiB)
    // at once and again each second the log grew. A stream following it 400 times is sent about
    // 25 MiB a second, past what the sockets hold and then past the stream's 64 MiB.
    const fs::path log = r.dir.path() / "job.log";
    {
        std::ofstream out(log);
        for (int i = 0; i < 1000; ++i) out << std::string(999, 'x') << '\n';
        auto store = orvane::store::Store::open((r.data() / "tovik.db").string());
        ASSERT_TRUE(store) << store.error().full();
        ASSERT_TRUE((*store)->insert_session(session_row("K")));
        orvane::store::JobRow job{.id = "j1", .session = "K", .name = "big", .command = "true", .cwd = "/w",
                                  .token = "token-j1", .state = "exited", .started_at = 1};
        job.log = log.string();
        ASSERT_TRUE((*store)->insert_job(job));
    }
    const fs::path output = r.dir.path() / "station.log";
    const int output_fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(output_fd, 0);
    auto launch = r.launch({"--port", "0"});
    launch.output_fd = output_fd;
    auto running = start(launch);
    ::close(output_fd);
    ASSERT_TRUE(r.wait_up(running.pid));
    auto door = r.test_door();
    ASSERT_TRUE(door);

    auto other = follow(*door, r.dir.path(), "b@x.test", "b1");
    ASSERT_TRUE(eventually([&] { return other.text().starts_with("retry: 3000\n\n"); }));
    std::string target = "/admin/api/events?";
    for (int i = 0; i < 400; ++i) target += "job=j1&";
    const int slow = never_reading(*door, target, "a@x.test");
    ASSERT_GE(slow, 0);
    ASSERT_TRUE(eventually([&] {
        std::ofstream(log, std::ios::app) << "more\n";
        return slurp(output.string()).find("event stream ended: client too slow") != std::string::npos;
    }, 60s)) << slurp(output.string());
    const auto said = slurp(output.string());
    const auto line = said.substr(said.find("event stream ended: client too slow"));
    EXPECT_NE(line.substr(0, line.find('\n')).find("viewer=a@x.test"), std::string::npos) << line;

    // The other stream goes on: a profile edit reaches it.
    const auto before = other.count("event: overview\n");
    auto [status, body] = door_send(*door, "PUT", "/admin/api/profiles/p", stream_viewer_header("a@x.test"), R"({"name":"P"})");
    EXPECT_EQ(status, 200) << body;
    ASSERT_TRUE(eventually([&] { return other.count("event: overview\n") > before; })) << other.out;

    ::close(slow);
    ::kill(other.running.pid, SIGKILL);
    finish(other.running);
    ::kill(running.pid, SIGTERM);
    EXPECT_EQ(finish(running).status, 0) << slurp(output.string());
}

}  // namespace
