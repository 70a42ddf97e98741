#include "notify.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "admin/notify.hpp"
#include "base/log.hpp"
#include "cloud.hpp"

namespace orvane::station {

namespace asio = boost::asio;
namespace bj = boost::json;

asio::awaitable<void> send_notices(SecretKey key, std::shared_ptr<SharedCloud> cloud, NoticeSettings settings) {
    auto notices = admin::notify::outbox().subscribe(co_await asio::this_coro::executor);
    if (!settings.client.pool) co_return;
    using broadcast::RecvError;
    for (;;) {
        auto first = co_await notices->recv();
        if (!first) {
            if (first.error().kind == RecvError::Kind::Closed) co_return;
            log::warn("notices dropped", {{"n", std::to_string(first.error().missed)}});
            continue;
        }
        co_await settings.time.sleep(settings.pause);
        bj::array batch;
        batch.push_back(std::move(*first));
        while (batch.size() < settings.batch) {
            auto more = notices->try_recv();
            // A loss found here ends the batch unlogged; the next wait goes on after it.
            if (!more || !*more) break;
            batch.push_back(std::move(**more));
        }
        if (cloud->is_removed()) continue;
        const auto n = std::to_string(batch.size());
        bj::object body;
        body["notices"] = std::move(batch);
        // Named: see base/gcc12_await.hpp.
        auto sending = send_signed(settings.client, *cloud, key, "/v1/stations/notify", context::notify,
                                   StationHeaders::both, body);
        auto answer = co_await std::move(sending);
        if (answer && answer->ok()) log::info("notices sent", {{"n", n}});
        else if (answer) log::warn("notices dropped", {{"error", "orvane cloud answered " + answer->status_text()}, {"n", n}});
        else log::warn("notices dropped", {{"error", answer.error().full()}, {"n", n}});
    }
}

}  // namespace orvane::station
