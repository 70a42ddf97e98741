#include "station_dir.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <charconv>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "eventually.hpp"

namespace orvane::testing {

namespace fs = std::filesystem;

StationDir::StationDir() : StationDir(ORVANE_STATION_BIN) {}

std::string station_test_program() { return ORVANE_STATION_TEST_BIN; }

StationDir::StationDir(std::string program) : program_(std::move(program)) {}

Launch StationDir::launch(std::vector<std::string> extra) const {
    fs::create_directories(app());
    std::vector<std::string> args{program_, "run", "--app", app().string(), "--data", data().string()};
    args.insert(args.end(), extra.begin(), extra.end());
    return Launch{args,
                  {{"NO_COLOR", "1"},
                   {"HOME", dir.path().string()},
                   {"ORVANE_CONFIG", std::nullopt},
                   {"TOVIK_CONFIG", std::nullopt},
                   {"ORVANE_DATA", std::nullopt},
                   {"TOVIK_DATA", std::nullopt},
                   // The profile checks and quota probes of a started station reach no real
                   // vendor: a refused loopback port unless the test names its fake.
                   {"ORVANE_VENDOR_ORIGIN", "http://127.0.0.1:9"},
                   {"TOVIK_VENDOR_ORIGIN", std::nullopt}}};
}

namespace {

// The port under `key` of a run/ file's JSON object; nothing while the file is missing or incomplete.
std::optional<unsigned short> port_in(const fs::path& file, std::string_view key) {
    auto text = slurp(file.string());
    boost::system::error_code ec;
    auto v = boost::json::parse(text, ec);
    if (ec || !v.is_object()) return std::nullopt;
    const auto* port = v.as_object().if_contains(key);
    if (!port || !port->is_int64() || port->as_int64() <= 0 || port->as_int64() > 65535) return std::nullopt;
    return static_cast<unsigned short>(port->as_int64());
}

}  // namespace

std::optional<unsigned short> StationDir::port() const { return port_in(run_dir() / "ports.json", "admin"); }

std::optional<unsigned short> StationDir::test_door(std::chrono::milliseconds limit) const {
    std::optional<unsigned short> door;
    eventually([&] { return (door = port_in(run_dir() / "test-door.json", "port")).has_value(); }, limit);
    return door;
}

std::optional<pid_t> StationDir::announced_pid() const {
    auto text = slurp((run_dir() / "station.json").string());
    boost::system::error_code ec;
    auto v = boost::json::parse(text, ec);
    if (ec || !v.is_object()) return std::nullopt;
    const auto* pid = v.as_object().if_contains("pid");
    if (!pid || !pid->is_int64()) return std::nullopt;
    return static_cast<pid_t>(pid->as_int64());
}

bool StationDir::wait_announced(pid_t pid, std::chrono::milliseconds limit) const {
    return eventually([&] { return announced_pid() == pid; }, limit);
}

bool StationDir::wait_up(pid_t pid, std::chrono::milliseconds limit) const {
    auto deadline = std::chrono::steady_clock::now() + limit;
    if (!wait_announced(pid, limit)) return false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return eventually(
        [&] {
            auto p = port();
            return p && http_get(*p, "/healthz").starts_with("HTTP/1.1 200 ");
        },
        std::max(left, std::chrono::milliseconds(0)));
}

std::optional<unsigned short> mcp_port_in(const fs::path& log) {
    const std::string said = slurp(log.string());
    constexpr std::string_view head = "station listening port=";
    const auto at = said.find(head);
    if (at == std::string::npos) return std::nullopt;
    const char* from = said.data() + at + head.size();
    unsigned short port = 0;
    auto [end, ec] = std::from_chars(from, said.data() + said.size(), port);
    if (ec != std::errc() || end == from) return std::nullopt;
    return port;
}

std::pair<int, std::string> door_get(unsigned short port, const std::string& path, const std::string& header) {
    return door_send(port, "GET", path, header, {});
}

std::pair<int, std::string> door_send(unsigned short port, const std::string& method, const std::string& path,
                                      const std::string& header, const std::string& body) {
    Launch curl{.args = {"/usr/bin/curl", "-s", "--max-time", "20", "-X", method, "-H", header, "-w", "\n%{http_code}"}};
    if (!body.empty())
        for (const auto& a : {std::string("-H"), std::string("content-type: application/json"),
                              std::string("--data-binary"), body})
            curl.args.push_back(a);
    curl.args.push_back("http://127.0.0.1:" + std::to_string(port) + path);
    auto out = run(curl).out;
    const auto cut = out.rfind('\n');
    if (cut == std::string::npos) return {0, out};
    return {std::atoi(out.c_str() + cut + 1), out.substr(0, cut)};
}

namespace {

std::string whole_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

std::string DoorStream::text() const { return whole_file(out); }

std::size_t DoorStream::count(std::string_view what) const {
    const auto t = text();
    std::size_t n = 0;
    for (auto at = t.find(what); at != std::string::npos; at = t.find(what, at + 1)) ++n;
    return n;
}

std::vector<std::string> DoorStream::frames() const {
    std::vector<std::string> out;
    const auto t = text();
    for (std::size_t at = 0;;) {
        const auto end = t.find("\n\n", at);
        if (end == std::string::npos) break;
        out.push_back(t.substr(at, end + 2 - at));
        at = end + 2;
    }
    return out;
}

std::vector<boost::json::value> event_data(const std::vector<std::string>& frames, std::string_view name) {
    std::vector<boost::json::value> out;
    const std::string head = "event: " + std::string(name) + "\ndata: ";
    for (const auto& f : frames)
        if (f.starts_with(head)) out.push_back(boost::json::parse(f.substr(head.size())));
    return out;
}

DoorStream door_follow(unsigned short port, const std::string& path, const std::string& header,
                       const std::filesystem::path& dir, const std::string& name) {
    DoorStream s;
    s.out = dir / (name + ".txt");
    s.head = dir / (name + ".head");
    s.running = start(Launch{.args = {"/usr/bin/curl", "-N", "-s", "-D", s.head.string(), "-o", s.out.string(), "-H",
                                      header, "http://127.0.0.1:" + std::to_string(port) + path}});
    return s;
}

}  // namespace orvane::testing
