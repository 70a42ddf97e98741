// Members' clients reach the running station through a relay: admitted, refused, answered and
// closed by `orvane-station run` itself.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/socket.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/json.hpp>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "admin_connection.hpp"
#include "asio_test.hpp"
#include "base/json.hpp"
#include "cloud.hpp"
#include "credential_issuer.hpp"
#include "endpoint.hpp"
#include "eventually.hpp"
#include "fake_cloud.hpp"
#include "identity.hpp"
#include "keyless_flood.hpp"
#include "process_run.hpp"
#include "relay_process.hpp"
#include "request_stream.hpp"
#include "station_dir.hpp"
#include "test_endpoint.hpp"

namespace asio = boost::asio;
namespace bj = boost::json;
namespace fs = std::filesystem;
using namespace orvane;
using namespace orvane::testing;
using orvane::fakes::CredentialIssuer;

namespace {

constexpr std::string_view kRetired =
    R"({"checkedAt":null,"tookMs":null,"scanning":false,"manage":false,"disk":{"totalBytes":0,"freeBytes":0},)"
    R"("parts":[],"elsewhere":[],"chats":[],"unseen":{"count":0,"bytes":0},)"
    R"("memory":{"totalBytes":0,"usedBytes":0,"stationBytes":0},"processes":[]})";

// One request on a fresh stream of `conn`: the head line, no body, and the whole answer.
asio::awaitable<Result<std::string>> request(mesh::Connection conn, std::string head) {
    auto s = co_await conn.open_bi();
    if (!s) co_return fail(std::move(s.error()));
    if (auto w = co_await s->send.write_all(head); !w) co_return fail(w.error());
    if (auto f = s->send.finish(); !f) co_return fail(f.error());
    co_return co_await s->recv.read_to_end(1 << 20);
}

class StationRunMembers : public ::testing::Test {
protected:
    // Starts the station in workspace w1 named "Laptop", its grant key the issuer's, its one relay
    // the test's; `removed` marks it removed from the workspace. Without a cloud's origin there is
    // none: the presence socket is not the subject here. `traces` switches the trace export on.
    void start_station(bool removed = false, std::string origin = "http://127.0.0.1:9", bool traces = false) {
        fs::create_directories(r.data() / "mesh");
        if (traces) {
            std::FILE* f = std::fopen((r.data() / "config.json").c_str(), "w");
            ASSERT_TRUE(f);
            std::fputs(R"({"telemetry":{"traces":true}})", f);
            std::fclose(f);
        }
        station::CloudState s;
        s.origin = std::move(origin);
        s.workspace = "w1";
        s.workspace_name = "Acme";
        s.name = "Laptop";
        s.relay_url = relay.url();
        s.grant_keys = issuer.grant_keys();
        if (removed) {
            s.removed_at = 1;
            s.removed_code = 4004;
        }
        auto key = station::load_or_create_secret_key(r.data());
        ASSERT_TRUE(key);
        station_id = key->public_key;
        // The record names the station by its id: the cloud checks its signatures by it.
        s.station = station::station_id(*key);
        ASSERT_TRUE(station::write_cloud_json(r.data(), s));

        int fd = ::open(log_path().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        auto launch = r.launch({"--port", "0"});
        launch.output_fd = fd;
        // Soft and hard limit alike: the station cannot raise its way out of it.
        if (open_files) {
            const std::string limit = std::to_string(*open_files);
            launch.args.insert(launch.args.begin(), {"/usr/bin/prlimit", "--nofile=" + limit + ":" + limit, "--"});
        }
        // Freed memory waits in AddressSanitizer's quarantine (256 MiB) before it goes back: a small
        // one lets the resident memory show what the station holds.
        const char* asan = std::getenv("ASAN_OPTIONS");
        launch.env["ASAN_OPTIONS"] = std::string(asan && *asan ? std::string(asan) + ":" : "") + "quarantine_size_mb=16";
        running = start(launch);
        ::close(fd);
        ASSERT_TRUE(r.wait_up(running.pid));
    }

    void TearDown() override {
        loop.run(client.close());
        if (running.pid <= 0) return;
        ::kill(running.pid, SIGTERM);
        auto out = finish(running);
        EXPECT_EQ(out.status, 0) << output();
    }

    fs::path log_path() const { return r.dir.path() / "station.out"; }
    std::string output() const { return slurp(log_path().string()); }
    bool logged(const std::string& part) {
        return eventually([&] { return output().find(part) != std::string::npos; });
    }

    mesh::MeshEndpoint bind() { return test_endpoint(loop.io.get_executor(), {"test/client/1"}, {}, false); }

    // A connection through the relay, once the station is held there.
    mesh::Connection connect(const std::string& alpn) {
        mesh::EndpointAddr addr;
        addr.id = station_id;
        addr.relays = {*mesh::RelayUrl::parse(relay.url())};
        Result<mesh::Connection> c = fail("not tried");
        EXPECT_TRUE(eventually([&] {
            c = loop.run(client.connect(addr, alpn));
            return c.has_value();
        })) << c.error().full();
        if (!c) throw std::runtime_error(c.error().full());
        return *c;
    }

    // The station's reply to a credential line on a fresh credential stream, which stays open in
    // `stream`.
    std::optional<bj::value> present(mesh::Connection& c, std::optional<mesh::BiStream>& stream,
                                     const std::string& credential) {
        auto s = loop.run(c.open_bi());
        if (!s) throw std::runtime_error(s.error().full());
        stream.emplace(std::move(*s));
        EXPECT_TRUE(loop.run(stream->send.write_all(json::write(bj::object{{"credential", credential}}) + "\n")));
        std::string buffer;
        auto line = loop.run(station::read_line(stream->recv, buffer));
        if (!line || !*line) return std::nullopt;
        return bj::parse(**line);
    }

    std::string credential_for(std::string_view device, std::uint64_t exp) {
        return issuer.issue(CredentialIssuer::claims("w1", device, exp));
    }

    // The station's mesh port: the one port it listens on at every address.
    mesh::EndpointAddr direct_addr() {
        std::vector<unsigned short> ports;
        EXPECT_TRUE(eventually([&] { return (ports = ports_open_to_all(running.pid)).size() == 1; }))
            << ::testing::PrintToString(ports);
        mesh::EndpointAddr addr;
        addr.id = station_id;
        if (!ports.empty()) addr.direct = {mesh::DirectAddr{"127.0.0.1", ports[0]}};
        return addr;
    }
    mesh::EndpointAddr relayed_addr() const {
        mesh::EndpointAddr addr;
        addr.id = station_id;
        addr.relays = {*mesh::RelayUrl::parse(relay.url())};
        return addr;
    }

    // One try of a member's client of `from`: connected by `addr`, admitted, and a request answered.
    bool member_gets_in(mesh::MeshEndpoint& from, const mesh::EndpointAddr& addr) {
        auto c = loop.run(from.connect(addr, "orvane/admin/1"));
        if (!c) return false;
        std::optional<mesh::BiStream> stream;
        std::optional<bj::value> reply;
        try {
            reply = present(*c, stream, credential_for(from.id_text(), station::now_secs() + 600));
        } catch (const std::exception&) {
            return false;
        }
        auto answer = reply && reply->as_object().contains("ok")
                          ? loop.run(request(*c, "{\"path\":\"/admin/api/footprint\"}\n"))
                          : Result<std::string>(fail("not admitted"));
        c->close(0, "done");
        return answer && answer->starts_with(R"({"status":200,)");
    }

    bool healthy() {
        auto port = r.port();
        return port && http_get(*port, "/healthz").starts_with("HTTP/1.1 200 ");
    }

    // 1,024 descriptors, soft and hard: a keyless client holding all it can get, directly or through
    // the relay, leaves a member's client room to be admitted and answered, and the loopback port
    // answers.
    void member_admitted_under_flood(bool relayed, mesh::MeshEndpoint& member) {
        const auto addr = relayed ? relayed_addr() : direct_addr();
        KeylessFlood flood(addr, "orvane/admin/1", 48, [relayed](const asio::any_io_executor& executor) {
            return test_endpoint(executor, {"test/flood/1"}, {}, !relayed);
        }, station::admin_close::kBusy);
        // The places of connections that wait for admission are full: the station closes the oldest.
        ASSERT_TRUE(eventually([&] { return flood.pushed_out() >= 20; }, std::chrono::seconds(120)))
            << "connected " << flood.connected() << ", pushed out " << flood.pushed_out() << "\n" << output();
        EXPECT_TRUE(eventually([&] { return member_gets_in(member, addr); }, std::chrono::seconds(60))) << output();
        EXPECT_TRUE(eventually([&] { return healthy(); })) << output();
        EXPECT_LT(open_descriptors(running.pid), 1'024u);
    }

    std::optional<int> open_files;

    RelayProcess relay;
    StationDir r;
    CredentialIssuer issuer;
    mesh::EndpointId station_id{};
    Running running;
    Loop loop;
    mesh::MeshEndpoint client = bind();
};

TEST_F(StationRunMembers, AMemberIsAdmittedAndItsRequestsAnsweredWhileAnotherDevicesCredentialIsRefused) {
    start_station();
    auto c = connect("tovik/admin/1");
    std::optional<mesh::BiStream> stream;
    const auto exp = station::now_secs() + 600;
    auto reply = present(c, stream, credential_for(client.id_text(), exp));
    ASSERT_TRUE(reply);
    EXPECT_EQ(json::write(*reply), R"({"ok":true,"station":"Laptop","expires_at":)" + std::to_string(exp) + "}");
    EXPECT_TRUE(logged("client connected email=a@x.test device=" + client.id_text().substr(0, 12))) << output();

    auto answer = loop.run(request(c, "{\"path\":\"/admin/api/footprint\"}\n"));
    ASSERT_TRUE(answer) << answer.error().full();
    // The admin route's answer byte for byte, behind the answer head.
    EXPECT_TRUE(answer->ends_with("}\n" + std::string(kRetired))) << *answer;
    EXPECT_TRUE(answer->starts_with(R"({"status":200,"headers":{)")) << *answer;
    EXPECT_NE(answer->find(R"("orvane-idempotent":"1")"), std::string::npos) << *answer;

    auto other = connect("orvane/admin/1");
    std::optional<mesh::BiStream> refused;
    auto refusal = present(other, refused, credential_for(std::string(64, 'e'), exp));
    ASSERT_TRUE(refusal);
    EXPECT_EQ(json::write(*refusal), R"({"error":"credential is for another device"})");
    auto reason = loop.run(other.closed());
    EXPECT_EQ(reason.code, 1u);
    EXPECT_EQ(reason.reason, "credential_refused");
    EXPECT_TRUE(logged("connection ended error=\"credential is for another device\"")) << output();
    // The first member's connection goes on.
    EXPECT_FALSE(c.close_reason());
}

TEST_F(StationRunMembers, AMembersSampledRequestReachesTheAdminApiAndItsSpanTheCloud) {
    fakes::FakeCloud cloud;
    // The station's key is made by start_station; the cloud takes the id from the request's header.
    start_station(false, cloud.origin(), true);
    auto c = connect("orvane/admin/1");
    std::optional<mesh::BiStream> stream;
    ASSERT_TRUE(present(c, stream, credential_for(client.id_text(), station::now_secs() + 600)));

    auto foreign = loop.run(request(c, "{\"path\":\"/admin/apix\"}\n"));
    ASSERT_TRUE(foreign) << foreign.error().full();
    EXPECT_EQ(*foreign, R"({"status":404,"headers":{"content-type":"application/json"}})"
                        "\n"
                        R"({"error":"only the admin API is reachable over the mesh"})");

    const std::string tp = "00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01";
    auto answer = loop.run(
        request(c, R"({"path":"/admin/api/footprint?x=1","headers":{"traceparent":")" + tp + "\"}}\n"));
    ASSERT_TRUE(answer) << answer.error().full();
    EXPECT_TRUE(answer->ends_with(std::string(kRetired))) << *answer;

    // About 3 s later the span reaches the cloud, named after its route.
    ASSERT_TRUE(eventually([&] { return !cloud.posts("/v1/telemetry/traces").empty(); })) << output();
    EXPECT_TRUE(cloud.faults().empty()) << ::testing::PrintToString(cloud.faults());
    const auto body = bj::parse(cloud.posts("/v1/telemetry/traces")[0].body());
    const auto& span = body.at("resourceSpans").at(0).at("scopeSpans").at(0).at("spans").at(0);
    EXPECT_EQ(span.at("name").as_string(), "GET /admin/api/footprint");
    EXPECT_EQ(span.at("traceId").as_string(), "0af7651916cd43dd8448eb211c80319c");
    EXPECT_EQ(span.at("parentSpanId").as_string(), "b7ad6b7169203331");
    EXPECT_TRUE(logged("traces sent")) << output();
}

// A member's event stream held open: the bytes it brought, and whether it ended (finished or reset).
struct HeldStream {
    std::string got;
    bool ended = false;
};

// Opens GET /admin/api/events on `conn` and reads it until it ends.
asio::awaitable<void> hold_events(mesh::Connection conn, std::shared_ptr<HeldStream> held) {
    auto s = co_await conn.open_bi();
    if (s && co_await s->send.write_all(std::string("{\"path\":\"/admin/api/events\"}\n")) && s->send.finish()) {
        std::array<char, 4096> area;
        for (;;) {
            auto n = co_await s->recv.read(area);
            if (!n || *n == 0) break;
            held->got.append(area.data(), *n);
        }
    }
    held->ended = true;
}

TEST_F(StationRunMembers, RevokedExpiredAndRemovedMembersLoseTheirEventStreamsWhateverTheirCredentialStream) {
    fakes::FakeCloud cloud;
    start_station(false, cloud.origin());
    // Revocations and the removal come on the presence socket.
    ASSERT_TRUE(eventually([&] { return cloud.opened() >= 1 && cloud.open(); })) << output();

    struct Member {
        std::string name;
        std::string sub;
        bool bad_line;  // else the client finishes its credential stream
        const char* reason;
        std::optional<mesh::Connection> connection;
        std::optional<mesh::BiStream> stream;
        std::shared_ptr<HeldStream> events = std::make_shared<HeldStream>();
    };
    std::vector<Member> members;
    for (const auto& [what, reason] : {std::pair{"revoked", "credential_revoked"}, std::pair{"removed", "station_removed"},
                                       std::pair{"expired", "credential_expired"}})
        for (bool bad_line : {false, true})
            members.push_back(Member{std::string(what) + (bad_line ? " after a bad line" : " after its stream's end"),
                                     what, bad_line, reason});
    for (auto& m : members) {
        SCOPED_TRACE(m.name);
        m.connection = connect("orvane/admin/1");
        auto claims = CredentialIssuer::claims("w1", client.id_text(), station::now_secs() + 600);
        claims["sub"] = m.sub;
        auto reply = present(*m.connection, m.stream, issuer.issue(claims));
        ASSERT_TRUE(reply && reply->as_object().contains("ok"));
        if (m.sub == "expired") {
            // A renewal that expires in a moment, accepted before the stream goes.
            claims["exp"] = station::now_secs() + 5;
            ASSERT_TRUE(loop.run(m.stream->send.write_all(json::write(bj::object{{"credential", issuer.issue(claims)}}) + "\n")));
            std::string buffer;
            auto renewed = loop.run(station::read_line(m.stream->recv, buffer));
            ASSERT_TRUE(renewed && *renewed);
            ASSERT_TRUE(bj::parse(**renewed).as_object().contains("ok")) << **renewed;
        }
        if (m.bad_line) {
            ASSERT_TRUE(loop.run(m.stream->send.write_all(std::string("not json\n"))));
        } else {
            ASSERT_TRUE(m.stream->send.finish());
        }
        asio::co_spawn(loop.io, hold_events(*m.connection, m.events), asio::detached);
        // The stream's head, then its frames.
        ASSERT_TRUE(loop.until([&] { return m.events->got.find('\n') != std::string::npos; }, kEventuallyLimit))
            << m.events->got << output();
        EXPECT_TRUE(m.events->got.starts_with(R"({"status":200,)")) << m.events->got;
    }
    auto closed = [&](std::string_view sub) {
        return loop.until(
            [&] {
                return std::ranges::all_of(members, [&](const Member& m) {
                    return m.sub != sub || (m.events->ended && m.connection->close_reason());
                });
            },
            kEventuallyLimit);
    };
    auto check = [&](std::string_view sub) {
        for (const auto& m : members) {
            if (m.sub != sub) continue;
            auto reason = m.connection->close_reason();
            ASSERT_TRUE(reason) << m.name;
            EXPECT_EQ(reason->reason, m.reason) << m.name;
        }
    };

    cloud.send(json::write(bj::object{{"type", "revoke"}, {"kind", "sub"}, {"id", "revoked"}, {"at", station::now_secs()}}));
    ASSERT_TRUE(closed("revoked")) << output();
    check("revoked");
    ASSERT_TRUE(closed("expired")) << output();
    check("expired");
    for (const auto& m : members) {
        if (m.sub == "removed") {
            EXPECT_FALSE(m.events->ended) << m.name;
        }
    }

    cloud.close(4004);
    ASSERT_TRUE(closed("removed")) << output();
    check("removed");
}

TEST_F(StationRunMembers, AKeylessFloodOnTheDirectPortLeavesRoomForAMemberUnderALowDescriptorLimit) {
    open_files = 1'024;
    start_station();
    auto member = test_endpoint(loop.io.get_executor(), {"test/client/1"}, {}, true);
    member_admitted_under_flood(false, member);
    loop.run(member.close());
}

TEST_F(StationRunMembers, AKeylessFloodThroughTheRelayLeavesRoomForAMemberUnderALowDescriptorLimit) {
    open_files = 1'024;
    start_station();
    member_admitted_under_flood(true, client);
}

TEST_F(StationRunMembers, ThreeHundredSilentSocketsKeptOpenLeaveRoomForAMemberDirectAndThroughTheRelay) {
    open_files = 1'024;
    start_station();
    const auto direct = direct_addr();
    ASSERT_FALSE(direct.direct.empty());
    // From 30 addresses, 10 each, opened again as soon as the station drops one.
    std::vector<asio::ip::tcp::socket> silent;
    auto keep_open = [&] {
        for (std::size_t i = 0; i < 300; ++i) {
            if (i < silent.size()) {
                char c;
                if (::recv(silent[i].native_handle(), &c, 1, MSG_DONTWAIT | MSG_PEEK) != 0) continue;
                silent[i].close();
            } else {
                silent.emplace_back(loop.io);
            }
            auto& s = silent[i];
            const auto from = "127.0.2." + std::to_string(1 + i / 10);
            s.open(asio::ip::tcp::v4());
            s.bind({asio::ip::make_address(from), 0});
            boost::system::error_code ec;
            s.connect({asio::ip::make_address("127.0.0.1"), direct.direct[0].port}, ec);
        }
    };
    auto member = test_endpoint(loop.io.get_executor(), {"test/client/1"}, {}, true);
    for (const auto& addr : {direct, relayed_addr()}) {
        EXPECT_TRUE(eventually([&] {
            keep_open();
            return member_gets_in(member, addr);
        }, std::chrono::seconds(60))) << output();
    }
    EXPECT_TRUE(healthy());
    loop.run(member.close());
}

// A member sends eight bodies of 63 MiB at once on one connection: the station reads them within
// its connection's room, one after the other, and answers each.
TEST_F(StationRunMembers, LargeBodiesOnManyStreamsStayWithinTheConnectionsRoom) {
    start_station();
    auto member = test_endpoint(loop.io.get_executor(), {"test/client/1"}, {}, true);
    auto c = loop.run(member.connect(direct_addr(), "orvane/admin/1"));
    ASSERT_TRUE(c) << c.error().full();
    std::optional<mesh::BiStream> credential;
    auto reply = present(*c, credential, credential_for(member.id_text(), station::now_secs() + 3'600));
    ASSERT_TRUE(reply && reply->as_object().contains("ok"));
    const auto before = status_kib(running.pid, "VmRSS");

    constexpr int kStreams = 8;
    constexpr std::size_t kBody = 63u << 20;
    auto upload = [](mesh::Connection conn, std::shared_ptr<int> answered) -> asio::awaitable<void> {
        auto s = co_await conn.open_bi();
        if (!s) co_return;
        const std::string piece(1u << 20, 'b');
        if (!co_await s->send.write_all("{\"path\":\"/admin/api/upload-check\",\"method\":\"PUT\"}\n")) co_return;
        for (std::size_t sent = 0; sent < kBody; sent += piece.size())
            if (!co_await s->send.write_all(piece)) co_return;
        if (!s->send.finish()) co_return;
        auto answer = co_await s->recv.read_to_end(1 << 20);
        if (answer && answer->starts_with(R"({"status":)")) ++*answered;
    };
    auto answered = std::make_shared<int>(0);
    for (int i = 0; i < kStreams; ++i) asio::co_spawn(loop.io, upload(*c, answered), asio::detached);
    ASSERT_TRUE(loop.until([&] { return *answered == kStreams; }, std::chrono::seconds(300))) << *answered;
    // The connection's 64 MiB of bodies, one joined body, the transport's windows and what the
    // handling of one request takes: under 200 MiB, where holding them all took over 500.
    const auto peak = status_kib(running.pid, "VmHWM");
    EXPECT_LT(peak - std::min(peak, before), std::int64_t{200} << 10) << "before " << before << " KiB, peak " << peak << " KiB";
    loop.run(member.close());
}

TEST_F(StationRunMembers, ARemovedStationClosesAMembersConnectionAtOnce) {
    start_station(true);
    auto c = connect("orvane/admin/1");
    auto reason = loop.run(c.closed());
    EXPECT_EQ(reason.code, 2u);
    EXPECT_EQ(reason.reason, "station_removed");
    EXPECT_TRUE(logged("connection ended error=\"station removed\"")) << output();
}

}  // namespace
