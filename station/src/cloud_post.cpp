#include "cloud_post.hpp"

#include "base/blocking.hpp"
#include "base/json.hpp"
#include "base/try.hpp"
#include "base/utf8.hpp"
#include "cloud.hpp"

namespace orvane::station {

namespace asio = boost::asio;

asio::awaitable<Result<http_client::Response>> send_signed(const CloudClient& client, const SharedCloud& cloud,
                                                           const SecretKey& key, std::string_view path,
                                                           std::string_view context, StationHeaders headers,
                                                           boost::json::value body) {
    if (!client.pool) co_return fail("http client");
    auto [origin, station] = cloud.with_state([](const CloudState& s) { return std::pair{s.origin, s.station}; });
    http_client::Request request;
    request.method = "POST";
    request.url = origin + std::string(path);
    request.body = json::write(body);
    request.timeout = client.timeout;
    request.cancel = client.stopping;
    const std::string ts = std::to_string(now_secs());
    const std::string signature = sign(key, context, {origin, station, ts, body_digest(request.body)});
    request.headers = {{"content-type", "application/json"},
                       {"x-orvane-station", station},
                       {"x-orvane-ts", ts},
                       {"x-orvane-signature", signature}};
    if (headers == StationHeaders::both) {
        request.headers.emplace_back("x-tovik-station", station);
        request.headers.emplace_back("x-tovik-ts", ts);
        request.headers.emplace_back("x-tovik-signature", signature);
    }
    // Named: see base/gcc12_await.hpp.
    auto sending = offload(client.pool.get(), [request = std::move(request)] { return http_client::perform(request); });
    co_return co_await std::move(sending);
}

asio::awaitable<Result<boost::json::value>> post_signed(const CloudClient& client, const SharedCloud& cloud,
                                                        const SecretKey& key, std::string_view path,
                                                        std::string_view context, boost::json::value body) {
    // Named: see base/gcc12_await.hpp.
    auto sending = send_signed(client, cloud, key, path, context, StationHeaders::orvane_only, std::move(body));
    auto got = co_await std::move(sending);
    auto answer = CO_TRY(std::move(got));
    if (!answer.ok()) co_return fail("orvane cloud answered " + answer.status_text() + ": " + utf8::lossy(answer.body));
    co_return json::parse(answer.body);
}

}  // namespace orvane::station
