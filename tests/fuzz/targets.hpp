#pragma once
// The fuzz targets' entry functions: each takes any bytes, feeds them to one reader of outside
// bytes the way the station feeds it, and returns 0. A fault shows as a crash, a sanitizer report
// or a failed check (`fuzz_check`), never as a return value. The fuzz build wraps each in its own
// libFuzzer program (driver.cpp); the test build replays the corpora through them.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace orvane::fuzz {

using Entry = int (*)(const std::uint8_t* data, std::size_t size);

int fuzz_json(const std::uint8_t* data, std::size_t size);
int fuzz_claude_stream(const std::uint8_t* data, std::size_t size);
int fuzz_claude_transcript(const std::uint8_t* data, std::size_t size);
int fuzz_codex_messages(const std::uint8_t* data, std::size_t size);
int fuzz_codex_rollout(const std::uint8_t* data, std::size_t size);
int fuzz_codex_script(const std::uint8_t* data, std::size_t size);
int fuzz_slack_socket(const std::uint8_t* data, std::size_t size);
int fuzz_slack_web(const std::uint8_t* data, std::size_t size);
int fuzz_admin_request(const std::uint8_t* data, std::size_t size);
int fuzz_admin_body(const std::uint8_t* data, std::size_t size);
int fuzz_relay_wire(const std::uint8_t* data, std::size_t size);
int fuzz_member_credential(const std::uint8_t* data, std::size_t size);
int fuzz_membership(const std::uint8_t* data, std::size_t size);
int fuzz_handoff(const std::uint8_t* data, std::size_t size);
int fuzz_images(const std::uint8_t* data, std::size_t size);
int fuzz_config(const std::uint8_t* data, std::size_t size);
int fuzz_store_records(const std::uint8_t* data, std::size_t size);

struct Target {
    std::string_view name;  // the folder of its corpus and regressions
    Entry entry;
};

inline constexpr Target kTargets[] = {
    {"json", fuzz_json},
    {"claude_stream", fuzz_claude_stream},
    {"claude_transcript", fuzz_claude_transcript},
    {"codex_messages", fuzz_codex_messages},
    {"codex_rollout", fuzz_codex_rollout},
    {"codex_script", fuzz_codex_script},
    {"slack_socket", fuzz_slack_socket},
    {"slack_web", fuzz_slack_web},
    {"admin_request", fuzz_admin_request},
    {"admin_body", fuzz_admin_body},
    {"relay_wire", fuzz_relay_wire},
    {"member_credential", fuzz_member_credential},
    {"membership", fuzz_membership},
    {"handoff", fuzz_handoff},
    {"images", fuzz_images},
    {"config", fuzz_config},
    {"store_records", fuzz_store_records},
};

// Aborts with the message when `ok` is false: a broken promise of the reader (a text it wrote
// that it cannot read back, say) is a finding like a crash.
void fuzz_check(bool ok, std::string_view what);

// The input as text.
inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

// Splits at line feeds, as the station's line readers do (a carriage return before one dropped).
template <class Each>
void each_line(std::string_view text, Each&& each) {
    for (std::size_t start = 0; start <= text.size();) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(start, end - start);
        if (line.ends_with('\r')) line.remove_suffix(1);
        each(line);
        start = end + 1;
    }
}

}  // namespace orvane::fuzz
