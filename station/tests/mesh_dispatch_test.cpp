#include "mesh_dispatch.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/json.hpp>

#include <deque>
#include <optional>

#include "base/queue.hpp"
#include "fake_ws_server.hpp"
#include "helpers/stream_pair.hpp"
#include "log_capture.hpp"
#include "loopback.hpp"
#include "manual_time.hpp"
#include "quick_transport.hpp"

namespace asio = boost::asio;
namespace bj = boost::json;
namespace http = boost::beast::http;
using namespace orvane;
using namespace orvane::station;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kSampled = "00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01";

// An event stream whose frames the test hands in one by one; a text "!fail" breaks it.
class TestFrames final : public answers::FrameSource {
public:
    explicit TestFrames(queue::Receiver<std::string> r) : frames_(std::move(r)) {}
    asio::awaitable<Result<std::optional<std::string>>> next() override {
        ++asked;
        auto f = co_await frames_.recv();
        if (f && *f == "!fail") co_return fail("body broke");
        co_return f;
    }
    int asked = 0;

private:
    queue::Receiver<std::string> frames_;
};

class MeshDispatchTest : public ::testing::Test {
protected:
    MeshDispatchTest() {
        dispatcher.entry = [this](handoff::Request req, access::Viewer viewer) -> asio::awaitable<Result<answers::Answer>> {
            seen.push_back(std::move(req));
            viewers.push_back(std::move(viewer));
            co_return answer();
        };
        dispatcher.started = started.subscribe();
        dispatcher.traces = traces;
        dispatcher.socket.open = 5s;
        dispatcher.socket.linger = 5s;
        member.sub = "u1";
        member.email = "a@b.c";
        member.name = "Ann";
        member.role = "owner";
        member.ws = "w1";
        member.device = "d1";
        member.sid = "s1";
    }

    // Serves one stream through `mesh_request`; the client's side comes back.
    mesh::BiStream serve(const std::string& bytes, bool finish = true) {
        auto pair = pairs.open(bytes, finish);
        RequestStart start{std::chrono::system_clock::now(), std::chrono::steady_clock::now(), "relay"};
        asio::co_spawn(loop.io, mesh_request(std::move(pair.station), dispatcher, member, start), asio::detached);
        return std::move(pair.client);
    }

    // A request whose body follows once the station serves the stream (flow control would hold a
    // large body written before).
    mesh::BiStream serve_with_body(const std::string& head, const std::string& body) {
        auto client = serve(head, false);
        (void)loop.run(client.send.write_all(body));
        (void)client.send.finish();
        return client;
    }

    // Everything the station wrote until it finished; the error when it reset the stream.
    Result<std::string> read_all(mesh::BiStream& client) { return loop.run(client.recv.read_to_end(80u << 20)); }

    // The span the export holds, if any.
    std::optional<bj::object> only_span() {
        auto taken = traces->take(10);
        if (taken.size() != 1) return std::nullopt;
        return taken[0].second;
    }
    static bj::object attributes_of(const bj::object& span) {
        bj::object out;
        for (const auto& a : span.at("attributes").as_array()) {
            const auto& v = a.at("value").as_object();
            out[a.at("key").as_string()] = v.begin()->value();
        }
        return out;
    }

    static std::string head_line(const std::string& path, const std::string& extra = "") {
        return R"({"path":")" + path + "\"" + extra + "}\n";
    }

    orvane::testing::Loop loop;
    orvane::testing::StreamPairs pairs{loop};
    watch::Sender<bool> started{std::make_shared<const bool>(true)};
    std::shared_ptr<TraceExport> traces = std::make_shared<TraceExport>(true);
    Dispatcher dispatcher;
    Member member;
    std::function<Result<answers::Answer>()> answer = [] {
        return Result<answers::Answer>(answers::json_response(200, bj::value(bj::object{{"ok", true}})));
    };
    std::vector<handoff::Request> seen;
    std::vector<access::Viewer> viewers;
};

