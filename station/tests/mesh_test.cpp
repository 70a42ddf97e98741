#include "mesh.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/json.hpp>

#include <algorithm>
#include <optional>

#include "asio_test.hpp"
#include "base/files.hpp"
#include "data_dir.hpp"
#include "eventually.hpp"
#include "identity.hpp"
#include "log_capture.hpp"
#include "quick_transport.hpp"
#include "relay_process.hpp"
#include "temp_dir.hpp"

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace orvane;
using namespace orvane::station;
using namespace std::chrono_literals;
using orvane::testing::kEventuallyLimit;

namespace {

CloudState record(std::vector<std::string> relay_urls, std::string relay_url = "") {
    CloudState s;
    s.origin = "http://127.0.0.1:9";
    s.station = "s";
    s.workspace = "w1";
    s.workspace_name = "Workspace";
    s.name = "n";
    s.relay_url = std::move(relay_url);
    s.relay_urls = std::move(relay_urls);
    return s;
}

class MeshTaskTest : public ::testing::Test {
protected:
    void start(std::chrono::milliseconds online_limit = 15s) {
        MeshArgs args;
        args.data_dir = dir.path();
        args.group = &group;
        args.workspace_poll = 20ms;
        args.online_limit = online_limit;
        args.listen = mesh::DirectAddr{"127.0.0.1", 0};
        args.transport = orvane::testing::quick_transport();
        group.spawn(mesh_task(std::move(args)));
    }
    void write(const CloudState& s) {
        fs::create_directories(dir.path() / "mesh");
        auto w = write_cloud_json(dir.path(), s);
        ASSERT_TRUE(w) << w.error().full();
    }

    bool logged(std::string_view line) {
        auto lines = logs.lines();
        return std::ranges::find(lines, std::string(line)) != lines.end();
    }
    std::size_t count(std::string_view part) {
        auto lines = logs.lines();
        return std::ranges::count_if(lines, [&](const std::string& l) { return l.find(part) != std::string::npos; });
    }
    bool until(std::function<bool()> ready) { return loop.until(std::move(ready), kEventuallyLimit); }
    bool listening() { return count("info mesh listening") == 1; }
    std::optional<boost::json::object> presence() {
        auto text = files::read_file(data_dir::Layout{dir.path()}.run().presence_json());
        if (!text || text->empty() || text->back() != '\n') return std::nullopt;
        auto v = boost::json::parse(*text);
        return v.as_object();
    }
    std::string station_id_text() { return station_id(*load_or_create_secret_key(dir.path())); }

    void TearDown() override {
        loop.run(group.shutdown(TaskGroup::kStopLimit));
        for (auto& e : clients) loop.run(e.close());
    }

    mesh::MeshEndpoint client() {
        mesh::EndpointOptions o;
        o.secret = *mesh::random_seed();
        o.alpns = {"test/none/1"};
        o.listen = mesh::DirectAddr{"127.0.0.1", 0};
        o.transport = orvane::testing::quick_transport();
        auto e = mesh::MeshEndpoint::bind(loop.io.get_executor(), std::move(o));
        if (!e) throw std::runtime_error(e.error().full());
        clients.push_back(*e);
        return *e;
    }

    // The station registers at its relay after "mesh listening": a dial through the relay is tried
    // until the station is there (or the limit passed).
    Result<mesh::Connection> dial(const orvane::testing::RelayProcess& relay, std::string alpn) {
        auto me = *mesh::parse_endpoint_id(station_id_text());
        auto c = client();
        Result<mesh::Connection> got = fail("not tried");
        until([&] {
            got = loop.run(c.connect(mesh::EndpointAddr{me, {*mesh::RelayUrl::parse(relay.url())}, {}}, alpn));
            return got || got.error().full().find("endpoint not registered here") == std::string::npos;
        });
        return got;
    }
    // The dial reached the station. A stranger's connection is closed by the station at once, and
    // on a busy machine that close may come before the dialler finished its own handshake.
    static bool reached(const Result<mesh::Connection>& c) {
        return c || c.error().full().find("closed by the peer") != std::string::npos;
    }

