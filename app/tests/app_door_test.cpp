// The application's HTTP door with its MCP endpoint, spoken to over TCP: statuses, headers and
// bodies byte for byte.
#include "app_door.hpp"

#include <gtest/gtest.h>

#include <boost/asio/thread_pool.hpp>
#include <boost/json.hpp>

#include <mutex>

#include "membership.hpp"
#include "base/sqlite.hpp"
#include "call_journal.hpp"
#include "door_thread.hpp"
#include "jobs/jobs.hpp"
#include "log_capture.hpp"
#include "mcp.hpp"
#include "process_run.hpp"
#include "store.hpp"
#include "store_fixture.hpp"

namespace orvane::app_door {
namespace {

namespace bj = boost::json;
using orvane::testing::DoorThread;
using orvane::testing::LogCapture;

// A raw HTTP answer taken apart.
struct Reply {
    int status = 0;
    std::vector<std::pair<std::string, std::string>> headers;  // names in lower case, in order
    std::string body;

    std::string header(std::string_view name) const {
        for (const auto& [n, v] : headers)
            if (n == name) return v;
        return "<none>";
    }
};

Reply parse_reply(const std::string& raw) {
    Reply r;
    auto head_end = raw.find("\r\n\r\n");
    if (raw.size() < 12 || head_end == std::string::npos) {
        ADD_FAILURE() << "no HTTP answer: " << raw;
        return r;
    }
    r.status = std::stoi(raw.substr(9, 3));
    std::size_t at = raw.find("\r\n") + 2;
    while (at < head_end) {
        auto end = raw.find("\r\n", at);
        std::string line = raw.substr(at, end - at);
        auto colon = line.find(':');
        std::string name = line.substr(0, colon);
        for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        std::string value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        r.headers.emplace_back(std::move(name), std::move(value));
        at = end + 2;
    }
    r.body = raw.substr(head_end + 4);
    return r;
}

// One request with "Connection: close" to the door at `port`; `extra` holds further header lines.
Reply exchange(unsigned short port, const std::string& method, const std::string& target,
               const std::optional<std::string>& authorization, const std::string& body, const std::string& extra = {}) {
    std::string raw = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
    if (authorization) raw += "Authorization: " + *authorization + "\r\n";
    raw += extra;
    if (extra.find("Transfer-Encoding") == std::string::npos)
        raw += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    raw += "\r\n" + body;
    return parse_reply(testing::http_exchange(port, raw));
}

// A call of the tool, without arguments, as session s1 (token tok-1) on the door at `port`.
Reply call_tool(unsigned short port, std::string_view name) {
    std::string body = R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":")" + std::string(name) + "\"}}";
    return exchange(port, "POST", "/mcp", "Bearer tok-1", body);
}

// A membership source whose state the test sets.
class FixedMesh : public membership::Mesh {
public:
    explicit FixedMesh(std::string state) { status_.state = std::move(state); }
    membership::MeshStatus status() const override { return status_; }
    watch::Receiver<std::uint64_t> changes() const override { return sender_.subscribe(); }

private:
    membership::MeshStatus status_;
    watch::Sender<std::uint64_t> sender_{std::make_shared<const std::uint64_t>(0)};
};

// What the test tools were called with: "tool session arguments".
using Calls = orvane::testing::CallJournal;

mcp::Tool recording_tool(std::string name, std::shared_ptr<Calls> calls, Result<std::string> outcome,
                         bool outward = false) {
    mcp::Tool t;
    t.name = name;
    t.outward = outward;
    t.description = "The " + name + " tool.";
    t.input_schema = bj::parse(R"({"type":"object","properties":{"text":{"type":"string"}}})");
    t.handler = [name, calls, outcome](std::string session, bj::object args) -> boost::asio::awaitable<Result<std::string>> {
        calls->add(name + " " + session + " " + bj::serialize(args));
        co_return outcome;
    };
    return t;
}

Error failure() {
    Error e("the disk is full");
    return std::move(e).context("could not write the note");
}

class AppDoor : public ::testing::Test {
protected:
    AppDoor() {
        auto s = store::Store::open(":memory:");
        EXPECT_TRUE(s) << s.error().full();
        store = *s;
        auto row = store::testing::session_row("s1");
        row.token = "tok-1";
        EXPECT_TRUE(store->insert_session(row));
        std::vector<mcp::Tool> tools;
        tools.push_back(recording_tool("echo", calls, std::string("echoed")));
        tools.push_back(recording_tool("chat_post", calls, std::string("posted"), true));
        tools.push_back(recording_tool("chat_state", calls, std::string("state")));
        tools.push_back(recording_tool("broken", calls, std::unexpected(failure())));
        tools.push_back(recording_tool("silent", calls, std::string()));
        endpoint = std::make_shared<const mcp::McpEndpoint>(
            std::move(mcp::McpEndpoint(store, std::move(tools)).refusing(bound, mesh)));
        door = std::make_unique<DoorThread>(endpoint);
    }

