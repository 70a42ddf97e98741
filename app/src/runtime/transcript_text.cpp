#include "runtime/transcript_text.hpp"

#include "base/json.hpp"
#include "base/json_lenient.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"

namespace orvane::runtime {

namespace bj = boost::json;

namespace {

constexpr std::size_t kClipChars = 4000;

// Built in place: formatting a head of thousands of characters copies it through a growing buffer.
std::string clipped(std::string_view head, std::size_t more) {
    const auto count = std::to_string(more);
    constexpr std::string_view open = "\n… (", close = " more characters)";
    std::string out;
    out.reserve(head.size() + open.size() + count.size() + close.size());
    out.append(head).append(open).append(count).append(close);
    return out;
}

}  // namespace

std::string clip(std::string_view text) {
    std::string_view head = utf8::first_chars(text, kClipChars);
    if (head.size() == text.size()) return std::string(text);
    return clipped(head, utf8::count_chars(text.substr(head.size())));
}

std::string pretty(const bj::value& v) { return json::write_pretty(v); }

std::string clip_pretty(const bj::value& v) {
    auto [head, more] = json::write_pretty_head(v, kClipChars);
    if (more == 0) return std::move(head);
    return clipped(head, more);
}

std::string text_of(const bj::value& v) {
    if (v.is_string()) return std::string(v.get_string());
    if (const auto* items = v.if_array()) {
        std::string out;
        bool first = true;
        for (const auto& item : *items) {
            if (!first) out += '\n';
            first = false;
            if (const auto* t = json::lenient::member(item, "text"))
                out += t->is_string() ? std::string(t->get_string()) : json::write(*t);
            else out += text_of(item);
        }
        return out;
    }
    return pretty(v);
}

bool is_noise(std::string_view text) {
    std::string_view t = text::trim(text);
    if (t.empty()) return true;
    for (std::string_view start : {"<command-", "<local-command", "<system-reminder>", "<bash-", "<user-memory-input>",
                                   "Caveat: ", "This session is being continued from a previous conversation"})
        if (t.starts_with(start)) return true;
    return false;
}

}  // namespace orvane::runtime
