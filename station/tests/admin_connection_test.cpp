#include "admin_connection.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/json.hpp>

#include <algorithm>
#include <functional>

#include "asio_test.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "credential_issuer.hpp"
#include "eventually.hpp"
#include "identity.hpp"
#include "log_capture.hpp"
#include "manual_time.hpp"
#include "mesh.hpp"
#include "relay_process.hpp"
#include "request_stream.hpp"
#include "temp_dir.hpp"
#include "test_endpoint.hpp"

namespace asio = boost::asio;
namespace bj = boost::json;
using namespace orvane;
using namespace orvane::station;
using namespace std::chrono_literals;
using orvane::fakes::CredentialIssuer;
using orvane::testing::kEventuallyLimit;

namespace {

constexpr std::string_view kAnswer502 =
    R"({"status":502,"headers":{"content-type":"application/json"}})"
    "\n"
    R"({"error":"station unreachable: not started"})";

// A station endpoint at the test's relay serving admin connections as the station does, with its
// shared state in process, and members' clients that reach it through the relay.
class AdminConnectionTest : public ::testing::Test {
protected:
    void SetUp() override {
        CloudState record;
        record.station = station.id_text();
        record.workspace = "w1";
        record.workspace_name = "Acme";
        record.name = "Laptop";
        record.relay_url = relay.url();
        record.grant_keys = issuer.grant_keys();
        std::filesystem::create_directories(dir.path() / "mesh");
        ASSERT_TRUE(write_cloud_json(dir.path(), record));
        cloud = std::make_shared<SharedCloud>(dir.path(), record);
        auto accepting = [](AdminConnectionTest& t) -> asio::awaitable<void> {
            for (;;) {
                auto incoming = co_await t.station.accept();
                if (!incoming) co_return;
                if (t.times) t.group.spawn(t.serve_with_times(std::move(*incoming)));
                else t.group.spawn(peer_connection(std::move(*incoming), t.cloud, {}, &t.group));
            }
        };
        group.spawn(accepting(*this));
        ASSERT_TRUE(loop.run(station.online(kEventuallyLimit)));
    }

    void TearDown() override {
        loop.run(group.shutdown(TaskGroup::kStopLimit));
        for (auto& e : {client, station}) loop.run(e.close());
    }

    // peer_connection's admin part with the test's waits.
    asio::awaitable<void> serve_with_times(mesh::Incoming incoming) {
        auto c = co_await std::move(incoming).complete();
        if (!c) co_return;
        auto ended = co_await serve_admin(*c, cloud, &group, *times);
        if (!ended) orvane::log::info("connection ended", {{"error", ended.error().full()}});
    }

    mesh::MeshEndpoint bind(std::vector<std::string> alpns, bool ip) {
        std::vector<mesh::RelayUrl> relays;
        if (ip) relays.push_back(*mesh::RelayUrl::parse(relay.url()));
        return orvane::testing::test_endpoint(loop.io.get_executor(), std::move(alpns), std::move(relays), ip);
    }

    struct Client {
        mesh::Connection connection;
        mesh::BiStream credential;
        std::string buffer;
    };

    // A connection through the relay with its credential stream open.
    Client connect(std::string alpn = std::string(kAdminAlpn)) {
        mesh::EndpointAddr addr;
        addr.id = station.id();
        addr.relays = {*mesh::RelayUrl::parse(relay.url())};
        auto c = loop.run(client.connect(addr, alpn));
        if (!c) throw std::runtime_error(c.error().full());
        auto s = loop.run(c->open_bi());
        if (!s) throw std::runtime_error(s.error().full());
        return Client{*c, std::move(*s), {}};
    }

    // Writes `bytes` on the credential stream and reads the station's reply line: none when the
    // stream ended without one.
    std::optional<bj::value> say(Client& c, const std::string& bytes) {
        EXPECT_TRUE(loop.run(c.credential.send.write_all(bytes)));
        auto line = loop.run(read_line(c.credential.recv, c.buffer));
        if (!line || !*line) return std::nullopt;
        return bj::parse(**line);
    }
    std::optional<bj::value> present(Client& c, const std::string& credential) {
        return say(c, json::write(bj::object{{"credential", credential}}) + "\n");
    }