    Reply exchange(const std::string& method, const std::string& target, std::optional<std::string> authorization,
                   const std::string& body, const std::string& extra = {}) {
        return app_door::exchange(door->port(), method, target, authorization, body, extra);
    }
    Reply post(const std::string& body, std::optional<std::string> authorization = "Bearer tok-1") {
        return exchange("POST", "/mcp", std::move(authorization), body);
    }

    std::shared_ptr<store::Store> store;
    std::shared_ptr<Calls> calls = std::make_shared<Calls>();
    std::shared_ptr<std::atomic<bool>> bound = std::make_shared<std::atomic<bool>>(true);
    std::shared_ptr<FixedMesh> mesh = std::make_shared<FixedMesh>("running");
    std::shared_ptr<const mcp::McpEndpoint> endpoint;
    std::unique_ptr<DoorThread> door;
};

constexpr const char* kPing = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
constexpr const char* kPong = R"({"jsonrpc":"2.0","id":1,"result":{}})";
constexpr const char* kUnknownToken = R"({"error":"unknown session token"})";

TEST_F(AppDoor, MethodsOtherThanPostAreRefusedBeforeTheToken) {
    for (const char* method : {"GET", "OPTIONS", "DELETE"}) {
        auto r = exchange(method, "/mcp", std::nullopt, "");
        EXPECT_EQ(r.status, 405) << method;
        EXPECT_EQ(r.body, "") << method;
        EXPECT_EQ(r.header("content-type"), "<none>") << method;
    }
}

struct TokenCase {
    std::optional<std::string> authorization;
    int status;
    std::string body;
};

TEST_F(AppDoor, TheTokenIsReadFromTheAuthorizationValue) {
    const TokenCase cases[] = {
        {std::nullopt, 401, kUnknownToken},
        {"Bearer ", 401, kUnknownToken},
        {"Bearer    ", 401, kUnknownToken},
        {"Bearer tok-2", 401, kUnknownToken},
        // A byte outside printable ASCII: the value is not handed on at all, although the
        // token would be found once its trailing no-break space were trimmed.
        {"Bearer tok-1\xC2\xA0", 401, kUnknownToken},
        {"BEARER tok-1", 401, kUnknownToken},
        {"Bearer tok-1", 200, kPong},
        {"bearer tok-1", 200, kPong},
        {"tok-1", 200, kPong},
        {"Bearer \t tok-1  ", 200, kPong},
    };
    for (const auto& c : cases) {
        auto r = post(kPing, c.authorization);
        EXPECT_EQ(r.status, c.status) << c.authorization.value_or("<none>");
        EXPECT_EQ(r.body, c.body) << c.authorization.value_or("<none>");
    }
}

TEST_F(AppDoor, JsonAnswersCarryTheirHeadersInOrder) {
    auto r = post(kPing);
    EXPECT_EQ(r.status, 200);
    std::vector<std::string> names;
    for (const auto& [n, v] : r.headers)
        if (n == "content-type" || n == "cache-control" || n == "content-length") names.push_back(n + ": " + v);
    EXPECT_EQ(names, (std::vector<std::string>{"content-type: application/json", "cache-control: no-store",
                                               "content-length: " + std::to_string(std::strlen(kPong))}));
}

struct RpcCase {
    std::string body;
    int status;
    std::string answer;
};

TEST_F(AppDoor, AnswersJsonRpcByteForByte) {
    const RpcCase cases[] = {
        {"{", 400, R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"parse error"}})"},
        {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", 202, ""},
        {R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])", 202, ""},
        {R"("ping")", 202, ""},
        {R"({"id":null,"method":"ping"})", 200, R"({"jsonrpc":"2.0","id":null,"result":{}})"},
        {R"({"id":"a","method":"ping","jsonrpc":"1.0"})", 200, R"({"jsonrpc":"2.0","id":"a","result":{}})"},
        {R"({"jsonrpc":"2.0","id":2.5,"method":"ping"})", 200, R"({"jsonrpc":"2.0","id":2.5,"result":{}})"},
        {R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2099-01-01"}})", 200,
         R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"2099-01-01","capabilities":{"tools":{}},)"
         R"("serverInfo":{"name":"tovik","version":"0.0.0"}}})"},
        {R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":20250618}})", 200,
         R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"2025-06-18","capabilities":{"tools":{}},)"
         R"("serverInfo":{"name":"tovik","version":"0.0.0"}}})"},
        {R"({"jsonrpc":"2.0","id":1,"method":"initialize"})", 200,
         R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"2025-06-18","capabilities":{"tools":{}},)"
         R"("serverInfo":{"name":"tovik","version":"0.0.0"}}})"},
        {R"({"jsonrpc":"2.0","id":7,"method":"server/discover"})", 200,
         R"({"jsonrpc":"2.0","id":7,"error":{"code":-32601,"message":"method not found: server/discover"}})"},
        {R"({"jsonrpc":"2.0","id":8,"method":"notifications/initialized"})", 200,
         R"({"jsonrpc":"2.0","id":8,"error":{"code":-32601,"message":"method not found: notifications/initialized"}})"},
        {R"({"jsonrpc":"2.0","id":9,"method":"Ping"})", 200,
         R"({"jsonrpc":"2.0","id":9,"error":{"code":-32601,"message":"method not found: Ping"}})"},
        {R"({"jsonrpc":"2.0","id":9,"method":5})", 200,
         R"({"jsonrpc":"2.0","id":9,"error":{"code":-32601,"message":"method not found: "}})"},
        {R"({"jsonrpc":"2.0","id":3,"method":"tools/call"})", 200,
         R"({"jsonrpc":"2.0","id":3,"error":{"code":-32602,"message":"unknown tool "}})"},
        {R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"nope"}})", 200,
         R"({"jsonrpc":"2.0","id":3,"error":{"code":-32602,"message":"unknown tool nope"}})"},
        {R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"silent"}})", 200,
         R"({"jsonrpc":"2.0","id":4,"result":{"content":[{"type":"text","text":""}]}})"},
        {R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"echo","arguments":{"text":"hi"}}})", 200,
         R"({"jsonrpc":"2.0","id":5,"result":{"content":[{"type":"text","text":"echoed"}]}})"},
        // A long name is repeated cut.
        {R"({"jsonrpc":"2.0","id":6,"method":"tools/call","params":{"name":")" + std::string(400, 'n') + R"("}})", 200,
         R"({"jsonrpc":"2.0","id":6,"error":{"code":-32602,"message":"unknown tool )" + std::string(300, 'n') +
             R"x(… (100 more characters)"}})x"},
        {R"({"jsonrpc":"2.0","id":6,"method":")" + std::string(400, 'm') + R"("})", 200,
         R"({"jsonrpc":"2.0","id":6,"error":{"code":-32601,"message":"method not found: )" + std::string(300, 'm') +
             R"x(… (100 more characters)"}})x"},
    };
    for (const auto& c : cases) {
        auto r = post(c.body);
        EXPECT_EQ(r.status, c.status) << c.body;
        EXPECT_EQ(r.body, c.answer) << c.body;
    }
}

