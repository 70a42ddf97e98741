// The chat_read tool: the messages of any conversation on this station.
#include <boost/json/value.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <fmt/format.h>

#include "base/blocking.hpp"
#include "base/clock.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "config.hpp"
#include "hub/hub.hpp"
#include "hub/links.hpp"
#include "hub/reading.hpp"
#include "hub/render.hpp"
#include "hub/text.hpp"
#include "hub/tools.hpp"
#include "instructions.hpp"
#include "store.hpp"
#include "transcript.hpp"
#include "unicode.hpp"

namespace orvane::hub {

namespace bj = boost::json;

boost::asio::awaitable<Result<std::string>> chat_read(Hub& hub, std::string key, bj::object args) {
    auto named_chat = hub.named(text_of_arg(args, "chat"));
    if (!named_chat) co_return fail(std::move(named_chat.error()));
    store::ThreadWithConnect at;
    std::string note;
    if (named_chat->session) {
        const auto& session = *named_chat->session;
        auto own = hub.session_thread_of(session);
        if (!own) co_return fail(std::move(own.error()));
        at = std::move(*own);
        auto all = hub.store()->session_threads(session);
        if (!all) co_return fail(std::move(all.error()));
        std::vector<std::string> others;
        for (const auto& t : *all)
            if (t.thread.id != at.thread.id)
                others.push_back(instructions::thread_address(t.thread.channel, t.thread.thread_ts));
        if (!others.empty())
            note = fmt::format("\n\n(Session {} also takes part in {}; read them with chat_read chat=<address>.)",
                               session, text::join(others, ", "));
    } else {
        at.thread = std::move(*named_chat->thread);
    }
    auto members = hub.store()->thread_sessions(at.thread.id);
    if (!members) co_return fail(std::move(members.error()));
    if (!named_chat->session && !members->empty()) at.connect = members->front().connect;
    const auto address = instructions::thread_address(at.thread.channel, at.thread.thread_ts);
    auto messages = co_await hub.earlier_messages(at.thread, key, at.connect, address, args);
    if (!messages) co_return fail(std::move(messages.error()));
    std::vector<std::string> keys;
    for (const auto& m : *members) keys.push_back(m.session);
    co_return fmt::format("Conversation {}; its agents: {}.\n{}{}", address,
                          keys.empty() ? std::string("none") : text::join(keys, ", "), *messages, note);
}
namespace tools {

namespace {

bj::object chat_read_schema() {
    bj::object p;
    p.emplace("chat", typed("string", "The chat: its link as people give it (…/chats/<key>, "
                                      "…/o/<workspace>/<station>/<key>), a thread address CHANNEL/THREAD_TS, or a "
                                      "session key (reads that session's chat)."));
    p.emplace("before", typed("string", kBefore));
    p.emplace("limit", bounded(1, 200, "Default 30."));
    return object_schema(std::move(p), names({"chat"}));
}

}  // namespace

mcp::Tool chat_read(std::weak_ptr<Hub> hub) {
    mcp::About about{.name = "chat_read",
                     .description = "Read the messages of any conversation on this station, not only your own, oldest first: the "
                                    "chat people refer to by its link.",
                     .schema = chat_read_schema()};
    return mcp::bind(hub, std::move(about), &orvane::hub::chat_read);
}

}  // namespace tools

}  // namespace orvane::hub