    std::string credential(std::uint64_t exp, std::string_view device = {}, std::string_view sub = "u1") {
        auto claims = CredentialIssuer::claims("w1", device.empty() ? client.id_text() : device, exp);
        claims["sub"] = sub;
        return issuer.issue(claims);
    }
    // An admitted client of member `sub` whose credential expires at `exp`.
    Client admitted(std::uint64_t exp, std::string_view sub = "u1") {
        auto c = connect();
        auto reply = present(c, credential(exp, {}, sub));
        EXPECT_TRUE(reply && reply->as_object().contains("ok")) << (reply ? json::write(*reply) : "no reply");
        return c;
    }

    // A request stream: its whole answer, or the error it ended with.
    Result<std::string> request(Client& c, std::string_view head = R"({"path":"/admin/api/overview"})") {
        auto exchange = [](mesh::Connection conn, std::string head) -> asio::awaitable<Result<std::string>> {
            auto s = co_await conn.open_bi();
            if (!s) co_return fail(std::move(s.error()));
            head += "\n";
            if (auto w = co_await s->send.write_all(head); !w) co_return fail(std::move(w.error()));
            if (auto f = s->send.finish(); !f) co_return fail(std::move(f.error()));
            co_return co_await s->recv.read_to_end(1 << 20);
        };
        return loop.run(exchange(c.connection, std::string(head)));
    }

    mesh::CloseReason closed(Client& c) { return loop.run(c.connection.closed()); }

    bool logged(std::string_view line) {
        return loop.until(
            [&] {
                auto lines = logs.lines();
                return std::find(lines.begin(), lines.end(), line) != lines.end();
            },
            kEventuallyLimit);
    }
    // Runs the loop until the wall clock has passed `secs`.
    // A credential's life long enough to be admitted on a loaded machine, short enough to wait out.
    static constexpr std::uint64_t kShortLife = 5;
    bool until_past(std::uint64_t secs) {
        return loop.until([&] { return now_secs() > secs; }, 30s);
    }

    void revoke_sub(std::string_view sub = "u1") {
        cloud->apply_event(json::write(
            bj::object{{"type", "revoke"}, {"kind", "sub"}, {"id", sub}, {"at", now_secs()}}));
    }

    orvane::testing::LogCapture logs;
    orvane::testing::TempDir dir;
    orvane::testing::RelayProcess relay;
    orvane::testing::Loop loop;
    TaskGroup group{loop.io.get_executor(), "admin test"};
    CredentialIssuer issuer;
    mesh::MeshEndpoint station =
        bind({std::string(kAdminAlpn), std::string(kFormerAdminAlpn), std::string(kStationAlpn)}, true);
    mesh::MeshEndpoint client = bind({"test/client/1"}, false);
    std::shared_ptr<SharedCloud> cloud;
    std::optional<AdminTimes> times;
};

TEST_F(AdminConnectionTest, AGoodCredentialIsAdmittedOverEitherAlpnAndItsRequestsAreRead) {
    for (std::string alpn : {std::string(kAdminAlpn), std::string(kFormerAdminAlpn)}) {
        auto c = connect(alpn);
        const auto exp = now_secs() + 600;
        auto reply = present(c, credential(exp));
        ASSERT_TRUE(reply) << alpn;
        EXPECT_EQ(json::write(*reply), R"({"ok":true,"station":"Laptop","expires_at":)" + std::to_string(exp) + "}")
            << alpn;
        EXPECT_TRUE(logged("info client connected email=a@x.test device=" + client.id_text().substr(0, 12)));
        auto answer = request(c);
        ASSERT_TRUE(answer) << answer.error().full();
        EXPECT_EQ(*answer, kAnswer502);
        logs.clear();
    }
}

TEST_F(AdminConnectionTest, ARefusedCredentialIsAnsweredThenClosedWithCodeOne) {
    struct Row {
        std::string line;
        std::string error;
    };
    const std::vector<Row> rows = {
        {R"({"credential":5})", "malformed credential"},
        {"[]", "malformed credential"},
        {json::write(bj::object{{"credential", credential(now_secs() + 600, std::string(64, 'e'))}}),
         "credential is for another device"},
    };
    for (const auto& row : rows) {
        auto c = connect();
        auto reply = say(c, row.line + "\n");
        ASSERT_TRUE(reply) << row.line;
        EXPECT_EQ(json::write(*reply), json::write(bj::object{{"error", row.error}}));
        auto reason = closed(c);
        EXPECT_EQ(reason.kind, mesh::CloseReason::Kind::application);
        EXPECT_EQ(reason.code, 1u);
        EXPECT_EQ(reason.reason, "credential_refused");
        EXPECT_TRUE(logged("info connection ended error=\"" + row.error + "\""));
    }
}

TEST_F(AdminConnectionTest, ACredentialStreamThatGoesWrongDropsTheConnectionWithoutAReply) {
    struct Row {
        std::string bytes;
        bool finish;
        std::string error;
    };
    const std::vector<Row> rows = {
        {std::string(kLineLimit + 1, 'x'), false, "head too large"},
        {"", true, "no credential"},
        {"{\"credential\"", true, "stream ended mid-line"},
        {"nope\n", false, "expected"},
    };
    for (const auto& row : rows) {
        logs.clear();
        auto c = connect();
        if (!row.bytes.empty()) {
            ASSERT_TRUE(loop.run(c.credential.send.write_all(row.bytes)));
        }
        if (row.finish) {
            ASSERT_TRUE(c.credential.send.finish());
        }
        auto line = loop.run(read_line(c.credential.recv, c.buffer));
        EXPECT_TRUE(!line || !*line) << row.error << ": a reply came";
        EXPECT_EQ(closed(c).code, 0u) << row.error;
        EXPECT_TRUE(loop.until(
            [&] {
                auto lines = logs.lines();
                return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
                    return l.starts_with("info connection ended error=") && l.find(row.error) != std::string::npos;
                });
            },
            kEventuallyLimit))
            << row.error << ::testing::PrintToString(logs.lines());
    }
}

