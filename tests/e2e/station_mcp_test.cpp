// The real `orvane-station run` serving its MCP listener, asked with curl and with the official
// MCP SDK client.
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/json.hpp>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "base/json.hpp"
#include "mcp.hpp"
#include "e2e_support.hpp"
#include "ports.hpp"
#include "process_run.hpp"
#include "station_dir.hpp"
#include "store.hpp"

namespace orvane {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The station's configuration naming the MCP port.
void configure(const testing::StationDir& station, std::uint16_t port) {
    fs::create_directories(station.data());
    std::ofstream(station.data() / "config.json") << R"({"http":{"port":)" << port << "}}";
}

struct CurlAnswer {
    int status = 0;
    std::string content_type;
    std::string body;
};

CurlAnswer curl(std::uint16_t port, const std::string& method, const std::string& path,
                const std::optional<std::string>& authorization, const std::optional<std::string>& body) {
    testing::Launch launch;
    launch.args = {e2e::on_path("curl"), "-s", "-S", "-i", "--http1.1", "-X", method};
    if (authorization) launch.args.insert(launch.args.end(), {"-H", "Authorization: " + *authorization});
    if (body) launch.args.insert(launch.args.end(), {"-H", "Content-Type: application/json", "--data-binary", *body});
    launch.args.push_back("http://127.0.0.1:" + std::to_string(port) + path);
    auto out = testing::run(launch, 30s);
    EXPECT_EQ(out.status, 0) << out.err;
    CurlAnswer a;
    auto head_end = out.out.find("\r\n\r\n");
    if (out.out.size() < 12 || head_end == std::string::npos) {
        ADD_FAILURE() << "no answer: " << out.out << out.err;
        return a;
    }
    a.status = std::stoi(out.out.substr(9, 3));
    std::string head = out.out.substr(0, head_end);
    for (auto& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (auto at = head.find("\r\ncontent-type: "); at != std::string::npos) {
        at += 16;
        a.content_type = head.substr(at, head.find("\r\n", at) - at);
    }
    a.body = out.out.substr(head_end + 4);
    return a;
}

// The station's tool list as written by hand, compact: the hub's tools, the station tools, the job
// tools, then (off the beta channel, as these stations are) the feedback tool.
std::string golden_tools() {
    bj::array all;
    for (const char* file : {"hub_tools.json", "station_tools.json", "job_tools.json", "feedback_tools.json"}) {
        std::ifstream in(std::string(ORVANE_SOURCE_DIR) + "/app/tests/data/" + file);
        std::stringstream text;
        text << in.rdbuf();
        auto tools = e2e::ok(json::parse(text.str()));
        for (auto& tool : tools.as_array()) all.push_back(std::move(tool));
    }
    return json::write(all);
}

struct Ask {
    std::string method;
    std::string path;
    std::optional<std::string> authorization;
    std::optional<std::string> body;
    int status;
    std::string answer;
};

TEST(StationMcp, RunServesTheEndpointAndHealthOnItsListener) {
    testing::StationDir station;
    const auto port = e2e::free_port();
    configure(station, port);
    {
        auto store = store::Store::open((station.data() / "tovik.db").string());
        ASSERT_TRUE(store) << store.error().full();
        const store::SessionRow row{.key = "s-run", .connect = "c1", .runtime = "claude", .profile = "p1",
                                    .workspace = "/w", .token = "run-token"};
        ASSERT_TRUE((*store)->insert_session(row));
    }
    auto running = testing::start(station.launch({"--port", "0"}));
    ASSERT_TRUE(station.wait_up(running.pid)) << testing::finish(running, 5s).out;

    const std::string token = "Bearer run-token";
    const Ask asks[] = {
        {"GET", "/mcp", std::nullopt, std::nullopt, 405, ""},
        {"POST", "/mcp", std::nullopt, R"({"jsonrpc":"2.0","id":1,"method":"ping"})", 401,
         R"({"error":"unknown session token"})"},
        {"POST", "/mcp", token, R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2099-01-01"}})",
         200,
         R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"2099-01-01","capabilities":{"tools":{}},)"
         R"("serverInfo":{"name":"tovik","version":"0.0.0"}}})"},
        {"POST", "/mcp", token, R"({"jsonrpc":"2.0","method":"notifications/initialized"})", 202, ""},
        {"POST", "/mcp?x=1", token, R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})", 200,
         R"({"jsonrpc":"2.0","id":2,"result":{"tools":)" + golden_tools() + "}}"},
        {"POST", "/mcp", token, R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"chat_posts"}})", 200,
         R"({"jsonrpc":"2.0","id":3,"error":{"code":-32602,"message":"unknown tool chat_posts"}})"},
        // Out of a workspace no job is started.
        {"POST", "/mcp", token,
         R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"job_start","arguments":{"command":"true"}}})",
         200,
         R"({"jsonrpc":"2.0","id":4,"result":{"content":[{"type":"text","text":)" + json::write(bj::value(mcp::kNotInWorkspace)) +
             R"(}],"isError":true}})"},
        {"GET", "/health", std::nullopt, std::nullopt, 200, R"({"ok":true})"},
        {"GET", "/jobs/notify", std::nullopt, std::nullopt, 404, ""},
    };
    for (const auto& a : asks) {
        auto got = curl(port, a.method, a.path, a.authorization, a.body);
        EXPECT_EQ(got.status, a.status) << a.method << " " << a.path << " " << a.body.value_or("");
        EXPECT_EQ(got.body, a.answer) << a.method << " " << a.path << " " << a.body.value_or("");
        if (!a.answer.empty()) {
            EXPECT_EQ(got.content_type, "application/json") << a.path;
        }
    }

    EXPECT_TRUE((*store::Store::open((station.data() / "tovik.db").string()))->list_jobs(std::nullopt)->empty());

    ::kill(running.pid, SIGTERM);
    auto out = testing::finish(running);
    EXPECT_EQ(out.status, 0) << out.err;
    EXPECT_NE(out.out.find("station listening port=" + std::to_string(port)), std::string::npos) << out.out;
}

