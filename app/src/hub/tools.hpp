#pragma once
// What the agent tools' files share: the pieces their input schemas are built from (mcp.hpp's),
// the texts several schemas repeat, and the tools' operations, each in the file of its tool.
#include <boost/asio/awaitable.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <string>
#include <string_view>

#include "base/error.hpp"
#include "mcp.hpp"

namespace orvane::hub {

class Hub;

// The tools' operations: (the hub, the calling session's key, the call's arguments) → the answer
// for the agent.
boost::asio::awaitable<Result<std::string>> chat_post(Hub& hub, std::string key, boost::json::object args);
boost::asio::awaitable<Result<std::string>> slack_api(Hub& hub, std::string key, boost::json::object args);
boost::asio::awaitable<Result<std::string>> chat_state(Hub& hub, std::string key, boost::json::object args);
boost::asio::awaitable<Result<std::string>> chat_history(Hub& hub, std::string key, boost::json::object args);
boost::asio::awaitable<Result<std::string>> chat_list(Hub& hub, std::string key, boost::json::object args);
boost::asio::awaitable<Result<std::string>> chat_read(Hub& hub, std::string key, boost::json::object args);
boost::asio::awaitable<Result<std::string>> session_history(Hub& hub, std::string key, boost::json::object args);

}  // namespace orvane::hub

namespace orvane::hub::tools {

using mcp::bounded;
using mcp::names;
using mcp::object_schema;
using mcp::typed;
using mcp::with_items;

// The texts that several tools' schemas give word for word.
inline constexpr std::string_view kTo = "CHANNEL/THREAD_TS: the thread attribute of the message you are answering.";
inline constexpr std::string_view kNeed =
    "For need_human (required): what the person has to give, do or decide, in one sentence in the language people "
    "use there (e.g. 要 Stripe 的测试 key, 选统计口径); to verify something, where, how and what to look at; work of "
    "yours still running, after the ask (e.g. 选统计口径；CI 还在跑).";
inline constexpr std::string_view kDone =
    "Advice, recommendations and proposed options awaiting the user’s decision require need_human, not all_done. For "
    "all_done (required): why nothing in the chat is left, so people can trust it, in the language they use there: "
    "what was finished and where it landed or how it was confirmed, naming the evidence (a commit, a release, a "
    "person's confirmation, the answer given), e.g. 已合进 main 82f108a5，测试版 1389 已发，你确认过滑动可以. Not just "
    "做完了 or done: that is refused.";
inline constexpr std::string_view kBefore = "Only messages older than this message ts.";

}  // namespace orvane::hub::tools
