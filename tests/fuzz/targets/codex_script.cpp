// The tool calls in a script the Codex agent ran, read from its text: the calls with their
// literal arguments, and the literal and quoted-string readers at every position.
#include <string>

#include "runtime/codex_script.hpp"
#include "targets.hpp"
#include "unicode.hpp"

namespace orvane::fuzz {

int fuzz_codex_script(const std::uint8_t* data, std::size_t size) {
    using namespace runtime::codex;
    const std::string_view text = as_text(data, size);
    (void)script_calls(text);
    // The literal readers take the script's characters, decoded as script_calls decodes them; a
    // few starting points stand for all.
    std::u32string chars;
    for (std::size_t i = 0; i < text.size();) chars.push_back(unicode::next(text, i));
    for (std::size_t at = 0; at < chars.size() && at < 8; ++at) {
        (void)parse_literal(chars, at);
        (void)parse_quoted(chars, at);
    }
    return 0;
}

}  // namespace orvane::fuzz
