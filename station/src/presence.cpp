#include "presence.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/url/parse.hpp>

#include <utility>

#include "base/backoff.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/websocket.hpp"
#include "cloud.hpp"
#include "data_dir.hpp"
#include "removal.hpp"
#include "version.hpp"

namespace orvane::station {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

void write_presence(const std::filesystem::path& data_dir, bool online, const std::optional<std::string>& error) {
    const data_dir::Layout layout{data_dir};
    // A failure here shows in the write below.
    (void)files::create_dirs(layout.run().dir, 0700);
    boost::json::object record;
    record["online"] = online;
    record["at"] = now_secs();
    if (error) record["error"] = *error;
    else record["error"] = nullptr;
    auto written = files::write_in_place(layout.run().presence_json(), json::write(record) + "\n");
    if (!written) log::warn("presence.json not written", {{"error", written.error().full()}});
}

std::string presence_url(std::string_view origin) {
    std::string url(origin);
    if (auto at = url.find("http"); at != std::string::npos) url.replace(at, 4, "ws");
    return url + "/v1/stations/connect";
}

namespace {

using websocket::WebSocket;
using AppStarted = std::optional<watch::Receiver<bool>>;

constexpr std::chrono::seconds kCloseLimit{5};

// Until the application is up, or its run is gone; answers whether it waited.
asio::awaitable<bool> until_started(AppStarted& started) {
    if (!started) co_return false;
    bool waited = false;
    while (!*started->borrow_and_update()) {
        waited = true;
        if (!co_await started->changed()) break;
    }
    co_return waited;
}

// Until the application begins to stop, or its run is gone.
asio::awaitable<void> until_stopping(AppStarted& started) {
    if (!started) {
        // Nothing tells of a stop: wait until cancelled.
        asio::steady_timer never(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
        co_await never.async_wait(asio::as_tuple(asio::use_awaitable));
        co_return;
    }
    while (*started->borrow_and_update())
        if (!co_await started->changed()) co_return;
}

// A removed station asks the cloud again once its retry period passed, or as soon as the record
// shows no removal (a new enrolment).
asio::awaitable<void> wait_out_removal(SharedCloud& cloud, const PresenceSettings& settings) {
    const auto period = removed_retry_period();
    write_presence(cloud.data_dir(), false, removed_presence_error(period));
    const auto deadline = settings.time.now() + period;
    while (settings.time.now() < deadline) {
        co_await settings.time.sleep(settings.removed_poll);
        cloud.reload();
        if (!cloud.is_removed()) co_return;
    }
}

// One socket from its opening to its end: ends without an error when the cloud or the station
// closed it in order.
asio::awaitable<Status> connect_once(const SecretKey& key, SharedCloud& cloud, const PresenceSettings& settings,
                                     AppStarted& started) {
    auto [origin, station] = cloud.with_state([](const CloudState& s) { return std::pair{s.origin, s.station}; });
    const std::string ts = std::to_string(now_secs());
    const std::string signature = sign(key, context::presence, {origin, station, ts});

    const std::string url_text = presence_url(origin);
    auto url = boost::urls::parse_uri(url_text);
    if (!url) co_return fail("presence url " + url_text + ": " + url.error().message());
    if (url->scheme() != "ws" && url->scheme() != "wss") co_return fail("presence url " + url_text + " is not a WebSocket address");
    const bool tls = url->scheme() == "wss";
    const std::string host = url->host_address();
    const std::string port = url->has_port() ? std::string(url->port()) : (tls ? "443" : "80");
    const std::string target(url->encoded_path());

    const auto executor = co_await asio::this_coro::executor;
    std::unique_ptr<WebSocket> ws = tls ? websocket::tls_websocket(executor) : websocket::plain_websocket(executor);
    const std::string& version = version_text();
    ws->handshake_headers({{"x-orvane-station", station},
                           {"x-tovik-station", station},
                           {"x-orvane-ts", ts},
                           {"x-tovik-ts", ts},
                           {"x-orvane-signature", signature},
                           {"x-tovik-signature", signature},
                           {"x-orvane-version", version},
                           {"x-tovik-version", version}});
    ws->read_limit(settings.message_limit);

    const auto deadline = std::chrono::steady_clock::now() + settings.open_limit;
    asio::steady_timer open_timer(executor, deadline);
    auto opening = co_await (ws->open(host, port, target, deadline, kCloseLimit) ||
                             open_timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (opening.index() == 1 || std::chrono::steady_clock::now() >= deadline) {
        ws->drop();
        co_return fail("connect timed out");
    }
    if (auto ec = std::get<0>(opening)) {
        ws->drop();
        if (ws->refused_status() == 404) {
            cloud.mark_removed(404);
            co_return fail("station removed");
        }
        co_return fail(ec.message());
    }

    cloud.take_back();
    write_presence(cloud.data_dir(), true, std::nullopt);
    log::info("online at orvane cloud");

    // Three waits at once; whichever ends first ends the socket, and each drops it on its way out
    // so that the others, whatever they wait on, end at once too. None is preferred over another.
    bool answered = true;
    // Set when the station goes offline: the closing handshake then ends the pending read, which
    // is the end of the socket we asked for, not a failure to report over the record just written.
    bool going_offline = false;
    auto reader = [&]() -> asio::awaitable<Status> {
        // A message taken is applied and written to the end even when another wait ends the socket
        // meanwhile: no event read is dropped half-way. The read after it then fails on the
        // dropped socket.
        co_await asio::this_coro::throw_if_cancelled(false);
        std::string frame;
        for (;;) {
            auto ec = co_await ws->read(frame);
            if (ec) {
                const bool clean = WebSocket::ended_cleanly(ec);
                if (clean && ws->close_code() == 4004) cloud.mark_removed(4004);
                ws->drop();
                if (clean || going_offline) co_return Status{};
                co_return fail(ec.message());
            }
            if (!ws->got_text()) continue;
            if (frame == "pong") {
                answered = true;
                continue;
            }
            // Named: see base/gcc12_await.hpp.
            auto following = cloud.follow_event(std::exchange(frame, std::string()), settings.pool);
            co_await std::move(following);
        }
    };
    auto ticker = [&]() -> asio::awaitable<Status> {
        for (;;) {
            co_await settings.time.sleep(settings.ping_every);
            if (!answered) {
                ws->drop();
                co_return fail("orvane cloud stopped answering");
            }
            answered = false;
            if (auto ec = co_await ws->write_text("ping")) {
                ws->drop();
                co_return fail(ec.message());
            }
        }
    };
    auto offline = [&]() -> asio::awaitable<Status> {
        co_await until_stopping(started);
        log::info("station not answering; going offline at orvane cloud");
        going_offline = true;
        // Written before the closing handshake: a stopping station may end this task while the
        // cloud is still to answer the close, and the record must not say online after the stop.
        write_presence(cloud.data_dir(), false, std::string("orvane cloud closed the presence socket"));
        (void)co_await ws->close_without_code();
        ws->drop();
        co_return Status{};
    };
    auto ended = co_await (reader() || ticker() || offline());
    ws->drop();
    co_return std::visit([](auto& s) { return std::move(s); }, ended);
}

}  // namespace

asio::awaitable<void> presence_task(SecretKey key, std::shared_ptr<SharedCloud> cloud, PresenceSettings settings) {
    AppStarted started = cloud->links().app_started;
    Backoff backoff(settings.first_retry, settings.longest_retry);
    for (;;) {
        if (co_await until_started(started)) backoff.reset();
        cloud->reload();
        if (cloud->is_removed()) co_await wait_out_removal(*cloud, settings);

        const auto began = settings.time.now();
        cloud->roster_lost();
        auto ended = co_await connect_once(key, *cloud, settings, started);
        cloud->roster_lost();
        if (ended) {
            write_presence(cloud->data_dir(), false, std::string("orvane cloud closed the presence socket"));
            log::info("orvane cloud closed the presence socket");
        } else {
            write_presence(cloud->data_dir(), false, ended.error().message());
            log::warn("no presence socket to orvane cloud", {{"error", ended.error().message()}});
        }

        if (settings.time.now() - began > settings.long_attempt) backoff.reset();
        co_await settings.time.sleep(backoff.next());
    }
}

}  // namespace orvane::station
