// The hub's agent tools as agents see them: names, descriptions and input schemas word for word,
// each schema's keys in the order written here, and handlers that hold the hub weakly.
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <fmt/format.h>

#include "hub/hub.hpp"
#include "mcp.hpp"

namespace orvane::hub {

namespace asio = boost::asio;
namespace bj = boost::json;

// Names of their own: in a unity build this file shares its translation unit with others.
namespace tool_table {

using Operation = asio::awaitable<Result<std::string>> (Hub::*)(std::string, bj::object);

asio::awaitable<Result<std::string>> call(std::weak_ptr<Hub> weak, Operation op, std::string key, bj::object args) {
    auto hub = weak.lock();
    if (!hub) co_return fail("the station is shutting down");
    // Named: see base/gcc12_await.hpp.
    auto run = ((*hub).*op)(std::move(key), std::move(args));
    co_return co_await std::move(run);
}

mcp::Tool tool(const std::weak_ptr<Hub>& hub, std::string_view name, std::string_view description, bj::object schema,
               Operation op) {
    mcp::Tool t;
    t.name = name;
    t.description = description;
    t.input_schema = std::move(schema);
    t.handler = [hub, op](std::string key, bj::object args) { return call(hub, op, std::move(key), std::move(args)); };
    return t;
}

bj::array names(std::initializer_list<std::string_view> list) {
    bj::array out;
    for (auto n : list) out.emplace_back(n);
    return out;
}

bj::object typed(std::string_view type, std::string_view description) {
    return bj::object{{"type", type}, {"description", description}};
}

// {"type", "properties", ["required",] "additionalProperties": false}
bj::object object_schema(bj::object properties, std::optional<bj::array> required) {
    bj::object o;
    o.emplace("type", "object");
    o.emplace("properties", std::move(properties));
    if (required) o.emplace("required", std::move(*required));
    o.emplace("additionalProperties", false);
    return o;
}

bj::object bounded(std::int64_t minimum, std::optional<std::int64_t> maximum, std::string_view description) {
    bj::object o;
    o.emplace("type", "integer");
    o.emplace("minimum", minimum);
    if (maximum) o.emplace("maximum", *maximum);
    o.emplace("description", description);
    return o;
}

bj::object with_items(std::string_view description, bj::value items) {
    bj::object o{{"type", "array"}, {"description", description}};
    o.emplace("items", std::move(items));
    return o;
}

constexpr std::string_view kTo = "CHANNEL/THREAD_TS: the thread attribute of the message you are answering.";
constexpr std::string_view kNeed =
    "For need_human (required): what the person has to give, do or decide, in one sentence in the language people "
    "use there (e.g. 要 Stripe 的测试 key, 选统计口径); to verify something, where, how and what to look at; work of "
    "yours still running, after the ask (e.g. 选统计口径；CI 还在跑).";
constexpr std::string_view kDone =
    "Advice, recommendations and proposed options awaiting the user’s decision require need_human, not all_done. For "
    "all_done (required): why nothing in the chat is left, so people can trust it, in the language they use there: "
    "what was finished and where it landed or how it was confirmed, naming the evidence (a commit, a release, a "
    "person's confirmation, the answer given), e.g. 已合进 main 82f108a5，测试版 1389 已发，你确认过滑动可以. Not just "
    "做完了 or done: that is refused.";
constexpr std::string_view kBefore = "Only messages older than this message ts.";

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

bj::object slack_api_schema() {
    bj::object params = typed("object", "Its arguments as Slack documents them (blocks and other structures as JSON "
                                        "values).");
    params.emplace("additionalProperties", true);
    bj::object p;
    p.emplace("method", typed("string", "The Web API method, e.g. \"conversations.replies\"."));
    p.emplace("params", std::move(params));
    p.emplace("to", typed("string", "CHANNEL/THREAD_TS of one of your Slack conversations: whose bot to call as. "
                                    "Default: this session's own connect."));
    return object_schema(std::move(p), names({"method"}));
}

bj::object chat_state_schema() {
    bj::object kind{{"type", "string"}};
    kind.emplace("enum", names({"all_done", "need_human", "waiting"}));
    bj::object seconds{{"type", "integer"}};
    seconds.emplace("minimum", 10);
    seconds.emplace("maximum", 3600);
    seconds.emplace("description", "For waiting: your estimate of how long until the work brings you back. If nothing "
                                   "has by then, you are asked again (not while a watch of yours runs: job_start with "
                                   "watch).");
    bj::object p;
    p.emplace("kind", std::move(kind));
    p.emplace("need", typed("string", kNeed));
    p.emplace("about", typed("string", "Optional: the ts of the message in your conversation the state is about "
                                       "(all_done: the one with the result; need_human: the one that asks, by default "
                                       "the card still waiting; waiting: the one saying what you started). People's "
                                       "lists jump to it."));
    p.emplace("done", typed("string", kDone));
    p.emplace("seconds", std::move(seconds));
    p.emplace("for", typed("string", "For waiting (required): what you wait for, in a few words people read under "
                                     "your name, in the language they use there (e.g. 安卓滑动测试在模拟器上跑完)."));
    return object_schema(std::move(p), names({"kind"}));
}

bj::object chat_history_schema() {
    bj::object p;
    p.emplace("to", typed("string", kTo));
    p.emplace("before", typed("string", kBefore));
    p.emplace("limit", bounded(1, 200, "Default 30."));
    return object_schema(std::move(p), names({"to"}));
}

bj::object chat_list_schema() {
    bj::object p;
    p.emplace("query", typed("string", "Only conversations whose title, last message or agents contain this "
                                       "(case-insensitive)."));
    p.emplace("limit", bounded(1, 100, "Default 20."));
    return object_schema(std::move(p), std::nullopt);
}

bj::object chat_read_schema() {
    bj::object p;
    p.emplace("chat", typed("string", "The chat: its link as people give it (…/chats/<key>, "
                                      "…/o/<workspace>/<station>/<key>), a thread address CHANNEL/THREAD_TS, or a "
                                      "session key (reads that session's chat)."));
    p.emplace("before", typed("string", kBefore));
    p.emplace("limit", bounded(1, 200, "Default 30."));
    return object_schema(std::move(p), names({"chat"}));
}

bj::object session_history_schema() {
    bj::object p;
    p.emplace("chat", typed("string", "Whose: a session key, a chat's link (…/chats/<key>, …/o/…/<key>, or an "
                                      "execution history link with ?history=<key>&entry=<n>, which shows the entries "
                                      "around n), or a thread address CHANNEL/THREAD_TS with one agent."));
    p.emplace("before", bounded(0, std::nullopt, "Only entries before #before (the reply says where older ones "
                                                 "start)."));
    p.emplace("limit", bounded(1, 200, "Default 40."));
    p.emplace("max_chars", bounded(100, 4000, "Each entry cut to this many characters. Default 1500."));
    return object_schema(std::move(p), names({"chat"}));
}

}  // namespace tool_table

std::vector<mcp::Tool> Hub::tools(std::weak_ptr<Hub> hub) {
    using namespace tool_table;
    std::vector<mcp::Tool> out;
    out.reserve(7);
    out.push_back(tool(hub, "chat_post",
                       "Post a message to one of your conversations: in Slack's formatting (mrkdwn) for a Slack "
                       "thread, Markdown for a orvane chat. Users always have a chat input box and can reply freely. "
                       "An optional card can make a real decision easier: concrete options to pick from, or a field to "
                       "write in; do not add filler options or create unnecessary questions. A post that ends your "
                       "turn says how with kind: all_done (nothing in the chat is left unfinished: done says why, with "
                       "the evidence) or need_human (a person has to give, do or decide something: need says what; "
                       "after posting a card, this is how the turn ends).",
                       chat_post_schema(), &Hub::chat_post));
    out.push_back(tool(hub, "slack_api",
                       "Call any Slack Web API method as your Slack bot, e.g. conversations.history, users.info, "
                       "reactions.add, chat.update, conversations.open then chat.postMessage for a direct message. "
                       "Writes in a thread another session takes part in are refused; posting in a thread nobody else "
                       "is in, or a new message, makes that thread one of your conversations (its replies come to "
                       "you). Prefer chat_post to answer the thread you are working in.",
                       slack_api_schema(), &Hub::slack_api));
    out.push_back(tool(hub, "chat_state",
                       "Record how this turn ends without posting another message: all_done (nothing in the chat is "
                       "left unfinished: done says why, with the evidence), need_human (a person has to give, do or "
                       "decide something, a card you posted included: need says what) or waiting (only for work you "
                       "started that brings you back on its own, such as CI, a build, a job: for says what; waiting on "
                       "a person is need_human).",
                       chat_state_schema(), &Hub::chat_state));
    out.push_back(tool(hub, "chat_history",
                       "Read earlier messages of one of your conversations, oldest first, your own posts included.",
                       chat_history_schema(), &Hub::chat_history));
    out.push_back(tool(hub, "chat_list",
                       "List the conversations on this station (orvane chats and Slack threads), the latest first: "
                       "each with its address, title, agents (session keys) and last message. Use it to find a chat "
                       "people refer to.",
                       chat_list_schema(), &Hub::chat_list));
    out.push_back(tool(hub, "chat_read",
                       "Read the messages of any conversation on this station, not only your own, oldest first: the "
                       "chat people refer to by its link.",
                       chat_read_schema(), &Hub::chat_read));
    out.push_back(tool(hub, "session_history",
                       "Read a session's execution history, as the pages show it: what its agent thought, the tools it "
                       "called and what they returned, numbered #0 onwards. The latest entries unless before is given.",
                       session_history_schema(), &Hub::session_history));
    return out;
}

}  // namespace orvane::hub
