// The hub's agent tools, in the order agents see them. To add one: write hub/<name>.cpp with its
// description, input schema and operation together, defining the operation (declared in
// hub/tools.hpp) and `mcp::Tool tools::<name>(std::weak_ptr<Hub>)`, which binds it with `mcp::bind`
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

namespace tools {

#define ORVANE_HUB_TOOL_DECLARATION(name) mcp::Tool name(std::weak_ptr<Hub> hub);
ORVANE_HUB_TOOLS(ORVANE_HUB_TOOL_DECLARATION)
#undef ORVANE_HUB_TOOL_DECLARATION

}  // namespace tools

std::vector<mcp::Tool> Hub::tools(std::weak_ptr<Hub> self) {
#define ORVANE_HUB_TOOL_ROW(name) hub::tools::name(self),
    return {ORVANE_HUB_TOOLS(ORVANE_HUB_TOOL_ROW)};
#undef ORVANE_HUB_TOOL_ROW
}

#undef ORVANE_HUB_TOOLS

}  // namespace orvane::hub
