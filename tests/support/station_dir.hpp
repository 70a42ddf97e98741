#pragma once
// A temporary data and application directory for starting the real `orvane-station run` as a
// child process, and what a test reads back from its run/ files (tests only).
#include <sys/types.h>

#include <boost/json/value.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "process_run.hpp"
#include "temp_dir.hpp"

namespace orvane::testing {

// The test build orvane-station-test: the station with a test door onto its admin entry.
std::string station_test_program();

class StationDir {
public:
    // The orvane-station binary of this build.
    StationDir();
    // `program` is the path of an orvane-station binary.
    explicit StationDir(std::string program);

    // The data directory: "data" in the temporary directory unless a test names another.
    std::filesystem::path data() const { return data_; }
    void set_data(std::filesystem::path data) { data_ = std::move(data); }
    std::filesystem::path app() const { return dir.path() / "app"; }
    std::filesystem::path run_dir() const { return data() / "run"; }

    // `run --app APP --data DATA` and the extra arguments, with HOME in the directory, no colour,
    // no configuration path from the test's own environment and the vendors' origin on a refused
    // loopback port.
    Launch launch(std::vector<std::string> extra = {}) const;

    // The port in run/ports.json; nothing while the file is missing or incomplete.
    std::optional<unsigned short> port() const;
    // The test door's port (orvane-station-test), waiting up to the limit for run/test-door.json.
    std::optional<unsigned short> test_door(std::chrono::milliseconds limit = std::chrono::seconds(20)) const;
    // The pid in run/station.json; nothing while the file is missing or incomplete.
    std::optional<pid_t> announced_pid() const;
    // True once the station with this pid wrote run/station.json (it then handles its signals)
    // and answers /healthz with 200, waiting up to the limit.
    bool wait_up(pid_t pid, std::chrono::milliseconds limit = std::chrono::seconds(30)) const;
    // True once the station with this pid wrote run/station.json, waiting up to the limit.
    bool wait_announced(pid_t pid, std::chrono::milliseconds limit = std::chrono::seconds(30)) const;

    TempDir dir;

private:
    std::string program_;
    std::filesystem::path data_ = dir.path() / "data";
};

// The agents' door (/mcp) of a station started with `start_logged`, from its log's line
// "station listening port=N"; nothing while the line is missing.
std::optional<unsigned short> mcp_port_in(const std::filesystem::path& log);

// A GET of `path` on a test door with curl, with one header line (the viewer): the answer's status
// (0 when curl had none) and its body.
std::pair<int, std::string> door_get(unsigned short port, const std::string& path, const std::string& header);
// The same with any method and, when not empty, a JSON body.
std::pair<int, std::string> door_send(unsigned short port, const std::string& method, const std::string& path,
                                      const std::string& header, const std::string& body);

// A `curl -N` that keeps a streamed answer of a test door open and writes what it reads to a file
// as it comes, its headers to a file beside it.
struct DoorStream {
    Running running;
    std::filesystem::path out;
    std::filesystem::path head;
    // What came so far.
    std::string text() const;
    // How often `what` occurs in it.
    std::size_t count(std::string_view what) const;
    // The whole frames that came so far ("event: …\ndata: …\n\n", ": ping\n\n"), in order.
    std::vector<std::string> frames() const;
};
// The data of every frame of the event `name` among `frames`, in order.
std::vector<boost::json::value> event_data(const std::vector<std::string>& frames, std::string_view name);
// Starts one: a GET of `path` with one header line (the viewer), its files named `name` in `dir`.
DoorStream door_follow(unsigned short port, const std::string& path, const std::string& header,
                       const std::filesystem::path& dir, const std::string& name);

}  // namespace orvane::testing
