// The agents' posting, reading and Slack tools, called through the real /mcp door by the
// official MCP SDK client, on a real store, the built-in chat and a Slack surface that speaks to
// the loopback Slack.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/json.hpp>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "hub/tools.hpp"
#include "chat/internal.hpp"
#include "chat/slack.hpp"
#include "config.hpp"
#include "door_thread.hpp"
#include "e2e_support.hpp"
#include "eventually.hpp"
#include "fake_slack.hpp"
#include "hub/hub.hpp"
#include "log_capture.hpp"
#include "mcp.hpp"
#include "process_run.hpp"
#include "session_row.hpp"
#include "store.hpp"
#include "temp_dir.hpp"

namespace orvane {
namespace {

namespace asio = boost::asio;
namespace bj = boost::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

using e2e::ok;

// One tool call as the SDK client reports it: the text and whether it is an error.
struct Said {
    std::string text;
    bool error = false;
};

class ChatTools : public ::testing::Test {
protected:
    ChatTools() {
        ::unsetenv("TOVIK_SLACK_API");
        ::setenv("ORVANE_SLACK_API", slack.base().c_str(), 1);
        store = ok(store::Store::open((dir.path() / "tovik.db").string()));
        config->data_dir = dir.path() / "data";
        config::Profile p;
        p.id = "p1";
        p.name = "First";
        p.runtimes = {RuntimeKind::claude};
        p.home = dir.path() / "home-p1";
        config->profiles = {p};
        // Both bots are in workspace T1.
        for (int i = 0; i < 2; ++i)
            slack.queue("auth.test", fakes::SlackAnswer::ok({{"team", "Team"}, {"team_id", "T1"}, {"user_id", "UB"}}));
        for (const char* connect : {"c1", "c2"}) {
            auto surface = ok(chat::slack::SlackSurface::create(io.get_executor(), pool, "xapp-1",
                                                                std::string("xoxb-") + connect, nullptr));
            ok(run(surface->refresh_identity()));
            surfaces[connect] = surface;
        }
        hub::Hub::Wiring wiring;
        wiring.executor = io.get_executor();
        wiring.config = [this] { return std::shared_ptr<const config::Config>(config); };
        wiring.store = store;
        wiring.chats = [this](std::string_view connect) -> std::shared_ptr<chat::ChatSurface> {
            if (down.contains(std::string(connect))) {
                ++looked_up_down;
                return nullptr;
            }
            auto found = surfaces.find(std::string(connect));
            return found == surfaces.end() ? nullptr : found->second;
        };
        wiring.internal_chat = std::make_shared<chat::internal::InternalChat>(
            std::make_shared<const chat::internal::Names>([](std::string_view id) { return std::string(id); }));
        wiring.link = [this](std::string_view key) -> std::optional<std::string> {
            if (!in_workspace) return std::nullopt;
            return "https://app.test/o/w1/s1/" + std::string(key);
        };
        wiring.pool = &pool;
        hub = hub::Hub::create(std::move(wiring));
        // The door serves on a thread of its own; the hub lives on `io`, so each tool call runs there.
        door.emplace(
            std::make_shared<const mcp::McpEndpoint>(store, testing::calls_on(io.get_executor(), hub::Hub::tools(hub))));
    }
    ~ChatTools() override {
        door.reset();
        work.reset();
        io.stop();
        runner.join();
        pool.join();
        ::unsetenv("ORVANE_SLACK_API");
    }

    template <class T>
    T run(asio::awaitable<T> a) {
        return asio::co_spawn(io, std::move(a), asio::use_future).get();
    }
    // Runs `f` on the loop, where the hub and the surfaces live, and gives its result.
    template <class F>
    auto on_loop(F f) {
        return asio::post(io, asio::use_future(std::move(f))).get();
    }

    // A session following the listed threads (channel, thread ts, connect); its token is "t-KEY".
    void session(const std::string& key, const std::string& connect,
                 const std::vector<std::tuple<std::string, std::string, std::string>>& threads = {}) {
        auto row = testing::session_row(key, connect);
        row.workspace = (dir.path() / ("w-" + key)).string();
        row.token = "t-" + key;
        fs::create_directories(row.workspace);
        ok(store->insert_session(row));
        for (const auto& [channel, ts, via] : threads) join(key, channel, ts, via);
    }
    std::int64_t join(const std::string& key, const std::string& channel, const std::string& ts,
                      const std::string& via) {
        auto surface = via == "tovik" ? std::string("tovik") : on_loop([&] { return hub->surface(via); });
        auto thread = ok(store->open_thread(surface, channel, ts, std::nullopt, key)).id;
        ok(store->join_thread(thread, key, via));
        return thread;
    }

