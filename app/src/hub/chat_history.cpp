// The chat_history tool: earlier messages of one of the agent's own conversations.
#include <boost/json/value.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <fmt/format.h>

#include "base/blocking.hpp"
#include "base/clock.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "config.hpp"
#include "hub/hub.hpp"
#include "hub/links.hpp"
#include "hub/reading.hpp"
#include "hub/render.hpp"
#include "hub/text.hpp"
#include "hub/tools.hpp"
#include "instructions.hpp"
#include "store.hpp"
#include "transcript.hpp"
#include "unicode.hpp"

namespace orvane::hub {

namespace bj = boost::json;

boost::asio::awaitable<Result<std::string>> chat_history(Hub& hub, std::string key, bj::object args) {
    auto thread = hub.target(key, args.if_contains("to"));
    if (!thread) co_return fail(std::move(thread.error()));
    const auto* to = args.if_contains("to");
    co_return co_await hub.earlier_messages(thread->thread, key, thread->connect, std::string(to->as_string()), args);
}
namespace tools {

namespace {

bj::object chat_history_schema() {
    bj::object p;
    p.emplace("to", typed("string", kTo));
    p.emplace("before", typed("string", kBefore));
    p.emplace("limit", bounded(1, 200, "Default 30."));
    return object_schema(std::move(p), names({"to"}));
}

}  // namespace

mcp::Tool chat_history(std::weak_ptr<Hub> hub) {
    mcp::About about{.name = "chat_history",
                     .description = "Read earlier messages of one of your conversations, oldest first, your own posts included.",
                     .schema = chat_history_schema()};
    return mcp::bind(hub, std::move(about), &orvane::hub::chat_history);
}

}  // namespace tools

}  // namespace orvane::hub
