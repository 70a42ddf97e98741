#include "hub/text.hpp"

#include <boost/json/object.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <fmt/format.h>

#include "base/json.hpp"
#include "base/percent.hpp"
#include "base/text.hpp"
#include "hub/hub.hpp"
#include "instructions.hpp"
#include "store.hpp"
#include "unicode.hpp"

namespace orvane::hub {

namespace bj = boost::json;

namespace {

constexpr std::size_t kFirstLineChars = 40;
constexpr std::int64_t kHistoryDefault = 30;
constexpr double kHistoryMost = 200;

void erase_all(std::string& s, std::string_view what) {
    for (auto at = s.find(what); at != std::string::npos; at = s.find(what, at)) s.erase(at, what.size());
}

bool ascii_letters(std::string_view s) {
    return !s.empty() && std::ranges::all_of(s, [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); });
}

Error option_error(std::size_t i, std::string_view what) { return Error(fmt::format("options[{}]{}", i, what)); }

}  // namespace

std::string js_string(const bj::value& v) {
    if (const auto* s = v.if_string()) return std::string(*s);
    if (v.is_null()) return "null";
    return json::write(v);
}

std::optional<std::string> text_arg(const bj::object& args, std::string_view name) {
    const auto* v = args.if_contains(name);
    if (!v) return std::nullopt;
    const auto whole = js_string(*v);
    const auto t = text::trim(whole);
    if (t.empty()) return std::nullopt;
    return std::string(t);
}

std::optional<double> number_of(const bj::value* v) {
    if (!v) return std::nullopt;
    if (v->is_int64()) return static_cast<double>(v->get_int64());
    if (v->is_uint64()) return static_cast<double>(v->get_uint64());
    if (v->is_double()) return v->get_double();
    const auto* s = v->if_string();
    if (!s) return std::nullopt;
    const std::string_view t = text::trim(*s);
    double out = 0;
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), out, std::chars_format::general);
    if (ec != std::errc() || end != t.data() + t.size() || std::isnan(out)) return std::nullopt;
    return out;
}

std::string first_line(std::string_view text) {
    std::string line;
    for (std::size_t start = 0; start <= text.size();) {
        auto end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view raw = text.substr(start, end - start);
        if (raw.ends_with('\r')) raw.remove_suffix(1);
        raw = text::trim(raw);
        if (!raw.empty()) {
            line = raw;
            break;
        }
        start = end + 1;
    }
    if (line.empty()) return line;
    erase_all(line, "**");
    erase_all(line, "__");
    erase_all(line, "`");
    const auto marks = line.find_first_not_of(" #*->");
    line.erase(0, marks == std::string::npos ? line.size() : marks);
    line = text::trim(line);

    std::size_t i = 0, chars = 0;
    while (i < line.size() && chars < kFirstLineChars) {
        unicode::next(line, i);
        ++chars;
    }
    if (i < line.size()) {
        line.resize(i);
        line += "…";
    }
    return line;
}

Result<std::optional<bj::array>> card_options(const bj::value* options) {
    if (!options || options->is_null()) return std::nullopt;
    bj::value parsed;
    if (const auto* s = options->if_string()) {
        const auto t = text::trim(*s);
        if (t.empty()) return std::nullopt;
        auto read = json::parse(t);
        if (!read) return fail(std::move(read.error()));
        if (read->is_null() || read->is_string()) return std::nullopt;
        parsed = std::move(*read);
        options = &parsed;
    }
    const auto* list = options->if_array();
    if (!list) return fail("options must be an array of {label, detail?, recommended?}");
    if (list->empty() || list->size() > kMostOptions)
        return fail(fmt::format("options must have 1 to {} answers, got {}", kMostOptions, list->size()));

    bj::array out;
    out.reserve(list->size());
    std::vector<std::string> labels;
    std::size_t recommended = 0;
    for (std::size_t i = 0; i < list->size(); ++i) {
        const auto& element = (*list)[i];
        bj::object given;
        if (const auto* s = element.if_string()) {
            given.emplace("label", *s);
        } else if (const auto* o = element.if_object()) {
            given = *o;
        } else {
            return fail(option_error(i, " must be an object {label, detail?, recommended?}"));
        }
        auto label = text_arg(given, "label").value_or("");
        if (label.empty()) return fail(option_error(i, ".label is empty: a short phrase that reads on its own"));
        if (std::ranges::find(labels, label) != labels.end())
            return fail(option_error(
                i, fmt::format(".label repeats {}: each answer says something else", text::echo(label))));
        labels.push_back(label);

        bj::object option;
        option.reserve(4);
        option.emplace("label", label);
        if (auto detail = text_arg(given, "detail")) option.emplace("detail", *detail);
        if (const auto* r = given.if_contains("recommended")) {
            const auto* s = r->if_string();
            if ((r->is_bool() && r->get_bool()) || (s && *s == "true")) {
                option.emplace("recommended", true);
                ++recommended;
            }
        }
        if (const auto* a = given.if_contains("action")) {
            const auto* s = a->if_string();
            if (!s || (*s != "reply" && *s != "close")) return fail(option_error(i, ".action must be reply or close"));
            option.emplace("action", *s);
        }
        out.push_back(std::move(option));
    }
    if (recommended > 1) return fail("only one option may be recommended");
    return out;
}

