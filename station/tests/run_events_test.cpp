// The event stream of a running application, read frame by frame through the admin entry: the
// live replay of a followed session, one overview per stream after a profile edit, no host facts
// unasked, and a client that goes is taken out at once with its live subscriptions; and the streams of a running station read by curl: overviews and the ping, a
// Slack mention reaching a session, a job's growing log, a reader that never reads, twenty that
// never read a large session beside one that does, and a timeline over 64 MiB.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "admin/admin.hpp"
#include "admin/events.hpp"
#include "admin_client.hpp"
#include "eventually.hpp"
#include "fake_slack.hpp"
#include "hub/hub.hpp"
#include "live.hpp"
#include "process_run.hpp"
#include "session_row.hpp"
#include "slack_mention.hpp"
#include "station_dir.hpp"
#include "store.hpp"
#include "workspace_fixture.hpp"

namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using namespace orvane::testing;
using namespace std::chrono_literals;

constexpr std::string_view kConfig = R"({"http":{"port":0},
  "connects":[{"id":"c1","bind":{"runtime":"claude"}}],
  "profiles":[{"id":"p","runtime":"claude","access":{"kind":"subscription"},"home":"homes/p"}]})";

std::vector<bj::value> data_of(const OpenStream& s, std::string_view name) { return event_data(s.frames, name); }

std::size_t clients(AdminClient& c) {
    auto& events = *c.app().admin()->workings().features.events;
    return events.clients.size();
}

TEST(RunEvents, StreamsFollowLiveSessionsAndProfileEditsAndLoseClientsThatGo) {
    AdminClient client{std::string(kConfig)};
    ASSERT_TRUE(client.app().store()->insert_session(session_row("K")));
    const auto a = viewer("a@x.test", "member");
    const auto b = viewer("b@x.test", "member");

    auto live = client.open_stream("/admin/api/events?live=K&live=gone", a);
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
    EXPECT_TRUE(data_of(*live, "host").empty()) << "no host facts unasked";

    // A client that goes leaves the list at once; the next send reaches the others.
    a2->close();
    ASSERT_TRUE(client.loop.until([&] { return a2->ended; }));
    client.app().admin()->workings().features.events->send_all("usage", bj::object{});
    EXPECT_EQ(clients(client), 2u);
    ASSERT_TRUE(client.loop.until([&] { return live->count("event: usage\n") == 1 && b1->count("event: usage\n") == 1; }));
}

// A session of profile "p" whose runtime session `run` has a transcript of one entry: a watched
// one has a tail, which goes with its last subscription.
void session_with_transcript(AdminClient& client, const std::string& key, const std::string& run) {
    auto row = session_row(key);
    row.profile = "p";
    row.runtime_session_id = run;
    ASSERT_TRUE(client.app().store()->insert_session(row));
    const fs::path projects = client.dir.path() / "homes" / "p" / "projects" / "w";
    fs::create_directories(projects);
    std::ofstream(projects / (run + ".jsonl"))
        << R"({"type":"assistant","timestamp":"2026-01-01T00:00:00Z","message":{"content":[{"type":"text","text":"hi"}]}})"
        << "\n";
}

TEST(RunEvents, AClientWhoseStreamWentIsGoneAtOnceAndOnlyItsLiveSubscriptionsEnd) {
    AdminClient client{std::string(kConfig)};
    session_with_transcript(client, "K1", "run-1");
    session_with_transcript(client, "K2", "run-2");
    auto& events = *client.app().admin()->workings().features.events;
    auto& live = *client.app().hub()->live();

    auto going = client.open_stream("/admin/api/events?live=K1&live=K2", viewer("a@x.test", "member"));
    auto staying = client.open_stream("/admin/api/events?live=K1", viewer("b@x.test", "member"));
    // Each replay is a timeline, then the steps.
    ASSERT_TRUE(client.loop.until([&] { return going->count("event: live\n") >= 4 && staying->count("event: live\n") >= 2; }));
    ASSERT_EQ(clients(client), 2u);
    ASSERT_TRUE(live.tracked("K1"));
    ASSERT_TRUE(live.tracked("K2"));

    // The stream's going takes its client out at once, with nothing sent since.
    going->close();
    ASSERT_TRUE(client.loop.until([&] { return going->ended; }));
    EXPECT_EQ(clients(client), 1u);
    EXPECT_FALSE(live.tracked("K2")) << "the gone stream's subscription of K2 was its only one";
    EXPECT_TRUE(live.tracked("K1")) << "the other stream's subscription of K1 stays";

    // The staying stream still follows K1, and a later ping finds nothing more to take out.
    const auto lives = staying->count("event: live\n");
    live.event("K1", orvane::runtime::LiveEvent{orvane::runtime::LiveEvent::Phase{orvane::runtime::LivePhase::requesting}});
    ASSERT_TRUE(client.loop.until([&] { return staying->count("event: live\n") == lives + 1; }));
    EXPECT_EQ(bj::serialize(data_of(*staying, "live").back()),
              R"({"type":"step","event":{"kind":"phase","phase":"requesting"},"key":"K1"})");
    // The ticker's next ping: its step, run with the last ping 25 s ago.
    const auto pings = staying->count(": ping\n\n");
    auto last_ping = events.time.now() - orvane::admin::events::kPingEvery;
    auto last_host = events.time.now();
    client.loop.run(events.tick(last_ping, last_host));
    ASSERT_TRUE(client.loop.until([&] { return staying->count(": ping\n\n") > pings; }));
    EXPECT_EQ(clients(client), 1u);
    EXPECT_TRUE(live.tracked("K1"));
}