    // The calls, in order, as session `key` through the SDK client.
    std::vector<Said> call(const std::string& key, const bj::array& calls) {
        testing::Launch launch;
        launch.args = {e2e::on_path("node"), (fs::path(ORVANE_E2E_DIR) / "mcp_sdk_calls.mjs").string()};
        launch.env = {{"MCP_URL", door->url()}, {"MCP_TOKEN", "t-" + key}, {"MCP_CALLS", bj::serialize(calls)}};
        auto out = testing::run(launch, 60s);
        if (out.status != 0) throw std::runtime_error(out.err + out.out);
        std::vector<Said> said;
        const auto results = bj::parse(out.out);
        for (const auto& r : results.as_array()) {
            const auto& o = r.as_object();
            Said s;
            s.text = std::string(o.at("content").as_array().at(0).at("text").as_string());
            if (const auto* e = o.if_contains("isError")) s.error = e->as_bool();
            said.push_back(std::move(s));
        }
        return said;
    }
    Said call_one(const std::string& key, const std::string& tool, const std::string& arguments) {
        return call(key, bj::array{bj::object{{"name", tool}, {"arguments", bj::parse(arguments)}}}).at(0);
    }

    testing::TempDir dir;
    fakes::FakeSlack slack;
    asio::thread_pool pool{2};
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
    std::thread runner{[this] { io.run(); }};
    std::shared_ptr<store::Store> store;
    std::shared_ptr<config::Config> config = std::make_shared<config::Config>();
    std::map<std::string, std::shared_ptr<chat::ChatSurface>> surfaces;
    // Connects whose surface is not running (loop only), and how often one was asked for.
    std::set<std::string> down;
    std::atomic<int> looked_up_down{0};
    bool in_workspace = true;
    std::shared_ptr<hub::Hub> hub;
    std::optional<testing::DoorThread> door;
};

struct Case {
    const char* name;
    const char* arguments;
    const char* answer;  // the whole answer, or its beginning when it ends in "…"
    bool error;
};

void expect_said(const Said& got, const Case& c) {
    std::string want = c.answer;
    if (want.ends_with("…"))
        EXPECT_TRUE(got.text.starts_with(want.substr(0, want.size() - std::string_view("…").size())))
            << c.name << ": " << got.text;
    else
        EXPECT_EQ(got.text, want) << c.name;
    EXPECT_EQ(got.error, c.error) << c.name << ": " << got.text;
}

TEST_F(ChatTools, ChatPostRefusesBeforeAnythingIsPosted) {
    session("s1", "c1", {{"C1", "100.1", "c1"}, {"TOVIK", "200.1", "tovik"}});
    std::string eleven = "[";
    for (int i = 0; i < 11; ++i) eleven += std::string(i ? "," : "") + "\"f" + std::to_string(i) + ".txt\"";
    eleven += "]";
    const std::string eleven_files = R"({"to":"TOVIK/200.1","text":"x","files":)" + eleven + "}";
    const Case cases[] = {
        {"withdraw with text", R"({"to":"C1/100.1","withdraw":"1.2","text":"hi"})",
         "withdraw uses only to and withdraw; post updates and record your ending separately", true},
        {"blank withdraw", R"({"withdraw":"  "})", "withdraw must be your question's message ts", true},
        {"need without kind", R"({"to":"C1/100.1","text":"hi","need":"a decision"})",
         "need goes only with kind \"need_human\"", true},
        {"card in a Slack thread", R"({"to":"C1/100.1","text":"pick","card":{"type":"text"}})",
         "cards (options, a text field) are shown only in orvane chats (TOVIK/…); in a Slack thread, write the "
         "choices or the question in the text and end with kind \"need_human\"",
         true},
        {"capital card type", R"({"to":"TOVIK/200.1","text":"?","card":{"type":"Text"}})",
         "unknown card type \"Text\": the types known are options, text", true},
        {"81-character placeholder",
         R"({"to":"TOVIK/200.1","text":"?","card":{"type":"text","placeholder":"ppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppp"}})",
         "a text card's placeholder is at most 80 characters: a hint of what to write", true},
        {"display name as assignee", R"({"to":"TOVIK/200.1","text":"?","card":{"type":"text","assignee":"Ann Lee"}})",
         "card.assignee must be the decision maker's email, not a display name", true},
        {"eleven files", eleven_files.c_str(), "at most 10 files per message", true},
        {"nothing to post", R"({"to":"TOVIK/200.1","text":"  "})", "text is empty", true},
        {"unknown thread", R"({"to":"C9/1.1","text":"hi"})",
         "C9/1.1 is not a conversation of this session. Its threads: TOVIK/200.1, C1/100.1", true},
    };
    bj::array calls;
    for (const auto& c : cases) calls.push_back(bj::object{{"name", "chat_post"}, {"arguments", bj::parse(c.arguments)}});
    auto said = call("s1", calls);
    ASSERT_EQ(said.size(), std::size(cases));
    for (std::size_t i = 0; i < said.size(); ++i) expect_said(said[i], cases[i]);
    EXPECT_EQ(slack.calls("chat.postMessage").size(), 0u);
    for (auto id : {1, 2}) EXPECT_EQ(ok(store->last_entry(id)), 0) << "thread " << id;
}

TEST_F(ChatTools, ChatPostIntoTheBuiltInChatStoresTheEntryAndItsCard) {
    session("s1", "c1", {{"TOVIK", "200.1", "tovik"}});
    session("s2", "c1", {{"TOVIK", "200.1", "tovik"}});
    // The other session gets the posts but starts no turn.
    on_loop([&] { hub->hold(hub::HoldReason::Station); });
    auto said = call("s1", bj::array{
        bj::object{{"name", "chat_post"},
                   {"arguments", bj::parse(R"({"to":"TOVIK/200.1","text":"Which one?",
                       "card":{"type":" text ","placeholder":"a name","assignee":"A@B.test","extra":1}})")}},
        bj::object{{"name", "chat_post"},
                   {"arguments", bj::parse(R"({"to":"TOVIK/200.1","text":"Shipped.","kind":"all_done",
                       "done":"merged into main as 82f108a5 and released","title":"Release of the login fix"})")}},
    });
    ASSERT_EQ(said.size(), 2u);
    EXPECT_FALSE(said[0].error) << said[0].text;
    EXPECT_EQ(said[0].text,
              "Posted to TOVIK/200.1. People can write their answer in the card's field; it reaches you as their "
              "message quoting this one, and anything they write in the chat instead is their answer too.");
    // No turn of s1 runs: the post keeps its kind, and no turn records the state.
    EXPECT_EQ(said[1].text,
              "Posted to TOVIK/200.1; no state recorded: this session is not running here, so no turn is there for the "
              "state to end. Titled the chat \"Release of the login fix\".");

    auto entries = ok(store->entries_before(1, std::nullopt, 10));
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].author, "s1");
    EXPECT_EQ(entries[0].author_kind, store::AuthorKind::Agent);
    ASSERT_TRUE(entries[0].card);
    EXPECT_EQ(*entries[0].card, bj::parse(R"({"type":"text","placeholder":"a name","assignee":"a@b.test"})"));
    EXPECT_EQ(entries[1].declared, "all_done");
    // The other session of the thread has both posts waiting; the poster has none.
    EXPECT_EQ(ok(store->pending_messages("s2")).size(), 2u);
    EXPECT_TRUE(ok(store->pending_messages("s1")).empty());
}

TEST_F(ChatTools, APostWaitsForItsConnectWhileTheStationStartsItsConnects) {
    session("s1", "c1", {{"C1", "100.1", "c1"}});
    slack.queue("chat.postMessage", fakes::SlackAnswer::ok({{"ts", "100.2"}}));
    const auto post = bj::parse(R"({"to":"C1/100.1","text":"Done."})").as_object();
    // As after a hand-over: the agent posts before the station has its connects back.
    on_loop([&] {
        down.insert("c1");
        hub->connects_starting(true);
    });
    auto posting = asio::co_spawn(io, chat_post(*hub, "s1", post), asio::use_future);
    ASSERT_TRUE(testing::eventually([&] { return looked_up_down.load() > 0; }, 30s));
    on_loop([&] {
        down.clear();
        hub->connects_starting(false);
    });
    auto posted = posting.get();
    ASSERT_TRUE(posted) << posted.error().full();
    EXPECT_EQ(slack.calls("chat.postMessage").size(), 1u);

    // Once the connects have started, a connect that is not running fails at once.
    on_loop([&] { down.insert("c1"); });
    auto refused = run(chat_post(*hub, "s1", post));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().full(), "connect c1 is not connected");
}

TEST_F(ChatTools, FilesThatSlackRefusesGoOutAsALinkInAWorkspace) {
    session("s1", "c1", {{"C1", "100.1", "c1"}});
    const auto file = dir.path() / "w-s1" / "chart.html";
    std::ofstream(file) << "<html></html>";
    const std::string post = R"({"to":"C1/100.1","text":"The chart","files":[")" + file.string() + R"("]})";

    // In a workspace: the text goes out again with a link to the files in the web app.
    slack.queue("files.getUploadURLExternal", fakes::SlackAnswer::error("missing_scope"));
    slack.queue("chat.postMessage", fakes::SlackAnswer::ok({{"ts", "100.2"}}));
    auto said = call_one("s1", "chat_post", post);
    EXPECT_EQ(said.text, "Posted to C1/100.1.");
    ASSERT_EQ(slack.calls("chat.postMessage").size(), 1u);
    auto sent = slack.calls("chat.postMessage").at(0);
    EXPECT_EQ(sent.field("thread_ts"), "100.1");
    EXPECT_EQ(sent.field("text"), "The chart\n\n<https://app.test/o/w1/s1/s1?file=chart.html|在 orvane 里查看图表>");
    auto stored = ok(store->entries_before(1, std::nullopt, 10));
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].text, "The chart\n\n[chart.html](chart.html)");

    // Out of a workspace: refused, nothing more posted.
    in_workspace = false;
    slack.queue("files.getUploadURLExternal", fakes::SlackAnswer::error("missing_scope"));
    said = call_one("s1", "chat_post", post);
    EXPECT_TRUE(said.error);
    EXPECT_EQ(said.text,
              "files cannot be shown from Slack until this station is in a orvane workspace; mention their paths in "
              "the text instead");
    EXPECT_EQ(slack.calls("chat.postMessage").size(), 1u);
}

