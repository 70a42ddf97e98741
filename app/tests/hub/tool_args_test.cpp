// How the agent tools read their arguments and shape their answers: cards, numeric arguments,
// the window of an execution history and the cut of long Slack answers.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <fmt/format.h>

#include <fstream>
#include <limits>
#include <map>

#include "hub/tools.hpp"
#include "hub/post.hpp"
#include "hub/reading.hpp"
#include "eventually.hpp"
#include "hub_fixture.hpp"
#include "images.hpp"
#include "thumbs.hpp"

namespace orvane::hub {
namespace {

namespace bj = boost::json;
using store::testing::ok;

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
        {"non-ASCII assignee", R"({"type":"text","assignee":"ÅSA.ÖBERG@EXAMPLE.SE"})", "",
         R"({"type":"text","assignee":"åsa.öberg@example.se"})"},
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

TEST(HistoryWindow, TakesAnyNumbers) {
    store::SessionRow row;
    row.key = "s1";
    row.runtime = "claude";
    std::vector<transcript::TimelineEntry> entries(130);
    constexpr auto kMost = std::numeric_limits<std::int64_t>::max();
    constexpr auto kLeast = std::numeric_limits<std::int64_t>::min();
    struct Case {
        std::int64_t limit;
        std::int64_t max_chars;
        std::optional<std::int64_t> before;
        const char* head;  // the answer's first line
    };
    const Case cases[] = {
        {40, 1500, kMost, "Session s1 (claude): entries #90–#129 of 130. Older ones: before=90."},
        {40, 1500, 131, "Session s1 (claude): entries #90–#129 of 130. Older ones: before=90."},
        {40, 1500, kLeast, "Session s1 has 130 entries of execution history; none before #0."},
        {40, 1500, -1, "Session s1 has 130 entries of execution history; none before #0."},
        {kMost, kMost, 10, "Session s1 (claude): entries #0–#9 of 130."},
        {kLeast, kLeast, 10, "Session s1 has 130 entries of execution history; none before #10."},
        {40, kLeast, std::nullopt, "Session s1 (claude): entries #90–#129 of 130. Older ones: before=90."},
    };
    for (const auto& c : cases) {
        auto window = history_window(row, entries, c.limit, c.max_chars, c.before);
        EXPECT_EQ(window.substr(0, window.find('\n')), c.head)
            << c.limit << " " << c.max_chars << " " << c.before.value_or(-42);
    }
}

// session_history on a session with 130 entries, with numbers an agent may pass or paste.
class SessionHistory : public testing::HubFixture {
protected:
    void SetUp() override {
        HubFixture::SetUp();
        config->profiles[0].home = dir.path() / "home-p1";
        auto row = add("s1");
        ok(store->update_session("UPDATE sessions SET runtime_session_id = ?1 WHERE key = ?2",
                                 {std::string("run-1"), std::string("s1")}, "s1"));
        const auto projects = config->profiles[0].home / "projects" / "w";
        std::filesystem::create_directories(projects);
        std::ofstream lines(projects / "run-1.jsonl");
        for (int i = 0; i < 130; ++i)
            lines << R"({"type":"assistant","timestamp":"2026-01-01T00:00:00Z","message":{"content":[{"type":"text","text":"step )"
                  << i << R"("}]}})" << "\n";
    }
};