TEST_F(MeshDispatchTest, ForeignPathsAre404WithoutReadingTheBody) {
    for (const std::string path : {"/admin/api", "/admin/apix", "/admin/api/x?a=..b", "/other"}) {
        // The client never finishes: the answer comes anyway.
        auto client = serve(head_line(path) + "some body bytes", false);
        auto answer = read_all(client);
        ASSERT_TRUE(answer) << path << ": " << answer.error().full();
        const std::string body = R"({"error":"only the admin API is reachable over the mesh"})";
        EXPECT_EQ(body.size(), 57u);
        EXPECT_EQ(*answer, R"({"status":404,"headers":{"content-type":"application/json"}})" "\n" + body) << path;
    }
    EXPECT_TRUE(seen.empty());
}

TEST_F(MeshDispatchTest, TheRequestCarriesTheMembersViewerAndTheFilteredHeaders) {
    auto client = serve(head_line("/admin/api/", R"(,"method":"post","headers":{"Host":"x","TraceParent":"t","X-Orvane-Station":"s","x-tovik-ts":"1","Content-Length":"9","Authorization":"Bearer k","n":5,"b":true,"Idempotency-Key":"k1"})") +
                        "BODY");
    auto answer = read_all(client);
    ASSERT_TRUE(answer) << answer.error().full();
    ASSERT_EQ(seen.size(), 1u);
    const auto& req = seen[0];
    EXPECT_EQ(req.method_string(), "POST");
    EXPECT_EQ(req.target(), "/admin/api/");
    EXPECT_EQ(req.body(), "BODY");
    std::vector<std::pair<std::string, std::string>> headers;
    for (const auto& f : req) headers.emplace_back(f.name_string(), f.value());
    const std::vector<std::pair<std::string, std::string>> want = {
        {"host", "orvane"}, {"authorization", "Bearer k"}, {"idempotency-key", "k1"}};
    EXPECT_EQ(headers, want);
    ASSERT_EQ(viewers.size(), 1u);
    EXPECT_EQ(bj::serialize(access::to_json(viewers[0])),
              R"({"via":"mesh","sub":"u1","email":"a@b.c","name":"Ann","role":"owner","workspace":"w1","device":"d1"})");
}

TEST_F(MeshDispatchTest, RequestsHttpRefusesEndWithoutAnAnswer) {
    orvane::testing::LogCapture logs;
    for (const std::string extra :
         {R"(,"headers":{"a":"x\ny"})", R"(,"headers":{"bad name":"x"})", R"(,"method":"GE T")"}) {
        auto client = serve(head_line("/admin/api/overview", extra));
        auto answer = read_all(client);
        EXPECT_TRUE(!answer || answer->empty()) << extra;
    }
    EXPECT_TRUE(seen.empty());
    ASSERT_TRUE(orvane::testing::eventually([&] {
        auto lines = logs.lines();
        return std::count_if(lines.begin(), lines.end(),
                             [](const std::string& l) { return l.starts_with("info request failed"); }) == 3;
    }));
}

// A declared length makes no room: the body that comes is what the request carries and what it
// holds, whatever the head says of it.
TEST_F(MeshDispatchTest, TheBodyIsWhatComesWhateverItsDeclaredLength) {
    for (const std::string declared :
         {R"("Content-Length":"6")", R"("content-length":"3")", R"("content-length":"67108864")",
          R"("content-length":"67108865")", R"("content-length":"184467440737095516160")", R"("content-length":"-1")",
          R"("content-length":6)"}) {
        seen.clear();
        auto client = serve_with_body(head_line("/admin/api/upload", R"(,"method":"PUT","headers":{)" + declared + "}"),
                                      "abcdef");
        auto answer = read_all(client);
        ASSERT_TRUE(answer) << answer.error().full();
        ASSERT_EQ(seen.size(), 1u) << declared;
        EXPECT_EQ(seen[0].body(), "abcdef") << declared;
        EXPECT_LT(seen[0].body().capacity(), 64u << 10) << declared;
    }
}

