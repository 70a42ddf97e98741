#pragma once
// The admin routes of chats: opening a session's chat, posting into the built-in chat with files,
// quotes and answers to agents' cards, read marks, keeping, renaming, archiving, adding sessions,
// and the Slack user ids a member claims. The router has checked the thread before any of these.
#include <boost/asio/awaitable.hpp>
#include <boost/json/fwd.hpp>

#include <cstdint>
#include <optional>

#include "admin/routes.hpp"

namespace orvane::admin::thread_routes {

// Chat titles keep their first 80 characters, trimmed.
inline constexpr std::size_t kChatTitleChars = 80;

// A read or dismiss mark: a JSON number without a fractional part (3.0 counts), at least `least`.
std::optional<std::int64_t> whole_number(const boost::json::value* value, std::int64_t least);
// A card's entry number: a JSON integer as written (no fraction, no exponent), at least 1.
std::optional<std::int64_t> written_integer(const boost::json::value* value);

// POST /threads: the thread view of the session's chat (its home chat once it has one).
boost::asio::awaitable<Result<Answer>> open(routes::Call call);
// POST /threads/{thread}/messages: {"n": the new entry's number}.
boost::asio::awaitable<Result<Answer>> post_message(routes::Call call);
// POST /threads/{thread}/sessions, POST and DELETE archive, PUT title: the thread view.
boost::asio::awaitable<Result<Answer>> add_session(routes::Call call);
boost::asio::awaitable<Result<Answer>> archive(routes::Call call);
boost::asio::awaitable<Result<Answer>> restore(routes::Call call);
boost::asio::awaitable<Result<Answer>> title(routes::Call call);
// PUT read, keep, dismissed, closed-card: the mark as kept.
boost::asio::awaitable<Result<Answer>> read(routes::Call call);
boost::asio::awaitable<Result<Answer>> keep(routes::Call call);
boost::asio::awaitable<Result<Answer>> dismissed(routes::Call call);
boost::asio::awaitable<Result<Answer>> closed_card(routes::Call call);
// PUT and DELETE /me/slack/{user}: the viewer's overview.
boost::asio::awaitable<Result<Answer>> claim_slack(routes::Call call);
boost::asio::awaitable<Result<Answer>> drop_slack(routes::Call call);

}  // namespace orvane::admin::thread_routes
