#include "runtime/transcript_text.hpp"

#include <fmt/format.h>

#include "base/json.hpp"
#include "base/json_lenient.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "runtime/codex_transcript.hpp"

namespace orvane::runtime {

namespace bj = boost::json;

namespace {

constexpr std::size_t kClipChars = 4000;

std::string clipped(std::string_view head, std::size_t more) { return fmt::format("{}\n… ({} more characters)", head, more); }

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

std::string user_text(const bj::value& content) {
    if (content.is_string()) return std::string(content.get_string());
    std::string out;
    bool first = true;
    if (const auto* items = content.if_array()) {
        for (const auto& item : *items) {
            auto t = json::lenient::text_at(item, "text");
            if (!t) continue;
            auto request = codex::request_text(*t);
            if (!request || text::trim(*request).empty() || codex::is_context_block(*request) ||
                codex::is_wrapped_block(*request))
                continue;
            if (!first) out += '\n';
            first = false;
            out += *request;
        }
    }
    return out;
}

}  // namespace orvane::runtime