std::string stream_viewer_header(std::string_view email) {
    return R"(x-test-viewer: {"sub":"s","email":")" + std::string(email) +
           R"(","name":"","role":"member","workspace":"w","device":"d"})";
}

DoorStream follow(unsigned short door, const fs::path& dir, std::string_view email, std::string name) {
    return door_follow(door, "/admin/api/events", stream_viewer_header(email), dir, std::move(name));
}

// Kills the curls, stops the station and checks that it stopped cleanly.
void stop_all(std::vector<DoorStream>& curls, Running& running) {
    for (auto& c : curls) {
        ::kill(c.running.pid, SIGKILL);
        finish(c.running);
    }
    ::kill(running.pid, SIGTERM);
    auto o = finish(running);
    EXPECT_EQ(o.status, 0) << o.err;
}

// Three curl streams, two of member a and one of b, each past its retry advice.
std::vector<DoorStream> three_streams(unsigned short door, const fs::path& dir) {
    std::vector<DoorStream> curls;
    for (auto [email, name] : {std::pair{"a@x.test", "a1"}, {"a@x.test", "a2"}, {"b@x.test", "b1"}})
        curls.push_back(follow(door, dir, email, name));
    for (auto& c : curls)
        EXPECT_TRUE(eventually([&] { return c.text().starts_with("retry: 3000\n\n"); })) << c.out;
    return curls;
}

TEST(RunEvents, CurlStreamsOfARunningStationGetTheirOverviewsAndThePing) {
    StationDir r(station_test_program());
    fs::create_directories(r.data());
    std::ofstream(r.data() / "config.json") << kConfig;
    auto running = start(r.launch({"--port", "0"}));
    ASSERT_TRUE(r.wait_up(running.pid));
    auto door = r.test_door();
    ASSERT_TRUE(door);

    auto curls = three_streams(*door, r.dir.path());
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
    stop_all(curls, running);
}

// What a stream was told of the mention: the thread that holds the person's message, the chat
// row whose origin is that Slack thread (naming its session) and that session's own event.
struct Told {
    std::optional<bj::value> thread, chat, session;
};
Told told(const DoorStream& s) {
    namespace mention = orvane::testing::slack_mention;
    Told t;
    const auto frames = s.frames();
    for (const auto& d : event_data(frames, "thread"))
        for (const auto& e : d.at("entries").as_array())
            if (e.at("authorKind") == "person" && e.at("text") == mention::kAsk) t.thread = d.at("id");
    for (const auto& d : event_data(frames, "chat")) {
        const auto& origin = d.at("origin");
        if (origin.is_object() && origin.at("channel") == mention::kChannel && origin.at("threadTs") == mention::kTs)
            t.chat = d;
    }
    if (!t.chat) return t;
    for (const auto& d : event_data(frames, "session"))
        if (d.at("key") == t.chat->at("session")) t.session = d;
    return t;
}