TEST_F(AppDoor, ABadBodyIsAnsweredOnlyForAKnownToken) {
    EXPECT_EQ(post("{", "Bearer nobody").body, kUnknownToken);
    // A body the door cannot read is answered by the door itself.
    auto r = exchange("POST", "/mcp", "Bearer tok-1", "zz\r\n{}\r\n0\r\n\r\n", "Transfer-Encoding: chunked\r\n");
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.header("content-type"), "application/json");
    EXPECT_EQ(r.body, R"({"error":"bad chunk"})");
    EXPECT_TRUE(calls->take().empty());
}

TEST_F(AppDoor, ToolsAreListedInTableOrderWithTheirKeysInOrder) {
    auto r = post(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})");
    ASSERT_EQ(r.status, 200);
    std::string schema = R"({"type":"object","properties":{"text":{"type":"string"}}})";
    std::string want = R"({"jsonrpc":"2.0","id":1,"result":{"tools":[)";
    bool first = true;
    for (const char* name : {"echo", "chat_post", "chat_state", "broken", "silent"}) {
        if (!first) want += ",";
        first = false;
        want += std::string(R"({"name":")") + name + R"(","description":"The )" + name + R"( tool.","inputSchema":)" +
                schema + "}";
    }
    want += "]}}";
    EXPECT_EQ(r.body, want);
}