// A body of many pieces, begun in the head's packet and sent in writes of odd sizes, comes to
// the entry byte for byte: each piece, read slice and joined slice starts where the last ended.
TEST_F(MeshDispatchTest, ABodyOfManyPiecesComesWholeAndInOrder) {
    std::string body((5u << 20) + 12'345, '\0');
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>((i * 31 + i / 4093) % 251);
    const std::size_t in_head = 1'000;
    auto client = serve(head_line("/admin/api/upload", R"(,"method":"PUT")") + body.substr(0, in_head), false);
    for (std::size_t at = in_head; at < body.size(); at += 70'001)
        ASSERT_TRUE(loop.run(client.send.write_all(std::string_view(body).substr(at, 70'001))));
    ASSERT_TRUE(client.send.finish());
    auto answer = read_all(client);
    ASSERT_TRUE(answer) << answer.error().full();
    ASSERT_EQ(seen.size(), 1u);
    ASSERT_EQ(seen[0].body().size(), body.size());
    EXPECT_TRUE(seen[0].body() == body);
}

// Writes `size` bytes in pieces, counting what the stream took, then finishes.
asio::awaitable<void> write_counted(mesh::SendStream send, std::size_t size, std::shared_ptr<std::size_t> sent) {
    const std::string piece(16 * 1024, 'w');
    while (*sent < size) {
        if (!co_await send.write_all(piece)) co_return;
        *sent += piece.size();
    }
    (void)send.finish();
}

TEST_F(MeshDispatchTest, ABodyPastItsConnectionsRoomWaitsAndItsSenderWithIt) {
    BodyBudget budget({.station = 1u << 20, .connection = 256u << 10});
    auto share = budget.share();
    dispatcher.bodies = share;
    const std::string head = head_line("/admin/api/upload", R"(,"method":"PUT")");
    // The first body takes 200 KiB of its connection's 256 and stays unfinished.
    auto first = serve(head + std::string(200u << 10, 'a'), false);
    ASSERT_TRUE(loop.until([&] { return share->held() >= (200u << 10); }));
    // The second gets the rest, then reads no more: its sender stops at the transport's window.
    auto second = serve(head, false);
    auto sent = std::make_shared<std::size_t>(0);
    const std::size_t total = 3u << 20;
    asio::co_spawn(loop.io, write_counted(std::move(second.send), total, sent), asio::detached);
    const auto transport = orvane::testing::quick_transport();
    ASSERT_TRUE(loop.until([&] { return *sent >= transport.stream_start; }));
    for (int i = 0; i < 50; ++i) loop.step(1ms);
    EXPECT_LE(share->held(), 256u << 10);
    EXPECT_LT(*sent, total) << "the sender was held back";
    EXPECT_LE(*sent, (56u << 10) + transport.stream_window + transport.send_buffer);
    EXPECT_TRUE(seen.empty());

    // The first body ends, goes on with its request and gives its room to the second.
    ASSERT_TRUE(first.send.finish());
    ASSERT_TRUE(read_all(first));
    ASSERT_TRUE(loop.until([&] { return seen.size() == 2; }));
    EXPECT_EQ(seen[0].body().size(), 200u << 10);
    EXPECT_EQ(seen[1].body().size(), total);
    auto answer = read_all(second);
    ASSERT_TRUE(answer) << answer.error().full();
    EXPECT_EQ(share->held(), 0u);
    EXPECT_EQ(budget.bodies(), 0u);
}

TEST_F(MeshDispatchTest, ABodyWhoseSenderFallsSilentIsCutAtTheIdleDeadline) {
    orvane::testing::LogCapture logs;
    orvane::testing::ManualTime time;
    dispatcher.time = time.time();
    dispatcher.body_idle = 30s;
    auto client = serve(head_line("/admin/api/upload", R"(,"method":"PUT")") + "the start", false);
    ASSERT_TRUE(loop.until([&] { return time.waits().size() == 1; }));
    time.advance(30s - 1ms);
    for (int i = 0; i < 20; ++i) loop.step(1ms);
    EXPECT_TRUE(logs.lines().empty()) << ::testing::PrintToString(logs.lines());
    time.advance(1ms);
    auto cut = read_all(client);
    EXPECT_TRUE(!cut || cut->empty());
    EXPECT_TRUE(seen.empty());
    ASSERT_TRUE(orvane::testing::eventually([&] {
        auto lines = logs.lines();
        return std::find(lines.begin(), lines.end(),
                         "info request failed error=\"no bytes of the request body for 30s\"") != lines.end();
    })) << ::testing::PrintToString(logs.lines());
}

TEST_F(MeshDispatchTest, BodiesUpToTheLimitPassAndOneByteMoreFails) {
    orvane::testing::LogCapture logs;
    const std::string head = head_line("/admin/api/upload", R"(,"method":"PUT")");
    auto client = serve_with_body(head, std::string(kBodyLimit, 'b'));
    auto answer = read_all(client);
    ASSERT_TRUE(answer) << answer.error().full();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].body().size(), kBodyLimit);
    seen.clear();

    auto over = serve_with_body(head, std::string(kBodyLimit + 1, 'b'));
    auto refused = read_all(over);
    EXPECT_TRUE(!refused || refused->empty());
    EXPECT_TRUE(seen.empty());
    ASSERT_TRUE(orvane::testing::eventually([&] {
        auto lines = logs.lines();
        return std::find(lines.begin(), lines.end(), "info request failed error=\"request body too large\"") !=
               lines.end();
    }));
}

TEST_F(MeshDispatchTest, NotStartedAndFailingEntriesAre502) {
    struct Row {
        bool up;
        std::string error;
        std::string body;
    };
    for (const Row& row : {Row{false, "", R"({"error":"station unreachable: not started"})"},
                           Row{true, "boom", R"({"error":"station unreachable: boom"})"}}) {
        started.send(std::make_shared<const bool>(row.up));
        answer = [&] { return Result<answers::Answer>(fail(row.error)); };
        auto client = serve(head_line("/admin/api/overview"));
        auto got = read_all(client);
        ASSERT_TRUE(got) << got.error().full();
        EXPECT_EQ(*got, R"({"status":502,"headers":{"content-type":"application/json"}})" "\n" + row.body);
    }
}

TEST_F(MeshDispatchTest, AnswerHeadersAreJoinedFilteredAndTyped) {
    struct Row {
        std::string name;
        std::function<void(handoff::Response&)> set;
        std::string headers;
    };
    const std::vector<Row> rows = {
        {"repeated and dropped",
         [](handoff::Response& r) {
             r.insert("Set-Cookie", "a=1");
             r.insert("set-cookie", "b=2");
             r.insert("content-length", "2");
             r.insert("connection", "close");
             r.insert("x-odd", "caf\xc3\xa9");
             r.insert("content-type", "application/json");
             r.insert("orvane-idempotent", "1");
         },
         R"({"set-cookie":"a=1, b=2","content-type":"application/json","orvane-idempotent":"1"})"},
        {"no content type", [](handoff::Response&) {}, R"({"content-type":"application/octet-stream"})"},
        {"a content type above 0x7E", [](handoff::Response& r) { r.insert("content-type", "text/\x7fplain"); },
         R"({"content-type":"application/octet-stream"})"},
    };
    for (const auto& row : rows) {
        answer = [&] {
            handoff::Response r{http::status::created, 11};
            row.set(r);
            r.body() = "hi";
            return Result<answers::Answer>(answers::Answer(std::move(r)));
        };
        auto client = serve(head_line("/admin/api/x"));
        auto got = read_all(client);
        ASSERT_TRUE(got) << row.name << ": " << got.error().full();
        EXPECT_EQ(*got, R"({"status":201,"headers":)" + row.headers + "}\nhi") << row.name;
    }
}

TEST_F(MeshDispatchTest, AnEventStreamIsRelayedFrameByFrameWithItsSpanAtTheHead) {
    auto [tx, rx] = queue::channel<std::string>(loop.io.get_executor());
    auto frames = std::make_shared<TestFrames>(std::move(rx));
    answer = [&] {
        handoff::Response r{http::status::ok, 11};
        r.insert("content-type", "text/event-stream; charset=utf-8");
        return Result<answers::Answer>(answers::Answer(std::move(r), frames));
    };
    auto client = serve(head_line("/admin/api/events", std::string(R"(,"headers":{"traceparent":")") +
                                                             std::string(kSampled) + "\"}"));
    std::string got;
    std::array<char, 4096> area;
    auto read_until = [&](std::string_view want) {
        while (got.find(want) == std::string::npos) {
            auto n = loop.run(client.recv.read(area));
            if (!n || *n == 0) return false;
            got.append(area.data(), *n);
        }
        return true;
    };
    ASSERT_TRUE(read_until("\n"));
    EXPECT_EQ(got, R"({"status":200,"headers":{"content-type":"text/event-stream; charset=utf-8"}})" "\n");
    // The span is recorded at the head, before any event, without an answer size.
    ASSERT_TRUE(loop.until([&] { return traces->pending() == 1; }));
    auto span = only_span();
    ASSERT_TRUE(span);
    auto attrs = attributes_of(*span);
    EXPECT_EQ(attrs.at("orvane.stream"), bj::value(true));
    EXPECT_FALSE(attrs.contains("http.response.body.size"));
    EXPECT_EQ(attrs.at("orvane.path").as_string(), "relay");
    for (int i = 0; i < 3; ++i) {
        const std::string event = "data: " + std::to_string(i) + "\n\n";
        tx.send(event);
        ASSERT_TRUE(read_until(event)) << i;
        // The member has the frame while the next one is not produced yet.
        EXPECT_EQ(frames->asked, i + 2);
    }
    tx.send("!fail");
    // The bytes written stay; the stream is reset, never finished.
    std::string rest;
    for (;;) {
        auto n = loop.run(client.recv.read(area));
        if (!n) break;
        ASSERT_NE(*n, 0u) << "the stream was finished";
    }
    EXPECT_EQ(traces->pending(), 0u);
}

TEST_F(MeshDispatchTest, ASocketThatIsAStringIsAnHttpRequest) {
    auto client = serve(head_line("/admin/api/preview/5173", R"(,"socket":"true")"));
    ASSERT_TRUE(read_all(client));
    ASSERT_EQ(seen.size(), 1u);
}

TEST_F(MeshDispatchTest, SpansCarryStatusSizesAndErrors) {
    const std::string tp = std::string(R"(,"headers":{"traceparent":")") + std::string(kSampled) + "\"}";
    // A plain answer: the route, the sizes, no error.
    {
        auto client = serve(head_line("/admin/api/overview?since=5", tp + R"(,"method":"post")") + "xyz");
        ASSERT_TRUE(read_all(client));
        ASSERT_TRUE(loop.until([&] { return traces->pending() == 1; }));
        auto span = only_span();
        ASSERT_TRUE(span);
        EXPECT_EQ(span->at("name").as_string(), "POST /admin/api/overview");
        EXPECT_EQ(span->at("status").at("code"), bj::value(1));
        EXPECT_EQ(span->at("parentSpanId").as_string(), "b7ad6b7169203331");
        auto attrs = attributes_of(*span);
        EXPECT_EQ(attrs.at("http.response.status_code").as_string(), "200");
        EXPECT_EQ(attrs.at("http.request.body.size").as_string(), "3");
        EXPECT_EQ(attrs.at("http.response.body.size").as_string(), "11");
        EXPECT_FALSE(attrs.contains("error.type"));
        // The admin API saw the child's traceparent: the same trace, the span's own id.
        ASSERT_EQ(seen.size(), 1u);
        const std::string handed(seen[0]["traceparent"]);
        EXPECT_EQ(handed, "00-0af7651916cd43dd8448eb211c80319c-" + std::string(span->at("spanId").as_string()) + "-01");
    }
    // A 503: the error flag without "error.type".
    {
        answer = [] { return Result<answers::Answer>(answers::json_response(503, bj::value(bj::object{}))); };
        auto client = serve(head_line("/admin/api/overview", tp));
        ASSERT_TRUE(read_all(client));
        ASSERT_TRUE(loop.until([&] { return traces->pending() == 1; }));
        auto span = only_span();
        ASSERT_TRUE(span);
        EXPECT_EQ(span->at("status").at("code"), bj::value(2));
        EXPECT_FALSE(attributes_of(*span).contains("error.type"));
    }
    // Too large a body: status 0, the error flag and its type.
    {
        auto client = serve_with_body(head_line("/admin/api/overview", tp), std::string(kBodyLimit + 1, 'b'));
        (void)read_all(client);
        ASSERT_TRUE(loop.until([&] { return traces->pending() == 1; }));
        auto span = only_span();
        ASSERT_TRUE(span);
        EXPECT_EQ(span->at("status").at("code"), bj::value(2));
        auto attrs = attributes_of(*span);
        EXPECT_EQ(attrs.at("http.response.status_code").as_string(), "0");
        EXPECT_EQ(attrs.at("error.type").as_string(), "request body too large");
    }
    // Unsampled: no span, the client's text handed on unchanged.
    {
        seen.clear();
        const std::string unsampled = "00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-00";
        auto client = serve(head_line("/admin/api/overview", R"(,"headers":{"traceparent":")" + unsampled + "\"}"));
        ASSERT_TRUE(read_all(client));
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(std::string(seen[0]["traceparent"]), unsampled);
        EXPECT_EQ(traces->pending(), 0u);
    }
}

// The preview socket road, against a local WebSocket server.
class PreviewSocketTest : public MeshDispatchTest {
protected:
    std::string socket_head(const std::string& path, const std::string& headers = "{}") {
        return R"({"socket":true,"path":")" + path + R"(","headers":)" + headers + "}\n";
    }
    // The answer head line and what follows in the same reads.
    std::string read_head(mesh::BiStream& client, std::string& rest) {
        std::string buffer;
        std::array<char, 4096> area;
        while (buffer.find('\n') == std::string::npos) {
            auto n = loop.run(client.recv.read(area));
            if (!n || *n == 0) return buffer;
            buffer.append(area.data(), *n);
        }
        const auto nl = buffer.find('\n');
        rest = buffer.substr(nl + 1);
        return buffer.substr(0, nl);
    }
    // Frames read from the member's side until the end (or an error).
    std::vector<std::pair<int, std::string>> read_frames(mesh::BiStream& client, std::string rest) {
        std::vector<std::pair<int, std::string>> out;
        auto all = read_all(client);
        if (all) rest += *all;
        std::size_t i = 0;
        while (rest.size() - i >= 5) {
            const auto b = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(rest[i + k])); };
            const std::uint32_t n = (b(1) << 24) | (b(2) << 16) | (b(3) << 8) | b(4);
            if (rest.size() - i - 5 < n) break;
            out.emplace_back(static_cast<int>(b(0)), rest.substr(i + 5, n));
            i += 5 + n;
        }
        return out;
    }
    fakes::FakeWsServer local;
};

TEST_F(PreviewSocketTest, PathsThatAreNoPreviewTargetAre404) {
    for (const std::string path : {"/admin/api/preview/0", "/admin/api/preview/123456", "/admin/api/sessions"}) {
        auto client = serve(socket_head(path));
        auto got = read_all(client);
        ASSERT_TRUE(got) << path << ": " << got.error().full();
        EXPECT_EQ(*got, R"({"status":404,"headers":{"content-type":"application/json"}})"
                        "\n"
                        R"({"error":"only a preview's WebSocket is opened over the mesh"})")
            << path;
    }
    EXPECT_EQ(local.openings(), 0u);
}

TEST_F(PreviewSocketTest, RefusalsAndSilenceAreAnsweredWithTheirTexts) {
    const auto port = std::to_string(local.port());
    for (unsigned status : {302u, 404u}) {
        local.refuse_with(status);
        auto client = serve(socket_head("/admin/api/preview/" + port + "/app"));
        auto got = read_all(client);
        ASSERT_TRUE(got) << got.error().full();
        const unsigned want = status >= 400 ? status : 502;
        EXPECT_EQ(*got, R"({"status":)" + std::to_string(want) +
                            R"(,"headers":{"content-type":"application/json"}})"
                            "\n"
                            R"({"error":"localhost:)" +
                            port + " 没有接受这个 WebSocket（" + std::to_string(status) + "）\"}");
    }
    // A port where nothing listens.
    asio::ip::tcp::acceptor probe(loop.io);
    const auto free_port = std::to_string(fakes::listen_loopback(probe));
    probe.close();
    auto client = serve(socket_head("/admin/api/preview/" + free_port));
    auto got = read_all(client);
    ASSERT_TRUE(got) << got.error().full();
    EXPECT_NE(got->find(R"({"status":502,)"), std::string::npos) << *got;
    EXPECT_NE(got->find("这台机器上的 localhost:" + free_port + " 没有回应："), std::string::npos) << *got;
}

// A local server that takes the connection and never answers the upgrade: the open limit (20 s in
// the station, shortened here) ends the wait with 502 and the silence text, without an error.
TEST_F(PreviewSocketTest, ASilentLocalServerIs502AtTheOpenLimit) {
    dispatcher.socket.open = 200ms;
    // Listening, never accepting: the connection completes in the kernel's backlog.
    asio::ip::tcp::acceptor silent(loop.io);
    const auto port = std::to_string(fakes::listen_loopback(silent));
    auto client = serve(socket_head("/admin/api/preview/" + port));
    auto got = read_all(client);
    ASSERT_TRUE(got) << got.error().full();
    EXPECT_EQ(*got, R"({"status":502,"headers":{"content-type":"application/json"}})"
                    "\n"
                    R"({"error":"这台机器上的 localhost:)" +
                        port + R"( 没有回应"})");
}

