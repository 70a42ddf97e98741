#pragma once
// Two real `orvane-station run` processes of one workspace, as the remote-task runs start them:
// A and B enrolled in workspace "w", each at a loopback cloud of its own whose state event lists
// both as peers, a relay process between them, and B letting A run tasks on it. The stations may
// be stopped and started again; each start is told the roster anew.
#include <signal.h>

#include <boost/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "cloud.hpp"
#include "e2e_support.hpp"
#include "eventually.hpp"
#include "fake_cloud.hpp"
#include "identity.hpp"
#include "process_run.hpp"
#include "relay_process.hpp"
#include "remote/remote.hpp"
#include "slack_proof.hpp"
#include "station_dir.hpp"
#include "temp_dir.hpp"

namespace orvane::e2e {

// A station process that the test ends, and that is killed with the test when it still runs.
struct StationProcess {
    testing::Running running;

    StationProcess() = default;
    StationProcess(const StationProcess&) = delete;
    StationProcess& operator=(const StationProcess&) = delete;
    ~StationProcess() {
        if (running.pid <= 0) return;
        ::kill(running.pid, SIGKILL);
        (void)testing::finish(running, std::chrono::seconds(10));
    }

    pid_t pid() const { return running.pid; }
    // SIGTERM and its end: the outcome of a station that stopped in order.
    testing::Outcome stop() {
        ::kill(running.pid, SIGTERM);
        auto out = testing::finish(running);
        running.pid = -1;
        return out;
    }
};

class TwoStations {
public:
    static constexpr const char* kWorkspace = "w";

    TwoStations() {
        a.set_data(work.path() / "a");
        b.set_data(work.path() / "b");
        std::filesystem::create_directories(a.data());
        std::filesystem::create_directories(b.data());
        a_id = enrol(a.data(), cloud_a);
        b_id = enrol(b.data(), cloud_b);
        cloud_a.expect_station(a_id);
        cloud_b.expect_station(b_id);
        namespace bj = boost::json;
        std::ofstream(b.data() / "config.json")
            << json::write(bj::object{{"http", bj::object{{"port", free_port()}}},
                                      {"remoteTasks", bj::object{{"allow", bj::array{bj::value(a_id)}}}}});
    }

    // A's configuration for agents of the real Claude Code in `claude`: profile "e2e" as the
    // Slack proof has it, its door on a free port, and the connect "c1" bound to it unless
    // `slack` is false. Answers the door's port.
    std::uint16_t a_runs_claude(const ClaudeHome& claude, bool slack = true) {
        const std::filesystem::path bin = work.path() / "bin";
        std::filesystem::create_directories(bin);
        std::filesystem::create_symlink(claude_program(), bin / "claude");
        slack_proof::Station setup{.runtime = "claude", .data = a.data(), .agent_home = work.path() / "agents",
                                   .mcp_port = free_port(), .bin = bin, .env = {}, .claude_config = claude.config,
                                   .responses_url = {}, .slack = slack};
        setup.env.insert(claude.env.begin(), claude.env.end());
        slack_proof::write_station(setup);
        return setup.mcp_port;
    }

    // Starts B (again) and tells it the roster once its presence socket is open.
    void start_b(StationProcess& process) {
        const auto before = cloud_b.opened();
        process.running = testing::start(b.launch({"--port", "0"}));
        ASSERT_TRUE(b.wait_up(process.pid())) << testing::finish(process.running, std::chrono::seconds(5)).out;
        ASSERT_NO_FATAL_FAILURE(tell_roster(cloud_b, before));
    }
    // Starts A (again) with `launch` and tells it the roster once its presence socket is open.
    void start_a(StationProcess& process, const testing::Launch& launch) {
        const auto before = cloud_a.opened();
        process.running = testing::start(launch);
        ASSERT_TRUE(a.wait_up(process.pid())) << testing::finish(process.running, std::chrono::seconds(5)).out;
        ASSERT_NO_FATAL_FAILURE(tell_roster(cloud_a, before));
    }

    // The working folder on B of the task `key` that A's session `session` runs there.
    std::filesystem::path task_work(const std::string& session, const std::string& key) const {
        return b.data() / "remote" / "incoming" /
               remote::hash(boost::json::array{kWorkspace, a_id, session, key}) / "work";
    }
    // A's outgoing record of that task.
    std::filesystem::path outgoing(const std::string& session, const std::string& key) const {
        return a.data() / "remote" / "outgoing" /
               (remote::hash(boost::json::array{kWorkspace, session, b_id, key}) + ".json");
    }

    testing::RelayProcess relay;
    fakes::FakeCloud cloud_a;
    fakes::FakeCloud cloud_b;
    testing::TempDir work{work_base()};
    testing::StationDir a;
    testing::StationDir b;
    std::string a_id;
    std::string b_id;

private:
    // A station's membership as enrolment leaves it: its own key and id, the workspace, its cloud
    // and the relay. Answers its id.
    std::string enrol(const std::filesystem::path& data, const fakes::FakeCloud& cloud) const {
        auto key = ok(station::load_or_create_secret_key(data));
        const std::string id = station::station_id(key);
        station::CloudState s;
        s.origin = cloud.origin();
        s.station = id;
        s.workspace = kWorkspace;
        s.workspace_name = "Workspace";
        s.name = "station";
        s.relay_url = relay.url();
        ok(station::write_cloud_json(data, s));
        return id;
    }

    // Waits for a presence socket newer than the `before`th and sends it the state event that
    // lists both stations.
    void tell_roster(fakes::FakeCloud& cloud, std::size_t before) const {
        namespace bj = boost::json;
        ASSERT_TRUE(testing::eventually([&] { return cloud.opened() > before && cloud.open(); },
                                        std::chrono::seconds(30)))
            << "the presence socket never opened";
        bj::array peers;
        for (const auto& id : {a_id, b_id}) peers.push_back(bj::object{{"id", id}, {"name", "n"}});
        cloud.send(json::write(bj::object{{"type", "state"}, {"workspace", kWorkspace}, {"peers", peers}}));
    }
};

}  // namespace orvane::e2e
