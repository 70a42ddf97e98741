#pragma once
// Where the station reaches the model vendors' own services: the Claude OAuth token endpoint
// (renewing Claude logins), the Anthropic API (model lists, subscription usage), the ChatGPT web
// origin (subscription usage) and the OpenCode Go API (key checks, key usage), and the agent tools' npm registry, installers and
// release downloads. The real addresses are the defaults; the setting VENDOR_ORIGIN (ORVANE_VENDOR_ORIGIN,
// else TOVIK_VENDOR_ORIGIN) sends every one of them to another origin with the same paths, which
// is how process-level tests point the station at loopback fakes.
#include <string>
#include <string_view>

#include "profiles.hpp"

namespace orvane::origins {

struct Origins {
    // The full URL of the token endpoint.
    std::string claude_token = "https://platform.claude.com/v1/oauth/token";
    std::string anthropic_api = "https://api.anthropic.com";
    std::string chatgpt = "https://chatgpt.com";
    // Anthropic-style base; with "/v1" the OpenAI-style one.
    std::string opencode_go{profiles::kOpencodeGoBase};
    // The npm registry the agent tools' latest versions are read from, the two installer scripts
    // and the base of Claude Code's release downloads.
    std::string npm_registry = "https://registry.npmjs.org";
    std::string claude_installer = "https://claude.ai/install.sh";
    std::string codex_installer = "https://chatgpt.com/codex/install.sh";
    std::string claude_releases =
        "https://storage.googleapis.com/claude-code-dist-86c565f3-f756-42ad-8dfa-d59b1c096819/claude-code-releases";

    // Every service under `origin` ("http://127.0.0.1:4000"), at its usual path.
    static Origins at(std::string_view origin);
};

// The real addresses, or all of them under the VENDOR_ORIGIN setting when it is set.
Origins from_settings();

}  // namespace orvane::origins
