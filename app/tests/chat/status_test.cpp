// Thread status lines: the progress line a tool shows, and the errors that turn a thread to
// reactions.
#include <gtest/gtest.h>

#include <string>

#include "chat/status.hpp"

using namespace orvane::chat::status;

namespace {

TEST(ToolStatus, LineOfEachKindOfTool) {
    struct Case {
        std::string tool;
        std::string_view text;
    };
    const Case cases[] = {
        {"Bash", "正在运行命令…"},
        {"BASH", "正在运行命令…"},
        {"exec_command", "正在运行命令…"},
        {"Read", "正在查看文件…"},
        {"status", "正在查看文件…"},  // starts with "stat"
        {"ls", "正在查看文件…"},
        {"MultiEdit", "正在修改文件…"},
        {"apply_patch", "正在修改文件…"},
        {"WebSearch", "正在搜索网页…"},
        {"web_search_preview", "正在搜索网页…"},
        {"WebFetch", "正在读网页…"},
        {"Task", "正在交给子任务…"},
        {"TodoWrite", "正在安排步骤…"},
        {"update_plan", "正在安排步骤…"},
        {"slack_api", "正在看 Slack…"},
        {"mcp__orvane__chat_post", "正在看 Slack…"},
        {"MCP__Orvane__Chat_Post", "正在看 Slack…"},
        // The tool's own name is what follows the first "__" after the server's name.
        {"mcp__srv__run__x", "正在运行命令…"},
        {"mcp__orvane", "正在处理…"},  // a server's name without a tool
        {"mcp__", "正在处理…"},
        {"mcp_bash", "正在处理…"},
        {"", "正在处理…"},
        {"Think", "正在处理…"},
        {"工具", "正在处理…"},
    };
    for (const auto& c : cases) EXPECT_EQ(tool_status(c.tool), c.text) << c.tool;
}

TEST(ToolStatus, ErrorsThatRuleOutTheStatusLine) {
    struct Case {
        std::string error;
        bool no;
    };
    const Case cases[] = {
        {"slack assistant.threads.setStatus: missing_scope", true},
        {"slack assistant.threads.setStatus: unknown_method", true},
        {"slack assistant.threads.setStatus: not_allowed_token_type", true},
        {"slack assistant.threads.setStatus: feature_not_enabled", true},
        {"slack assistant.threads.setStatus: method_not_supported_for_channel_type", true},
        {"slack assistant.threads.setStatus: not_in_channel", true},
        {"slack assistant.threads.setStatus: ratelimited", false},
        {"slack assistant.threads.setStatus: invalid_auth", false},
        {"error sending request for url (http://127.0.0.1:1/x): Connection refused", false},
    };
    for (const auto& c : cases) EXPECT_EQ(no_status(c.error), c.no) << c.error;
}

}  // namespace
