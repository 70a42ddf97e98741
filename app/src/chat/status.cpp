#include "chat/status.hpp"

#include <array>
#include <string>

#include "unicode.hpp"

namespace orvane::chat::status {

namespace {

constexpr std::string_view kFiles = "正在查看文件…";
constexpr std::string_view kEdits = "正在修改文件…";
constexpr std::string_view kCommand = "正在运行命令…";
constexpr std::string_view kSearch = "正在搜索网页…";
constexpr std::string_view kFetch = "正在读网页…";
constexpr std::string_view kHandOver = "正在交给子任务…";
constexpr std::string_view kSlack = "正在看 Slack…";
constexpr std::string_view kPlan = "正在安排步骤…";

struct Prefix {
    std::string_view prefix;
    std::string_view text;
};

// Every test is "starts with" and no two prefixes overlap, so the order does not matter.
constexpr auto kPrefixes = std::to_array<Prefix>({
    {"read", kFiles}, {"grep", kFiles}, {"glob", kFiles}, {"ls", kFiles}, {"list", kFiles},
    {"view", kFiles}, {"search_files", kFiles}, {"stat", kFiles},
    {"edit", kEdits}, {"multiedit", kEdits}, {"write", kEdits}, {"apply_patch", kEdits},
    {"notebookedit", kEdits}, {"delete", kEdits}, {"copy", kEdits},
    {"run", kCommand}, {"bash", kCommand}, {"shell", kCommand}, {"exec", kCommand},
    {"local_shell", kCommand}, {"unified_exec", kCommand},
    {"websearch", kSearch}, {"web_search", kSearch}, {"search_query", kSearch}, {"image_query", kSearch},
    {"webfetch", kFetch}, {"fetch", kFetch}, {"browse", kFetch},
    {"task", kHandOver}, {"agent", kHandOver}, {"spawn", kHandOver},
    {"chat_", kSlack}, {"slack", kSlack},
    {"todowrite", kPlan}, {"update_plan", kPlan}, {"plan", kPlan},
});

constexpr std::string_view kOther = "正在处理…";

}  // namespace

std::string_view tool_status(std::string_view tool) {
    const std::string lower = unicode::lower(tool);
    std::string_view name = lower;
    if (name.starts_with("mcp__")) {
        std::string_view rest = name.substr(5);
        if (auto cut = rest.find("__"); cut != std::string_view::npos) name = rest.substr(cut + 2);
    }
    for (const auto& [prefix, text] : kPrefixes)
        if (name.starts_with(prefix)) return text;
    return kOther;
}

bool no_status(std::string_view error) {
    for (std::string_view code : {"missing_scope", "unknown_method", "not_allowed_token_type", "feature_not_enabled",
                                  "method_not_supported_for_channel_type", "not_in_channel"})
        if (error.find(code) != std::string_view::npos) return true;
    return false;
}

}  // namespace orvane::chat::status