TEST(RunEvents, AMentionReachingASessionIsSentAsThreadSessionAndChatOnEveryMembersStreams) {
    namespace mention = orvane::testing::slack_mention;
    orvane::fakes::FakeSlack slack;
    mention::prime(slack);
    StationDir r(station_test_program());
    fs::create_directories(r.data());
    bj::object connect{{"id", "c1"},
                       {"slack", {{"appToken", "xapp-1-A1-proof"}, {"botToken", mention::kBotToken}}},
                       {"bind", {{"runtime", "claude"}, {"profile", "p"}}}};
    // No agent tool on the profile's PATH: the session's turn fails at once, after the events.
    bj::object profile{{"id", "p"}, {"runtime", "claude"}, {"access", {{"kind", "subscription"}}},
                       {"home", "homes/p"}, {"env", {{"PATH", "/nowhere"}}}};
    std::ofstream(r.data() / "config.json") << bj::serialize(bj::object{
        {"http", {{"port", 0}}}, {"connects", bj::array{connect}}, {"profiles", bj::array{profile}}});
    join_workspace(r.data());
    auto running = start(mention::launch(r, slack));
    ASSERT_TRUE(r.wait_up(running.pid));
    auto door = r.test_door();
    ASSERT_TRUE(door);
    ASSERT_TRUE(eventually([&] { return slack.socket().open(); }, 30s)) << "the connect never opened its socket";
    auto curls = three_streams(*door, r.dir.path());

    mention::mention(slack.socket());
    for (auto& c : curls) {
        ASSERT_TRUE(eventually([&] {
            auto t = told(c);
            return t.thread && t.session;
        }, 60s)) << c.out << "\n" << c.text();
    }
    // The same thread and session on every stream.
    const auto first = told(curls[0]);
    for (auto& c : curls) {
        const auto t = told(c);
        EXPECT_EQ(*t.thread, *first.thread);
        EXPECT_EQ(t.session->at("key"), first.chat->at("session"));
        EXPECT_EQ(t.session->at("firstText"), mention::kAsk);
    }
    stop_all(curls, running);
}

TEST(RunEvents, AFollowedJobsLogIsSentOnceThenAgainAfterItsCommandWroteMore) {
    StationDir r(station_test_program());
    fs::create_directories(r.data());
    std::ofstream(r.data() / "config.json") << kConfig;
    join_workspace(r.data());
    const fs::path work = r.dir.path() / "work";
    fs::create_directories(work);
    {
        auto store = orvane::store::Store::open((r.data() / "tovik.db").string());
        ASSERT_TRUE(store) << store.error().full();
        auto row = session_row("K");
        row.workspace = work.string();
        ASSERT_TRUE((*store)->insert_session(row));
    }
    const fs::path output = r.dir.path() / "station.log";
    auto running = start_logged(r.launch({"--port", "0"}), output);
    ASSERT_TRUE(r.wait_up(running.pid));
    auto door = r.test_door();
    ASSERT_TRUE(door);
    // The agents' door, as the station names it.
    std::optional<unsigned short> mcp;
    ASSERT_TRUE(eventually([&] { return (mcp = mcp_port_in(output)).has_value(); })) << slurp(output.string());
    const std::string mcp_port = std::to_string(*mcp);

    // A call of the session's agent to one of its tools.
    auto tool = [&](const std::string& name, bj::object arguments) {
        const std::string call = bj::serialize(bj::object{{"jsonrpc", "2.0"},
                                                          {"id", 1},
                                                          {"method", "tools/call"},
                                                          {"params", {{"name", name}, {"arguments", arguments}}}});
        return run(Launch{.args = {"/usr/bin/curl", "-s", "--max-time", "30", "-H", "authorization: Bearer token-K", "-H",
                                   "content-type: application/json", "--data-binary", call,
                                   "http://127.0.0.1:" + mcp_port + "/mcp"}});
    };
    // A job the agent starts: its id as the store holds it.
    auto start_job = [&](const std::string& name, const std::string& command) -> std::string {
        auto said = tool("job_start", {{"name", name}, {"command", command}});
        auto store = orvane::store::Store::open((r.data() / "tovik.db").string());
        if (!store) return {};
        auto jobs = (*store)->list_jobs(std::string("K"));
        if (jobs)
            for (const auto& j : *jobs)
                if (j.name == name) return j.id;
        ADD_FAILURE() << name << " not started: " << said.out << said.err;
        return {};
    };
    // One line, then (a minute at most) a wait for the test's word, then another; and a clock: a
    // log that grows five times a second, sent at each of its stream's ticks.
    const auto grow = start_job("grow", "echo one; for i in $(seq 600); do [ -e go ] && break; sleep 0.1; done; echo two");
    const auto clock = start_job("clock", "for i in $(seq 300); do echo $i; sleep 0.2; done");
    ASSERT_FALSE(grow.empty());
    ASSERT_FALSE(clock.empty());

    std::vector<DoorStream> curls;
    curls.push_back(door_follow(*door, "/admin/api/events?job=" + grow + "&lines=1&job=" + clock + "&lines=0",
                                stream_viewer_header("a@x.test"), r.dir.path(), "a1"));
    // The texts of one job's "job-log" frames, in order.
    auto texts = [&](const std::string& id) {
        std::vector<std::string> out;
        for (const auto& d : event_data(curls[0].frames(), "job-log")) {
            if (d.at("id") != id.c_str()) continue;
            EXPECT_EQ(d.at("lines"), 1) << "\"lines\" 0 is taken as 1";
            out.emplace_back(d.at("text").as_string());
        }
        return out;
    };
    ASSERT_TRUE(eventually([&] { auto t = texts(grow); return !t.empty() && t.back() == "one"; })) << curls[0].text();
    // Three ticks of the clock's follower later, the unchanged log was not sent again.
    const auto ticks = texts(clock).size();
    ASSERT_TRUE(eventually([&] { return texts(clock).size() >= ticks + 3; })) << curls[0].text();
    auto got = texts(grow);
    EXPECT_EQ(std::ranges::count(got, "one"), 1) << curls[0].text();
    EXPECT_EQ(got.back(), "one");

    std::ofstream(work / "go") << "";
    ASSERT_TRUE(eventually([&] { auto t = texts(grow); return !t.empty() && t.back() == "two"; })) << curls[0].text();
    // Each frame is the log as it changed.
    got = texts(grow);
    EXPECT_EQ(std::ranges::count(got, "one"), 1) << curls[0].text();
    EXPECT_EQ(std::ranges::adjacent_find(got), got.end()) << curls[0].text();
    // Jobs go on through a station's stop: the clock is stopped first.
    tool("job_stop", {{"id", clock}});
    stop_all(curls, running);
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
    auto running = start_logged(r.launch({"--port", "0"}), output);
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

// ---- Large sessions: the budgets and a timeline's newest part

// Appends the answers `from` to `to` (not included), each "line-<i> " and padding.
void append_answers(const fs::path& transcript, int from, int to) {
    std::ofstream out(transcript, std::ios::app);
    const std::string pad(3'980, 'x');
    for (int i = from; i < to; ++i)
        out << R"({"type":"assistant","timestamp":"2026-01-01T00:00:00Z","message":{"content":[{"type":"text","text":"line-)"
            << i << ' ' << pad << R"("}]}})" << '\n';
}

