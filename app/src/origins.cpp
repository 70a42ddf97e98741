#include "origins.hpp"

#include "former.hpp"

namespace orvane::origins {

Origins Origins::at(std::string_view origin) {
    std::string base(origin);
    while (!base.empty() && base.back() == '/') base.pop_back();
    return Origins{.claude_token = base + "/v1/oauth/token", .anthropic_api = base,
                   .chatgpt = base,
                   .opencode_go = base + "/zen/go",
                   .npm_registry = base,
                   .claude_installer = base + "/install.sh",
                   .codex_installer = base + "/codex/install.sh",
                   .claude_releases = base + "/claude-code-releases"};
}

Origins from_settings() {
    if (auto set = former::var("VENDOR_ORIGIN")) return Origins::at(*set);
    return {};
}

}  // namespace orvane::origins
