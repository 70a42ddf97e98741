#include "run.hpp"

#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <csignal>

#include "base/files.hpp"
#include "base/log.hpp"
#include "former.hpp"
#include "run_dir.hpp"
#include "settings.hpp"

namespace orvane::station {

namespace asio = boost::asio;

namespace {
std::int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}
}  // namespace

asio::awaitable<Status> run_station(asio::io_context& io, RunArgs args) {
    auto run_dir = args.data / "run";
    // The data directory holds secrets and tokens: owner only.
    if (auto s = create_dirs(run_dir, 0700); !s) co_return fail(std::move(s.error()));
    auto lock = lock_data_dir(run_dir / "station.lock");
    if (!lock) co_return fail(std::move(lock.error()));

    // A configuration that fails its checks stops the start.
    auto config_var = former::var("CONFIG");
    auto settings = settings::Settings::open(config_var ? std::filesystem::path(*config_var) : args.data / "config.json",
                                             args.data);
    if (!settings) co_return fail(std::move(settings.error()));

    asio::signal_set stop(io, SIGTERM, SIGINT);
    write_station_json(run_dir, now_ms());
    log::info("station running", {{"data", args.data.string()}});

    int signal = co_await stop.async_wait(asio::use_awaitable);
    log::info("stopping", {{"signal", signal == SIGTERM ? "SIGTERM" : "SIGINT"}});
    co_return Status{};
}

}  // namespace orvane::station
