// The chat_post tool: how an agent speaks, a post into one of its conversations, with files, a card
// people answer, a declared ending and a title; or the withdrawal of a card it posted.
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
#include "hub/tools.hpp"
#include "instructions.hpp"
#include "local_links.hpp"
#include "store.hpp"
#include "thumbs.hpp"
#include "unicode.hpp"

namespace orvane::hub {

namespace bj = boost::json;

namespace {

// The withdraw path of chat_post.
boost::asio::awaitable<Result<std::string>> withdraw(Hub& hub, std::string key, bj::object args);

}  // namespace

boost::asio::awaitable<Result<std::string>> chat_post(Hub& hub, std::string key, bj::object args) {
    if (args.contains("withdraw")) co_return co_await withdraw(hub, std::move(key), std::move(args));

    // Every check comes before anything is posted.
    const std::string given(text::trim(text_of_arg(args, "text")));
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
            if (auto line = first_line(given); !line.empty()) detail = std::move(line);
    }
    if (!*kind)
        if (const auto* about = args.if_contains("about"); about && !about->is_null())
            co_return fail("about goes with kind: the message the state this post records is about");
    if (given.empty() && files.empty()) co_return fail("text is empty");

    auto thread = hub.target(key, args.if_contains("to"));
    if (!thread) co_return fail(std::move(thread.error()));
    const bool builtin = thread->connect == "tovik";
    const auto address = instructions::thread_address(thread->thread.channel, thread->thread.thread_ts);
    if (*card) {
        if (!builtin)
            co_return fail(
                "cards (options, a text field) are shown only in orvane chats (TOVIK/…); in a Slack thread, write the "
                "choices or the question in the text and end with kind \"need_human\"");
        if (given.empty())
            co_return fail(
                "text is required with a card: what it asks and the facts it turns on, so it can be answered from "
                "this message alone");
    }
    std::optional<store::TurnAbout> about;
    if (auto ts = about_ts(args)) {
        auto message = hub.store()->message_at(thread->thread.id, *ts);
        if (!message) co_return fail(std::move(message.error()));
        if (!*message)
            co_return fail(fmt::format("about must be the ts of a message in {} (or leave it out), got {}", address,
                                        text::echo(*ts)));
        about = store::TurnAbout{thread->thread.id, (*message)->n, (*message)->ts};
    }
    std::string text = std::string(given);
    // Past the most files a message carries, attach refuses the post before anything is looked at.
    if (builtin && files.size() <= kMostFiles) {
        // A member on another device cannot open a path of this machine: the files that the
        // post links become its attachments.
        auto session = hub.store()->get_session(key);
        if (!session) co_return fail(std::move(session.error()));
        if (!*session) co_return fail("unknown session");
        std::filesystem::path workspace = (*session)->workspace;
        // Named: see base/gcc12_await.hpp.
        auto run = hub.on_blocking([&] { return local_links::prepare(given, files, workspace); });
        auto rewritten = co_await std::move(run);
        if (!rewritten) co_return fail(std::move(rewritten.error()));
        text = std::move(*rewritten);
    }
    std::vector<store::Attachment> attachments;
    if (!files.empty()) {
        auto taken = co_await hub.attach(key, std::move(files));
        if (!taken) co_return fail(std::move(taken.error()));
        attachments = std::move(*taken);
        // Images get their ThumbHash, and large ones a thumbnail, as members' images do.
        if (hub.images()) {
            auto scan = hub.images()->scan(std::move(attachments), thumbs::dir(hub.config()->data_dir),
                                      own_files::station_of(*hub.config(), hub.env()));
            attachments = co_await std::move(scan);
        }
    }
    auto surface = co_await hub.chat_started(thread->connect);
    if (!surface) co_return fail(std::move(surface.error()));

