#include "run.hpp"

#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <csignal>

#include "base/files.hpp"
#include "base/log.hpp"
#include "run_dir.hpp"
#include "store.hpp"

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
    // A database of another schema version stops the start with the store's own message.
    auto store = store::Store::open((args.data / "tovik.db").string());
    if (!store) co_return fail(std::move(store.error()));

    asio::signal_set stop(io, SIGTERM, SIGINT);
    write_station_json(run_dir, now_ms());
    log::info("station running", {{"data", args.data.string()}});

    int signal = co_await stop.async_wait(asio::use_awaitable);
    log::info("stopping", {{"signal", signal == SIGTERM ? "SIGTERM" : "SIGINT"}});
    co_return Status{};
}

}  // namespace orvane::station
