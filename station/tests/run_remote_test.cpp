// Remote tasks through the real `orvane-station run` as the target: enrolled at the loopback
// cloud, reached through a relay process by a calling station that lives in the test.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json.hpp>

#include <filesystem>
#include <fstream>

#include "asio_test.hpp"
#include "base/json.hpp"
#include "cloud.hpp"
#include "eventually.hpp"
#include "fake_cloud.hpp"
#include "identity.hpp"
#include "mesh.hpp"
#include "peer.hpp"
#include "process_run.hpp"
#include "relay_process.hpp"
#include "remote/remote.hpp"
#include "station_dir.hpp"
#include "test_endpoint.hpp"

namespace fs = std::filesystem;
namespace bj = boost::json;
using namespace orvane;
using namespace orvane::testing;

namespace {

class RunRemote : public ::testing::Test {
protected:
    void SetUp() override {
        auto key = station::load_or_create_secret_key(r.data());
        ASSERT_TRUE(key);
        b = station::station_id(*key);
        cloud.expect_station(b);
        station::CloudState s;
        s.origin = cloud.origin();
        s.station = b;
        s.workspace = "w";
        s.workspace_name = "Workspace";
        s.name = "b";
        s.relay_url = relay.url();
        ASSERT_TRUE(station::write_cloud_json(r.data(), s));

        a_endpoint.emplace(test_endpoint(loop.io.get_executor(), {std::string(station::kStationAlpn)},
                                         {*mesh::RelayUrl::parse(relay.url())}));
        a = a_endpoint->id_text();
        station::CloudState mine = s;
        mine.station = a;
        fs::create_directories(r.dir.path() / "a" / "mesh");
        a_cloud = std::make_shared<station::SharedCloud>(r.dir.path() / "a", mine);
        a_cloud->apply_event(roster({a, b}));
        caller.emplace(*a_endpoint, a_cloud);
    }

    void TearDown() override {
        caller.reset();
        if (a_endpoint) loop.run(a_endpoint->close());
        if (running.pid <= 0) return;
        ::kill(running.pid, SIGKILL);
        ::waitpid(running.pid, nullptr, 0);
    }

    static std::string roster(const std::vector<std::string>& ids) {
        bj::array peers;
        for (const auto& id : ids) peers.push_back(bj::object{{"id", id}, {"name", "n"}});
        return json::write(bj::object{{"type", "state"}, {"workspace", "w"}, {"peers", peers}});
    }

    void allow(const std::vector<std::string>& ids) {
        bj::array list;
        for (const auto& id : ids) list.emplace_back(id);
        std::ofstream(r.data() / "config.json") << json::write(bj::object{{"remoteTasks", bj::object{{"allow", list}}}});
    }

    void launch() {
        log_path = r.dir.path() / "station.out";
        int fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        auto l = r.launch({"--port", "0"});
        l.output_fd = fd;
        running = start(l);
        ::close(fd);
        // B's roster becomes current once the cloud's state event lists both stations.
        ASSERT_TRUE(eventually([&] { return cloud.open(); })) << out();
        cloud.send(roster({a, b}));
    }

    std::string out() const { return slurp(log_path.string()); }

    // B's description, asked until B answers (its application and roster take a moment).
    Result<bj::value> describe_when_up() {
        Result<bj::value> described = fail("not asked");
        eventually([&] {
            described = call(bj::object{{"method", "describe"}});
            return described.has_value();
        });
        return described;
    }

    Result<bj::value> call(bj::object request) { return loop.run(caller->call(b, bj::value(std::move(request)))); }
    static bj::object task(std::string_view method) {
        return bj::object{{"method", method}, {"session", "C1:1.5"}, {"key", "build"}};
    }

    RelayProcess relay;
    StationDir r;
    fakes::FakeCloud cloud;
    fs::path log_path;
    Running running;
    Loop loop;
    std::optional<mesh::MeshEndpoint> a_endpoint;
    std::shared_ptr<station::SharedCloud> a_cloud;
    std::optional<station::PeerCaller> caller;
    std::string a, b;
};

TEST_F(RunRemote, AnAllowedStationRunsATaskOnceAndReadsItsOutput) {
    allow({a_endpoint->id_text()});
    launch();
    auto described = describe_when_up();
    ASSERT_TRUE(described) << described.error().full() << out();
    EXPECT_TRUE(described->at("task").as_bool());

    auto prepared = call([] {
        auto t = task("task.prepare");
        t["spec"] = bj::object{{"name", "build"}, {"command", "printf hello > out.txt; echo ran"}};
        return t;
    }());
    ASSERT_TRUE(prepared) << prepared.error().full();
    auto started = call(task("task.start"));
    ASSERT_TRUE(started) << started.error().full();
    EXPECT_EQ(started->at("job").at("session").as_string(), "remote:w:" + a + ":C1:1.5");

    Result<bj::value> got = fail("not asked");
    ASSERT_TRUE(eventually([&] {
        got = call(task("task.get"));
        return got && got->at("job").at("state") == bj::value("exited");
    })) << (got ? json::write(*got) : got.error().full()) << out();
    EXPECT_EQ(got->at("log").as_string(), "ran") << out();

    auto again = call(task("task.start"));
    ASSERT_TRUE(again);
    EXPECT_EQ(again->at("job").at("startedAt"), started->at("job").at("startedAt"));

    auto file = call([] {
        auto t = task("file.get");
        t["path"] = "out.txt";
        return t;
    }());
    ASSERT_TRUE(file) << file.error().full();
    EXPECT_EQ(json::write(*file), R"({"data":"aGVsbG8=","size":5,"eof":true})");

    auto unknown = call(task("task.run"));
    ASSERT_FALSE(unknown);
    EXPECT_TRUE(unknown.error().is(station::kPeerRefused));
    EXPECT_EQ(unknown.error().message(), "unsupported peer method: task.run");
}

TEST_F(RunRemote, AStationNotAllowedIsToldSo) {
    allow({});
    launch();
    auto described = describe_when_up();
    ASSERT_TRUE(described) << described.error().full() << out();
    EXPECT_FALSE(described->at("task").as_bool());
    auto listed = call(bj::object{{"method", "task.list"}, {"session", "C1:1.5"}});
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error().message(),
              "remote tasks are not enabled for this source station; a target administrator must add its public key "
              "to remoteTasks.allow");
}

TEST_F(RunRemote, ACallerThatLeftTheRosterHasItsTaskStopped) {
    allow({a_endpoint->id_text()});
    launch();
    auto described = describe_when_up();
    ASSERT_TRUE(described) << described.error().full() << out();
    auto prepared = call([] {
        auto t = task("task.prepare");
        t["spec"] = bj::object{{"command", "echo $$ > pid; exec sleep 60"}};
        return t;
    }());
    ASSERT_TRUE(prepared) << prepared.error().full();
    ASSERT_TRUE(call(task("task.start")));
    const auto work = r.data() / "remote" / "incoming" / remote::hash(bj::array{"w", a, "C1:1.5", "build"}) / "work";
    pid_t pid = 0;
    ASSERT_TRUE(eventually([&] {
        pid = static_cast<pid_t>(std::atoi(slurp((work / "pid").string()).c_str()));
        return pid > 0;
    })) << out();
    EXPECT_EQ(::kill(pid, 0), 0);

    // The cloud's roster drops A: B's next sweep ends the task, and keeps its folder.
    cloud.send(roster({b}));
    EXPECT_TRUE(eventually([&] { return ::kill(pid, 0) != 0; })) << out();
    EXPECT_TRUE(fs::exists(work / "pid"));
}

}  // namespace