// The session K of profile "p" in the store of a station not started yet, with a transcript of
// `lines` answers of about 4,000 characters (one timeline entry of about 4 KiB each).
fs::path large_session(const StationDir& r, int lines) {
    auto store = orvane::store::Store::open((r.data() / "tovik.db").string());
    EXPECT_TRUE(store) << store.error().full();
    if (!store) return {};
    auto row = session_row("K");
    row.profile = "p";
    row.runtime_session_id = "run-1";
    EXPECT_TRUE((*store)->insert_session(row));
    const fs::path projects = r.data() / "homes" / "p" / "projects" / "w";
    fs::create_directories(projects);
    const auto transcript = projects / "run-1.jsonl";
    append_answers(transcript, 0, lines);
    return transcript;
}

// The station's launch with AddressSanitizer's quarantine off, where it is on: freed memory kept
// back for checks would count as memory the station holds.
Launch measured(const StationDir& r) {
    auto launch = r.launch({"--port", "0"});
    const char* asan = std::getenv("ASAN_OPTIONS");
    launch.env["ASAN_OPTIONS"] = std::string(asan && *asan ? std::string(asan) + ":" : "") + "quarantine_size_mb=0";
    return launch;
}

// Whether the socket has bytes waiting: the answer's head came.
bool has_bytes(int fd) {
    char c = 0;
    return ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) == 1;
}

// The end of what a stream read so far.
std::string read_end(const DoorStream& s) { return slurp_tail(s.out.string(), 64 * 1024); }

