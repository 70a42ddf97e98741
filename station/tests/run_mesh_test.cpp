#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>

#include "asio_test.hpp"
#include "cloud.hpp"
#include "endpoint.hpp"
#include "eventually.hpp"
#include "identity.hpp"
#include "process_run.hpp"
#include "relay_process.hpp"
#include "station_dir.hpp"

namespace fs = std::filesystem;
using namespace orvane;
using namespace orvane::testing;

namespace {

TEST(StationRunMesh, AnEnrolledStationIsReachableThroughItsRelayAndStopsWithTheProcess) {
    RelayProcess relay;
    StationDir r;
    fs::create_directories(r.data() / "mesh");
    station::CloudState s;
    s.origin = "http://127.0.0.1:9";  // the presence socket comes later: a closed port will do
    s.station = "s";
    s.workspace = "w";
    s.workspace_name = "Workspace";
    s.name = "n";
    s.relay_url = relay.url();
    ASSERT_TRUE(station::write_cloud_json(r.data(), s));
    auto key = station::load_or_create_secret_key(r.data());
    ASSERT_TRUE(key);

    auto running = start(r.launch({"--port", "0"}));
    ASSERT_TRUE(r.wait_up(running.pid));

    Loop loop;
    mesh::EndpointOptions o;
    o.secret = *mesh::random_seed();
    o.alpns = {"test/none/1"};
    o.listen = mesh::DirectAddr{"127.0.0.1", 0};
    auto client = *mesh::MeshEndpoint::bind(loop.io.get_executor(), std::move(o));
    mesh::EndpointAddr addr;
    addr.id = key->public_key;
    addr.relays = {*mesh::RelayUrl::parse(relay.url())};
    Result<mesh::Connection> c = fail("not tried");
    EXPECT_TRUE(eventually([&] {
        c = loop.run(client.connect(addr, "orvane/station/1"));
        return c.has_value();
    })) << c.error().full();
    loop.run(client.close());

    ::kill(running.pid, SIGTERM);
    auto out = finish(running);
    EXPECT_EQ(out.status, 0) << out.err;
    EXPECT_NE(out.out.find("mesh listening station=" + station::station_id(*key) + " workspace=Workspace"),
              std::string::npos)
        << out.out;
}

}  // namespace
