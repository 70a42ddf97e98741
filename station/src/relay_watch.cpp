#include "relay_watch.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/json/array.hpp>

#include <algorithm>
#include <exception>
#include <vector>

#include "base/blocking.hpp"
#include "base/http_client.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "mesh.hpp"

namespace orvane::station {

namespace asio = boost::asio;

std::string ping_url(std::string_view relay) {
    while (relay.ends_with('/')) relay.remove_suffix(1);
    return std::string(relay) + "/ping";
}

namespace {

std::vector<std::string> texts_of(const std::vector<mesh::RelayUrl>& relays) {
    std::vector<std::string> out;
    for (const auto& r : relays) out.push_back(r.text());
    return out;
}

std::string shown(const std::vector<std::string>& texts) {
    boost::json::array a;
    for (const auto& t : texts) a.emplace_back(t);
    return json::write(a);
}

bool holds(const std::vector<std::string>& texts, const std::string& t) {
    return std::ranges::find(texts, t) != texts.end();
}

// Whether one of the relays answers its /ping with a 2xx: two tries each, in order.
asio::awaitable<bool> any_answers(const std::vector<std::string>& home, const WatchSettings& settings) {
    for (const auto& relay : home) {
        http_client::Request request;
        request.url = ping_url(relay);
        request.timeout = settings.probe_timeout;
        request.cancel = settings.stopping;
        for (int attempt = 0; attempt < 2; ++attempt) {
            // Named: see base/gcc12_await.hpp.
            auto probe = [&request] { return http_client::perform(request); };
            auto probing = offload(settings.probe_thread.get(), probe);
            auto answer = co_await std::move(probing);
            if (answer && answer->ok()) co_return true;
        }
    }
    co_return false;
}

// The passes of the watch, for ever.
asio::awaitable<void> watch(const mesh::MeshEndpoint& endpoint, const SharedCloud& cloud, const WatchSettings& settings,
                            keep::Keepers& keepers) {
    const auto public_relays = endpoint.default_relays();
    auto current = [&] { return cloud.with_state([](const CloudState& s) { return cloud_relays(s); }); };
    auto home_urls = current();
    auto home = texts_of(home_urls);
    keep::follow(keepers, endpoint, home_urls);
    bool fallback = false;
    for (;;) {
        auto list = current();
        auto texts = texts_of(list);
        if (texts != home) {
            log::info("orvane's relays changed", {{"relays", shown(texts)}});
            for (const auto& r : list)
                if (!holds(home, r.text())) endpoint.add_relay(r);
            for (const auto& t : home)
                if (!holds(texts, t)) endpoint.remove_relay(t);
            keep::follow(keepers, endpoint, list);
            home = std::move(texts);
        }
        const bool answered = co_await any_answers(home, settings);
        if (!answered && !fallback) {
            log::warn("none of orvane's relays answers; the public relays are added until one does",
                      {{"relays", shown(home)}});
            for (const auto& r : public_relays) endpoint.add_relay(r);
            fallback = true;
        } else if (answered && fallback) {
            log::info("orvane's relays answer again; back home to them", {{"relays", shown(home)}});
            for (const auto& r : public_relays) endpoint.remove_relay(r.text());
            fallback = false;
        }
        co_await settings.time.sleep(settings.pass_pause);
    }
}

}  // namespace

asio::awaitable<void> relay_watch(mesh::MeshEndpoint endpoint, std::shared_ptr<SharedCloud> cloud,
                                  WatchSettings settings) {
    if (!settings.probe_thread) co_return;
    keep::Keepers keepers(co_await asio::this_coro::executor, settings.keep);
    std::exception_ptr ended;
    try {
        co_await watch(endpoint, *cloud, settings, keepers);
    } catch (...) {
        ended = std::current_exception();
    }
    // Stopped by its owner (or failed): the keepers end before the watch does, so that none runs
    // on after the owner's group. The owner's stop has been taken; the waits here must not throw.
    co_await asio::this_coro::reset_cancellation_state();
    co_await keepers.shutdown();
    if (ended) std::rethrow_exception(ended);
}

}  // namespace orvane::station
