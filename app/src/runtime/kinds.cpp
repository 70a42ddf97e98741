#include "runtime/kinds.hpp"

#include "runtime/claude_transcript.hpp"
#include "runtime/codex_transcript.hpp"

namespace orvane::runtime {

namespace {

using namespace std::string_view_literals;

constexpr std::array kClaudeLogin{"auth"sv, "login"sv, "--claudeai"sv};
constexpr std::array kCodexLogin{"login"sv, "--device-auth"sv};

std::unique_ptr<TranscriptDecoder> claude_decoder(std::string, std::optional<std::string> model) {
    return std::make_unique<claude::Decoder>(std::move(model));
}
std::unique_ptr<TranscriptDecoder> codex_decoder(std::string session_id, std::optional<std::string> model) {
    return std::make_unique<codex::Decoder>(std::move(session_id), std::move(model));
}

const std::array<KindRow, 2> kRows{{
    {.kind = RuntimeKind::claude,
     .display = "Claude Code",
     .subscription = "Claude 订阅",
     .memory_file = "CLAUDE.md",
     .transcripts = "projects",
     .home_variable = "CLAUDE_CONFIG_DIR",
     .program = "claude",
     .login_typed = "auth login",
     .login_args = kClaudeLogin,
     .login_output = LoginOutput::paste_code,
     .keychain_login = true,
     .warm_processes = true,
     .reopens_on_auth_failure = true,
     .session_in_head = false,
     .decoder = claude_decoder},
    {.kind = RuntimeKind::codex,
     .display = "Codex",
     .subscription = "ChatGPT 订阅",
     .memory_file = "AGENTS.md",
     .transcripts = "sessions",
     .home_variable = "CODEX_HOME",
     .program = "codex",
     .login_typed = "login",
     .login_args = kCodexLogin,
     .login_output = LoginOutput::device_code,
     .keychain_login = false,
     .warm_processes = false,
     .reopens_on_auth_failure = false,
     .session_in_head = true,
     .decoder = codex_decoder},
}};

}  // namespace

std::span<const KindRow> kinds() { return kRows; }

const KindRow& row(RuntimeKind kind) { return kRows.at(static_cast<std::size_t>(kind)); }

}  // namespace orvane::runtime