TEST_F(SessionHistory, OutOfRangeNumbersGiveAWindowWithinTheHistory) {
    const std::string latest = "Session s1 (claude): entries #90–#129 of 130. Older ones: before=90.";
    const std::string none = "Session s1 has 130 entries of execution history; none before #0.";
    const std::pair<const char*, std::string> cases[] = {
        {R"({"chat":"s1","before":1e300})", latest},
        {R"({"chat":"s1","before":9.3e18})", latest},
        {R"({"chat":"s1","before":18446744073709551615})", latest},
        {R"({"chat":"s1","before":"1e999"})", latest},
        {R"({"chat":"s1","before":-9.3e18})", none},
        {R"({"chat":"s1","before":-1e300})", none},
        {R"({"chat":"s1","before":"-inf"})", none},
        {R"({"chat":"s1","before":"nan"})", latest},
        {R"({"chat":"s1","before":100.9})", "Session s1 (claude): entries #60–#99 of 130. Older ones: before=60."},
        {R"({"chat":"?history=s1&entry=9223372036854775808"})", latest},
        {R"({"chat":"?history=s1&entry=18446744073709551615"})", latest},
        {R"({"chat":"?history=s1&entry=9007199254740992"})", latest},
        {R"({"chat":"?history=s1&entry=100","limit":-1e300})", "Session s1 (claude): entries #100–#100 of 130. Older ones: before=100."},
        {R"({"chat":"?history=s1&entry=0","limit":1e300,"max_chars":-1e300})", "Session s1 (claude): entries #0–#100 of 130."},
    };
    for (const auto& [arguments, head] : cases) {
        auto said = run(session_history(*hub, "s1", args(arguments)));
        ASSERT_TRUE(said) << arguments << ": " << said.error().full();
        EXPECT_EQ(said->substr(0, said->find('\n')), head) << arguments;
    }
}

using ChatList = testing::HubFixture;

TEST_F(ChatList, QueryMatchesWhateverTheCaseOfAnyScript) {
    add("s1");
    message(thread("100.1", "s1"), "100.2", "Отчёт ÉTÉ готов");
    for (const char* query : {"отчёт", "ОТЧЁТ", "été", "ÉTÉ", "s1"}) {
        auto said = run(chat_list(*hub, "s1", args(fmt::format(R"({{"query":"{}"}})", query))));
        ASSERT_TRUE(said) << query;
        EXPECT_TRUE(said->starts_with("- C1/100.1 (Slack thread) \"Отчёт ÉTÉ готов\"")) << query << ": " << *said;
    }
    EXPECT_EQ(run(chat_list(*hub, "s1", args(R"({"query":"ИНОЕ"})"))).value_or("error"),
              "No conversation matches \"иное\".");
}

// Answers written once from a page the store kept are given again only to the same session, for
// the same page: each session sees its own marks, and a write shows in the next answer.
TEST_F(ChatList, AnswersFromAKeptPageAreEachSessionsOwnAndFollowWrites) {
    add("s1");
    add("s2");
    const auto id = thread("100.1", "s1");
    ok(store->join_thread(id, "s2", "c1"));
    message(id, "100.2", "first words");
    auto list = [&](const char* key) { return run(chat_list(*hub, key, args("{}"))).value_or("error"); };
    // The first answers read the page on the pool; later ones take the page kept since.
    for (int round = 0; round < 3; ++round) {
        const auto s1 = list("s1"), s2 = list("s2");
        EXPECT_NE(s1.find("agents: s1 (you), s2;"), std::string::npos) << s1;
        EXPECT_NE(s2.find("agents: s1, s2 (you);"), std::string::npos) << s2;
        EXPECT_NE(s1.find("first words"), std::string::npos) << s1;
    }
    message(id, "100.3", "second words");
    for (const char* key : {"s1", "s2", "s1"}) EXPECT_NE(list(key).find("second words"), std::string::npos) << key;
}

using ChatPostFiles = testing::HubFixture;

TEST_F(ChatPostFiles, TheStationsOwnFilesAreRefusedAndTheWorkspacesTaken) {
    const auto row = add("s1");
    thread("100.1", "s1");
    const auto& data = config->data_dir;
    std::filesystem::create_directories(data / "mesh");
    std::ofstream(data / "config.json") << "{}";
    std::ofstream(data / "mesh/secret.key") << "k";
    std::ofstream(std::filesystem::path(row.workspace) / "report.txt") << "r";
    auto post = [&](const std::string& file) {
        return run(chat_post(*hub, "s1", args(fmt::format(R"({{"to":"C1/100.1","text":"see","files":["{}"]}})", file))));
    };
    for (const std::string& file : {(data / "config.json").string(), (data / "mesh/secret.key").string(),
                                   std::string("../../../config.json")}) {
        auto said = post(file);
        ASSERT_FALSE(said) << file;
        EXPECT_EQ(said.error().full(), "one of the station's own files, never sent: " + file);
    }
    EXPECT_TRUE(slack->posts().empty());
    auto said = post("report.txt");
    ASSERT_TRUE(said) << said.error().full();
    EXPECT_EQ(slack->posts().size(), 1u);
}