bool is_figure(const store::Attachment& attachment) {
    const auto name = unicode::lower(attachment.name);
    return name.ends_with(".html") || name.ends_with(".htm");
}

std::string place_figures(std::string_view text, const std::vector<store::Attachment>& attachments) {
    std::string out(text);
    for (const auto& a : attachments) {
        if (!is_figure(a) || out.find(fmt::format("]({})", a.name)) != std::string::npos) continue;
        if (!out.empty()) out += "\n\n";
        out += fmt::format("[{0}]({0})", a.name);
    }
    return out;
}

std::pair<std::string, std::string> slack_with_files(std::string_view text,
                                                     const std::vector<store::Attachment>& attachments,
                                                     std::string_view link) {
    std::string label, target(link);
    auto figure = std::ranges::find_if(attachments, is_figure);
    if (figure != attachments.end()) {
        label = attachments.size() == 1 ? "在 orvane 里查看图表" : "在 orvane 里查看图表和附件";
        target = fmt::format("{}?file={}", link, percent::encode_component(figure->name));
    } else {
        label = "在 orvane 里查看附件";
        if (!attachments.empty())
            target = fmt::format("{}?file={}", link, percent::encode_component(attachments.front().name));
    }
    auto slack = text.empty() ? fmt::format("<{}|{}>", target, label) : fmt::format("{}\n\n<{}|{}>", text, target, label);
    return {std::move(slack), place_figures(text, attachments)};
}

bool is_slack_method(std::string_view text) {
    // Slack's longest method names are some forty characters: a longer name would go to Slack,
    // and come back in its refusal, whole.
    constexpr std::size_t kLongestMethod = 100;
    if (text.size() > kLongestMethod) return false;
    std::size_t parts = 0;
    for (std::size_t start = 0;;) {
        const auto dot = text.find('.', start);
        const auto part = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (!ascii_letters(part)) return false;
        if (parts == 0 && !(part[0] >= 'a' && part[0] <= 'z')) return false;
        ++parts;
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return parts >= 2;
}

// ---- Earlier messages of a thread

boost::asio::awaitable<Result<std::string>> Hub::earlier_messages(store::ThreadRow thread, std::string reader,
                                                                  std::string connect, std::string naming,
                                                                  bj::object args) {
    std::int64_t limit = kHistoryDefault;
    if (auto n = number_of(args.if_contains("limit")); n && *n != 0)
        limit = static_cast<std::int64_t>(std::clamp(*n, 1.0, kHistoryMost));

    std::optional<std::int64_t> before;
    // A message ts is text: a number (1712345678.0001 has lost the ts's digits) names no message.
    if (const auto* b = args.if_contains("before"); b && !b->is_null() && !b->is_string())
        co_return fail(fmt::format("no message {} in {}: before takes a message ts as text, like \"1712345678.000100\"",
                                   text::echo(json::write(*b)), naming));
    if (const auto* b = args.if_contains("before"); b && b->is_string() && !b->get_string().empty()) {
        const std::string_view ts = b->get_string();
        auto found = store_->message_at(thread.id, ts);
        if (!found) co_return fail(std::move(found.error()));
        if (!*found) co_return fail(fmt::format("no message {} in {}", text::echo(ts), naming));
        before = (*found)->n;
    }
    // Oldest first, as the history is written.
    auto messages = store_->messages_before(thread.id, before, limit);
    if (!messages) co_return fail(std::move(messages.error()));
    if (messages->empty()) co_return std::string("No earlier messages.");

    instructions::Names names;
    if (auto surface = chat(connect)) {
        for (const auto& m : *messages) {
            if (m.author_kind != store::AuthorKind::Person || names.contains(m.author)) continue;
            auto asked = surface->user_name(m.author);
            if (auto name = co_await std::move(asked)) names.emplace(m.author, std::move(*name));
        }
    }
    co_return instructions::format_history(*messages, thread.surface,
                                           instructions::thread_address(thread.channel, thread.thread_ts), reader,
                                           names);
}

}  // namespace orvane::hub