TEST_F(PreviewSocketTest, AnOpenedSocketAnswers101WithTheSubprotocolAndRelaysBothWays) {
    local.choose_protocol("p2");
    const std::string tp = std::string(R"(,"traceparent":")") + std::string(kSampled) + "\"";
    auto client = serve(socket_head("/admin/api/preview/" + std::to_string(local.port()),
                                    R"({"Cookie":"c=1","Authorization":"x","Sec-WebSocket-Protocol":"p1, p2")" + tp +
                                        "}") +
                            preview::frame(1, "hello"),
                        false);
    std::string rest;
    EXPECT_EQ(read_head(client, rest), R"({"status":101,"headers":{"sec-websocket-protocol":"p2"}})");
    // The span is recorded before any message is relayed.
    ASSERT_TRUE(loop.until([&] { return traces->pending() == 1; }));
    auto span = only_span();
    ASSERT_TRUE(span);
    auto attrs = attributes_of(*span);
    EXPECT_EQ(attrs.at("http.response.status_code").as_string(), "101");
    EXPECT_EQ(attrs.at("http.request.body.size").as_string(), "0");
    EXPECT_EQ(attrs.at("orvane.stream"), bj::value(true));

    auto opening = local.last_opening();
    ASSERT_TRUE(opening);
    EXPECT_EQ(opening->target, "/");
    auto header = [&](std::string_view name) -> std::optional<std::string> {
        for (const auto& [n, v] : opening->headers)
            if (n == name) return v;
        return std::nullopt;
    };
    EXPECT_EQ(header("cookie"), "c=1");
    EXPECT_EQ(header("origin"), "http://localhost:" + std::to_string(local.port()));
    EXPECT_FALSE(header("authorization"));
    ASSERT_TRUE(loop.until([&] { return local.messages().size() == 1; }));
    EXPECT_TRUE(local.messages()[0].text);
    EXPECT_EQ(local.messages()[0].data, "hello");

    // The largest frame passes; its payload arrives whole.
    const std::string big(preview::kFrameLimit, '\x01');
    ASSERT_TRUE(loop.run(client.send.write_all(preview::frame(2, big))));
    ASSERT_TRUE(loop.until([&] { return local.messages().size() == 2; }, 60s));
    EXPECT_FALSE(local.messages()[1].text);
    EXPECT_EQ(local.messages()[1].data.size(), big.size());

    local.send_binary(std::string("\x00\x01", 2));
    local.close(std::nullopt);
    auto frames = read_frames(client, rest);
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0], (std::pair<int, std::string>{2, std::string("\x00\x01", 2)}));
    // A close without a code reaches the member as 1005.
    EXPECT_EQ(frames[1], (std::pair<int, std::string>{8, "\x03\xed"}));
}