TEST_F(AppDoor, ArgumentsThatAreNoObjectReachTheHandlerAsAnEmptyOne) {
    for (const char* args : {"[1,2]", "null", "\"text\"", "7"}) {
        post(std::string(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"echo","arguments":)") +
             args + "}}");
        EXPECT_EQ(calls->take(), std::vector<std::string>{"echo s1 {}"}) << args;
    }
    post(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"echo"}})");
    EXPECT_EQ(calls->take(), std::vector<std::string>{"echo s1 {}"});
    post(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"echo","arguments":{"b":1,"a":[true]}}})");
    EXPECT_EQ(calls->take(), std::vector<std::string>{R"(echo s1 {"b":1,"a":[true]})"});
}

TEST_F(AppDoor, AFailedHandlerGivesAToolResultWithItsTopMessage) {
    LogCapture log;
    auto r = post(R"({"jsonrpc":"2.0","id":6,"method":"tools/call","params":{"name":"broken"}})");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body,
              R"({"jsonrpc":"2.0","id":6,"result":{"content":[{"type":"text","text":"could not write the note"}],"isError":true}})");
    EXPECT_EQ(log.lines(), std::vector<std::string>{"warning tool call failed session=s1 tool=broken "
                                                    "error=\"could not write the note: the disk is full\""});
}

struct Membership {
    bool bound;
    std::string state;
    bool refused;
};

TEST_F(AppDoor, OutwardToolsAreRefusedOutOfTheWorkspace) {
    const std::string refused = std::string(R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":")") +
                                std::string(mcp::kNotInWorkspace) + R"("}],"isError":true}})";
    const Membership cases[] = {
        {true, "running", false}, {false, "running", true}, {true, "removed", true}, {false, "off", true}};
    for (const auto& c : cases) {
        *bound = c.bound;
        mesh = std::make_shared<FixedMesh>(c.state);
        auto e = std::make_shared<const mcp::McpEndpoint>(std::move(
            mcp::McpEndpoint(store, {recording_tool("chat_post", calls, std::string("posted"), true),
                                     recording_tool("chat_state", calls, std::string("state"))})
                .refusing(bound, mesh)));
        DoorThread d(e);
        LogCapture log;
        auto post_reply = call_tool(d.port(), "chat_post");
        auto state_reply = call_tool(d.port(), "chat_state");
        std::string what = std::to_string(c.bound) + " " + c.state;
        if (c.refused) {
            EXPECT_EQ(post_reply.body, refused) << what;
            EXPECT_EQ(calls->take(), std::vector<std::string>{"chat_state s1 {}"}) << what;
            EXPECT_EQ(log.lines(), std::vector<std::string>{"warning outward tool refused: the station is in no "
                                                            "workspace session=s1 tool=chat_post"})
                << what;
        } else {
            EXPECT_EQ(post_reply.body, R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":"posted"}]}})")
                << what;
            EXPECT_EQ(calls->take(), (std::vector<std::string>{"chat_post s1 {}", "chat_state s1 {}"})) << what;
        }
        EXPECT_EQ(state_reply.body, R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":"state"}]}})")
            << what;
    }
}

TEST_F(AppDoor, WithoutARefusalCheckOutwardToolsRun) {
    auto e = std::make_shared<const mcp::McpEndpoint>(store, std::vector<mcp::Tool>{recording_tool("job_start", calls, std::string("started"), true)});
    DoorThread d(e);
    auto r = call_tool(d.port(), "job_start");
    EXPECT_EQ(r.body, R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":"started"}]}})");
}

TEST_F(AppDoor, ATwiceNamedToolRunsItsLastEntry) {
    auto e = std::make_shared<const mcp::McpEndpoint>(
        store, std::vector<mcp::Tool>{recording_tool("same", calls, std::string("first")),
                                      recording_tool("same", calls, std::string("second"))});
    DoorThread d(e);
    auto r = call_tool(d.port(), "same");
    EXPECT_EQ(r.body, R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":"second"}]}})");
}

struct Route {
    std::string method;
    std::string target;
    int status;
    std::string content_type;
    std::string body;
};

