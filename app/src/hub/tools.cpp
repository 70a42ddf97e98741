// The hub's agent tools, in the order agents see them. To add one: write hub/<name>.cpp with its
// description, input schema and handler together, defining `mcp::Tool tools::<name>(std::weak_ptr<Hub>)`
// (hub/chat_state.cpp is a short example), and add its row to ORVANE_HUB_TOOLS below.
#include "hub/tools.hpp"

#include "hub/hub.hpp"

// One row per tool, in the order of `tools/list`.
#define ORVANE_HUB_TOOLS(row) \
    row(chat_post)            \
    row(slack_api)            \
    row(chat_state)           \
    row(chat_history)         \
    row(chat_list)            \
    row(chat_read)            \
    row(session_history)

namespace orvane::hub {

namespace asio = boost::asio;
namespace bj = boost::json;

namespace tools {

#define ORVANE_HUB_TOOL_DECLARATION(name) mcp::Tool name(std::weak_ptr<Hub> hub);
ORVANE_HUB_TOOLS(ORVANE_HUB_TOOL_DECLARATION)
#undef ORVANE_HUB_TOOL_DECLARATION

namespace {

asio::awaitable<Result<std::string>> call(std::weak_ptr<Hub> weak, Operation op, std::string key, bj::object args) {
    auto hub = weak.lock();
    if (!hub) co_return fail("the station is shutting down");
    // Named: see base/gcc12_await.hpp.
    auto run = ((*hub).*op)(std::move(key), std::move(args));
    co_return co_await std::move(run);
}

}  // namespace

mcp::Tool tool(const std::weak_ptr<Hub>& hub, std::string_view name, std::string_view description, bj::object schema,
               Operation op, bool outward) {
    mcp::Tool t;
    t.name = name;
    t.description = description;
    t.input_schema = std::move(schema);
    t.handler = [hub, op](std::string key, bj::object args) { return call(hub, op, std::move(key), std::move(args)); };
    t.outward = outward;
    return t;
}

}  // namespace tools

std::vector<mcp::Tool> Hub::tools(std::weak_ptr<Hub> self) {
#define ORVANE_HUB_TOOL_ROW(name) hub::tools::name(self),
    return {ORVANE_HUB_TOOLS(ORVANE_HUB_TOOL_ROW)};
#undef ORVANE_HUB_TOOL_ROW
}

#undef ORVANE_HUB_TOOLS

}  // namespace orvane::hub