TEST_F(PreviewSocketTest, TheMembersCloseAndEndReachTheLocalServer) {
    const std::string path = "/admin/api/preview/" + std::to_string(local.port()) + "/ws?x=1";
    struct Row {
        std::string name;
        std::string after_head;
        bool finish;
        std::uint16_t code;
    };
    for (const Row& row : {Row{"a 1-byte close", preview::frame(8, "x"), false, 1000},
                           Row{"a frame above the limit", std::string("\x02\x01\x00\x00\x01", 5), false, 1001},
                           Row{"the stream ends without a close", "", true, 1001}}) {
        auto client = serve(socket_head(path) + row.after_head, row.finish);
        std::string rest;
        ASSERT_EQ(read_head(client, rest), R"({"status":101,"headers":{}})") << row.name;
        ASSERT_TRUE(loop.until([&] { return local.close_received().has_value(); })) << row.name;
        EXPECT_EQ(local.close_received()->first, row.code) << row.name;
        EXPECT_EQ(local.close_received()->second, "") << row.name;
        EXPECT_EQ(local.last_opening()->target, "/ws?x=1");
        (void)read_all(client);
    }
}

// The member's end sends the local server its close at once; what the server still sends in the
// relay's last 5 s reaches the member. (This server never reads the close, so it never answers it:
// the relay ends, without a close, when the 5 s are over.)
TEST_F(PreviewSocketTest, WhatTheLocalServerSendsAfterTheMembersEndStillReachesTheMember) {
    local.hold_reads();
    auto client = serve(socket_head("/admin/api/preview/" + std::to_string(local.port())), true);
    std::string rest;
    ASSERT_EQ(read_head(client, rest), R"({"status":101,"headers":{}})");
    local.send_text("late");
    const std::string late = preview::frame(1, "late");
    std::array<char, 4096> area;
    while (rest.find(late) == std::string::npos) {
        auto n = loop.run(client.recv.read(area));
        ASSERT_TRUE(n && *n > 0) << "the relay ended without the message";
        rest.append(area.data(), *n);
    }
    EXPECT_EQ(rest, late);
    // The rest of the relay's 5 s pass without more.
    (void)read_all(client);
}

// The member's end starts the closing handshake with the local server; what the local server
// answers is its close, which reaches the member as that close and not as a receive error.
TEST_F(PreviewSocketTest, TheLocalServersAnswerToTheCloseReachesTheMember) {
    auto client = serve(socket_head("/admin/api/preview/" + std::to_string(local.port())), true);
    std::string rest;
    ASSERT_EQ(read_head(client, rest), R"({"status":101,"headers":{}})");
    auto frames = read_frames(client, rest);
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames.back(), (std::pair<int, std::string>{8, "\x03\xe9"}));
    ASSERT_TRUE(loop.until([&] { return local.close_received().has_value(); }));
    EXPECT_EQ(local.close_received()->first, 1001);
}

}  // namespace
