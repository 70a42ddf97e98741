#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <ranges>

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

// Enrols the station of `r` in a workspace whose one relay is `relay`.
void enrol(const StationDir& r, const std::string& relay) {
    fs::create_directories(r.data() / "mesh");
    station::CloudState s;
    s.origin = "http://127.0.0.1:9";  // the presence socket comes later: a closed port will do
    s.station = "s";
    s.workspace = "w";
    s.workspace_name = "Workspace";
    s.name = "n";
    s.relay_url = relay;
    ASSERT_TRUE(station::write_cloud_json(r.data(), s));
}

TEST(StationRunMesh, AnEnrolledStationIsReachableThroughItsRelayAndStopsWithTheProcess) {
    RelayProcess relay;
    StationDir r;
    enrol(r, relay.url());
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

// The lines of `text` that hold `part`.
std::size_t lines_with(const std::string& text, const std::string& part) {
    auto lines = text | std::views::split('\n');
    return static_cast<std::size_t>(std::ranges::count_if(
        lines, [&](auto line) { return std::string_view(line.begin(), line.end()).find(part) != std::string_view::npos; }));
}

// The station's own waits between attempts (1 s, then 2 s) and its own relay settings: the keeper
// comes back by itself each time its relay is killed and started again at once on its port.
TEST(StationRunMesh, ItsKeeperIsHeldAgainEachTimeItsRelayRestartsOnItsPort) {
    RelayProcess relay;
    StationDir r;
    enrol(r, relay.url());
    const auto log = r.dir.path() / "station.out";
    int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    auto launch = r.launch({"--port", "0"});
    launch.output_fd = fd;
    auto running = start(launch);
    ::close(fd);
    struct Reaped {
        Running& running;
        ~Reaped() {
            if (running.pid <= 0) return;
            ::kill(running.pid, SIGKILL);
            ::waitpid(running.pid, nullptr, 0);
        }
    } reaped{running};

    const std::string held = ": held on this relay relay=" + relay.url();
    auto out = [&] { return slurp(log.string()); };
    ASSERT_TRUE(eventually([&] { return lines_with(out(), held) == 1; })) << out();
    for (std::size_t restarts = 1; restarts <= 2; ++restarts) {
        relay.restart();
        ASSERT_TRUE(eventually([&] { return lines_with(out(), held) == restarts + 1; }, std::chrono::seconds(60)))
            << out();
    }
    EXPECT_EQ(lines_with(out(), ": not held on this relay relay=" + relay.url() +
                                    " error=\"connection through the relay ended: "),
              2u)
        << out();

    ::kill(running.pid, SIGTERM);
    auto end = finish(running);
    running.pid = -1;
    EXPECT_EQ(end.status, 0) << out();
}

}  // namespace
