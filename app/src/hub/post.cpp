// What an agent's post carries besides its text: the card people answer and the files it attaches.
#include <boost/json/value.hpp>

#include <filesystem>
#include <fmt/format.h>
#include <system_error>

#include "base/blocking.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "config.hpp"
#include "data_dir.hpp"
#include "hub/endings.hpp"
#include "hub/hub.hpp"
#include "hub/post.hpp"
#include "hub/reading.hpp"
#include "hub/render.hpp"
#include "hub/text.hpp"
#include "instructions.hpp"
#include "store.hpp"
#include "unicode.hpp"

namespace orvane::hub {

namespace bj = boost::json;

namespace {

constexpr std::string_view kCardShape =
    "card must be an object: {\"type\": \"options\", \"options\": [{label, detail?, recommended?}]} or "
    "{\"type\": \"text\", \"placeholder\"?}";
constexpr std::string_view kKnownTypes = "options, text";

std::string json_text(std::string_view s) {
    std::string out;
    orvane::json::append_string(out, s);
    return out;
}

// A decision maker's e-mail address: one "@" with text on both sides, no white space, at most
// 254 bytes once lower-cased (in full: "Ä" too, not only ASCII).
std::optional<std::string> assignee_of(const bj::value& v) {
    if (!v.is_string()) return std::nullopt;
    auto address = text::trim(std::string_view(v.as_string()));
    const auto at = address.find('@');
    if (at == std::string_view::npos || at == 0 || at + 1 == address.size() ||
        address.find('@', at + 1) != std::string_view::npos)
        return std::nullopt;
    for (std::size_t i = 0; i < address.size();)
        if (unicode::white_space(unicode::next(address, i))) return std::nullopt;
    std::string out = unicode::lower(address);
    if (out.size() > 254) return std::nullopt;
    return out;
}

}  // namespace

Result<std::optional<bj::object>> card_arg(const bj::value* card, const bj::value* options) {
    std::optional<bj::value> given;
    if (card && !card->is_null()) {
        if (card->is_string()) {
            auto raw = text::trim(std::string_view(card->as_string()));
            if (!raw.empty()) {
                auto parsed = orvane::json::parse(raw);
                if (!parsed) return fail(std::string(kCardShape));
                given = std::move(*parsed);
            }
        } else {
            given = *card;
        }
    }
    auto listed = card_options(options);
    if (!listed) return fail(std::move(listed.error()));
    if (!given) {
        if (!*listed) return std::optional<bj::object>();
        return std::optional<bj::object>(store::options_card(bj::value(std::move(**listed))).as_object());
    }
    if (*listed)
        return fail("give the options in card ({\"type\": \"options\", \"options\": [...]}), not also as options");
    if (!given->is_object()) return fail(std::string(kCardShape));
    const auto& object = given->as_object();
    const std::string type(text::trim(text_of_arg(object, "type")));
    if (type.empty()) return fail(fmt::format("a card says its type: one of {}", kKnownTypes));
    bj::object out;
    if (type == "options") {
        const auto* raw = object.if_contains("options");
        auto picked = card_options(raw);
        if (!picked) return fail(std::move(picked.error()));
        if (!*picked)
            return fail(fmt::format("an options card has options: 1 to {} answers {{label, detail?, recommended?}}",
                                    kMostOptions));
        out = store::options_card(bj::value(std::move(**picked))).as_object();
    } else if (type == "text") {
        out["type"] = "text";
        if (auto placeholder = text_arg(object, "placeholder")) {
            if (utf8::count_chars(*placeholder) > kLongestPlaceholder)
                return fail(fmt::format("a text card's placeholder is at most {} characters: a hint of what to write",
                                        kLongestPlaceholder));
            out["placeholder"] = *placeholder;
        }
    } else {
        return fail(
            fmt::format("unknown card type {}: the types known are {}", json_text(text::echo(type)), kKnownTypes));
    }
    if (const auto* assignee = object.if_contains("assignee")) {
        auto address = assignee_of(*assignee);
        if (!address) return fail("card.assignee must be the decision maker's email, not a display name");
        out["assignee"] = *address;
    }
    return std::optional<bj::object>(std::move(out));
}

std::string card_said(const bj::object& card) {
    const auto* type = card.if_contains("type");
    if (!type || !type->is_string() || type->as_string() != "options")
        return " People can write their answer in the card's field; it reaches you as their message quoting this "
               "one, and anything they write in the chat instead is their answer too.";
    std::vector<std::string> labels;
    if (const auto* options = card.if_contains("options"); options && options->is_array())
        for (const auto& o : options->as_array()) {
            const auto* option = o.if_object();
            const auto* label = option ? option->if_contains("label") : nullptr;
            if (!label || !label->is_string()) continue;
            const auto* recommended = option->if_contains("recommended");
            labels.push_back(std::string(label->as_string()) +
                             (recommended && recommended->is_bool() && recommended->as_bool() ? " (recommended)" : ""));
        }
    return " People can pick: " + text::join(labels, "; ") +
           "; a reply option reaches you as their message quoting this one with the option's label (action=close "
           "ends the wait silently), and anything they write instead is their answer too.";
}

boost::asio::awaitable<Result<std::vector<store::Attachment>>> Hub::attach(std::string key,
                                                                           std::vector<std::string> files) {
    auto row = store_->get_session(key);
    if (!row) co_return fail(std::move(row.error()));
    if (!*row) co_return fail("unknown session");
    if (files.size() > kMostFiles) co_return fail(fmt::format("at most {} files per message", kMostFiles));
    // The files are looked at and copied away from the loop: a slow disk or a huge file holds
    // only a pool thread.
    auto work = [workspace = std::filesystem::path((*row)->workspace), files = std::move(files),
                 station = own_files::station_of(*config_(), env_)]() -> Result<std::vector<store::Attachment>> {
        const AttachmentRules rules{own_files::OwnFiles(station)};
        const auto uploads = data_dir::session_uploads(workspace);
        std::error_code ec;
        std::filesystem::create_directories(uploads, ec);
        if (ec) return fail(fmt::format("making {}: {}", uploads.string(), ec.message()));
        std::vector<store::Attachment> out;
        out.reserve(files.size());
        for (const auto& file : files) {
            auto taken = prepare_attachment(file, workspace, uploads, rules);
            if (!taken) return fail(std::move(taken.error()));
            out.push_back(std::move(*taken));
        }
        return out;
    };
    if (!pool_) co_return work();
    co_return co_await offload(*pool_, std::move(work));
}

}  // namespace orvane::hub