TEST_F(AdminConnectionTest, AConnectionWithoutItsCredentialLineIsClosedAtTheDeadlineAndAMemberIsNot) {
    orvane::testing::ManualTime time;
    times = AdminTimes{.credential = 10s, .time = time.time()};
    auto member = connect();
    auto reply = present(member, credential(now_secs() + 600));
    ASSERT_TRUE(reply && reply->as_object().contains("ok"));
    auto late = connect();
    ASSERT_TRUE(loop.run(late.credential.send.write_all("{\"credential\":")));
    // Both deadlines started; the member's ended with its line.
    ASSERT_TRUE(loop.until([&] { return time.waits().size() == 1; }, kEventuallyLimit));
    time.advance(10s - 1ms);
    for (int i = 0; i < 20; ++i) loop.step(1ms);
    EXPECT_FALSE(late.connection.close_reason());
    time.advance(1ms);
    auto reason = closed(late);
    EXPECT_EQ(reason.kind, mesh::CloseReason::Kind::application);
    EXPECT_EQ(reason.code, 4u);
    EXPECT_EQ(reason.reason, "credential_timeout");
    EXPECT_TRUE(logged("info connection ended error=\"no credential within 10s\""));
    EXPECT_FALSE(member.connection.close_reason());
    auto answer = request(member);
    ASSERT_TRUE(answer) << answer.error().full();
    EXPECT_EQ(*answer, kAnswer502);
}

TEST_F(AdminConnectionTest, ACredentialExpiringWhileIdleClosesTheConnection) {
    auto c = admitted(now_secs() + kShortLife);
    auto reason = closed(c);
    EXPECT_EQ(reason.code, 3u);
    EXPECT_EQ(reason.reason, "credential_expired");
}

TEST_F(AdminConnectionTest, ARevocationWhileIdleClosesTheConnectionAsRevoked) {
    auto c = admitted(now_secs() + 600);
    revoke_sub();
    auto reason = closed(c);
    EXPECT_EQ(reason.code, 3u);
    EXPECT_EQ(reason.reason, "credential_revoked");
}

TEST_F(AdminConnectionTest, ARequestStreamAfterARevocationClosesTheConnectionAsExpired) {
    // The watch must not look first.
    times = AdminTimes{.watch = 600s};
    auto c = admitted(now_secs() + 600);
    ASSERT_TRUE(request(c));
    revoke_sub();
    EXPECT_FALSE(request(c));
    auto reason = closed(c);
    EXPECT_EQ(reason.code, 3u);
    EXPECT_EQ(reason.reason, "credential_expired");
}

