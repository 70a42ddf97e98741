#pragma once
// The hub as the end-to-end runs of one agent tool make it: over the real store and the built-in
// chat, with that tool's driver, its agents told that their tools are at a door that serves them
// from a thread of its own while each call runs on the hub's loop.
#include <boost/asio/any_io_executor.hpp>

#include <memory>
#include <string>
#include <string_view>

#include "chat/internal.hpp"
#include "config.hpp"
#include "door_thread.hpp"
#include "hub/hub.hpp"
#include "mcp.hpp"
#include "store.hpp"

namespace orvane::e2e {

inline std::shared_ptr<hub::Hub> agent_hub(boost::asio::any_io_executor ex, std::shared_ptr<runtime::AgentDriver> driver,
                                           std::shared_ptr<store::Store> store, std::shared_ptr<config::Config> config,
                                           testing::DoorThread& door) {
    hub::Hub::Wiring wiring;
    wiring.executor = ex;
    wiring.drivers = {std::move(driver)};
    wiring.mcp_url = door.url();
    wiring.config = [config] { return std::shared_ptr<const config::Config>(config); };
    wiring.store = store;
    wiring.internal_chat = std::make_shared<chat::internal::InternalChat>(
        std::make_shared<const chat::internal::Names>([](std::string_view id) { return std::string(id); }));
    auto hub = hub::Hub::create(std::move(wiring));
    door.serve(std::make_shared<const mcp::McpEndpoint>(store, testing::calls_on(ex, hub::Hub::tools(hub))));
    return hub;
}

}  // namespace orvane::e2e