// Two sessions, each in a Slack thread of its own with one message.
void seed(const fs::path& db) {
    auto store = store::Store::open(db.string());
    ASSERT_TRUE(store) << store.error().full();
    for (const auto& [key, channel] : {std::pair{"c1:s-1", "C1"}, std::pair{"c1:s-2", "C2"}}) {
        const store::SessionRow row{.key = key, .connect = "c1", .runtime = "claude", .profile = "p1",
                                    .workspace = "/w", .token = std::string("token-") + key};
        ASSERT_TRUE((*store)->insert_session(row));
        auto thread = (*store)->open_thread("slack:T1", channel, "1.0", std::nullopt, std::nullopt);
        ASSERT_TRUE(thread);
        ASSERT_TRUE((*store)->join_thread(thread->id, key, "c1"));
        ASSERT_TRUE((*store)->insert_message(
            store::NewMessage(thread->id, std::string(channel) == "C1" ? "1.1" : "2.1", store::AuthorKind::Person,
                              "U1", "hello")));
    }
}

TEST(StationMcp, TheSdkClientReadsTheHubsToolsAndTheStatesAnswers) {
    testing::StationDir station;
    const auto port = e2e::free_port();
    configure(station, port);
    seed(station.data() / "tovik.db");
    auto running = testing::start(station.launch({"--port", "0"}));
    ASSERT_TRUE(station.wait_up(running.pid)) << testing::finish(running, 5s).out;
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/mcp";

    const char* calls = R"([
        ["chat_state", {"kind": "waiting", "seconds": 5, "for": "CI"}],
        ["chat_state", {"kind": "waiting", "seconds": "90", "for": "CI"}],
        ["chat_state", {"kind": "need_human"}],
        ["chat_state", {"kind": "all_done", "done": "已合进 main", "about": "2.1"}],
        ["chat_state", {"kind": "all_done", "done": "已合进 main", "about": "1.1"}]
    ])";
    testing::Launch launch;
    launch.args = {e2e::on_path("node"), (fs::path(ORVANE_E2E_DIR) / "mcp_chat_tools.mjs").string()};
    launch.env = {{"MCP_URL", url}, {"MCP_TOKEN", "token-c1:s-1"}, {"CALLS", calls}};
    auto out = testing::run(launch, 60s);
    ASSERT_EQ(out.status, 0) << out.err << out.out;
    auto seen = bj::parse(out.out).as_object();
    EXPECT_EQ(std::string(seen.at("tools").as_string()), golden_tools());

    auto text = [](std::string_view t, bool error) {
        bj::object r{{"content", bj::array{bj::object{{"type", "text"}, {"text", t}}}}};
        if (error) r.emplace("isError", true);
        return bj::value(std::move(r));
    };
    // No turn of the session runs: a valid state is recorded nowhere, and the agent is told so.
    const std::string nothing =
        "Nothing recorded: this session is not running here, so no turn is there for the state to end.";
    const bj::value want[] = {
        text(nothing, true),
        text(nothing, true),
        text("need is required for need_human: what the person has to give, do or decide, in one sentence", true),
        text("about must be the ts of a message in one of your conversations (or leave it out), got 2.1", true),
        text(nothing, true),
    };
    const auto& got = seen.at("calls").as_array();
    ASSERT_EQ(got.size(), std::size(want));
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], want[i]) << i;

    ::kill(running.pid, SIGTERM);
    auto stopped = testing::finish(running);
    EXPECT_EQ(stopped.status, 0) << stopped.err;
}

