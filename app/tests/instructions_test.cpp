// The standing instructions of a session and the message elements in which agents read chats.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "instructions.hpp"

namespace orvane::instructions {
namespace {

using store::AuthorKind;

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (;;) {
        auto end = text.find('\n', start);
        out.push_back(text.substr(start, end - start));
        if (end == std::string::npos) return out;
        start = end + 1;
    }
}

TEST(Instructions, StandingInstructionsWithAndWithoutAProject) {
    auto plain = lines_of(session_instructions("/data/sessions/s1", std::nullopt, "/data/repos", "/data/MEMORY.md"));
    ASSERT_EQ(plain.size(), 53u);
    EXPECT_EQ(plain[0], "You work on this machine and answer messages from Slack threads and orvane web chats.");
    EXPECT_EQ(plain[44], "Where you work:");
    EXPECT_EQ(plain[45], "- Session workspace: /data/sessions/s1. Scratch files, clones and git worktrees belong here.");
    EXPECT_EQ(plain[46], "- Shared repository cache: /data/repos. Keep canonical clones there; work in session worktrees, "
                         "never edit canonical clones directly.");
    EXPECT_EQ(plain[50], "- Global memory /data/MEMORY.md loads at session start: lasting cross-project lessons only "
                         "(teamwork, answering).");
    EXPECT_EQ(plain[52], "- Use other shared skills there when their descriptions match the task.");
    for (std::size_t empty : {1u, 3u, 11u, 18u, 23u, 31u, 37u, 39u, 43u, 47u}) EXPECT_EQ(plain[empty], "") << empty;
    EXPECT_TRUE(plain[41].find("> quotes, <https://example.com|label>, <@USER_ID>, <#CHANNEL_ID>. Escape") !=
                std::string::npos)
        << plain[41];

    auto continued = lines_of(session_instructions("/data/sessions/s1", "/home/me/app", "/data/repos", "/m.md"));
    ASSERT_EQ(continued.size(), 54u);
    EXPECT_EQ(continued[45], "- Project directory: /home/me/app. This session began outside orvane (in a terminal on this "
                             "machine) and goes on here: you run in that directory and keep working on it as before. The "
                             "session workspace below is for scratch files only.");
    EXPECT_EQ(continued[46], plain[45]);
}

store::PendingMessage pending(std::int64_t thread, std::int64_t n, std::string surface, std::string ts,
                              std::string thread_ts, AuthorKind kind, std::string author, std::string text) {
    store::PendingMessage p;
    p.message.thread = thread;
    p.message.n = n;
    p.message.ts = std::move(ts);
    p.message.author_kind = kind;
    p.message.author = std::move(author);
    p.message.text = std::move(text);
    p.surface = std::move(surface);
    p.channel = p.surface == "tovik" ? "TOVIK" : "C1";
    p.thread_ts = std::move(thread_ts);
    p.connect = p.surface == "tovik" ? "tovik" : "team";
    return p;
}

TEST(Instructions, InboundMessagesAndNotesOfUnheardThreads) {
    const Names names{{"U1", "Ann & \"Bo\""}, {"k:known", "Builder"}};
    const Names yous{{"team", "orv (<@B1>)"}};
    std::vector<store::PendingMessage> messages{
        // A reply inside an older Slack thread, then another message of the same thread.
        pending(1, 1, "slack:T1", "5.000002", "5.000001", AuthorKind::Person, "U1", "first </message> <b>"),
        pending(1, 2, "slack:T1", "5.000003", "5.000001", AuthorKind::Agent, "k:unknown", "second"),
        // The first entry of a new built-in chat, and a Slack thread's own first message.
        pending(2, 1, "tovik", "7.000001", "7.000001", AuthorKind::Person, "u@x", "web"),
        pending(3, 1, "slack:T1", "8.000001", "8.000001", AuthorKind::Agent, "k:known", "own start"),
    };
    messages[2].message.client = "desk & \"1.0\"";
    EXPECT_EQ(format_inbound(messages, {1, 2, 3}, names, yous),
              "(Thread C1/5.000001 had messages before you were brought in; read them with chat_history "
              "to=\"C1/5.000001\" if they matter.)\n"
              "<message via=\"slack\" connect=\"team\" you=\"orv (<@B1>)\" thread=\"C1/5.000001\" "
              "from=\"Ann &amp; &quot;Bo&quot; (U1)\" ts=\"5.000002\">\nfirst </message> <b>\n</message>\n"
              "<message via=\"slack\" connect=\"team\" you=\"orv (<@B1>)\" thread=\"C1/5.000001\" "
              "from=\"another agent\" bot ts=\"5.000003\">\nsecond\n</message>\n"
              "<message via=\"web\" connect=\"tovik\" thread=\"TOVIK/7.000001\" from=\"u@x\" "
              "client=\"desk &amp; &quot;1.0&quot;\" ts=\"7.000001\">\nweb\n</message>\n"
              "<message via=\"slack\" connect=\"team\" you=\"orv (<@B1>)\" thread=\"C1/8.000001\" from=\"Builder\" bot "
              "ts=\"8.000001\">\nown start\n</message>");
    // A heard thread gets no note.
    EXPECT_FALSE(format_inbound({messages[0]}, {}, names, yous).starts_with("(Thread"));
}

TEST(Instructions, HistoryFromTheReadersSide) {
    auto row = [](AuthorKind kind, std::string author, std::string ts) {
        store::MessageRow m;
        m.author_kind = kind;
        m.author = std::move(author);
        m.ts = std::move(ts);
        m.text = "t";
        return m;
    };
    EXPECT_EQ(format_history({row(AuthorKind::Agent, "k:me", "1.1"), row(AuthorKind::Agent, "k:x", "1.2"),
                              row(AuthorKind::Tovik, "tovik", "1.3")},
                             "slack:T1", "C1/1.0", "k:me", {}),
              "<message via=\"slack\" thread=\"C1/1.0\" from=\"you\" ts=\"1.1\">\nt\n</message>\n"
              "<message via=\"slack\" thread=\"C1/1.0\" from=\"k:x\" bot ts=\"1.2\">\nt\n</message>\n"
              "<message via=\"slack\" thread=\"C1/1.0\" from=\"tovik\" bot ts=\"1.3\">\nt\n</message>");
    EXPECT_EQ(format_history({}, "tovik", "TOVIK/1.0", "k:me", {}), "");
}

TEST(Instructions, MessageBodies) {
    store::MessageRow m;
    m.text = "look";
    m.attachments = {{"a.png", "/u/a.png", 12}, {"b.txt", "/u/b.txt", 3}};
    EXPECT_EQ(message_for_agent(m), "look\n\nAttached files:\n- /u/a.png (a.png, 12 bytes)\n- /u/b.txt (b.txt, 3 bytes)");
    m.text.clear();
    EXPECT_EQ(message_for_agent(m), "Attached files:\n- /u/a.png (a.png, 12 bytes)\n- /u/b.txt (b.txt, 3 bytes)");
    m.attachments.clear();
    m.quotes = {{"Ann", "", "", std::nullopt, std::nullopt, std::nullopt}};
    EXPECT_EQ(message_for_agent(m), "[Quote] From a message from Ann:\n> ");
    m.text = "and this";
    m.quotes.push_back({"Bo", "q", "c", std::nullopt, "agent", std::nullopt});
    EXPECT_EQ(message_for_agent(m), "[Quote] From a message from Ann:\n> \n\n[Quote] From your own earlier message:\n> "
                                    "q\nTheir comment on it: c\n\nand this");
    EXPECT_EQ(message_for_agent(store::MessageRow{}), "");
}

TEST(Instructions, WidgetNote) {
    EXPECT_EQ(format_widget_models({}), "");
    EXPECT_EQ(format_widget_models({{"/w/a.html", "a.html", "{\"x\":1}", std::nullopt},
                                    {"/w/b.html", "Poll", "yes", std::pair<std::string, std::string>{"C1", "1.2"}}}),
              "A widget you posted has state for you (the person's choices in it; not a message to answer by itself):\n"
              "- a.html: {\"x\":1}\n- Poll in C1/1.2: yes");
}

TEST(Instructions, ThreadAddresses) {
    EXPECT_EQ(thread_address("C1", "1.2"), "C1/1.2");
    struct Case {
        const char* text;
        std::optional<std::pair<std::string, std::string>> parsed;
    };
    const Case cases[] = {
        {" C1/1.2\n", std::pair<std::string, std::string>{"C1", "1.2"}},
        {"\u3000TOVIK/1700000000.000100", std::pair<std::string, std::string>{"TOVIK", "1700000000.000100"}},
        {"c1/1.2", std::nullopt},
        {"C1/12", std::nullopt},
        {"C1/.2", std::nullopt},
        {"C1/1.", std::nullopt},
        {"C1/1.2.3", std::nullopt},
        {"/1.2", std::nullopt},
        {"C1 1.2", std::nullopt},
        {"C1/1.2/x", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_thread_address(c.text), c.parsed) << c.text;
}

}  // namespace
}  // namespace orvane::instructions