TEST_F(ChatPostFiles, LiveSystemFilesAndLoginsAreRefusedHoweverTheyAreReached) {
    // The machine's logins where the station's environment puts them, a machine Codex profile
    // whose home links its login, a profile home's login and a mesh file, and the workspace's
    // ways to them: links, hard links and the system's own /proc.
    namespace fs = std::filesystem;
    const fs::path home = dir.path() / "home", codex = dir.path() / "codex", claude = dir.path() / "claude-config";
    env = profiles::Env{{"HOME", home.string()}, {"CODEX_HOME", codex.string()}, {"CLAUDE_CONFIG_DIR", claude.string()}};
    const auto& data = config->data_dir;
    config->profiles[0].home = data / "homes/p1";
    config->profiles[1].home = data / "homes/p2";
    hub = make();
    for (const fs::path& d : {home / ".claude", codex, claude, data / "homes/p1", data / "homes/p2", data / "mesh"})
        fs::create_directories(d);
    for (const fs::path& f : {home / ".claude/.credentials.json", codex / "auth.json", claude / ".credentials.json",
                              data / "homes/p1/.credentials.json", data / "mesh/peers.json"})
        std::ofstream(f) << "secret";
    fs::create_symlink(codex / "auth.json", data / "homes/p2/auth.json");
    const auto row = add("s1");
    const fs::path work = row.workspace;
    std::ofstream(work / "report.txt") << "r";
    fs::create_directory_symlink("/proc/self", work / "me");
    fs::create_symlink(data / "homes/p2/auth.json", work / "codex-auth");
    fs::create_hard_link(data / "homes/p1/.credentials.json", work / "creds");
    fs::create_hard_link(data / "mesh/peers.json", work / "peers");
    fs::create_hard_link(work / "report.txt", work / "report-twin");
    thread("100.1", "s1");
    const auto chat = ok(store->open_thread("tovik", "TOVIK", "2.0", std::nullopt, std::string("ann"))).id;
    ok(store->join_thread(chat, "s1", "tovik"));

    const std::string system = "a live file of the system, never sent: ", own = "one of the station's own files, never sent: ";
    const std::pair<fs::path, std::string> refused[] = {
        {"/proc/self/environ", system},
        {"/proc/self/maps", system},
        {"/proc/self/cmdline", system},
        {fs::path("/proc/self/root") / work.relative_path() / "report.txt", system},
        {work / "me/environ", system},
        {data / "homes/p2/auth.json", own},
        {work / "codex-auth", own},
        {codex / "auth.json", own},
        {home / ".claude/.credentials.json", own},
        {claude / ".credentials.json", own},
        {work / "creds", own},
        {work / "peers", own},
    };
    for (const auto& [path, said] : refused) {
        // As a file of a Slack post, and as a local link in the built-in chat.
        auto as_file =
            run(chat_post(*hub, "s1", args(fmt::format(R"({{"to":"C1/100.1","text":"see","files":["{}"]}})", path.string()))));
        EXPECT_EQ(as_file ? "posted" : as_file.error().full(), said + path.string());
        auto as_link = run(chat_post(*hub, "s1", args(fmt::format(R"x({{"to":"TOVIK/2.0","text":"see [it]({})"}})x",
                                                                  path.string()))));
        EXPECT_EQ(as_link ? "posted" : as_link.error().full(), said + path.string());
    }
    EXPECT_TRUE(slack->posts().empty());
    EXPECT_TRUE(ok(store->messages_before(chat, std::nullopt, 10)).empty());

    for (const char* plain : {"report.txt", "report-twin"}) {
        auto said = run(chat_post(*hub, "s1", args(fmt::format(R"({{"to":"C1/100.1","text":"see","files":["{}"]}})", plain))));
        EXPECT_TRUE(said) << plain << ": " << said.error().full();
    }
    EXPECT_EQ(slack->posts().size(), 2u);
}

