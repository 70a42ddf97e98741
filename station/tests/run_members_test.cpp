// Members' clients reach the running station through a relay: admitted, refused, answered and
// closed by `orvane-station run` itself.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json.hpp>

#include <filesystem>

#include "asio_test.hpp"
#include "base/json.hpp"
#include "cloud.hpp"
#include "credential_issuer.hpp"
#include "endpoint.hpp"
#include "eventually.hpp"
#include "identity.hpp"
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

class StationRunMembers : public ::testing::Test {
protected:
    // Starts the station in workspace w1 named "Laptop", its grant key the issuer's, its one relay
    // the test's; `removed` marks it removed from the workspace.
    void start_station(bool removed = false) {
        fs::create_directories(r.data() / "mesh");
        station::CloudState s;
        s.origin = "http://127.0.0.1:9";  // no cloud: the presence socket is not the subject here
        s.station = "s";
        s.workspace = "w1";
        s.workspace_name = "Acme";
        s.name = "Laptop";
        s.relay_url = relay.url();
        s.grant_keys = issuer.grant_keys();
        if (removed) {
            s.removed_at = 1;
            s.removed_code = 4004;
        }
        ASSERT_TRUE(station::write_cloud_json(r.data(), s));
        auto key = station::load_or_create_secret_key(r.data());
        ASSERT_TRUE(key);
        station_id = key->public_key;

        int fd = ::open(log_path().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        auto launch = r.launch({"--port", "0"});
        launch.output_fd = fd;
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

    auto request = [](mesh::Connection conn) -> asio::awaitable<Result<std::string>> {
        auto s = co_await conn.open_bi();
        if (!s) co_return fail(std::move(s.error()));
        if (auto w = co_await s->send.write_all("{\"path\":\"/admin/api/overview\"}\n"); !w) co_return fail(w.error());
        if (auto f = s->send.finish(); !f) co_return fail(f.error());
        co_return co_await s->recv.read_to_end(1 << 20);
    };
    auto answer = loop.run(request(c));
    ASSERT_TRUE(answer) << answer.error().full();
    EXPECT_EQ(*answer, R"({"status":502,"headers":{"content-type":"application/json"}})"
                       "\n"
                       R"({"error":"station unreachable: not started"})");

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

TEST_F(StationRunMembers, ARemovedStationClosesAMembersConnectionAtOnce) {
    start_station(true);
    auto c = connect("orvane/admin/1");
    auto reason = loop.run(c.closed());
    EXPECT_EQ(reason.code, 2u);
    EXPECT_EQ(reason.reason, "station_removed");
    EXPECT_TRUE(logged("connection ended error=\"station removed\"")) << output();
}

}  // namespace
