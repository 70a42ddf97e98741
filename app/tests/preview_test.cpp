// Previews of local web ports through the admin API's request frame, against a loopback server
// that records what reaches it.
#include "preview.hpp"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <atomic>

#include "admin/admin.hpp"
#include "asio_test.hpp"
#include "endless_answer.hpp"
#include "fake_http.hpp"

namespace orvane::preview {
namespace {

namespace http = boost::beast::http;

TEST(PreviewTarget, SplitsPortAndPath) {
    struct Case {
        std::string path;
        std::optional<Target> target;
    } cases[] = {
        {"/preview/3000/app/x?y=1", Target{3000, "/app/x?y=1"}},
        {"/preview/8080", Target{8080, "/"}},
        {"/preview/00080/", Target{80, "/"}},
        {"/preview/65535/a", Target{65535, "/a"}},
        {"/preview/0/", std::nullopt},
        {"/preview/65536/", std::nullopt},
        {"/preview/+80/", std::nullopt},
        {"/preview//x", std::nullopt},
        {"/preview/", std::nullopt},
        {"/preview/123456/", std::nullopt},
        {"/previews/80/", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(preview_target(c.path), c.target) << c.path;
}

TEST(PreviewHeaders, DropsAndRewritesAsRelayed) {
    for (const char* name : {"Authorization", "x-orvane-station", "X-Tovik-Viewer", "accept-encoding", "Connection",
                             "traceparent", "host"})
        EXPECT_TRUE(dropped_request_header(name)) << name;
    for (const char* name : {"cookie", "content-type", "x-orvane", "user-agent"})
        EXPECT_FALSE(dropped_request_header(name)) << name;

    struct Case {
        std::string name, value;
        std::optional<std::string> relayed;
    } cases[] = {
        {"location", "http://127.0.0.1:3000/login", "/login"},
        {"Location", "https://[::1]:3000/a?b=1", "/a?b=1"},
        {"location", "https://[::1]:3000", "/"},
        {"location", "http://localhost:3000?next=x", "/?next=x"},
        {"location", "http://127.0.0.1:3000#top", "/#top"},
        {"location", "http://localhost:30001/x", "http://localhost:30001/x"},
        {"location", "http://example.com/login", "http://example.com/login"},
        {"content-security-policy", "default-src 'self'", std::nullopt},
        {"X-Frame-Options", "DENY", std::nullopt},
        {"transfer-encoding", "chunked", std::nullopt},
        {"set-cookie", "a=1; Path=/", "a=1; Path=/"},
        {"x-name", "caf\xc3\xa9", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(relayed_answer_header(c.name, c.value, 3000), c.relayed) << c.name;
}

class Preview : public ::testing::Test, protected testing::Loop {
protected:
    answers::Answer ask(std::string method, std::string target, std::vector<std::pair<std::string, std::string>> headers = {}) {
        handoff::Request r;
        r.method_string(method);
        r.target(target);
        r.version(11);
        for (auto& [k, v] : headers) r.insert(k, v);
        return run(api->handle(std::move(r), access::Viewer{.email = "a@x.test"}));
    }
    std::string body(answers::Answer& answer) {
        auto whole = run(answers::collect(answer));
        EXPECT_TRUE(whole) << whole.error().full();
        return whole ? *whole : std::string();
    }
    std::string at(unsigned short port, std::string_view rest) { return fmt::format("/admin/api/preview/{}{}", port, rest); }

    std::shared_ptr<admin::AdminApi> api = admin::AdminApi::create(io.get_executor(), admin::AdminWiring{});
};

TEST_F(Preview, RelaysARequestWithoutTheStationsHeaders) {
    fakes::FakeHttp local([](const fakes::Request& r) {
        if (r.target() == "/go") {
            auto res = fakes::FakeHttp::text(302, "");
            res.set("location", "http://127.0.0.1:" + std::string(r["host"]).substr(10) + "/login");
            return fakes::Answer{res};
        }
        if (r.target() == "/away") {
            auto res = fakes::FakeHttp::text(301, "");
            res.set("location", "http://example.com/login");
            return fakes::Answer{res};
        }
        auto res = fakes::FakeHttp::text(200, "hello " + std::string(r.method_string()));
        res.set("content-security-policy", "default-src 'none'");
        res.set("x-frame-options", "DENY");
        res.set("set-cookie", "s=1; Path=/");
        return fakes::Answer{res};
    });
    const auto port = local.port();

    auto deleted = ask("DELETE", at(port, "/x?y=1"),
                       {{"Authorization", "Bearer secret"}, {"x-orvane-station", "s"}, {"x-tovik-viewer", "v"},
                        {"accept-encoding", "gzip"}, {"cookie", "c=1"}, {"traceparent", "00-abc"}});
    EXPECT_EQ(deleted.status(), 200u);
    EXPECT_EQ(body(deleted), "hello DELETE");
    EXPECT_EQ(deleted.head.count("content-security-policy"), 0u);
    EXPECT_EQ(deleted.head.count("x-frame-options"), 0u);
    EXPECT_EQ(deleted.head["set-cookie"], "s=1; Path=/");
    auto seen = local.requests();
    ASSERT_EQ(seen.size(), 1u);
    const auto& r = seen[0];
    EXPECT_EQ(r.method(), http::verb::delete_);
    EXPECT_EQ(r.target(), "/x?y=1");
    for (const char* gone : {"authorization", "x-orvane-station", "x-tovik-viewer", "traceparent"})
        EXPECT_EQ(r.count(gone), 0u) << gone;
    EXPECT_EQ(r["host"], fmt::format("localhost:{}", port));
    EXPECT_EQ(r["accept-encoding"], "identity");
    EXPECT_EQ(r["cookie"], "c=1");

    auto redirected = ask("GET", at(port, "/go"));
    EXPECT_EQ(redirected.status(), 302u);
    EXPECT_EQ(redirected.head["location"], "/login");
    auto away = ask("GET", at(port, "/away"));
    EXPECT_EQ(away.head["location"], "http://example.com/login");
}

TEST_F(Preview, AnswersPlainTextWhenNothingAnswers) {
    unsigned short port = 0;
    {
        boost::asio::ip::tcp::acceptor probe(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
        port = probe.local_endpoint().port();
    }
    auto refused = ask("GET", at(port, "/"));
    EXPECT_EQ(refused.status(), 502u);
    EXPECT_EQ(refused.head[http::field::content_type], "text/plain; charset=utf-8");
    EXPECT_TRUE(body(refused).starts_with(fmt::format("这台机器上的 localhost:{} 没有回应：", port)));

    auto odd = run(forward(port, "GET X", "/", {}, ""));
    EXPECT_EQ(odd.status(), 400u);
    EXPECT_EQ(odd.head.body(), "不认识的请求方法 GET X");

    for (const char* path : {"/preview/0/", "/preview/65536/", "/preview/+80/", "/preview//x", "/preview/"}) {
        auto none = ask("GET", std::string("/admin/api") + path);
        EXPECT_EQ(none.status(), 404u) << path;
        EXPECT_TRUE(body(none).starts_with(R"({"error":"no route GET /preview)")) << path;
    }
}

TEST_F(Preview, StreamsTheBodyAsItArrives) {
    std::atomic<bool> go = false;
    fakes::FakeHttp local([&](const fakes::Request&) {
        fakes::EventStream stream{.events = {{"piece", "1"}}, .hold = [&] { return go.load(); }, .tail = {{"piece", "2"}}};
        return fakes::Answer{.response = fakes::FakeHttp::events(), .stream = std::move(stream)};
    });
    auto answer = ask("GET", at(local.port(), "/events"));
    ASSERT_EQ(answer.status(), 200u);
    ASSERT_TRUE(answer.stream);
    // The first piece arrives while the server still holds the second.
    std::string first;
    while (first.size() < std::string_view("event: piece\ndata: 1\n\n").size()) {
        auto frame = run(answer.stream->next());
        ASSERT_TRUE(frame && *frame);
        first += **frame;
    }
    EXPECT_EQ(first, "event: piece\ndata: 1\n\n");
    go = true;
    EXPECT_EQ(body(answer), "event: piece\ndata: 2\n\n");
}

// A keyed request is kept for a replay only when its answer is whole and small: a preview streams,
// so its answer goes to the requester as it arrives, however large, and nothing of it stays.
TEST_F(Preview, AKeyedPreviewOverTheKeepLimitIsStreamedAndNotKept) {
    const std::string big(3 << 20, 'x');
    fakes::FakeHttp local([&](const fakes::Request&) { return fakes::Answer{fakes::FakeHttp::text(200, big)}; });
    const std::vector<std::pair<std::string, std::string>> keyed{{"idempotency-key", "k1"}};
    auto answer = ask("POST", at(local.port(), "/save"), keyed);
    ASSERT_EQ(answer.status(), 200u);
    ASSERT_TRUE(answer.stream);
    EXPECT_EQ(answer.head["orvane-idempotent"], "1");
    EXPECT_EQ(body(answer), big);

    ASSERT_EQ(api->kept().slots.size(), 1u);
    const auto& kept = api->kept().slots.begin()->second->kept;
    ASSERT_TRUE(kept);
    EXPECT_TRUE(kept->withheld);
    EXPECT_TRUE(kept->body.empty());

    // The save was made once: its repeat is refused, not relayed again.
    auto again = ask("POST", at(local.port(), "/save"), keyed);
    EXPECT_EQ(again.status(), 409u);
    EXPECT_FALSE(again.stream);
    EXPECT_EQ(local.requests().size(), 1u);
}

// A keyed preview of a body that never ends reaches its requester at once, and when the requester
// leaves (its writer drops the answer) the connection to the local server closes.
TEST_F(Preview, AKeyedPreviewEndsItsSourceWhenTheRequesterLeaves) {
    namespace asio = boost::asio;
    std::atomic<bool> gone = false;
    fakes::FakeHttp local([&](const fakes::Request&) { return orvane::testing::endless_answer('x', gone); });

    handoff::Request r;
    r.method(http::verb::post);
    r.target(at(local.port(), "/stream"));
    r.version(11);
    r.set("idempotency-key", "k2");
    std::optional<answers::Answer> answer;
    // Named: see base/gcc12_await.hpp.
    auto handling = api->handle(std::move(r), access::Viewer{.email = "a@x.test"});
    boost::asio::co_spawn(
        io, [&]() -> boost::asio::awaitable<void> { answer.emplace(co_await std::move(handling)); },
        boost::asio::detached);
    ASSERT_TRUE(until([&] { return answer.has_value(); }, std::chrono::seconds(5)));
    ASSERT_EQ(answer->status(), 200u);
    ASSERT_TRUE(answer->stream);
    auto frame = run(answer->stream->next());
    ASSERT_TRUE(frame && *frame);

    answer.reset();
    ASSERT_TRUE(until([&] { return gone.load(); }));
    const auto& kept = api->kept().slots.begin()->second->kept;
    ASSERT_TRUE(kept);
    EXPECT_TRUE(kept->body.empty());
}

}  // namespace
}  // namespace orvane::preview