TEST_F(ChatTools, SlackApiRefusesAppMethodsAndPassesOthersThrough) {
    session("s1", "c1");
    const Case cases[] = {
        {"app management", R"({"method":"admin.users.list"})",
         "admin.users.list is not for agents: it manages the Slack app itself", true},
        {"not a method", R"({"method":"x"})", "not a Slack method: \"x\"", true},
        {"params as an array", R"({"method":" conversations.replies ","params":[1,2]})", "{\"ok\":true}", false},
    };
    bj::array calls;
    for (const auto& c : cases) calls.push_back(bj::object{{"name", "slack_api"}, {"arguments", bj::parse(c.arguments)}});
    auto said = call("s1", calls);
    for (std::size_t i = 0; i < said.size(); ++i) expect_said(said[i], cases[i]);
    ASSERT_EQ(slack.calls("conversations.replies").size(), 1u);
    EXPECT_TRUE(slack.calls("conversations.replies")[0].fields.empty());
    EXPECT_EQ(slack.calls("conversations.replies")[0].token, "xoxb-c1");
}

TEST_F(ChatTools, SlackApiKeepsThreadsInStep) {
    testing::LogCapture logs;
    session("s1", "c1");
    // A post without thread_ts starts a thread keyed by the new message.
    slack.queue("chat.postMessage", fakes::SlackAnswer::ok({{"ts", "300.1"}, {"channel", "C3"}}));
    auto said = call_one("s1", "slack_api", R"({"method":"chat.postMessage","params":{"channel":"C3","text":"hi all"}})");
    EXPECT_FALSE(said.error) << said.text;
    auto thread = ok(store->thread_at("slack:T1", "C3", "300.1"));
    ASSERT_TRUE(thread);
    auto members = ok(store->thread_sessions(thread->id));
    ASSERT_EQ(members.size(), 1u);
    EXPECT_EQ(members[0].session, "s1");
    EXPECT_EQ(members[0].connect, "c1");
    auto entries = ok(store->entries_before(thread->id, std::nullopt, 10));
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].n, 1);
    EXPECT_EQ(entries[0].text, "hi all");
    int took_part = 0;
    for (const auto& l : logs.lines()) took_part += l.find("session took part in a thread through slack_api") != std::string::npos;
    EXPECT_EQ(took_part, 1);

    // A reaction on a reply of a thread that nobody follows joins the reply's thread, not one keyed
    // by the reply.
    session("s2", "c1");
    const auto surface = on_loop([&] { return hub->surface("c1"); });
    auto known = ok(store->open_thread(surface, "C4", "400.1", std::nullopt, std::nullopt)).id;
    ok(store->insert_message(store::NewMessage(known, "400.5", store::AuthorKind::Person, "U1", "a reply")));
    said = call_one("s2", "slack_api",
                    R"({"method":"reactions.add","params":{"channel":"C4","timestamp":"400.5","name":"eyes"}})");
    EXPECT_FALSE(said.error) << said.text;
    bool joined = false;
    for (const auto& m : ok(store->thread_sessions(known))) joined |= m.session == "s2";
    EXPECT_TRUE(joined);
    EXPECT_FALSE(ok(store->thread_at("slack:T1", "C4", "400.5")));
}