TEST_F(AppDoor, RoutesByExactPath) {
    const std::string ok = R"({"ok":true})";
    const Route routes[] = {
        {"GET", "/health", 200, "application/json", ok},
        {"POST", "/health", 200, "application/json", ok},
        {"GET", "/health?probe=1", 200, "application/json", ok},
        {"GET", "/health/", 404, "text/plain; charset=utf-8", ""},
        {"POST", "/mcp/", 404, "text/plain; charset=utf-8", ""},
        {"GET", "/mcp?x=1", 405, "<none>", ""},
        {"GET", "/jobs/notify", 404, "text/plain; charset=utf-8", ""},
        {"GET", "/", 404, "text/plain; charset=utf-8", ""},
        {"GET", "/MCP", 404, "text/plain; charset=utf-8", ""},
    };
    for (const auto& r : routes) {
        auto got = exchange(r.method, r.target, std::nullopt, "");
        EXPECT_EQ(got.status, r.status) << r.method << " " << r.target;
        EXPECT_EQ(got.header("content-type"), r.content_type) << r.method << " " << r.target;
        EXPECT_EQ(got.body, r.body) << r.method << " " << r.target;
        if (r.content_type == "application/json") {
            EXPECT_EQ(got.header("cache-control"), "no-store") << r.target;
        }
    }
    auto routed = exchange("POST", "/mcp?x=1", "Bearer tok-1", kPing);
    EXPECT_EQ(routed.body, kPong);
}

TEST(AppDoorStore, TheTokenOfADeletedSessionIsRefused) {
    testing::TempDir dir;
    const std::string path = (dir.path() / "tovik.db").string();
    auto s = store::Store::open(path);
    ASSERT_TRUE(s) << s.error().full();
    auto row = store::testing::session_row("s1");
    row.token = "tok-1";
    ASSERT_TRUE((*s)->insert_session(row));
    DoorThread door(std::make_shared<const mcp::McpEndpoint>(*s, std::vector<mcp::Tool>{}));
    auto ping = [&] { return exchange(door.port(), "POST", "/mcp", "Bearer tok-1", kPing); };
    EXPECT_EQ(ping().body, kPong);
    ASSERT_TRUE((*s)->delete_session("s1"));
    auto refused = ping();
    EXPECT_EQ(refused.status, 401);
    EXPECT_EQ(refused.body, kUnknownToken);
}

struct NoticeCase {
    std::string method;
    std::optional<std::string> authorization;
    std::string body;
    int status;
    std::string answer;
};

// A door with a jobs service: session s1's job "build" runs under token tok-a and an ended one
// holds tok-ended; a remote task's job runs under tok-r.
class AppDoorJobs : public ::testing::Test {
protected:
    void SetUp() override {
        auto s = store::Store::open(":memory:");
        ASSERT_TRUE(s) << s.error().full();
        store = *s;
        for (std::string session : {"s1", "remote:peer"}) {
            ASSERT_TRUE(store->insert_session(store::testing::session_row(session)));
            store::JobRow job;
            job.id = session == "s1" ? "job_0a1b2c3d" : "remote_1";
            job.session = session;
            job.name = "build";
            job.command = "make";
            job.cwd = "/w";
            job.token = session == "s1" ? "tok-a" : "tok-r";
            job.state = "running";
            ASSERT_TRUE(store->insert_job(job));
            // A job of the session that ended: its token outlives it.
            if (session == "s1") {
                job.id = "job_0a1b2c3e";
                job.token = "tok-ended";
                job.state = "stopped";
                ASSERT_TRUE(store->insert_job(job));
            }
        }
        // The service's notices are written from the door's loop.
        auto jobs = jobs::Jobs::create(
            door.executor(), store, pool, dir.path(),
            [told = told](std::string_view session, std::string_view text) {
                told->add(std::string(session) + ": " + std::string(text));
            },
            nullptr);
        ASSERT_TRUE(jobs) << jobs.error().full();
        door.serve(std::make_shared<const mcp::McpEndpoint>(store, std::vector<mcp::Tool>{}), *jobs);
    }

    testing::TempDir dir;
    std::shared_ptr<store::Store> store;
    std::shared_ptr<Calls> told = std::make_shared<Calls>();
    boost::asio::thread_pool pool{1};
    DoorThread door;
};

