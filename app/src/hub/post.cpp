// How an agent speaks: a post into one of its conversations, with files, a card people answer,
// a declared ending and a title; or the withdrawal of a card it posted.
#include <boost/json/value.hpp>

#include <filesystem>
#include <fmt/format.h>
#include <system_error>

#include "base/blocking.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "config.hpp"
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
        return fail(fmt::format("unknown card type {}: the types known are {}", json_text(type), kKnownTypes));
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
                 config = config_()]() -> Result<std::vector<store::Attachment>> {
        std::vector<std::filesystem::path> homes;
        for (const auto& p : config->profiles) homes.push_back(p.home);
        const AttachmentRules rules{station_files(config->data_dir, homes)};
        const auto uploads = workspace / "uploads";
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

boost::asio::awaitable<Result<std::string>> Hub::chat_post(std::string key, bj::object args) {
    if (args.contains("withdraw")) co_return co_await withdraw(std::move(key), std::move(args));

    // Every check comes before anything is posted.
    const std::string text(text::trim(text_of_arg(args, "text")));
    std::vector<std::string> files;
    if (const auto* f = args.if_contains("files"); f && f->is_array())
        for (const auto& v : f->as_array()) files.push_back(js_string(v));
    auto kind = state_arg(args.if_contains("kind"));
    if (!kind) co_return fail(std::move(kind.error()));
    auto card = card_arg(args.if_contains("card"), args.if_contains("options"));
    if (!card) co_return fail(std::move(card.error()));

    std::optional<std::string> detail;
    if (!*kind) {
        auto none = need_arg(args, StateKind::waiting, Variant::plain);
        if (!none) co_return fail(std::move(none.error()));
    } else {
        const auto [declared, variant] = **kind;
        if (variant == Variant::need_decision && !*card)
            co_return fail(
                "need_decision carries options: a card {\"type\": \"options\", \"options\": [...]} people pick from "
                "(or end with kind \"need_human\" and say in need what they have to decide)");
        auto need = need_arg(args, declared, variant);
        if (!need) co_return fail(std::move(need.error()));
        detail = std::move(*need);
        if (!detail && declared == StateKind::need_human && variant != Variant::plain && *card)
            if (auto line = first_line(text); !line.empty()) detail = std::move(line);
    }
    if (!*kind)
        if (const auto* about = args.if_contains("about"); about && !about->is_null())
            co_return fail("about goes with kind: the message the state this post records is about");
    if (text.empty() && files.empty()) co_return fail("text is empty");

    auto thread = target(key, args.if_contains("to"));
    if (!thread) co_return fail(std::move(thread.error()));
    const bool builtin = thread->connect == "tovik";
    const auto address = instructions::thread_address(thread->thread.channel, thread->thread.thread_ts);
    if (*card) {
        if (!builtin)
            co_return fail(
                "cards (options, a text field) are shown only in orvane chats (TOVIK/…); in a Slack thread, write the "
                "choices or the question in the text and end with kind \"need_human\"");
        if (text.empty())
            co_return fail(
                "text is required with a card: what it asks and the facts it turns on, so it can be answered from "
                "this message alone");
    }
    std::optional<store::TurnAbout> about;
    if (auto ts = about_ts(args)) {
        auto message = store_->message_at(thread->thread.id, *ts);
        if (!message) co_return fail(std::move(message.error()));
        if (!*message)
            co_return fail(fmt::format("about must be the ts of a message in {} (or leave it out), got {}", address, *ts));
        about = store::TurnAbout{thread->thread.id, (*message)->n, (*message)->ts};
    }
    std::vector<store::Attachment> attachments;
    if (!files.empty()) {
        auto taken = co_await attach(key, std::move(files));
        if (!taken) co_return fail(std::move(taken.error()));
        attachments = std::move(*taken);
    }
    auto surface = chat_of(thread->connect);
    if (!surface) co_return fail(std::move(surface.error()));

    // The post.
    chat::ThreadRef ref{thread->thread.channel, thread->thread.thread_ts};
    std::string stored = place_figures(text, attachments);
    auto ts = co_await (*surface)->post(ref, text, attachments);
    if (!ts && !builtin && !attachments.empty() && ts.error().full().find("missing_scope") != std::string::npos) {
        // The app may not upload files: the files are shown in the workspace's web app instead.
        auto page = link(key);
        if (!page)
            co_return fail(
                "files cannot be shown from Slack until this station is in a orvane workspace; mention their paths "
                "in the text instead");
        auto [slack_text, kept] = slack_with_files(text, attachments, *page);
        stored = std::move(kept);
        ts = co_await (*surface)->post(ref, slack_text, {});
    }
    if (!ts) co_return fail(std::move(ts.error()));

    // After the post: a failure is still the call's error, and the post stays.
    store::NewMessage entry(thread->thread.id, *ts, store::AuthorKind::Agent, key, stored);
    entry.attachments = std::move(attachments);
    if (*kind) entry.declared = std::string(session::word(declared_of((*kind)->kind, 0).kind));
    if (*card) entry.card = bj::value(**card);
    auto inserted = store_->insert_message(std::move(entry));
    if (!inserted) co_return fail(std::move(inserted.error()));
    if (auto s = shared(thread->thread.id, inserted->n, key, stored); !s) co_return fail(std::move(s.error()));

    if (*kind) {
        const auto declared = (*kind)->kind;
        if (detail) need(key, *detail);
        if (!about && declared == StateKind::need_human)
            if (auto open = store_->pending_card(thread->thread.id); open && *open)
                about = store::TurnAbout{thread->thread.id, (*open)->message.n, (*open)->message.ts};
        this->about(key, about);
        declare(key, declared, 0);
    }
    std::string title_note;
    if (const auto* title = args.if_contains("title"); title && title->is_string()) {
        auto note = name_chat(thread->thread.id, std::string_view(title->as_string()));
        if (!note) co_return fail(std::move(note.error()));
        title_note = std::move(*note);
    }
    const std::string card_note = *card ? card_said(**card) : std::string();
    if (!*kind) co_return fmt::format("Posted to {}.{}{}", address, title_note, card_note);
    co_return fmt::format("Posted to {}, and recorded state {}.{}{}", address, state_name((*kind)->kind), title_note,
                          card_note);
}

boost::asio::awaitable<Result<std::string>> Hub::withdraw(std::string key, bj::object args) {
    for (const auto& [name, value] : args)
        if (name != "withdraw" && name != "to")
            co_return fail("withdraw uses only to and withdraw; post updates and record your ending separately");
    const auto& given = args.at("withdraw");
    if (!given.is_string() || text::trim(std::string_view(given.as_string())).empty())
        co_return fail("withdraw must be your question's message ts");
    auto thread = target(key, args.if_contains("to"));
    if (!thread) co_return fail(std::move(thread.error()));
    auto found = store_->withdraw_card(key, thread->thread.id, std::string_view(given.as_string()));
    if (!found) co_return fail(std::move(found.error()));
    if (!*found) co_return fail("withdraw must name your own message with a card in this conversation");
    co_return std::string(
        "Withdrew the answer card; its message is kept. Continue your work and record the appropriate ending state.");
}

}  // namespace orvane::hub