TEST_F(ChatTools, SlackApiGuardsAnotherSessionsThreadThroughEveryBot) {
    session("owner", "c1", {{"C5", "500.1", "c1"}});
    session("s1", "c1", {{"C6", "600.1", "c2"}});
    const Case cases[] = {
        {"through the same bot", R"({"method":"chat.update","params":{"channel":"C5","ts":"500.1","text":"changed"}})",
         "C5/500.1 is another session's conversation: this session cannot write there", true},
        {"through another bot",
         R"({"method":"chat.update","to":"C6/600.1","params":{"channel":"C5","ts":"500.1","text":"changed"}})",
         "C5/500.1 is another session's conversation: this session cannot write there", true},
        {"its own thread through that bot",
         R"({"method":"chat.update","to":"C6/600.1","params":{"channel":"C6","ts":"600.1","text":"changed"}})",
         "{\"ok\":true}", false},
    };
    bj::array calls;
    for (const auto& c : cases) calls.push_back(bj::object{{"name", "slack_api"}, {"arguments", bj::parse(c.arguments)}});
    auto said = call("s1", calls);
    for (std::size_t i = 0; i < said.size(); ++i) expect_said(said[i], cases[i]);
    ASSERT_EQ(slack.calls("chat.update").size(), 1u);
    EXPECT_EQ(slack.calls("chat.update")[0].field("channel"), "C6");
    EXPECT_EQ(slack.calls("chat.update")[0].token, "xoxb-c2");
}