// The resident memory of a process, in KiB (0 when it cannot be read).
std::size_t resident_kib(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("VmRSS:")) return std::stoul(line.substr(6));
    return 0;
}

// Posts a notice without a token and says its body is `size` bytes, sending that body until the
// station stops taking it.
void tokenless_notice(std::uint16_t port, std::size_t size) {
    int fd = testing::connect_loopback(port, 20s);
    if (fd < 0) return;
    const std::string head =
        "POST /jobs/notify HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n";
    const std::string chunk(1 << 20, 'x');
    bool going = ::send(fd, head.data(), head.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(head.size());
    for (std::size_t sent = 0; going && sent < size; sent += chunk.size())
        going = ::send(fd, chunk.data(), std::min(chunk.size(), size - sent), MSG_NOSIGNAL) > 0;
    ::close(fd);
}

// Local processes posting large notices without a token cost the station nothing: each is
// refused on its head, and its body is never held.
TEST(StationMcp, TokenlessNoticesOfSixtyMiBLeaveTheStationsMemoryFlat) {
    testing::StationDir station;
    const auto port = e2e::free_port();
    configure(station, port);
    auto running = testing::start(station.launch({"--port", "0"}));
    ASSERT_TRUE(station.wait_up(running.pid)) << testing::finish(running, 5s).out;
    for (int i = 0; i < 4; ++i) tokenless_notice(port, 60u << 20);
    const std::size_t before = resident_kib(running.pid);
    ASSERT_GT(before, 0u);

    std::atomic<std::size_t> most{before};
    std::atomic<bool> posting{true};
    std::thread watch([&] {
        while (posting) {
            const auto now = resident_kib(running.pid);
            if (now > most) most = now;
            std::this_thread::sleep_for(5ms);
        }
    });
    std::vector<std::thread> posters;
    std::atomic<int> left{200};
    for (int t = 0; t < 8; ++t)
        posters.emplace_back([&] {
            while (left.fetch_sub(1) > 0) tokenless_notice(port, 60u << 20);
        });
    for (auto& p : posters) p.join();
    posting = false;
    watch.join();
    // Eight bodies read whole would be 480 MiB.
    EXPECT_LT(most.load(), before + 64 * 1024) << "KiB before " << before << ", at most " << most.load();
    EXPECT_NE(testing::http_get(port, "/health").find("200 OK"), std::string::npos);

    ::kill(running.pid, SIGTERM);
    auto out = testing::finish(running);
    EXPECT_EQ(out.status, 0) << out.err;
}

TEST(StationMcp, ANamedPortThatIsTakenStopsTheStation) {
    testing::StationDir station;
    boost::asio::io_context io;
    auto holder = ports::listen(io.get_executor(), "127.0.0.1", 0);
    ASSERT_TRUE(holder);
    const auto port = holder->local_endpoint().port();
    configure(station, port);
    auto out = testing::run(station.launch({"--port", "0"}), 30s);
    EXPECT_EQ(out.status, 1);
    EXPECT_NE(out.out.find(ports::port_taken("agent 的 MCP 端点", "127.0.0.1", port).full()), std::string::npos)
        << out.out;
}

}  // namespace
}  // namespace orvane
