// orvane-station-test: the station's own entry with a test door onto its admin entry, so that
// tests reach the admin API of a real station process without the mesh. Built with the tests,
// never installed.
//
// The door (tests/support/test_door.hpp) listens on 127.0.0.1, a free port written to
// run/test-door.json as {"port":N}.
#include <boost/asio/ip/tcp.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <iostream>

#include "base/files.hpp"
#include "base/log.hpp"
#include "base/task_group.hpp"
#include "cli.hpp"
#include "data_dir.hpp"
#include "test_door.hpp"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace orvane;

void open_door(station::AppSlot slot, const std::filesystem::path& data, TaskGroup& tasks) {
    tcp::acceptor acceptor(tasks.executor(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const auto port = acceptor.local_endpoint().port();
    const auto run = data_dir::Layout{data}.run();
    if (auto s = files::write_in_place(run.dir / "test-door.json", fmt::format("{{\"port\":{}}}\n", port)); !s)
        log::error("test door file not written", {{"error", s.error().full()}});
    log::info("test door listening", {{"port", std::to_string(port)}});
    tasks.spawn(testing::serve_test_door(std::move(acceptor), std::move(slot)));
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    int status = station::main_entry(std::move(args), open_door);
    std::cout.flush();
    spdlog::shutdown();
    return status;
}
