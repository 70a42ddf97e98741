// The chat routes of the admin API. Posting and renaming are for the built-in chat only; the
// checks that refuse a request run before anything is stored.
#include "admin/thread_routes.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cmath>
#include <utility>

#include "admin/admin.hpp"
#include "admin/files.hpp"
#include "admin/views.hpp"
#include "admin/views/routes.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "config.hpp"
#include "hub/hub.hpp"
#include "store.hpp"
#include "thumbs.hpp"

namespace orvane::admin::thread_routes {

namespace asio = boost::asio;
namespace bj = boost::json;

namespace {

constexpr std::string_view kNotWhole = "n 必须是整数";

std::int64_t thread_of(const routes::Call& call) { return views::thread_id_of(call.segments.at(1)).value_or(0); }

// The thread view of the thread for the viewer.
asio::awaitable<Result<Answer>> thread_view(routes::Call call, std::int64_t thread) {
    views::Build build = [wiring = &call.wiring, viewer = call.viewer,
                          thread](const views::Sources& s) -> Result<bj::value> {
        auto view = views::thread(*wiring, s, thread, viewer);
        if (!view) return fail(std::move(view.error()));
        return bj::value(std::move(*view));
    };
    co_return co_await views::answer(call.wiring, std::move(build));
}

// Posting and renaming are the built-in chat's alone: the thread's row is the one the lookup before
// every /threads/{thread} route read.
Status built_in_only(const routes::Call& call, std::string_view refusal) {
    if (!call.thread || call.thread->surface != "tovik") return fail(http_error(400, std::string(refusal)));
    return {};
}

// A chat title as given: trimmed, none when empty, else its first 80 characters.
std::optional<std::string> chat_title(const Input& input) {
    auto given = input.str("title");
    if (!given) return std::nullopt;
    auto trimmed = text::trim(*given);
    if (trimmed.empty()) return std::nullopt;
    return std::string(utf8::first_chars(trimmed, kChatTitleChars));
}

// Whether the body's "quotes" list quotes the message of this timestamp.
bool quotes_entry(const bj::value* quotes, std::string_view ts) {
    if (!quotes || !quotes->is_array()) return false;
    for (const auto& q : quotes->get_array()) {
        const auto* object = q.if_object();
        const auto* quoted = object ? object->if_contains("ts") : nullptr;
        if (quoted && quoted->is_string() && quoted->get_string() == ts) return true;
    }
    return false;
}

// Whether the text is the label of one of the card's options that closes it.
bool closing_label(const bj::value& card, std::string_view text) {
    const auto* object = card.if_object();
    const auto* options = object ? object->if_contains("options") : nullptr;
    if (!options || !options->is_array()) return false;
    for (const auto& o : options->get_array()) {
        const auto* option = o.if_object();
        if (!option) continue;
        const auto* label = option->if_contains("label");
        const auto* action = option->if_contains("action");
        if (label && label->is_string() && label->get_string() == text && action && action->is_string() &&
            action->get_string() == "close")
            return true;
    }
    return false;
}

}  // namespace

std::optional<std::int64_t> whole_number(const bj::value* value, std::int64_t least) {
    if (!value) return std::nullopt;
    std::optional<std::int64_t> n;
    if (value->is_int64()) n = value->get_int64();
    else if (value->is_uint64() && value->get_uint64() <= static_cast<std::uint64_t>(INT64_MAX))
        n = static_cast<std::int64_t>(value->get_uint64());
    else if (value->is_double()) {
        const double d = value->get_double();
        // 2^63 is the first double past the signed range.
        if (std::isfinite(d) && std::trunc(d) == d && d >= -9.223372036854775808e18 && d < 9.223372036854775808e18)
            n = static_cast<std::int64_t>(d);
    }
    if (!n || *n < least) return std::nullopt;
    return n;
}

std::optional<std::int64_t> written_integer(const bj::value* value) {
    if (!value || value->is_double()) return std::nullopt;
    return whole_number(value, 1);
}

asio::awaitable<Result<Answer>> open(routes::Call call) {
    auto input = read_input(call.body);
    if (!input) co_return fail(std::move(input.error()));
    const auto key = input->text("session");
    if (auto row = call.wiring.session_row(key); !row) co_return fail(std::move(row.error()));
    // Opening the chat of a session that has its own chat gives that chat again: a client that
    // asks twice does not leave an empty second chat behind.
    auto home = call.wiring.store->home_chat(key);
    if (!home) co_return fail(std::move(home.error()));
    if (*home) co_return co_await thread_view(call, (*home)->id);
    auto opened = call.wiring.hub->open_chat(key, call.viewer.id(), chat_title(*input));
    if (!opened) co_return fail(std::move(opened.error()));
    co_return co_await thread_view(call, opened->id);
}

asio::awaitable<Result<Answer>> post_message(routes::Call call) {
    const auto thread = thread_of(call);
    auto& store = *call.wiring.store;
    if (auto s = built_in_only(call, "只能在 orvane 自己的对话里发消息"); !s) co_return fail(std::move(s.error()));
    auto input = read_input(call.body);
    if (!input) co_return fail(std::move(input.error()));
    const auto text = std::string(text::trim(input->text("text")));
    auto attached = co_await files::attachments(call.wiring, thread, input->get("attachments"));
    if (!attached) co_return fail(std::move(attached.error()));
    auto attachments = std::move(*attached);
    auto quotes = files::quotes_of(input->get("quotes"));
    if (text.empty() && attachments.empty() && quotes.empty()) co_return fail(http_error(400, "消息是空的"));

    // A message that quotes the open card answers it: its read mark moves there. A close option
    // quoted this way would reach the agent, and is refused: it goes through closed-card.
    std::optional<std::int64_t> answered;
    auto card = store.pending_card(thread);
    if (!card) co_return fail(std::move(card.error()));
    if (*card) {
        const bool choice = attachments.empty() && closing_label((*card)->card, text);
        const bool quoting = quotes_entry(input->get("quotes"), (*card)->message.ts);
        if (choice && quoting) co_return fail(http_error(409, "请更新客户端后选择此选项；它不会发送给 agent"));
        if (quoting) answered = (*card)->message.n;
    }

    if (!attachments.empty() && call.wiring.images)
        attachments = co_await call.wiring.images->scan(std::move(attachments), thumbs::dir(call.wiring.config()->data_dir),
                                                     files::own_station(call.wiring));
    const auto viewer = call.viewer.id();
    auto n = call.wiring.hub->say(thread, viewer, text, std::move(attachments), std::move(quotes), input->str("client"));
    if (!n) co_return fail(std::move(n.error()));
    // The message is posted: failing now would make a client retry it, and post it twice.
    if (answered)
        if (auto read = store.set_read(viewer, thread, *answered); !read)
            log::warn("read mark not moved after a post",
                      {{"thread", std::to_string(thread)}, {"by", viewer}, {"error", read.error().full()}});
    co_return json_response(200, bj::value(bj::object{{"n", *n}}));
}

asio::awaitable<Result<Answer>> add_session(routes::Call call) {
    const auto thread = thread_of(call);
    auto input = read_input(call.body);
    if (!input) co_return fail(std::move(input.error()));
    const auto key = input->text("session");
    if (auto row = call.wiring.session_row(key); !row) co_return fail(std::move(row.error()));
    if (auto s = call.wiring.hub->add_to_thread(thread, key); !s) co_return fail(bad_request_from(s.error()));
    co_return co_await thread_view(call, thread);
}

namespace {

asio::awaitable<Result<Answer>> archive_chat_to(routes::Call call, bool archived) {
    const auto thread = thread_of(call);
    if (auto s = co_await call.wiring.hub->archive_chat(thread, archived); !s) co_return fail(bad_request_from(s.error()));
    co_return co_await thread_view(call, thread);
}

asio::awaitable<Result<Answer>> slack_identity(routes::Call call, bool claim) {
    if (auto s = call.wiring.store->set_slack_identity(call.viewer.id(), call.segments.at(2), claim); !s)
        co_return fail(std::move(s.error()));
    auto overview = co_await overview::text(call.shown, call.viewer);
    co_return json_response(200, std::move(overview));
}

}  // namespace

asio::awaitable<Result<Answer>> archive(routes::Call call) { return archive_chat_to(call, true); }
asio::awaitable<Result<Answer>> restore(routes::Call call) { return archive_chat_to(call, false); }
asio::awaitable<Result<Answer>> claim_slack(routes::Call call) { return slack_identity(call, true); }
asio::awaitable<Result<Answer>> drop_slack(routes::Call call) { return slack_identity(call, false); }

asio::awaitable<Result<Answer>> title(routes::Call call) {
    const auto thread = thread_of(call);
    if (auto s = built_in_only(call, "只能给 orvane 自己的对话改名"); !s) co_return fail(std::move(s.error()));
    auto input = read_input(call.body);
    if (!input) co_return fail(std::move(input.error()));
    if (auto s = call.wiring.store->set_thread_title(thread, chat_title(*input)); !s) co_return fail(std::move(s.error()));
    co_return co_await thread_view(call, thread);
}

asio::awaitable<Result<Answer>> read(routes::Call call) {
    const auto thread = thread_of(call);
    auto input = read_input(call.body);
    if (!input) co_return fail(std::move(input.error()));
    auto n = whole_number(input->get("n"), 0);
    if (!n) co_return fail(http_error(400, std::string(kNotWhole)));
    const auto viewer = call.viewer.id();
    auto kept = call.wiring.store->set_read(viewer, thread, *n);
    if (!kept) co_return fail(std::move(kept.error()));
    co_return json_response(200, bj::value(bj::object{{"viewer", viewer}, {"thread", thread}, {"n", *kept}}));
}

asio::awaitable<Result<Answer>> keep(routes::Call call) {
    if (auto s = call.wiring.store->keep_chat(call.viewer.id(), thread_of(call)); !s) co_return fail(std::move(s.error()));
    co_return json_response(200, std::string(R"({"kept":true})"));
}

asio::awaitable<Result<Answer>> dismissed(routes::Call call) {
    const auto thread = thread_of(call);
    auto input = read_input(call.body);
    if (!input) co_return fail(std::move(input.error()));
    auto n = whole_number(input->get("n"), 1);
    if (!n) co_return fail(http_error(400, std::string(kNotWhole)));
    auto& store = *call.wiring.store;
    auto entries = store.entries_between(thread, *n, *n);
    if (!entries) co_return fail(std::move(entries.error()));
    if (entries->empty() || !entries->front().card) co_return fail(http_error(404, "这条消息没有在等你回答的事"));
    if (auto s = store.dismiss(call.viewer.id(), thread, *n); !s) co_return fail(std::move(s.error()));
    co_return json_response(200, bj::value(bj::object{{"dismissed", bj::object{{"thread", thread}, {"n", *n}}}}));
}

asio::awaitable<Result<Answer>> closed_card(routes::Call call) {
    const auto thread = thread_of(call);
    auto input = read_input(call.body);
    if (!input) co_return fail(std::move(input.error()));
    auto n = written_integer(input->get("n"));
    if (!n) co_return fail(http_error(400, std::string(kNotWhole)));
    const auto option = std::string(text::trim(input->str("option").value_or("")));
    if (option.empty()) co_return fail(http_error(400, "option 必须是 agent 提供的选项"));
    auto& store = *call.wiring.store;
    const auto viewer = call.viewer.id();
    auto closed = store.close_card(viewer, thread, *n, option);
    if (!closed) co_return fail(std::move(closed.error()));
    if (!*closed) co_return fail(http_error(409, "这次等待已改变，请刷新后重试"));
    if (auto s = store.set_read(viewer, thread, *n); !s) co_return fail(std::move(s.error()));
    co_return json_response(200, bj::value(bj::object{{"closedCard", bj::object{{"thread", thread}, {"n", *n}}}}));
}

}  // namespace orvane::admin::thread_routes
