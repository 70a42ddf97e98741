// The presence socket of the real `orvane-station run` against the loopback cloud, and `status`
// run beside it as a person would.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "base/files.hpp"
#include "cloud.hpp"
#include "eventually.hpp"
#include "fake_cloud.hpp"
#include "identity.hpp"
#include "process_run.hpp"
#include "relay_process.hpp"
#include "station_dir.hpp"

namespace fs = std::filesystem;
using namespace orvane;
using namespace orvane::testing;

namespace {

class RunPresence : public ::testing::Test {
protected:
    void enrol() {
        auto key = station::load_or_create_secret_key(r.data());
        ASSERT_TRUE(key);
        cloud.expect_station(station::station_id(*key));
        station::CloudState s;
        s.origin = cloud.origin();
        s.station = station::station_id(*key);
        s.workspace = "w";
        s.workspace_name = "Workspace";
        s.name = "mac";
        s.relay_url = relay.url();
        ASSERT_TRUE(station::write_cloud_json(r.data(), s));
    }

    void launch(std::string retry_secs = "2") {
        log_path = r.dir.path() / "station.out";
        int fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        auto l = r.launch({"--port", "0"});
        l.env["ORVANE_REMOVED_RETRY_SECS"] = retry_secs;
        l.output_fd = fd;
        running = start(l);
        ::close(fd);
    }

    void TearDown() override {
        if (running.pid <= 0) return;
        ::kill(running.pid, SIGKILL);
        ::waitpid(running.pid, nullptr, 0);
    }

    std::string out() const { return slurp(log_path.string()); }
    std::string status() const {
        Launch l{{ORVANE_STATION_BIN, "status", "--data", r.data().string()}, {{"NO_COLOR", "1"}}};
        return run(l).out;
    }
    station::CloudState on_disk() const { return *station::read_cloud_json(r.data()); }

    int stop() {
        ::kill(running.pid, SIGTERM);
        auto end = finish(running);
        running.pid = -1;
        return end.status;
    }

    RelayProcess relay;
    StationDir r;
    fakes::FakeCloud cloud;
    fs::path log_path;
    Running running;
};

TEST_F(RunPresence, OnlineFollowsEventsObeysRemovalAndClosesOnStop) {
    enrol();
    launch();
    ASSERT_TRUE(eventually([&] { return status().find("在线：是") != std::string::npos; })) << status() << out();
    EXPECT_TRUE(cloud.faults().empty()) << cloud.faults().front();

    cloud.send(R"({"type":"state","workspace_name":"Renamed","peers":[]})");
    ASSERT_TRUE(eventually([&] { return on_disk().workspace_name == "Renamed"; })) << out();

    // Removed on the open socket, asked again 2 s later, taken back.
    cloud.close(4004);
    ASSERT_TRUE(eventually([&] { return on_disk().removed_code == 4004; })) << out();
    ASSERT_TRUE(eventually([&] { return cloud.opened() == 2 && !on_disk().removed_at; })) << out();
    ASSERT_TRUE(eventually([&] { return status().find("在线：是") != std::string::npos; })) << status();
    EXPECT_NE(out().find("this station was removed from its workspace; it stops its work and refuses connections code=4004"),
              std::string::npos) << out();
    EXPECT_NE(out().find("orvane cloud takes this station again; back to work workspace=Renamed"), std::string::npos) << out();

    EXPECT_EQ(stop(), 0) << out();
    EXPECT_FALSE(cloud.open());
    EXPECT_NE(out().find("station not answering; going offline at orvane cloud"), std::string::npos) << out();
    const auto record = slurp((r.run_dir() / "presence.json").string());
    EXPECT_NE(record.find("\"error\":\"orvane cloud closed the presence socket\""), std::string::npos) << record << out();
}

TEST_F(RunPresence, ARefusalWith404ShowsTheRemovalInStatus) {
    cloud.refuse(404);
    enrol();
    launch("600");
    ASSERT_TRUE(eventually([&] { return on_disk().removed_code == 404; })) << out();
    ASSERT_TRUE(eventually([&] {
        return status().find("在线：否（removed from its workspace; the cloud is asked again every 10 minutes）") != std::string::npos;
    })) << status() << out();
    EXPECT_EQ(stop(), 0) << out();
}

TEST_F(RunPresence, OverTlsWithTheTrustedAuthority) {
    cloud.tls(fakes::trusted_authority().issue("127.0.0.1"));
    enrol();
    launch();
    ASSERT_TRUE(eventually([&] { return status().find("在线：是") != std::string::npos; })) << status() << out();
    EXPECT_TRUE(cloud.faults().empty()) << cloud.faults().front();
    EXPECT_EQ(stop(), 0) << out();
}

}  // namespace
