// How the agent tools read their arguments and shape their answers: cards, numeric arguments,
// the window of an execution history and the cut of long Slack answers.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "hub/post.hpp"
#include "hub/reading.hpp"

namespace orvane::hub {
namespace {

namespace bj = boost::json;

struct CardCase {
    const char* name;
    const char* card;     // JSON of the `card` argument, "" when absent
    const char* options;  // JSON of the `options` argument, "" when absent
    const char* want;     // the card as JSON, "none", or the refusal
};

TEST(CardArg, ReadsRebuildsOrRefusesTheCard) {
    const std::string p80(80, 'p'), p81(81, 'p');
    const std::string text80 = R"({"type":"text","placeholder":")" + p80 + R"("})";
    const std::string text81 = R"({"type":"text","placeholder":")" + p81 + R"("})";
    const std::string want80 = R"({"type":"text","placeholder":")" + p80 + R"("})";
    const CardCase cases[] = {
        {"absent", "", "", "none"},
        {"null", "null", "", "none"},
        {"blank text", R"("  ")", "", "none"},
        {"padded type", R"({"type":" text ","options":["a"],"extra":1})", "", R"({"type":"text"})"},
        {"capital type", R"({"type":"Text"})", "", "unknown card type \"Text\": the types known are options, text"},
        {"no type", R"({"placeholder":"x"})", "", "a card says its type: one of options, text"},
        {"placeholder 80", text80.c_str(), "", want80.c_str()},
        {"placeholder 81", text81.c_str(), "",
         "a text card's placeholder is at most 80 characters: a hint of what to write"},
        {"blank placeholder", R"({"type":"text","placeholder":"  "})", "", R"({"type":"text"})"},
        {"card as JSON text", R"("{\"type\":\"text\",\"placeholder\":\"why?\"}")", "",
         R"({"type":"text","placeholder":"why?"})"},
        {"unreadable text", R"("{nope")", "",
         R"(card must be an object: {"type": "options", "options": [{label, detail?, recommended?}]} or {"type": "text", "placeholder"?})"},
        {"an array", R"([1])", "",
         R"(card must be an object: {"type": "options", "options": [{label, detail?, recommended?}]} or {"type": "text", "placeholder"?})"},
        {"options alone", "", R"(["Yes","No"])", R"({"type":"options","options":[{"label":"Yes"},{"label":"No"}]})"},
        {"card and options", R"({"type":"text"})", R"(["Yes"])",
         R"(give the options in card ({"type": "options", "options": [...]}), not also as options)"},
        {"options card without options", R"({"type":"options"})", "",
         "an options card has options: 1 to 6 answers {label, detail?, recommended?}"},
        {"options card", R"({"type":"options","options":["A"],"placeholder":"x"})", "",
         R"({"type":"options","options":[{"label":"A"}]})"},
        {"mixed-case assignee", R"({"type":"text","assignee":" A@B.test "})", "",
         R"({"type":"text","assignee":"a@b.test"})"},
        {"display name", R"({"type":"text","assignee":"Ann Lee"})", "",
         "card.assignee must be the decision maker's email, not a display name"},
        {"two @", R"({"type":"text","assignee":"a@@b"})", "",
         "card.assignee must be the decision maker's email, not a display name"},
        {"nothing before @", R"({"type":"text","assignee":"@b.test"})", "",
         "card.assignee must be the decision maker's email, not a display name"},
        {"not a string", R"({"type":"text","assignee":7})", "",
         "card.assignee must be the decision maker's email, not a display name"},
    };
    for (const auto& c : cases) {
        std::optional<bj::value> card, options;
        if (*c.card) card = bj::parse(c.card);
        if (*c.options) options = bj::parse(c.options);
        auto got = card_arg(card ? &*card : nullptr, options ? &*options : nullptr);
        std::string seen = !got ? got.error().full() : *got ? bj::serialize(**got) : "none";
        EXPECT_EQ(seen, c.want) << c.name;
    }
}

TEST(CardSaid, NamesTheLabelsOrTheField) {
    auto options = bj::parse(
        R"({"type":"options","options":[{"label":"Ship"},{"label":"Wait","recommended":true},{"detail":"x"}]})");
    EXPECT_EQ(card_said(options.as_object()),
              " People can pick: Ship; Wait (recommended); a reply option reaches you as their message quoting this "
              "one with the option's label (action=close ends the wait silently), and anything they write instead is "
              "their answer too.");
    EXPECT_EQ(card_said(bj::parse(R"({"type":"text"})").as_object()),
              " People can write their answer in the card's field; it reaches you as their message quoting this one, "
              "and anything they write in the chat instead is their answer too.");
}

TEST(NumberArg, ReadsNumbersAndNumericTexts) {
    struct Case {
        const char* args;
        std::int64_t want;
    };
    // chat_list's limit: default 20, within 1 to 100, whole.
    const Case cases[] = {
        {R"({})", 20},           {R"({"limit":0})", 1},         {R"({"limit":"x"})", 20},
        {R"({"limit":" 7 "})", 7}, {R"({"limit":5.9})", 5},     {R"({"limit":1000})", 100},
        {R"({"limit":true})", 20}, {R"({"limit":"1e1"})", 10},  {R"({"limit":-4})", 1},
        {R"({"limit":"7x"})", 20},
    };
    for (const auto& c : cases)
        EXPECT_EQ(whole_arg(bj::parse(c.args).as_object(), "limit", 20, 1, 100), c.want) << c.args;
}

TEST(HistoryWindow, ShowsTheEntriesBeforeTheBound) {
    store::SessionRow row;
    row.key = "s1";
    row.runtime = "claude";
    row.model = "opus";
    std::vector<transcript::TimelineEntry> entries(130);
    for (std::size_t i = 0; i < entries.size(); ++i) entries[i].text = "step " + std::to_string(i);

    // A history link with entry 100 and limit 40 gives before = 100 + 1 + 20.
    auto window = history_window(row, entries, 40, 1500, 121);
    EXPECT_TRUE(window.starts_with("Session s1 (claude, opus): entries #81–#120 of 130. Older ones: before=81.\n\n"))
        << window;
    EXPECT_NE(window.find("step 81"), std::string::npos);
    EXPECT_NE(window.find("step 120"), std::string::npos);
    EXPECT_EQ(window.find("step 80\n"), std::string::npos);
    EXPECT_EQ(window.find("step 121"), std::string::npos);

    EXPECT_EQ(history_window(row, entries, 40, 1500, 0),
              "Session s1 has 130 entries of execution history; none before #0.");
    EXPECT_EQ(history_window(row, {}, 40, 1500, std::nullopt), "Session s1 has no execution history yet.");
    row.model.reset();
    EXPECT_TRUE(history_window(row, entries, 200, 1500, std::nullopt)
                    .starts_with("Session s1 (claude): entries #0–#129 of 130.\n\n"));
}

TEST(CutAnswer, KeepsSixtyThousandCharacters) {
    const std::string whole(kLongestAnswer, 'a');
    EXPECT_EQ(cut_answer(whole), whole);
    // Characters, not bytes: a two-byte character counts once.
    const std::string wide = std::string(kLongestAnswer - 1, 'a') + "é";
    EXPECT_EQ(cut_answer(wide), wide);
    EXPECT_EQ(cut_answer(whole + "b"), whole + "… (cut at 60000 characters; ask for less, e.g. a smaller limit)");
}

}  // namespace
}  // namespace orvane::hub