    orvane::testing::LogCapture logs;
    orvane::testing::Loop loop;
    orvane::testing::TempDir dir;
    TaskGroup group{loop.io.get_executor(), "mesh"};
    std::vector<mesh::MeshEndpoint> clients;
};

TEST_F(MeshTaskTest, WaitsOfflineForAWorkspaceThenListens) {
    start();
    ASSERT_TRUE(until([&] { return presence().has_value(); }));
    auto p = *presence();
    EXPECT_EQ(p.at("online"), false);
    EXPECT_EQ(p.at("error"), "not in a workspace");
    // Without a record nothing starts: a fixed wait, since it proves an absence (100 ms cover
    // several looks at the 20 ms poll), then no line and no endpoint.
    loop.run_for(100ms);
    EXPECT_EQ(count("mesh"), 0u);

    orvane::testing::RelayProcess relay;
    write(record({relay.url()}));
    ASSERT_TRUE(until([&] { return listening(); }));
    EXPECT_TRUE(logged("info mesh listening station=" + station_id_text() + " workspace=Workspace"));
    // The online wait ends without a line once the relay has the station.
    auto c = dial(relay, std::string(kStationAlpn));
    EXPECT_TRUE(reached(c)) << c.error().full();
    EXPECT_EQ(count("no relay link"), 0u);
}

TEST_F(MeshTaskTest, BothRelayFieldsEmptyStopsTheMesh) {
    write(record({}, ""));
    start();
    ASSERT_TRUE(until([&] { return count("warning mesh stopped") == 1; }));
    EXPECT_EQ(count("warning not a relay url url=\"\""), 1u);
    EXPECT_TRUE(logged("warning mesh stopped error=\"no relay url\""));
    EXPECT_EQ(count("mesh listening"), 0u);
    ASSERT_TRUE(until([&] {
        auto p = presence();
        return p && p->at("error") == "mesh stopped: no relay url";
    }));
}

TEST_F(MeshTaskTest, BindsWithTheRelaysThatParseAndNotTheSingleOne) {
    orvane::testing::RelayProcess relay;
    // relay_url is a closed port: were it used, nobody could reach the station through it.
    write(record({"not a url", relay.url()}, "http://127.0.0.1:9"));
    start();
    ASSERT_TRUE(until([&] { return listening(); }));
    EXPECT_EQ(count("not a relay url"), 1u);
    EXPECT_EQ(count("url=\"not a url\""), 1u);
    auto c = dial(relay, std::string(kStationAlpn));
    ASSERT_TRUE(reached(c)) << c.error().full();
    if (c) {
        EXPECT_EQ(c->paths()[0].kind, mesh::Path::Kind::relay);
    }
}

TEST_F(MeshTaskTest, ARelayThatNeverAnswersGoesOnAfterTheLimit) {
    write(record({"http://127.0.0.1:9"}));
    start(200ms);
    ASSERT_TRUE(until([&] { return count("no relay link after 15 s; going online at orvane cloud anyway") == 1; }));
    auto lines = logs.lines();
    auto listen = std::ranges::find_if(lines, [](const std::string& l) { return l.starts_with("info mesh listening"); });
    auto late = std::ranges::find_if(lines, [](const std::string& l) { return l.starts_with("warning no relay link"); });
    EXPECT_LT(listen, late);
}

TEST_F(MeshTaskTest, ARemovedStationListensAllTheSame) {
    orvane::testing::RelayProcess relay;
    auto s = record({relay.url()});
    s.removed_at = 5;
    write(s);
    start();
    EXPECT_TRUE(until([&] { return listening(); }));
}

TEST_F(MeshTaskTest, AcceptsTheFormerAdminAlpnAndRefusesTheKeeperOne) {
    orvane::testing::RelayProcess relay;
    write(record({relay.url()}));
    start();
    ASSERT_TRUE(until([&] { return listening(); }));
    // The relay passes the handshake through: the refusal is the station's own.
    struct Case {
        std::string alpn;
        bool served;
    };
    for (const auto& k : std::vector<Case>{{"tovik/admin/1", true}, {"orvane/admin/1", true}, {"orvane/keep/1", false}}) {
        auto conn = dial(relay, k.alpn);
        // A served connection is closed at once; on a busy machine the close may come before the
        // dialler finished its own handshake.
        const bool served = conn || conn.error().full().find("not served") != std::string::npos;
        EXPECT_EQ(served, k.served) << k.alpn << ": " << (conn ? "" : conn.error().full());
    }
}

TEST(CloudRelays, TheListOrTheSingleOne) {
    orvane::testing::LogCapture logs;
    auto texts = [](const std::vector<mesh::RelayUrl>& v) {
        std::vector<std::string> out;
        for (auto& u : v) out.push_back(u.text());
        return out;
    };
    EXPECT_EQ(texts(cloud_relays(record({}, "http://a"))), texts(cloud_relays(record({"http://a"}))));
    EXPECT_EQ(cloud_relays(record({"http://b", "http://a"}, "http://c")).size(), 2u);
    EXPECT_TRUE(cloud_relays(record({}, "")).empty());
    EXPECT_EQ(logs.lines().size(), 1u);
}

}  // namespace