TEST_F(ChatTools, SlackApiCutsLongAnswers) {
    session("s1", "c1");
    // {"ok":true,"x":"…"} of exactly 60,000 characters, then one more.
    const std::string head = R"({"ok":true,"x":")";
    const std::string body = head + std::string(60'000 - head.size() - 2, 'a') + "\"}";
    slack.queue("conversations.history", fakes::SlackAnswer::raw(200, body));
    slack.queue("conversations.history", fakes::SlackAnswer::raw(200, head + std::string(60'000 - head.size() - 1, 'a') + "\"}"));
    auto said = call("s1", bj::array{
        bj::object{{"name", "slack_api"}, {"arguments", bj::parse(R"({"method":"conversations.history"})")}},
        bj::object{{"name", "slack_api"}, {"arguments", bj::parse(R"({"method":"conversations.history"})")}},
    });
    ASSERT_EQ(said.size(), 2u);
    EXPECT_EQ(said[0].text, body);
    EXPECT_EQ(said[1].text.size(), 60'000 + std::string("… (cut at 60000 characters; ask for less, e.g. a smaller limit)").size());
    EXPECT_TRUE(said[1].text.ends_with("\"… (cut at 60000 characters; ask for less, e.g. a smaller limit)"));
}

TEST_F(ChatTools, ChatListAnswersEmptyUnmatchedAndLimited) {
    session("s1", "c1");
    EXPECT_EQ(call_one("s1", "chat_list", "{}").text, "No conversations on this station.");
    // The chat without messages is older than the Slack thread's last message.
    join("s1", "TOVIK", "200.1", "tovik");
    auto a = join("s1", "C1", "100.1", "c1");
    ok(store->insert_message(store::NewMessage(a, "100.2", store::AuthorKind::Person, "U1", "Deploy  the\nbuild")));
    const Case cases[] = {
        {"no match", R"({"query":"Nothing Here"})", "No conversation matches \"nothing here\".", false},
        {"limit 0", R"({"limit":0})", "- C1/100.1 (Slack thread) \"Deploy the build\"\n  agents: s1 (you); last message …",
         false},
        {"query", R"({"query":"DEPLOY"})", "- C1/100.1 (Slack thread) …", false},
        {"limit x", R"({"limit":"x"})", "- C1/100.1 (Slack thread) …", false},
    };
    bj::array calls;
    for (const auto& c : cases) calls.push_back(bj::object{{"name", "chat_list"}, {"arguments", bj::parse(c.arguments)}});
    auto said = call("s1", calls);
    for (std::size_t i = 0; i < said.size(); ++i) expect_said(said[i], cases[i]);
    EXPECT_TRUE(said[1].text.ends_with(": Deploy the build\n(1 more; raise limit or narrow query)")) << said[1].text;
    EXPECT_EQ(std::count(said[3].text.begin(), said[3].text.end(), '\n'), 3) << said[3].text;
    EXPECT_NE(said[3].text.find("- TOVIK/200.1 (orvane chat) \"(untitled)\""), std::string::npos) << said[3].text;
}

TEST_F(ChatTools, ChatReadOfASessionReadsItsHomeAndNotesTheOthers) {
    session("s1", "c1");
    session("reader", "c1");
    auto home = ok(store->open_thread_of("tovik", "TOVIK", "200.1", std::nullopt, "s1", "s1")).id;
    ok(store->join_thread(home, "s1", "tovik"));
    ok(store->insert_message(store::NewMessage(home, "200.2", store::AuthorKind::Person, "ann", "hello home")));
    join("s1", "C1", "100.1", "c1");
    join("s1", "C2", "110.1", "c1");
    auto said = call_one("reader", "chat_read", R"({"chat":"s1"})");
    EXPECT_FALSE(said.error) << said.text;
    EXPECT_TRUE(said.text.starts_with("Conversation TOVIK/200.1; its agents: s1.\n")) << said.text;
    EXPECT_NE(said.text.find("hello home"), std::string::npos) << said.text;
    EXPECT_TRUE(said.text.ends_with(
        "\n\n(Session s1 also takes part in C2/110.1, C1/100.1; read them with chat_read chat=<address>.)"))
        << said.text;
    auto blank = call_one("reader", "chat_read", R"({"chat":"   "})");
    EXPECT_TRUE(blank.error);
    EXPECT_TRUE(blank.text.starts_with("chat is required: ")) << blank.text;
}

TEST_F(ChatTools, SessionHistoryShowsTheWindowOfAHistoryLink) {
    session("s1", "c1", {{"C1", "100.1", "c1"}});
    ok(store->update_session("UPDATE sessions SET runtime_session_id = ?1 WHERE key = ?2", {std::string("run-1"), std::string("s1")}, "s1"));
    const auto projects = dir.path() / "home-p1" / "projects" / "w";
    fs::create_directories(projects);
    std::ofstream lines(projects / "run-1.jsonl");
    for (int i = 0; i < 130; ++i)
        lines << R"({"type":"assistant","timestamp":"2026-01-01T00:00:00Z","message":{"content":[{"type":"text","text":"step )"
              << i << R"("}]}})" << "\n";
    lines.close();
    auto said = call("s1", bj::array{
        bj::object{{"name", "session_history"},
                   {"arguments", bj::parse(R"({"chat":"see https://app.test/x?history=s1&entry=100","limit":40})")}},
        bj::object{{"name", "session_history"}, {"arguments", bj::parse(R"({"chat":"C1/100.1","before":0})")}},
        bj::object{{"name", "session_history"}, {"arguments", bj::parse(R"({"chat":"nobody"})")}},
    });
    ASSERT_EQ(said.size(), 3u);
    EXPECT_TRUE(said[0].text.starts_with("Session s1 (claude): entries #81–#120 of 130. Older ones: before=81.\n\n"))
        << said[0].text;
    EXPECT_EQ(said[1].text, "Session s1 has 130 entries of execution history; none before #0.");
    EXPECT_TRUE(said[2].error);
    EXPECT_EQ(said[2].text,
              "\"nobody\" is not a chat of this station: give a chat's link, a thread address (CHANNEL/THREAD_TS) or a "
              "session key; chat_list lists them");
}

}  // namespace
}  // namespace orvane
