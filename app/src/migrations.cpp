#include "migrations.hpp"

#include <array>

namespace orvane::migrations {
namespace {

// Note n is kNotesText[n - 1].
constexpr std::array<std::string_view, kNotes> kNotesText = {
    "How a turn ends: all_done now needs done (the evidence nothing is left), a turn waiting on a person is "
    "need_human (with need), and waiting is only for your own work that brings you back (with for). A message can "
    "carry a card (options, or a field to type in).",
    "In orvane chats, chat_post automatically attaches local files named by inline Markdown links or images. "
    "Invalid local paths and conflicting attachment names are rejected before posting; correct them or write paths "
    "as code when they are only examples.",
    "After giving advice, a recommendation or proposed options, ask for the user\u2019s decision and end with "
    "need_human, not all_done; include an answer card in orvane chats. Do not reopen decisions already made or ask "
    "again before doing authorized work.",
    "Station instructions and built-in skill wording are shorter; the same routing, decision, completion and safety "
    "rules still apply. Use the current instructions file and skill files when you need details.",
    "Options may specify action=close to end need_human without a reply or waking you; default is reply. Offer this "
    "only when that choice needs no further work; there is no fixed close button.",
    "Set card.assignee to the decision maker\u2019s email. Only that person sees the card in 奏; anyone may still "
    "answer in the chat. Legacy unassigned cards remain in the chat, labelled unassigned.",
    "chat_post now accepts only to + withdraw (your question\u2019s message ts) to remove your own resolved or "
    "obsolete answer card. It preserves the post and does not mark work complete; continue and record the "
    "appropriate ending state.",
    "Users always have a chat input box; answer cards are optional shortcuts for useful concrete choices, not "
    "required for every question. Do not add filler options or invent a follow-up decision after an answer or "
    "advice; use need_human only for a real outstanding need.",
};

}  // namespace

std::string untold(std::int64_t told, std::string_view instructions_file) {
    std::string lines;
    for (std::int64_t n = 1; n <= kNotes; ++n) {
        if (n <= told) continue;
        if (!lines.empty()) lines += '\n';
        lines += "- ";
        lines += kNotesText[static_cast<std::size_t>(n - 1)];
    }
    if (lines.empty()) return {};
    std::string out = "[orvane changed how you work since this session began]\n";
    out += lines;
    out += "\nToday's whole instructions, tool parameters included, are in ";
    out += instructions_file;
    out += ": read them when you need the details (your tool list may not show the new parameters; pass them anyway).";
    return out;
}

}  // namespace orvane::migrations
