// A hub with the store and the built-in chat only, as the agents' tool benchmarks drive it.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/thread_pool.hpp>

#include <memory>
#include <string>
#include <string_view>

#include "chat/internal.hpp"
#include "config.hpp"
#include "hub/hub.hpp"
#include "store.hpp"

namespace orvane::bench {

// Default settings, no outside chat, names standing for themselves; `pool` may be null (the
// hub's blocking work then runs where it is asked).
inline std::shared_ptr<hub::Hub> bare_hub(boost::asio::any_io_executor executor, boost::asio::thread_pool* pool,
                                          std::shared_ptr<store::Store> store) {
    auto config = std::make_shared<const config::Config>();
    hub::Hub::Wiring wiring;
    wiring.executor = std::move(executor);
    wiring.pool = pool;
    wiring.config = [config] { return config; };
    wiring.store = std::move(store);
    wiring.chats = [](std::string_view) { return nullptr; };
    wiring.internal_chat = std::make_shared<chat::internal::InternalChat>(
        std::make_shared<const chat::internal::Names>([](std::string_view id) { return std::string(id); }));
    return hub::Hub::create(std::move(wiring));
}

}  // namespace orvane::bench