TEST_F(ChatPostFiles, PostedImagesGetTheirThumbHashAndThumbnail) {
    const auto row = add("s1");
    const auto id = thread("100.1", "s1");
    const std::string png = testing::png_of(testing::Pixels::noise(300, 200));
    ASSERT_GT(png.size(), thumbs::kSmallFile);
    std::ofstream(std::filesystem::path(row.workspace) / "shot.png", std::ios::binary) << png;
    auto said = run(chat_post(*hub, "s1", args(R"({"to":"C1/100.1","text":"see","files":["shot.png"]})")));
    ASSERT_TRUE(said) << said.error().full();
    auto last = ok(store->last_message(id));
    ASSERT_TRUE(last);
    ASSERT_EQ(last->attachments.size(), 1u);
    EXPECT_TRUE(last->attachments[0].thumbhash);
    const auto thumb = thumbs::dir(config->data_dir) / (thumbs::id_of(last->attachments[0].path) + ".jpg");
    // Made after the post, on the loop and the pool.
    EXPECT_TRUE(testing::eventually([&] {
        step();
        return std::filesystem::exists(thumb);
    }));
}

using EchoedArguments = testing::HubFixture;

TEST_F(EchoedArguments, AToolErrorRepeatsAHugeArgumentCut) {
    add("s1");
    thread("100.1", "s1");
    constexpr std::size_t kHuge = 1 << 20;
    const std::string huge(kHuge, 'x');
    const std::string huge_address = std::string(kHuge, 'C') + "/1.0";
    const std::string huge_ts = "1." + std::string(kHuge, '0');
    struct Case {
        const char* tool;
        bj::object args;
        std::string start;  // how the error begins
    } cases[] = {
        {"chat_post", {{"to", huge}, {"text", "x"}}, "to must look like CHANNEL/THREAD_TS, got \"xxx"},
        {"chat_post", {{"to", huge_address}, {"text", "x"}}, "CCC"},
        {"chat_post", {{"to", "C1/100.1"}, {"text", "x"}, {"kind", "all_done"}, {"done", "已合进 main 82f108a"},
                       {"about", huge_ts}},
         "about must be the ts of a message in C1/100.1 (or leave it out), got 1.000"},
        {"chat_post", {{"to", "C1/100.1"}, {"text", "x"}, {"kind", huge}}, "kind must be"},
        {"chat_post", {{"to", "C1/100.1"}, {"text", "x"}, {"files", bj::array{huge}}}, "no such file: xxx"},
        {"chat_state", {{"kind", "waiting"}, {"seconds", 60}, {"for", "the build"}, {"about", huge_ts}},
         "about must be the ts of a message"},
        {"chat_history", {{"to", "C1/100.1"}, {"before", huge_ts}}, "no message 1.000"},
        {"chat_read", {{"chat", huge}}, "\"xxx"},
        {"chat_read", {{"chat", huge_address}}, "no conversation CCC"},
        {"session_history", {{"chat", huge}}, "\"xxx"},
        {"slack_api", {{"method", "a." + std::string(kHuge, 'b')}}, "not a Slack method: \"a.bbb"},
    };
    using Tool = mcp::Operation<Hub>;
    const std::map<std::string, Tool> tools{
        {"chat_post", &hub::chat_post},           {"chat_state", &hub::chat_state},
        {"chat_history", &hub::chat_history},     {"chat_read", &hub::chat_read},
        {"session_history", &hub::session_history}, {"slack_api", &hub::slack_api}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.tool) + " " + std::string(c.start));
        auto said = run(tools.at(c.tool)(*hub, "s1", c.args));
        ASSERT_FALSE(said);
        // The agent sees the message.
        const std::string& message = said.error().message();
        EXPECT_TRUE(message.starts_with(c.start)) << message.substr(0, 200);
        EXPECT_LT(message.size(), 2000u);
        EXPECT_NE(message.find(" more characters)"), std::string::npos) << message.substr(0, 400);
    }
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
