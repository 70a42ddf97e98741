#include "local.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/http/field.hpp>

#include <thread>

#include "admin_client.hpp"
#include "app_door.hpp"
#include "log_capture.hpp"
#include "ports.hpp"
#include "process_run.hpp"
#include "temp_dir.hpp"

namespace http = boost::beast::http;
using orvane::station::MembershipView;
using orvane::station::local::View;

namespace {

orvane::handoff::Request request(std::string target) {
    orvane::handoff::Request r{http::verb::get, target, 11};
    return r;
}

const View kMember{true, MembershipView{"https://cloud.example/", "w1", "Team", "s1", std::nullopt}};
const std::string kBase = "https://cloud.example/w/w1";

struct Redirect {
    std::string target;
    std::string location;
};

// Names each case of the table by its request target.
void PrintTo(const Redirect& r, std::ostream* os) { *os << "GET " << r.target; }

class Redirects : public ::testing::TestWithParam<Redirect> {};

TEST_P(Redirects, LeadToTheWorkspacesWebClient) {
    auto res = orvane::station::local::answer(kMember, request(GetParam().target));
    EXPECT_EQ(res.result_int(), 302u) << GetParam().target;
    EXPECT_EQ(res[http::field::location], GetParam().location);
    EXPECT_EQ(res[http::field::cache_control], "no-store");
    EXPECT_EQ(res.count(http::field::content_type), 0u);
    EXPECT_TRUE(res.body().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Table, Redirects,
    ::testing::Values(Redirect{"/", kBase + "/"}, Redirect{"/admin", kBase + "/"}, Redirect{"/admin/", kBase + "/"},
                      Redirect{"/admin/new", kBase + "/new"}, Redirect{"/admin/archive", kBase + "/archive"},
                      Redirect{"/admin/settings", kBase + "/settings"},
                      Redirect{"/admin/chats/C1", kBase + "/s/s1/chats/C1"},
                      Redirect{"/admin/bots/b1", kBase + "/s/s1/connects/b1"},
                      Redirect{"/admin/connects/b1", kBase + "/s/s1/connects/b1"},
                      Redirect{"/admin/services/web", kBase + "/s/s1/services/web"},
                      Redirect{"/admin//settings///memory", kBase + "/settings/memory"},
                      Redirect{"/admin/settings/connects", kBase + "/settings/connects"},
                      Redirect{"/admin/settings/shortcuts", kBase + "/settings/shortcuts"},
                      Redirect{"/admin/settings/appearance", kBase + "/settings/appearance"},
                      Redirect{"/admin/settings/device", kBase + "/settings/stations"},
                      Redirect{"/admin/settings/devices", kBase + "/"},
                      Redirect{"/admin/settings/accounts", kBase + "/s/s1/settings/accounts"},
                      Redirect{"/admin/settings/accounts/a1?tab=2", kBase + "/s/s1/settings/accounts/a1?tab=2"},
                      Redirect{"/admin/apix", kBase + "/"}, Redirect{"/admin/chats", kBase + "/"},
                      Redirect{"/admin/chats/C1/x", kBase + "/"}, Redirect{"/admin?", kBase + "/"},
                      Redirect{"http://127.0.0.1:4760", kBase + "/"},
                      Redirect{"http://127.0.0.1:4760/admin/new?x=1", kBase + "/new?x=1"}));

struct Plain {
    std::string target;
    bool ready;
    unsigned status;
    std::string body;
};

TEST(LoopbackAnswers, HealthRefusalAndNotFound) {
    const std::string refusal = R"({"error":"这台 station 不在本机提供管理接口：到 orvane 打开它"})";
    for (const auto& c : std::vector<Plain>{{"/healthz", true, 200, ""},
                                            {"/healthz", false, 503, ""},
                                            {"/healthz?x=1", true, 200, ""},
                                            {"/healthz/", true, 404, ""},
                                            {"/admin/api", true, 404, refusal},
                                            {"/admin/api/chats", false, 404, refusal},
                                            {"/favicon.ico", true, 404, ""},
                                            {"/adminx", true, 404, ""},
                                            {"/chats/C1", true, 404, ""},
                                            {"127.0.0.1:4760", true, 404, ""}}) {
        View view = kMember;
        view.ready = c.ready;
        auto res = orvane::station::local::answer(view, request(c.target));
        EXPECT_EQ(res.result_int(), c.status) << c.target;
        EXPECT_EQ(res.body(), c.body) << c.target;
        bool json = c.target.starts_with("/admin/api");
        EXPECT_EQ(res[http::field::content_type], json ? "application/json" : "text/plain; charset=utf-8") << c.target;
    }
}

TEST(LoopbackAnswers, PagesOfAStationOutOfItsWorkspace) {
    const std::string not_joined =
        "这台 orvane station 还没有加入 workspace，不接 Slack、不跑 agent。\n"
        "加入 workspace：orvane station enroll <cloud> <token>（token 在 orvane 的「添加 station」里生成）\n"
        "本机不再提供管理页：加入后到 orvane 打开它。\n";
    View none{true, std::nullopt};
    auto res = orvane::station::local::answer(none, request("/admin"));
    EXPECT_EQ(res.result_int(), 404u);
    EXPECT_EQ(res.body(), not_joined);

    View no_workspace = kMember;
    no_workspace.membership->workspace.clear();
    EXPECT_EQ(orvane::station::local::answer(no_workspace, request("/")).body(), not_joined);

    View removed = kMember;
    removed.membership->removed_at = 1767323045;  // 2026-01-02T03:04:05Z
    res = orvane::station::local::answer(removed, request("/admin/chats/C1"));
    EXPECT_EQ(res.result_int(), 404u);
    EXPECT_EQ(res.body(),
              "这台 orvane station 已被移出 workspace「Team」（2026-01-02T03:04:05.000Z），现在不接 Slack、不跑 agent。\n"
              "重新加入 workspace：orvane station enroll <cloud> <token>（token 在 orvane 的「添加 station」里生成）\n");
}


// The admin entry, in process on a real application, with the viewers the mesh would hand over.
namespace admin_entry {

using orvane::testing::AdminAnswer;
using orvane::testing::AdminClient;
using orvane::testing::viewer;

struct Asked {
    std::string method;
    std::string target;
    std::string role;
    unsigned status;
    std::string body;
    std::string request_body = {};
};

const std::string kRetired =
    R"({"checkedAt":null,"tookMs":null,"scanning":false,"manage":false,"disk":{"totalBytes":0,"freeBytes":0},)"
    R"("parts":[],"elsewhere":[],"chats":[],"unseen":{"count":0,"bytes":0},)"
    R"("memory":{"totalBytes":0,"usedBytes":0,"stationBytes":0},"processes":[]})";

class AdminEntry : public ::testing::Test {
protected:
    static void SetUpTestSuite() { client = new AdminClient(); }
    static void TearDownTestSuite() {
        delete client;
        client = nullptr;
    }
    static AdminClient* client;
};
AdminClient* AdminEntry::client = nullptr;

TEST_F(AdminEntry, AnswersTheRequestTable) {
    const std::string removed = R"({"error":"占用统计已移除"})";
    const std::string mesh_only = R"({"error":"only the admin API is reachable over the mesh"})";
    const std::string owners_only = R"({"error":"只有 workspace 的 owner 或管理员能更新 station 和它的运行时"})";
    std::string invalid_2mb = "[" + std::string(2'000'000, '1');
    for (const auto& a : std::vector<Asked>{
             {"GET", "/admin/api/footprint", "member", 200, kRetired},
             {"POST", "/admin/api/footprint/scan", "member", 410, removed, "[1"},
             {"POST", "/admin/api/footprint/evict", "member", 410, removed},
             {"POST", "/admin/api/footprint/delete", "member", 410, removed},
             {"POST", "/admin/api/footprint/rebuild", "member", 410, removed},
             {"GET", "/admin/api/logins", "member", 404, R"({"error":"no route GET /logins"})"},
             {"PUT", "/admin/api/overview", "member", 404, R"({"error":"no route PUT /overview"})"},
             {"GET", "/admin/api/sessions/", "member", 404, R"({"error":"no route GET /sessions/"})"},
             {"GET", "/admin/api/%6Fverview", "member", 404, R"({"error":"no route GET /%6Fverview"})"},
             {"GET", "/admin/api", "member", 404, mesh_only},
             {"GET", "/admin/apix", "member", 404, mesh_only},
             {"GET", "/healthz", "member", 404, mesh_only},
             {"POST", "/admin/api/updates", "member", 403, owners_only, invalid_2mb},
             {"POST", "/admin/api/updates/check", "Owner", 403, owners_only},
             {"POST", "/admin/api/updates/auto", "owner", 400, R"({"error":"on 必须是 true 或 false"})"},
             {"POST", "/admin/api/updates/channel", "admin", 400, R"({"error":"channel 必须是 stable 或 beta"})"},
         }) {
        auto got = client->request(a.method, a.target, viewer("a@x.test", a.role), a.request_body);
        ASSERT_FALSE(got.error) << *got.error;
        EXPECT_EQ(got.status, a.status) << a.method << " " << a.target;
        EXPECT_EQ(got.body, a.body) << a.method << " " << a.target;
        EXPECT_EQ(got.header("content-type"), "application/json") << a.target;
    }
}

TEST_F(AdminEntry, MarksTheFootprintReportAfterItsJsonHeaders) {
    auto got = client->request("GET", "/admin/api/footprint", viewer("a@x.test", "member"));
    EXPECT_EQ(got.headers, (std::vector<std::pair<std::string, std::string>>{
                               {"Content-Type", "application/json"},
                               {"Cache-Control", "no-store"},
                               {"Content-Length", std::to_string(kRetired.size())},
                               {"orvane-idempotent", "1"}}));
}

TEST_F(AdminEntry, RefusesWhileTheApplicationIsNotUpAndLogsNothing) {
    orvane::testing::LogCapture log;
    client->app().set_up(false);
    auto got = client->request("GET", "/admin/api/footprint", viewer("a@x.test", "member"));
    client->app().set_up(true);
    EXPECT_EQ(got.status, 503u);
    EXPECT_EQ(got.body, "orvane station is starting");
    EXPECT_EQ(got.header("content-type"), "text/plain; charset=utf-8");
    EXPECT_TRUE(log.lines().empty());

    auto empty = std::make_shared<std::shared_ptr<orvane::server::App>>();
    orvane::handoff::Request r{http::verb::get, "/admin/api/footprint", 11};
    auto none = client->loop.run(AdminClient::exchange(empty, std::move(r), viewer("a@x.test", "member")));
    EXPECT_EQ(none.error, "not started");
}

TEST_F(AdminEntry, RecordsTheMembersNameForTheHub) {
    client->request("GET", "/admin/api/footprint", viewer("n@x.test", "member", "Nora"));
    std::lock_guard lock(client->app().member_names()->mutex);
    EXPECT_EQ(client->app().member_names()->names.at("n@x.test"), "Nora");
}

}  // namespace admin_entry

// The loopback door on a loop of its own thread, so that the test speaks to it with blocking calls.
class LoopbackDoor : public ::testing::Test {
protected:
    LoopbackDoor() {
        auto listener = orvane::ports::listen(io.get_executor(), "127.0.0.1", 0);
        EXPECT_TRUE(listener);
        port = listener->local_endpoint().port();
        door = orvane::station::local::start_loopback(std::move(*listener), dir.path(), up.subscribe());
        thread = std::thread([this] { io.run(); });
    }
    ~LoopbackDoor() override {
        work.reset();
        io.stop();
        thread.join();
    }

    // Sends `text` and waits (up to 20 s) for the door's answer: all it sent when it closed the
    // connection, or nothing when it left the connection open that long.
    std::optional<std::string> sent_then_closed(const std::string& text) const {
        int fd = orvane::testing::connect_loopback(port, std::chrono::seconds(20));
        std::optional<std::string> out;
        if (fd >= 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size())) {
            std::string got;
            char buf[4096];
            ssize_t n;
            while ((n = ::read(fd, buf, sizeof buf)) > 0) got.append(buf, static_cast<std::size_t>(n));
            if (n == 0) out = std::move(got);
        }
        if (fd >= 0) ::close(fd);
        return out;
    }

    orvane::testing::TempDir dir;
    boost::asio::io_context io;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{io.get_executor()};
    orvane::watch::Sender<bool> up{std::make_shared<const bool>(true)};
    std::shared_ptr<orvane::handoff::Door> door;
    unsigned short port = 0;
    std::thread thread;
};

// No route of the loopback port takes a body: one is refused as soon as its head says it comes,
// and a head must come whole soon after its first byte, so that nothing half-sent holds the door.
TEST_F(LoopbackDoor, RefusesABodyOnItsHeadAndCutsAHeadThatDoesNotComeWhole) {
    struct Case {
        std::string sent;
        std::string answer_start;  // empty: closed without an answer
    };
    for (const auto& c : std::vector<Case>{
             {"POST /healthz HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n{", "HTTP/1.1 413 Payload Too Large\r\n"},
             {"POST /healthz HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc", "HTTP/1.1 413 Payload Too Large\r\n"},
             {"GET /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "HTTP/1.1 200 OK\r\n"},
             {"GET /healthz HTTP/1.1\r\nHo", ""},
         }) {
        auto got = sent_then_closed(c.sent);
        ASSERT_TRUE(got) << "still open: " << c.sent;
        EXPECT_TRUE(got->starts_with(c.answer_start)) << c.sent << " -> " << *got;
        if (c.answer_start.empty()) {
            EXPECT_EQ(*got, "") << c.sent;
        }
    }
}

}  // namespace
