// The slack_api tool: the agents' passage to Slack's Web API as their bot, keeping the station's threads in step
// with what the agent writes there.
#include <boost/json/value.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <span>

#include "base/json.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "hub/hub.hpp"
#include "hub/reading.hpp"
#include "hub/text.hpp"
#include "hub/tools.hpp"
#include "store.hpp"
#include "unicode.hpp"

namespace orvane::hub {

namespace bj = boost::json;

namespace {

// Methods that write into a thread; a longer name with one of these beginnings counts too.
constexpr std::string_view kThreadWriting[] = {
    "chat.postMessage", "chat.postEphemeral", "chat.scheduleMessage", "chat.update",
    "chat.delete",      "chat.meMessage",     "reactions.add",        "reactions.remove",
    "pins.add",         "pins.remove",        "files.completeUploadExternal", "assistant.threads.",
};

// Methods that act on a message that exists: the thread they touch is the message's own.
constexpr std::string_view kOnAMessage[] = {"chat.update", "chat.delete", "reactions.", "pins."};

// Slack reads method names in any letter case, so they are compared lower-cased (`folded`).
bool begins_with_one_of(std::string_view folded, std::span<const std::string_view> prefixes) {
    return std::ranges::any_of(prefixes, [&](std::string_view p) { return folded.starts_with(unicode::lower(p)); });
}

// Methods that manage the app itself.
bool refused_method(std::string_view folded) {
    return folded.starts_with("admin.") || folded.starts_with("apps.") || folded.starts_with("oauth.") ||
           folded == "auth.revoke";
}

std::optional<std::string> string_param(const bj::object& params, std::string_view name) {
    const auto* v = params.if_contains(name);
    if (!v || !v->is_string()) return std::nullopt;
    return std::string(v->as_string());
}

constexpr std::string_view kNoSlack = "this session has no Slack connect: give to= one of your Slack conversations";

}  // namespace

std::string cut_answer(std::string text) {
    if (utf8::count_chars(text) <= kLongestAnswer) return text;
    auto kept = std::string(utf8::first_chars(text, kLongestAnswer));
    return kept + fmt::format("… (cut at {} characters; ask for less, e.g. a smaller limit)", kLongestAnswer);
}

boost::asio::awaitable<Result<std::string>> Hub::slack_api(std::string key, bj::object args) {
    const std::string method(text::trim(text_of_arg(args, "method")));
    bj::object params;
    if (const auto* p = args.if_contains("params"); p && p->is_object()) params = p->as_object();
    const bj::value* to = nullptr;
    if (const auto* t = args.if_contains("to"); t && t->is_string() && !t->as_string().empty()) to = t;

    std::optional<std::string> connect;
    if (to) {
        auto thread = target(key, to);
        if (!thread) co_return fail(std::move(thread.error()));
        connect = thread->connect;
    }
    if (!is_slack_method(method)) {
        std::string quoted;
        orvane::json::append_string(quoted, text::echo(method));
        co_return fail("not a Slack method: " + quoted);
    }
    const std::string folded = unicode::lower(method);
    if (refused_method(folded))
        co_return fail(text::echo(method) + " is not for agents: it manages the Slack app itself");
    if (!connect) {
        auto row = store_->get_session(key);
        if (!row) co_return fail(std::move(row.error()));
        if (!*row) co_return fail(std::string(kNoSlack));
        connect = (*row)->connect;
    }
    if (*connect == "tovik") co_return fail(std::string(kNoSlack));
    auto surface = co_await chat_started(*connect);
    if (!surface) co_return fail(std::move(surface.error()));

    auto channel = string_param(params, "channel");
    if (!channel) channel = string_param(params, "channel_id");
    auto thread_ts = string_param(params, "thread_ts");
    std::string_view ts_name = "ts";
    auto ts = string_param(params, "ts");
    if (!ts) {
        ts_name = "timestamp";
        ts = string_param(params, "timestamp");
    }
    const auto where = this->surface(*connect);
    // A channel that could not name a thread's directory (a channel's name, say) is passed
    // through with no thread kept for it.
    const bool writing = begins_with_one_of(folded, kThreadWriting) && channel && chat::plain_channel(*channel);

    if (writing) {
        // Both name the thread that is kept: only Slack's own timestamps pass.
        if (ts)
            if (auto plain = chat::plain_ts(*ts, ts_name); !plain) co_return fail(std::move(plain.error()));
        if (thread_ts)
            if (auto plain = chat::plain_ts(*thread_ts, "thread_ts"); !plain) co_return fail(std::move(plain.error()));
        if (ts && (begins_with_one_of(folded, kOnAMessage) || !thread_ts)) {
            auto holding = store_->thread_of_message(where, *channel, *ts);
            if (!holding) co_return fail(std::move(holding.error()));
            if (*holding) {
                // The message's own thread is the one touched, whatever thread_ts says.
                const std::string& own = (*holding)->thread_ts;
                if (thread_ts && *thread_ts != own)
                    co_return fail(fmt::format("{}/{} is a message of the thread {}/{}, not of thread_ts {}", *channel,
                                               *ts, *channel, own, *thread_ts));
                thread_ts = own;
            } else if (!thread_ts) {
                thread_ts = *ts;
            }
        }
        if (thread_ts) {
            auto known = store_->thread_at(where, *channel, *thread_ts);
            if (!known) co_return fail(std::move(known.error()));
            if (*known) {
                auto followers = store_->thread_sessions((*known)->id);
                if (!followers) co_return fail(std::move(followers.error()));
                for (const auto& m : *followers)
                    if (m.session != key && m.connect == *connect)
                        co_return fail(fmt::format(
                            "{}/{} is another session's conversation: this session cannot write there", *channel,
                            *thread_ts));
            }
        }
    }
    const auto text = string_param(params, "text").value_or("");

    auto answer = co_await (*surface)->api(method, params);
    if (!answer) co_return fail(std::move(answer.error()));

    if (writing) {
        const bj::object* top = answer->if_object();
        std::optional<std::string> posted;
        if (top)
            if (const auto* t = top->if_contains("ts"); t && t->is_string() && chat::plain_ts(t->as_string(), "ts"))
                posted = std::string(t->as_string());
        if (auto at = thread_ts ? thread_ts : posted) {
            auto thread = store_->open_thread_of(where, *channel, *at, std::nullopt, key, std::nullopt);
            if (!thread) co_return fail(std::move(thread.error()));
            auto joined = store_->join_thread(thread->id, key, *connect);
            if (!joined) co_return fail(std::move(joined.error()));
            if (*joined)
                log::info("session took part in a thread through slack_api", {{"session", key},
                                                                               {"channel", *channel},
                                                                               {"thread_ts", *at},
                                                                               {"method", method}});
            if (posted && folded == "chat.postmessage") {
                auto inserted = store_->insert_message(
                    store::NewMessage(thread->id, *posted, store::AuthorKind::Agent, key, text));
                if (!inserted) co_return fail(std::move(inserted.error()));
                if (auto s = shared(thread->id, inserted->n, key, text); !s) co_return fail(std::move(s.error()));
            }
        }
    }
    co_return cut_answer(orvane::json::write(*answer));
}

namespace tools {

namespace {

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

}  // namespace

mcp::Tool slack_api(std::weak_ptr<Hub> hub) {
    return tool(hub, "slack_api",
                "Call any Slack Web API method as your Slack bot, e.g. conversations.history, users.info, "
                "reactions.add, chat.update, conversations.open then chat.postMessage for a direct message. "
                "Writes in a thread another session takes part in are refused; posting in a thread nobody else "
                "is in, or a new message, makes that thread one of your conversations (its replies come to "
                "you). Prefer chat_post to answer the thread you are working in.",
                slack_api_schema(), &Hub::slack_api, true);
}

}  // namespace tools

}  // namespace orvane::hub
