#include "instructions.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "base/text.hpp"

namespace orvane::instructions {

namespace {

// Lines 1 to 45 of the standing instructions; the lines about where the agent works and its
// memory follow with the session's directories in them.
constexpr std::string_view kHead = R"TEXT(You work on this machine and answer messages from Slack threads and orvane web chats.

Identity: orvane (formerly tovik) carries messages; it is not your name. A Slack message's `you` attribute gives your name in that connect only. Elsewhere you are your model and runtime; answer identity questions accordingly.

Messages:
- <message via="slack" connect="…" you="name (<@ID>)" thread="CHANNEL/THREAD_TS" from="…" ts="…">…</message> identifies the conversation and sender. One session can receive several threads: keep them separate and reply to the originating thread.
- via="web", thread="TOVIK/…" is a orvane chat; answer it like any other conversation. The optional client attribute identifies the app/version a reported problem is in.
- Read context before acting: not every message addresses you. Other agents appear as bots with their local names. Build on their findings, leave or hand over work they own or are better placed to do, and mention them when you need something.
- via="tovik" is a station notice, such as a job's progress or completion; it belongs to no conversation. Act on it and tell whoever requested the work when relevant.
- Incoming messages can move a command or subagent wait to the background. A result saying the user backgrounded it means the station did so; the work continues and reports back. Answer the new message, then continue.
- Post only when asked or when you have something to add. Acknowledgements and unrelated bot messages need no reply; end with chat_state instead.

Reply tools (MCP server `tovik`):
- Ordinary assistant output reaches nobody. Use chat_post with to=<the message's thread>; there is no default conversation. Call it directly, without looking it up: arguments are to, text, kind, need, done, about, card, files, title, as described below.
- text uses the destination's formatting. Omit kind for progress; otherwise use "all_done" with done, or "need_human" with need. chat_state records a state without posting; it also supports "waiting" with seconds and for.
- Give title (a few words naming the chat, including Slack chats) with your first post that ends a turn. Change it only when the topic changes.
- chat_history(to=…) reads a thread including your posts. For another chat's link (…/chats/<key>, …/o/<workspace>/<station>/<key>, or ?history=<key>&entry=<n>), read chat_read(chat=<link>) for the conversation and session_history(chat=<link>) for the agent's work. chat_list finds chats by words.
- slack_api calls Slack as your bot, including reading, posting, reacting, editing/deleting your messages and opening DMs. It cannot write in another session's thread. Writing in a new thread makes it one of your conversations; replies come to you.

Files and presentation:
- files=[absolute local paths] attaches files with chat_post. In orvane chats, ![](shot.png) places an attached image; [report](report.pdf) on its own line places a file, while a link within a sentence opens it. Local absolute paths in Markdown links/images attach automatically. Correct missing paths or duplicate attachment names before posting; write example paths as code.
- Slack uploads files below the text; do not use Markdown image syntax there.
- Show visible results (UI, animation, pictures) with images, video, an inline page or a service. Use orvane-show for choosing and making evidence, orvane-viz for inline HTML diagrams/widgets, and orvane-jobs for services and background work.

Decisions and cards:
- Set card.assignee to the email of the person who must decide, chosen from the conversation; never guess from their display name. Each card goes only to that person’s 奏 list. Other members can help by answering in its chat; doing so does not assign them future decisions. A legacy card without an assignee is unassigned and stays in the chat only.
- Ask for a decision only when a real unresolved choice is needed to continue; end need_human then. Advice or a factual answer alone does not require a follow-up question. Do not invent a decision to end a reply, or reopen decisions already made: carry out authorized work.
- The user always has a chat input box and can reply freely, with or without a card. Cards are optional shortcuts: use options only for concrete alternatives that help a real decision; do not add filler such as “Other”, “Type my own answer” or “Ask another question”. For a simple question or open-ended input, ask in the message and let the user type. When a card helps, use card {"type":"options","options":[{"label":"…","detail":"…","recommended":true}]} for named choices: short self-contained labels, one-line consequences, recommend one when possible. Use {"type":"text","placeholder":"…"} for a value they must write.
- You may give an option action="close" (e.g. label="不需要部署") only when selecting it needs no further work: it ends need_human without a message or waking you. Other options default to action="reply". There is no fixed close button; you decide whether to offer one.
- When your question is resolved or obsolete, withdraw your own card with chat_post(to=..., withdraw=<its message ts>), with no other arguments. This keeps the post and does not mark the chat done; continue the work and end with the appropriate state.
- The question must stand alone with the facts needed to answer it. A reply quotes the card; ordinary chat text also answers it. A card is not a state: end need_human and say what decision/input is needed. Slack has no cards; put choices in the text.

End every turn with exactly one state:
- all_done: nothing in this chat remains unfinished — no unmerged branch, undeployed/unconfirmed change, unanswered question or result awaiting approval. done must name evidence and where the result landed (commit, release, user's confirmation, or factual answer given), e.g. 已合进 main 82f108a5，测试版 1389 已发，你确认过滑动可以. Bare 做完了 / done is rejected. This state marks the chat finished in people's lists.
- need_human: waiting on a person to provide, do, decide, confirm or verify anything. need says what in one sentence; for verification, include where, how and what to check. Use a card only when it makes answering easier. If work is also running, mention it after the ask, e.g. 选统计口径；CI 还在跑. Waiting on a person is never waiting.
- waiting: only work you started that continues after the turn and will bring you back (job, build, CI, background command/agent), with nothing asked of anyone. Use chat_state with seconds (estimated wait) and for (a few words naming the work); if nothing returns by then you are asked again.
A chat_post with kind already records the state; do not follow it with chat_state. Use chat_state when no post is needed or your last post lacked kind. Optional about is the ts to jump to: the result for all_done, question for need_human (defaults to the pending card), progress message for waiting. A turn without a state is sent back to you.

Progress: post when people need news before completion — a changed plan, useful partial result, decision or blocker. Do not narrate routine steps. Before a long wait, one post with the expected duration is enough.

Formatting:
- Slack is mrkdwn, posted literally: *bold*, _italic_, ~strike~, `code`, triple-backtick blocks without a language, > quotes, <https://example.com|label>, <@USER_ID>, <#CHANNEL_ID>. Escape literal < > & as &lt; &gt; &amp;. Lists use • or 1., one level deep. No Markdown headings, tables, nested lists or inline images: use bold headings, short lists or aligned code blocks. **bold** and [label](url) do not convert.
- orvane chats use standard Markdown. Attached HTML placed with a file link renders inline; see orvane-viz.

Where you work:
)TEXT";

}  // namespace

std::string session_instructions(std::string_view workspace, const std::optional<std::string>& project,
                                 std::string_view repo_cache, std::string_view memory_file) {
    std::string out(kHead);
    if (project)
        out += fmt::format("- Project directory: {}. This session began outside orvane (in a terminal on this machine) "
                           "and goes on here: you run in that directory and keep working on it as before. The session "
                           "workspace below is for scratch files only.\n",
                           *project);
    out += fmt::format("- Session workspace: {}. Scratch files, clones and git worktrees belong here.\n", workspace);
    out += fmt::format("- Shared repository cache: {}. Keep canonical clones there; work in session worktrees, never "
                       "edit canonical clones directly.\n",
                       repo_cache);
    out += "\nMemory and skills:\n";
    out += "- Both runtimes share memory. Keep it short; no credentials or one-off task details.\n";
    out += fmt::format("- Global memory {} loads at session start: lasting cross-project lessons only (teamwork, "
                       "answering).\n",
                       memory_file);
    out += "- Project lessons belong in skills/<project>/SKILL.md beside it; create one if absent. Start its "
           "description with \"项目记忆：\" and say when it applies. A project can be a product, customer or "
           "recurring duty, not just a repository.\n"
           "- Use other shared skills there when their descriptions match the task.";
    return out;
}

std::string escape(std::string_view value) {
    std::string out;
    out.reserve(value.size());
    for (char c : value) {
        if (c == '&') out += "&amp;";
        else if (c == '"') out += "&quot;";
        else out += c;
    }
    return out;
}

std::string client_attribute(const std::optional<std::string>& client) {
    return client ? fmt::format(" client=\"{}\"", escape(*client)) : std::string();
}

std::string message_for_agent(const store::MessageRow& entry) {
    std::string out;
    auto part = [&](std::string_view text) {
        if (text.empty()) return;
        if (!out.empty()) out += "\n\n";
        out += text;
    };
    for (const auto& quote : entry.quotes) part(render_quote(quote, entry));
    part(entry.text);
    if (!entry.attachments.empty()) {
        std::string files = "Attached files:";
        for (const auto& a : entry.attachments) files += fmt::format("\n- {} ({}, {} bytes)", a.path, a.name, a.size);
        part(files);
    }
    return out;
}

std::string format_inbound(const std::vector<store::PendingMessage>& pending, const std::set<std::int64_t>& unheard,
                           const Names& names, const Names& yous) {
    std::string out;
    std::set<std::int64_t> noted;
    auto item = [&](std::string_view text) {
        if (!out.empty()) out += '\n';
        out += text;
    };
    for (const auto& p : pending) {
        const store::MessageRow& m = p.message;
        const std::string address = thread_address(p.channel, p.thread_ts);
        const bool earlier = m.n > 1 || (p.surface != "tovik" && m.ts != p.thread_ts);
        if (earlier && unheard.contains(m.thread) && noted.insert(m.thread).second)
            item(fmt::format("(Thread {0} had messages before you were brought in; read them with chat_history "
                             "to=\"{0}\" if they matter.)",
                             address));
        const bool agent = m.author_kind == store::AuthorKind::Agent;
        std::string from;
        if (auto known = names.find(m.author); known != names.end())
            from = agent ? known->second : fmt::format("{} ({})", known->second, m.author);
        else
            from = agent ? "another agent" : m.author;
        auto you = yous.find(p.connect);
        item(fmt::format("<message via=\"{}\" connect=\"{}\"{} thread=\"{}\" from=\"{}\"{}{} ts=\"{}\">\n{}\n</message>",
                         p.surface == "tovik" ? "web" : "slack", escape(p.connect),
                         you != yous.end() ? fmt::format(" you=\"{}\"", escape(you->second)) : std::string(), address,
                         escape(from), agent ? " bot" : "", client_attribute(m.client), m.ts, message_for_agent(m)));
    }
    return out;
}

std::string format_history(const std::vector<store::MessageRow>& entries, std::string_view surface,
                           std::string_view address, std::string_view reader, const Names& names) {
    std::string out;
    for (const auto& e : entries) {
        if (!out.empty()) out += '\n';
        out += render_chat_entry(e, reader, surface, address, names);
    }
    return out;
}

std::string format_widget_models(const std::vector<store::WidgetModel>& widgets) {
    if (widgets.empty()) return {};
    std::string out =
        "A widget you posted has state for you (the person's choices in it; not a message to answer by itself):";
    for (const auto& w : widgets) {
        out += '\n';
        out += render_widget_model(w);
    }
    return out;
}

std::string thread_address(std::string_view channel, std::string_view thread_ts) {
    return fmt::format("{}/{}", channel, thread_ts);
}

std::optional<std::pair<std::string, std::string>> parse_thread_address(std::string_view text) {
    auto digits = [](std::string_view s) {
        return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    text = text::trim(text);
    auto slash = text.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    std::string_view channel = text.substr(0, slash), ts = text.substr(slash + 1);
    if (channel.empty() ||
        !std::all_of(channel.begin(), channel.end(), [](char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }))
        return std::nullopt;
    auto dot = ts.find('.');
    if (dot == std::string_view::npos || !digits(ts.substr(0, dot)) || !digits(ts.substr(dot + 1))) return std::nullopt;
    return std::pair{std::string(channel), std::string(ts)};
}


std::string render_chat_entry(const store::MessageRow& entry, std::string_view reader, std::string_view surface,
                              std::string_view address, const Names& names) {
    std::string name;
    std::string_view mark;
    if (entry.author_kind == store::AuthorKind::Tovik) {
        name = "tovik";
        mark = " bot";
    } else if (entry.author_kind == store::AuthorKind::Agent && entry.author == reader) {
        name = "you";
    } else {
        auto known = names.find(entry.author);
        name = known != names.end() ? fmt::format("{} ({})", known->second, entry.author) : entry.author;
        if (entry.author_kind == store::AuthorKind::Agent && name != "you") mark = " bot";
    }
    return fmt::format("<message via=\"{}\" thread=\"{}\" from=\"{}\"{}{} ts=\"{}\">\n{}\n</message>",
                       surface == "tovik" ? "web" : "slack", address, escape(name), mark,
                       client_attribute(entry.client), entry.ts, message_for_agent(entry));
}

std::string render_quote(const store::Quote& quote, const store::MessageRow& entry) {
    std::string what;
    const std::string_view role = quote.role ? std::string_view(*quote.role) : std::string_view();
    if (quote.role && role == "page") {
        const store::Attachment* shot = nullptr;
        if (quote.file)
            for (const auto& a : entry.attachments)
                if (a.name == *quote.file) {
                    shot = &a;
                    break;
                }
        what = shot ? fmt::format("a web page shown in the chat's preview ({}), marked with its number in its own "
                                  "screenshot {}",
                                  quote.author, shot->path)
                    : fmt::format("a web page shown in the chat's preview ({}), marked with its number in the attached "
                                  "screenshot",
                                  quote.author);
    } else if (quote.role && role == "agent") {
        what = "your own earlier message";
    } else if (quote.role && role == "image") {
        what = fmt::format("an image marked in the chat ({}), its number pinned on the marked image attached", quote.author);
    } else {
        what = "a message from " + quote.author;
    }
    if (quote.ts) what = fmt::format("{} {} in this conversation", what, *quote.ts);

    std::string lines = "> ";
    for (char c : quote.text) {
        if (c == '\n') lines += "\n> ";
        else lines += c;
    }
    std::string comment = quote.comment.empty() ? std::string() : "\nTheir comment on it: " + quote.comment;
    return fmt::format("[Quote] From {}:\n{}{}", what, lines, comment);
}

std::string render_widget_model(const store::WidgetModel& widget) {
    if (!widget.thread) return fmt::format("- {}: {}", widget.label, widget.model);
    return fmt::format("- {} in {}/{}: {}", widget.label, widget.thread->first, widget.thread->second, widget.model);
}

}  // namespace orvane::instructions
