#include "runtime/transcript_line.hpp"

#include "base/clock.hpp"
#include "base/json_lenient.hpp"
#include "base/utf8.hpp"
#include "runtime/kinds.hpp"

namespace orvane::runtime {

namespace fs = std::filesystem;

std::optional<std::int64_t> line_time(const boost::json::value& line) {
    auto ts = json::lenient::text_at(line, "timestamp");
    return ts ? clock::parse_iso(*ts) : std::nullopt;
}

std::string_view word(EntryKind k) {
    switch (k) {
        case EntryKind::assistant: return "assistant";
        case EntryKind::user: return "user";
        case EntryKind::thinking: return "thinking";
        case EntryKind::tool_call: return "tool_call";
        case EntryKind::tool_result: return "tool_result";
    }
    return "assistant";
}

bool may_name(std::string_view raw, std::initializer_list<std::string_view> names) {
    // One pass from quote to quote, so that a line naming one early is not read further; most
    // quotes are told apart by the character after them.
    for (auto at = raw.find('"'); at != std::string_view::npos; at = raw.find('"', at + 1)) {
        const auto rest = raw.substr(at + 1);
        for (auto name : names)
            if (rest.size() > name.size() && rest[0] == name[0] && rest.starts_with(name) && rest[name.size()] == '"')
                return true;
    }
    // The escapes of "_" and of the lower-case letters run from "\u005f" to "\u007a": any "\u00"
    // followed by 5, 6 or 7 may spell one.
    for (auto at = raw.find('\\'); at != std::string_view::npos; at = raw.find('\\', at + 1))
        if (raw.size() - at > 4 && raw[at + 1] == 'u' && raw[at + 2] == '0' && raw[at + 3] == '0' && raw[at + 4] >= '5' &&
            raw[at + 4] <= '7')
            return true;
    return false;
}

std::unique_ptr<TranscriptDecoder> transcript_decoder(RuntimeKind kind, std::string session_id,
                                                      std::optional<std::string> model) {
    return row(kind).decoder(std::move(session_id), std::move(model));
}

namespace {

// Depth first, in listing order, descending into each directory as it is met.
std::optional<fs::path> find_rollout(const fs::path& dir, std::string_view suffix) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return std::nullopt;
    for (fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) return std::nullopt;
        std::error_code type_ec;
        if (it->is_directory(type_ec) && !it->is_symlink(type_ec)) {
            if (auto found = find_rollout(it->path(), suffix)) return found;
            continue;
        }
        std::string name = utf8::lossy(it->path().filename().native());
        if (name.starts_with("rollout-") && name.ends_with(suffix)) return it->path();
    }
    return std::nullopt;
}

}  // namespace

std::optional<fs::path> transcript_path(RuntimeKind kind, const fs::path& home, std::string_view id) {
    std::string file = std::string(id) + ".jsonl";
    if (kind == RuntimeKind::codex) return find_rollout(home / "sessions", file);
    std::error_code ec;
    fs::directory_iterator it(home / "projects", ec);
    if (ec) return std::nullopt;
    for (fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) return std::nullopt;
        fs::path candidate = it->path() / file;
        std::error_code st_ec;
        if (fs::exists(fs::status(candidate, st_ec))) return candidate;
    }
    return std::nullopt;
}

}  // namespace orvane::runtime
