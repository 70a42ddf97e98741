// The slack_api tool: the agents' passage to Slack's Web API as their bot, keeping the station's threads in step
// with what the agent writes there.
#include <boost/json/value.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "base/try.hpp"
#include "base/utf8.hpp"
#include "chat/chat.hpp"
#include "hub/hub.hpp"
#include "hub/reading.hpp"
#include "hub/text.hpp"
#include "hub/tools.hpp"
#include "store.hpp"
#include "unicode.hpp"

namespace orvane::hub {

namespace bj = boost::json;

namespace {

// Methods that write into a thread, whose thread the session then follows; a longer name with one
// of these beginnings counts too. The streams, unfurls and the older upload write into the thread
// they name as well.
constexpr std::string_view kThreadWriting[] = {
    "chat.postMessage",  "chat.postEphemeral", "chat.scheduleMessage", "chat.update",
    "chat.delete",       "chat.meMessage",     "reactions.add",        "reactions.remove",
    "pins.add",          "pins.remove",        "files.completeUploadExternal", "assistant.threads.",
    "chat.startStream",  "chat.appendStream",  "chat.stopStream",      "chat.unfurl",
    "files.upload",
};

// The only methods that pass whatever they name: each of them only reads. Every other method that
// names a channel or a message must stay in this session's own conversations.
constexpr std::string_view kReadOnly[] = {
    "auth.test",          "bots.info",           "chat.getPermalink",      "conversations.history",
    "conversations.info", "conversations.list",  "conversations.members",  "conversations.replies",
    "emoji.list",         "files.info",          "files.list",             "pins.list",
    "reactions.get",      "reactions.list",      "search.all",             "search.files",
    "search.messages",    "team.info",           "usergroups.list",        "usergroups.users.list",
    "users.conversations", "users.getPresence",  "users.info",             "users.list",
    "users.lookupByEmail", "users.profile.get",
};

// Methods that may name a channel without a thread: they post a new message there, which starts
// a thread of this session's own.
constexpr std::string_view kNewMessage[] = {
    "chat.postMessage", "chat.postEphemeral", "chat.scheduleMessage", "chat.meMessage",
    "files.upload",     "files.completeUploadExternal",
};

// Where a call names its conversation. Slack takes the channel from any of the first three (a
// comma-separated list in "channels") and a message from any of the next three.
constexpr std::string_view kChannelKeys[] = {"channel", "channel_id", "channels"};
constexpr std::string_view kMessageKeys[] = {"ts", "timestamp", "thread_ts"};

// Slack reads method names in any letter case, so they are compared lower-cased (`folded`).
bool begins_with_one_of(std::string_view folded, std::span<const std::string_view> prefixes) {
    return std::ranges::any_of(prefixes, [&](std::string_view p) { return folded.starts_with(unicode::lower(p)); });
}
bool one_of(std::string_view folded, std::span<const std::string_view> names) {
    return std::ranges::any_of(names, [&](std::string_view n) { return folded == unicode::lower(n); });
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

// A parameter as the surface sends it to Slack: a string as it is, any other value as its compact
// JSON text (so a number 1.5 arrives as "1.5"), null as absent. What is checked is what is sent.
std::optional<std::string> sent_param(const bj::object& params, std::string_view name) {
    const auto* v = params.if_contains(name);
    if (!v || v->is_null()) return std::nullopt;
    if (v->is_string()) return std::string(v->as_string());
    return orvane::json::write(*v);
}

// The conversation a call that does not only read is let to touch: its one channel, and the root
// of the thread it writes in when it names a message.
struct Place {
    std::optional<std::string> channel;
    std::optional<std::string> thread_ts;
};

// Checks what a call that does not only read names, before anything reaches Slack: nothing at all
// (it names no conversation), a new message in a channel given by its id, or messages that the
// store maps to one thread that this session follows or nobody does.
Result<Place> checked_place(store::Store& store, std::string_view where, std::string_view session,
                              std::string_view method, std::string_view folded, const bj::object& params) {
    if (sent_param(params, "unfurl_id"))
        return fail(fmt::format("{} by unfurl_id names a message the station cannot check: give channel and ts", method));
    std::vector<std::string> channels;
    for (std::string_view name : kChannelKeys) {
        auto value = sent_param(params, name);
        if (!value) continue;
        if (name != "channels") {
            channels.push_back(std::move(*value));
            continue;
        }
        for (std::string_view rest = *value;;) {
            const auto comma = rest.find(',');
            channels.emplace_back(rest.substr(0, comma));
            if (comma == std::string_view::npos) break;
            rest.remove_prefix(comma + 1);
        }
    }
    std::vector<std::pair<std::string_view, std::string>> messages;
    for (std::string_view name : kMessageKeys)
        if (auto value = sent_param(params, name)) messages.emplace_back(name, std::move(*value));

    Place place;
    if (channels.empty()) {
        if (!messages.empty())
            return fail(fmt::format("{} names a message without its channel: give channel too", method));
        return place;
    }
    for (const auto& c : channels) {
        if (c != channels.front())
            return fail(fmt::format("{} names more than one channel: write in one conversation at a time", method));
        TRY(chat::channel_id(c));
    }
    const std::string& channel = channels.front();
    place.channel = channel;
    // Both name the thread that is kept: only Slack's own timestamps pass.
    for (const auto& [name, ts] : messages) TRY(chat::plain_ts(ts, name));
    if (messages.empty()) {
        if (one_of(folded, kNewMessage)) return place;
        return fail(fmt::format("{} on {} names no thread: this session writes only in its own conversations", method,
                                channel));
    }

    // Each message, a reply as much as a root, is mapped to the thread that holds it: Slack writes
    // into a reply's thread when given the reply. All of them must be of one thread.
    std::optional<store::ThreadRow> thread;
    std::string_view first;
    for (const auto& [name, ts] : messages) {
        auto holding = TRY(store.thread_of_message(where, channel, ts));
        if (!thread) {
            if (!holding)
                return fail(fmt::format(
                    "{}/{} is no message of a conversation the station keeps: this session cannot write there",
                    channel, ts));
            thread = std::move(holding);
            first = ts;
        } else if (!holding || holding->id != thread->id) {
            return fail(fmt::format("{}/{} is a message of the thread {}/{}, not of {} {}", channel, first, channel,
                                    thread->thread_ts, name, ts));
        }
    }
    // Whoever follows the thread through whichever bot: a write there reaches them all.
    const auto followers = TRY(store.thread_sessions(thread->id));
    const bool own = std::ranges::any_of(followers, [&](const auto& m) { return m.session == session; });
    if (!own && !followers.empty())
        return fail(fmt::format("{}/{} is another session's conversation: this session cannot write there", channel,
                                thread->thread_ts));
    place.thread_ts = thread->thread_ts;
    return place;
}

constexpr std::string_view kNoSlack = "this session has no Slack connect: give to= one of your Slack conversations";

}  // namespace

std::string cut_answer(std::string text) {
    if (utf8::count_chars(text) <= kLongestAnswer) return text;
    auto kept = std::string(utf8::first_chars(text, kLongestAnswer));
    return kept + fmt::format("… (cut at {} characters; ask for less, e.g. a smaller limit)", kLongestAnswer);
}

boost::asio::awaitable<Result<std::string>> slack_api(Hub& hub, std::string key, bj::object args) {
    const std::string method(text::trim(text_of_arg(args, "method")));
    bj::object params;
    if (const auto* p = args.if_contains("params"); p && p->is_object()) params = p->as_object();
    const bj::value* to = nullptr;
    if (const auto* t = args.if_contains("to"); t && t->is_string() && !t->as_string().empty()) to = t;

    std::optional<std::string> connect;
    if (to) {
        auto thread = hub.target(key, to);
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
        auto row = hub.store()->get_session(key);
        if (!row) co_return fail(std::move(row.error()));
        if (!*row) co_return fail(std::string(kNoSlack));
        connect = (*row)->connect;
    }
    if (*connect == "tovik") co_return fail(std::string(kNoSlack));
    auto surface = co_await hub.chat_started(*connect);
    if (!surface) co_return fail(std::move(surface.error()));

    const auto where = hub.surface(*connect);
    Place place;
    if (!one_of(folded, kReadOnly)) {
        auto checked = checked_place(*hub.store(), where, key, method, folded, params);
        if (!checked) co_return fail(std::move(checked.error()));
        place = std::move(*checked);
    }
    const auto text = string_param(params, "text").value_or("");

    auto answer = co_await (*surface)->api(method, params);
    if (!answer) co_return fail(std::move(answer.error()));

    if (place.channel && begins_with_one_of(folded, kThreadWriting)) {
        const std::string& channel = *place.channel;
        const bj::object* top = answer->if_object();
        std::optional<std::string> posted;
        if (top)
            if (const auto* t = top->if_contains("ts"); t && t->is_string() && chat::plain_ts(t->as_string(), "ts"))
                posted = std::string(t->as_string());
        if (auto at = place.thread_ts ? place.thread_ts : posted) {
            auto thread = hub.store()->open_thread_of(where, channel, *at, std::nullopt, key, std::nullopt);
            if (!thread) co_return fail(std::move(thread.error()));
            auto joined = hub.store()->join_thread(thread->id, key, *connect);
            if (!joined) co_return fail(std::move(joined.error()));
            if (*joined)
                log::info("session took part in a thread through slack_api", {{"session", key},
                                                                               {"channel", channel},
                                                                               {"thread_ts", *at},
                                                                               {"method", method}});
            if (posted && folded == "chat.postmessage") {
                auto inserted = hub.store()->insert_message(
                    store::NewMessage(thread->id, *posted, store::AuthorKind::Agent, key, text));
                if (!inserted) co_return fail(std::move(inserted.error()));
                if (auto s = hub.shared(thread->id, inserted->n, key, text); !s) co_return fail(std::move(s.error()));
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
    mcp::About about{.name = "slack_api",
                     .description = "Call any Slack Web API method as your Slack bot, e.g. conversations.history, users.info, "
                                    "reactions.add, chat.update, conversations.open then chat.postMessage for a direct message. "
                                    "Writes in a thread another session takes part in are refused; posting in a thread nobody else "
                                    "is in, or a new message, makes that thread one of your conversations (its replies come to "
                                    "you). Prefer chat_post to answer the thread you are working in.",
                     .schema = slack_api_schema(), .outward = true};
    return mcp::bind(hub, std::move(about), &orvane::hub::slack_api);
}

}  // namespace tools

}  // namespace orvane::hub