    // The post.
    chat::ThreadRef ref{thread->thread.channel, thread->thread.thread_ts};
    std::string stored = place_figures(text, attachments);
    auto ts = co_await (*surface)->post(ref, text, attachments);
    if (!ts && !builtin && !attachments.empty() && ts.error().full().find("missing_scope") != std::string::npos) {
        // The app may not upload files: the files are shown in the workspace's web app instead.
        auto page = hub.link(key);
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
    auto inserted = hub.store()->insert_message(std::move(entry));
    if (!inserted) co_return fail(std::move(inserted.error()));
    if (auto s = hub.shared(thread->thread.id, inserted->n, key, stored); !s) co_return fail(std::move(s.error()));
    // Whoever watches the session sees the post in its timeline, read back as stored; a failed
    // read only skips that. One row by its key: the cost does not grow with the session's posts.
    if (hub.live()->tracked(key))
        if (auto post = hub.store()->agent_post(thread->thread.id, inserted->n); post && *post)
            hub.live()->posted(key, post_timeline_entries({std::move(**post)}));

    // Outside a turn the post's kind is kept on the post, and no turn records it.
    const auto unrecorded = *kind ? hub.unrecorded_state(key) : std::nullopt;
    if (*kind && !unrecorded) {
        const auto declared = (*kind)->kind;
        if (detail) hub.need(key, *detail);
        if (!about && declared == StateKind::need_human)
            if (auto open = hub.store()->pending_card(thread->thread.id); open && *open)
                about = store::TurnAbout{thread->thread.id, (*open)->message.n, (*open)->message.ts};
        hub.about(key, about);
        hub.declare(key, declared, 0);
    }
    std::string title_note;
    if (const auto* title = args.if_contains("title"); title && title->is_string()) {
        auto note = hub.name_chat(thread->thread.id, std::string_view(title->as_string()));
        if (!note) co_return fail(std::move(note.error()));
        title_note = std::move(*note);
    }
    const std::string card_note = *card ? card_said(**card) : std::string();
    if (!*kind) co_return fmt::format("Posted to {}.{}{}", address, title_note, card_note);
    if (unrecorded) co_return fmt::format("Posted to {}; no state recorded: {}.{}{}", address, *unrecorded, title_note, card_note);
    co_return fmt::format("Posted to {}, and recorded state {}.{}{}", address, state_name((*kind)->kind), title_note,
                          card_note);
}

namespace {

boost::asio::awaitable<Result<std::string>> withdraw(Hub& hub, std::string key, bj::object args) {
    for (const auto& [name, value] : args)
        if (name != "withdraw" && name != "to")
            co_return fail("withdraw uses only to and withdraw; post updates and record your ending separately");
    const auto& given = args.at("withdraw");
    if (!given.is_string() || text::trim(std::string_view(given.as_string())).empty())
        co_return fail("withdraw must be your question's message ts");
    auto thread = hub.target(key, args.if_contains("to"));
    if (!thread) co_return fail(std::move(thread.error()));
    auto found = hub.store()->withdraw_card(key, thread->thread.id, std::string_view(given.as_string()));
    if (!found) co_return fail(std::move(found.error()));
    if (!*found) co_return fail("withdraw must name your own message with a card in this conversation");
    co_return std::string(
        "Withdrew the answer card; its message is kept. Continue your work and record the appropriate ending state.");
}

}  // namespace

namespace tools {

namespace {

bj::object option_object() {
    bj::object action{{"type", "string"}};
    action.emplace("enum", names({"reply", "close"}));
    action.emplace("description",
                   "Default reply sends the selected label to you. close ends this need_human without a message or "
                   "waking you; use only when choosing it needs no further work (e.g. 不需要部署).");
    bj::object properties;
    properties.emplace("label", typed("string", "A short phrase that reads on its own, in the language people use "
                                                "there (e.g. 按今天累计, 先不改)."));
    properties.emplace("detail", typed("string", "One line on what choosing it leads to."));
    properties.emplace("recommended", typed("boolean", "The one you recommend (at most one)."));
    properties.emplace("action", std::move(action));
    return object_schema(std::move(properties), names({"label"}));
}

bj::object chat_post_schema() {
    bj::object kind{{"type", "string"}};
    kind.emplace("enum", names({"all_done", "need_human"}));
    kind.emplace("description",
                 "Omit for a progress update. all_done: the chat has nothing unfinished at all (no branch left "
                 "unmerged, no open question, nothing waiting for a yes); give done. need_human: a person has to give, "
                 "do or decide something, or answer an open question (a card you posted included); give need. "
                 "(need_decision, from before cards, is still taken: options, the turn ends need_human.)");

    bj::object files{{"type", "array"}};
    files.emplace("items", bj::object{{"type", "string"}});
    files.emplace("description",
                  "Absolute paths of files on this machine to attach (images show inline; in a Slack thread they are "
                  "uploaded below the text). Shown below the text unless the text refers to one by its file name, as "
                  "![](shot.png) or [report](report.pdf), which places it there. Up to 10, 50 MB each.");

    bj::object card_type{{"type", "string"}};
    card_type.emplace("enum", names({"options", "text"}));
    bj::object card_properties;
    card_properties.emplace("type", std::move(card_type));
    card_properties.emplace("options",
                            with_items("For an options card (required): the answers (1 to 6).", option_object()));
    card_properties.emplace(
        "assignee", typed("string", "The email of the person who must decide, chosen explicitly by you from the "
                                    "conversation. Only their 奏 list includes this card; others can still answer in "
                                    "the chat. Always set it for new cards. Omitted on legacy cards: unassigned, chat "
                                    "only."));
    card_properties.emplace("placeholder",
                            typed("string", "For a text card: a hint shown in the empty field (e.g. sk_test_…)."));
    bj::object card;
    card.emplace("type", "object");
    card.emplace(
        "description",
        "Orvane chats only: what people answer this message with, shown with it and on their list of things waiting "
        "for them (奏). {\"type\": \"options\", \"options\": [...]} when they choose between answers you can name (1 "
        "to 6, recommend one if you can): shown under the message, a tap answers. {\"type\": \"text\", "
        "\"placeholder\": \"…\"} when they must write something (a value, a name, a key): a field on their 奏 page. "
        "An option with action=close ends the wait silently; other answers reach you as their message quoting this "
        "one, and anything they write in the chat instead answers it too. A card waits until a person writes in the "
        "chat or you post a newer one. It says nothing of your turn: end the turn need_human (with need) after "
        "posting one.");
    card.emplace("properties", std::move(card_properties));
    card.emplace("required", names({"type"}));
    card.emplace("additionalProperties", false);

    bj::object p;
    p.emplace("to", typed("string", kTo));
    p.emplace("withdraw", typed("string", "Withdraw your own answer card by its message ts when the question is "
                                          "resolved or obsolete. Use only to and withdraw; this sends no message, "
                                          "preserves the original post and does not finish your work. Then continue "
                                          "and record the correct ending state."));
    p.emplace("text", typed("string", "The message, formatted for where it goes (posted as written). With a card: "
                                      "what it asks and the facts it turns on, so it can be answered from this "
                                      "message alone."));
    p.emplace("kind", std::move(kind));
    p.emplace("need", typed("string", kNeed));
    p.emplace("about", typed("string", "With kind, optional: the ts of the message in this conversation the state is "
                                       "about (all_done: the one with the result; need_human: the one that asks, by "
                                       "default the card still waiting there, this post's own when it carries one). "
                                       "People's lists jump to it."));
    p.emplace("done", typed("string", kDone));
    p.emplace("files", std::move(files));
    p.emplace("title",
              typed("string", "The conversation's name in orvane lists (including Slack threads; does not rename "
                              "anything in Slack): a few words on what it is about, in the language people use there "
                              "(at most 30 characters). Give one with your first post that ends a turn in a chat. Give "
                              "another only when the chat has moved to something else and the name no longer says "
                              "what it is about, not to reword it; the station changes it rarely, and never over a "
                              "name people gave."));
    p.emplace("card", std::move(card));
    p.emplace("options", with_items("As said before cards: the same as card {\"type\": \"options\", \"options\": …}. "
                                    "Prefer card.",
                                    option_object()));
    return object_schema(std::move(p), names({"to"}));
}

}  // namespace

mcp::Tool chat_post(std::weak_ptr<Hub> hub) {
    mcp::About about{.name = "chat_post",
                     .description = "Post a message to one of your conversations: in Slack's formatting (mrkdwn) for a Slack "
                                    "thread, Markdown for a orvane chat. Users always have a chat input box and can reply freely. "
                                    "An optional card can make a real decision easier: concrete options to pick from, or a field to "
                                    "write in; do not add filler options or create unnecessary questions. A post that ends your "
                                    "turn says how with kind: all_done (nothing in the chat is left unfinished: done says why, with "
                                    "the evidence) or need_human (a person has to give, do or decide something: need says what; "
                                    "after posting a card, this is how the turn ends).",
                     .schema = chat_post_schema(), .outward = true};
    return mcp::bind(hub, std::move(about), &orvane::hub::chat_post);
}

}  // namespace tools

}  // namespace orvane::hub