TEST_F(AppDoorJobs, NoticesAreTakenByTheirTokenAndRefusedWithTheServicesMessage) {
    const std::string unknown = R"({"error":"unknown job token"})", ok = R"({"ok":true})";
    const NoticeCase cases[] = {
        {"POST", std::nullopt, "hi", 400, unknown},
        {"POST", "bearer tok-a", "hi", 400, unknown},
        {"POST", "Bearer  tok-a", "hi", 400, unknown},
        {"POST", "tok-a", "hi", 400, unknown},
        {"POST", "Bearer ", "hi", 400, unknown},
        {"POST", "Bearer tok-a", "   ", 400, R"({"error":"nothing to say"})"},
        {"GET", "Bearer tok-a", "hi", 404, ""},
        {"POST", "Bearer tok-a", std::string(5000, 'n'), 200, ok},
        {"POST", "Bearer tok-a", "bad \xff byte", 200, ok},
        {"POST", "Bearer tok-r", "from afar", 200, ok},
        {"POST", "Bearer tok-ended", "late", 400,
         R"({"error":"Job \"build\" (job_0a1b2c3e) has ended: notices are taken only while it runs"})"},
    };
    for (const auto& c : cases) {
        auto r = exchange(door.port(), c.method, "/jobs/notify", c.authorization, c.body);
        EXPECT_EQ(r.status, c.status) << c.method << " " << c.authorization.value_or("<none>");
        EXPECT_EQ(r.body, c.answer) << c.method << " " << c.authorization.value_or("<none>");
    }
    auto texts = [&](const std::string& id) {
        std::vector<std::string> out;
        for (const auto& n : store->job_notices(id, 50).value_or(std::vector<store::JobNotice>{})) out.push_back(n.text);
        return out;
    };
    EXPECT_EQ(texts("job_0a1b2c3d"), (std::vector<std::string>{"bad \xEF\xBF\xBD byte", std::string(4000, 'n')}));
    EXPECT_EQ(texts("remote_1"), std::vector<std::string>{"from afar"});
    EXPECT_TRUE(texts("job_0a1b2c3e").empty());
    // The remote task's session is told nothing here.
    EXPECT_EQ(told->take(), (std::vector<std::string>{"s1: Job \"build\" (job_0a1b2c3d) says: " + std::string(4000, 'n'),
                                                      "s1: Job \"build\" (job_0a1b2c3d) says: bad \xEF\xBF\xBD byte"}));
}

// A request is judged on its head: a notice without a running job's token, or one that says it
// is longer than a notice can be, and an MCP request without a session's token, are answered at
// once, before (and without) their bodies, which never come here.
TEST_F(AppDoorJobs, RequestsAreRefusedOnTheirHeadBeforeTheirBodyIsRead) {
    struct Case {
        std::string target;
        std::string authorization;  // empty: none
        std::string framing;        // the body's header line
        int status;
        std::string answer;
    };
    const std::string sixty_mib = "Content-Length: " + std::to_string(60u << 20) + "\r\n";
    const Case cases[] = {
        {"/jobs/notify", "", sixty_mib, 400, R"({"error":"unknown job token"})"},
        {"/jobs/notify", "Bearer tok-ended", sixty_mib, 400,
         R"({"error":"Job \"build\" (job_0a1b2c3e) has ended: notices are taken only while it runs"})"},
        {"/jobs/notify", "Bearer tok-a", "Content-Length: 65537\r\n", 400, R"({"error":"body limit exceeded"})"},
        {"/jobs/notify", "Bearer tok-a", "Transfer-Encoding: chunked\r\n", 400, R"({"error":"body limit exceeded"})"},
        {"/mcp", "", sixty_mib, 401, R"({"error":"unknown session token"})"},
        {"/mcp", "Bearer tok-a", sixty_mib, 401, R"({"error":"unknown session token"})"},
    };
    for (const auto& c : cases) {
        std::string raw = "POST " + c.target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + c.framing;
        if (!c.authorization.empty()) raw += "Authorization: " + c.authorization + "\r\n";
        // A chunk larger than a notice may be, announced and begun.
        raw += c.framing.starts_with("Transfer") ? "\r\n10001\r\nab" : "\r\nab";
        auto r = parse_reply(testing::http_exchange(door.port(), raw, std::chrono::seconds(10)));
        EXPECT_EQ(r.status, c.status) << c.target << " " << c.authorization << " " << c.framing;
        EXPECT_EQ(r.body, c.answer) << c.target << " " << c.authorization << " " << c.framing;
        EXPECT_EQ(r.header("connection"), "close") << c.target << " " << c.authorization;
    }
    EXPECT_TRUE(told->take().empty());
}

}  // namespace
}  // namespace orvane::app_door