TEST_F(AdminConnectionTest, ARequestStreamAfterTheExpiryClosesTheConnection) {
    times = AdminTimes{.watch = 600s};
    const auto exp = now_secs() + kShortLife;
    auto c = admitted(exp);
    ASSERT_TRUE(until_past(exp));
    EXPECT_FALSE(request(c));
    auto reason = closed(c);
    EXPECT_EQ(reason.code, 3u);
    EXPECT_EQ(reason.reason, "credential_expired");
}

TEST_F(AdminConnectionTest, ARenewalOutlivesTheFirstExpiryAndABadOneKeepsTheMember) {
    const auto first = now_secs() + kShortLife;
    auto c = admitted(first);
    const auto later = now_secs() + 600;
    auto renewed = present(c, credential(later));
    ASSERT_TRUE(renewed);
    EXPECT_EQ(json::write(*renewed), R"({"ok":true,"expires_at":)" + std::to_string(later) + "}");
    auto bad = present(c, credential(later + 1, std::string(64, 'e')));
    ASSERT_TRUE(bad);
    EXPECT_EQ(json::write(*bad), R"({"error":"credential is for another device"})");
    // Past the first expiry and the watch's next look after it.
    ASSERT_TRUE(until_past(first + 6));
    EXPECT_FALSE(c.connection.close_reason());
    auto answer = request(c);
    ASSERT_TRUE(answer) << answer.error().full();
    EXPECT_EQ(*answer, kAnswer502);
}

TEST_F(AdminConnectionTest, ACredentialStreamThatEndedOrWentWrongLeavesTheWatchLooking) {
    struct Case {
        const char* name;
        const char* sub;
        std::function<void(Client&)> end_stream;
    };
    const Case cases[] = {
        {"finished", "u1", [](Client& c) { ASSERT_TRUE(c.credential.send.finish()); }},
        {"a line that is not JSON", "u2",
         [this](Client& c) { ASSERT_TRUE(loop.run(c.credential.send.write_all(std::string("{not json\n")))); }},
    };
    times = AdminTimes{.watch = 50ms};
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        auto c = admitted(now_secs() + 600, row.sub);
        row.end_stream(c);
        // The station drops the credential stream, which the client reads as the stream's reset;
        // the connection goes on and its requests are answered.
        auto end = loop.run(read_line(c.credential.recv, c.buffer));
        EXPECT_FALSE(end);
        auto answer = request(c);
        ASSERT_TRUE(answer) << answer.error().full();
        EXPECT_EQ(*answer, kAnswer502);
        EXPECT_FALSE(c.connection.close_reason());
        // The watch still looks: a revocation closes the connection without a request.
        revoke_sub(row.sub);
        ASSERT_TRUE(loop.until([&] { return c.connection.close_reason().has_value(); }, kEventuallyLimit));
        EXPECT_EQ(c.connection.close_reason()->code, 3u);
        EXPECT_EQ(c.connection.close_reason()->reason, "credential_revoked");
    }
}

TEST_F(AdminConnectionTest, ARemovalClosesOpenConnectionsAndRefusesNewOnes) {
    auto c = admitted(now_secs() + 600);
    auto record = cloud->snapshot();
    record.removed_at = now_secs();
    record.removed_code = 4004;
    ASSERT_TRUE(write_cloud_json(dir.path(), record));
    cloud->reload();
    auto reason = closed(c);
    EXPECT_EQ(reason.code, 2u);
    EXPECT_EQ(reason.reason, "station_removed");

    // The station closes a new connection as soon as it has it, so the close may reach the client
    // while it still opens its credential stream: either way the reason is the removal.
    try {
        auto fresh = connect();
        auto again = closed(fresh);
        EXPECT_EQ(again.code, 2u);
        EXPECT_EQ(again.reason, "station_removed");
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string_view(e.what()).find("closed by the peer (code 2): station_removed"),
                  std::string_view::npos)
            << e.what();
    }
    EXPECT_TRUE(logged("info connection ended error=\"station removed\""));
}

}  // namespace
