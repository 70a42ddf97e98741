#include "machine_sessions.hpp"

#include "base/text.hpp"

namespace orvane::machine_sessions {

namespace {

bool name_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

}  // namespace

std::optional<std::string> request_text(std::string_view text) {
    std::string_view rest = text::trim_start(text);
    if (rest.empty()) return std::string(text);
    constexpr std::string_view kPreamble = "# AGENTS.md instructions";
    if (rest.size() > 23 && rest.starts_with(kPreamble)) return std::nullopt;
    if (!rest.starts_with('#')) return std::string(text);
    for (std::string_view marker : {std::string_view("## My request for Codex:"), std::string_view("## My request:")}) {
        auto at = rest.find(marker);
        if (at != std::string_view::npos) return std::string(text::trim(rest.substr(at + marker.size())));
    }
    return std::string(text);
}

bool is_wrapped_block(std::string_view text) {
    std::string_view t = text::trim(text);
    if (!t.starts_with('<')) return false;
    auto close = t.find('>');
    if (close == std::string_view::npos || close == 1) return false;
    std::string_view name = t.substr(1, close - 1);
    for (char c : name)
        if (!name_char(c)) return false;
    return t.ends_with("</" + std::string(name) + ">");
}

}  // namespace orvane::machine_sessions