// Twenty streams that never read follow a session of about 20 MB of timeline: the replay is one
// buffer for all of them (each writer holds it, none a copy of its own), well under the budgets,
// while a stream of the same member that reads gets every frame.
TEST(RunEvents, TwentyStalledStreamsOfALargeSessionStayUnderTheBudgetWhileAnotherGetsEveryFrame) {
    StationDir r(station_test_program());
    fs::create_directories(r.data());
    std::ofstream(r.data() / "config.json") << kConfig;
    const auto transcript = large_session(r, 5'000);
    const fs::path output = r.dir.path() / "station.log";
    auto running = start_logged(measured(r), output);
    ASSERT_TRUE(r.wait_up(running.pid));
    auto door = r.test_door();
    ASSERT_TRUE(door);
    const auto idle_kib = status_kib(running.pid, "VmRSS");

    std::vector<int> stalled;
    for (int i = 0; i < 20; ++i) {
        stalled.push_back(never_reading(*door, "/admin/api/events?live=K", "a@x.test"));
        ASSERT_GE(stalled.back(), 0);
    }
    for (int fd : stalled) ASSERT_TRUE(eventually([&] { return has_bytes(fd); }, 120s)) << slurp(output.string());
    auto reader = door_follow(*door, "/admin/api/events?live=K", stream_viewer_header("a@x.test"), r.dir.path(), "reader");
    // The replay: the timeline, then the steps.
    ASSERT_TRUE(eventually([&] { return read_end(reader).find(R"("type":"steps")") != std::string::npos; }, 120s));
    for (int i = 5'000; i < 5'005; ++i) {
        append_answers(transcript, i, i + 1);
        const auto line = "line-" + std::to_string(i) + " ";
        ASSERT_TRUE(eventually([&] { return read_end(reader).find(line) != std::string::npos; }, 60s)) << i;
    }
    const auto frames = reader.frames();
    const auto lives = event_data(frames, "live");
    ASSERT_GE(lives.size(), 7u);
    EXPECT_EQ(lives[0].at("start"), 0);
    EXPECT_EQ(lives[0].at("entries").as_array().size(), 5'000u);
    // Each new entry in a frame of its own, in order: nothing lost, nothing cut.
    std::vector<std::uint64_t> starts;
    for (const auto& l : lives)
        if (l.at("type") == "timeline") starts.push_back(l.at("start").to_number<std::uint64_t>());
    EXPECT_EQ(starts, (std::vector<std::uint64_t>{0, 5'000, 5'001, 5'002, 5'003, 5'004}));

    // Twenty copies of the replay were about 400 MB; one shared is about 20 MB, with the session's
    // timeline and the replay's entries beside it.
    const auto peak_kib = status_kib(running.pid, "VmHWM");
    EXPECT_LT(peak_kib - idle_kib, 200 * 1024) << "idle " << idle_kib << " KiB, peak " << peak_kib << " KiB";
    EXPECT_EQ(slurp(output.string()).find("client too slow"), std::string::npos);

    for (int fd : stalled) ::close(fd);
    ::kill(reader.running.pid, SIGKILL);
    finish(reader.running);
    ::kill(running.pid, SIGTERM);
    EXPECT_EQ(finish(running).status, 0) << slurp(output.string());
}

// A session whose timeline is over 64 MiB: a client that reads at once gets the newest entries
// that fit a frame, and its stream goes on; the earlier entries are its to ask for.
TEST(RunEvents, ATimelineOver64MiBIsReplayedAsItsNewestPartToAReadingClient) {
    StationDir r(station_test_program());
    fs::create_directories(r.data());
    std::ofstream(r.data() / "config.json") << kConfig;
    constexpr int kLines = 17'000;
    const auto transcript = large_session(r, kLines);
    const fs::path output = r.dir.path() / "station.log";
    auto running = start_logged(r.launch({"--port", "0"}), output);
    ASSERT_TRUE(r.wait_up(running.pid));
    auto door = r.test_door();
    ASSERT_TRUE(door);

    auto reader = door_follow(*door, "/admin/api/events?live=K", stream_viewer_header("a@x.test"), r.dir.path(), "reader");
    ASSERT_TRUE(eventually([&] { return read_end(reader).find(R"("type":"steps")") != std::string::npos; }, 180s))
        << slurp(output.string());
    append_answers(transcript, kLines, kLines + 1);
    const auto after = "line-" + std::to_string(kLines) + " ";
    ASSERT_TRUE(eventually([&] { return read_end(reader).find(after) != std::string::npos; }, 60s));

    const auto frames = reader.frames();
    const std::string head = "event: live\ndata: ";
    const auto replay = std::ranges::find_if(frames, [&](const auto& f) { return f.starts_with(head); });
    ASSERT_NE(replay, frames.end());
    EXPECT_LE(replay->size(), orvane::admin::events::kMaxTimelineBytes);
    const auto timeline = bj::parse(replay->substr(head.size()));
    const auto start = timeline.at("start").to_number<std::uint64_t>();
    const auto& entries = timeline.at("entries").as_array();
    EXPECT_GT(start, 0u);
    ASSERT_EQ(start + entries.size(), static_cast<std::uint64_t>(kLines));
    EXPECT_TRUE(std::string_view(entries.front().at("text").as_string()).starts_with("line-" + std::to_string(start) + " "));
    EXPECT_TRUE(std::string_view(entries.back().at("text").as_string()).starts_with("line-" + std::to_string(kLines - 1) + " "));
    EXPECT_EQ(slurp(output.string()).find("client too slow"), std::string::npos);

    ::kill(reader.running.pid, SIGKILL);
    finish(reader.running);
    ::kill(running.pid, SIGTERM);
    EXPECT_EQ(finish(running).status, 0) << slurp(output.string());
}

}  // namespace
