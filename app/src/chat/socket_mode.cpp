// The Socket Mode side of a Slack surface: the connect loop with its back-off, one WebSocket
// connection with its pings and silence limit, the envelope tasks and their acknowledgements,
// and the mapping of Slack events to chat events.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>
#include <boost/url/parse.hpp>

#include <variant>

#include "base/async_mutex.hpp"
#include "base/backoff.hpp"
#include "base/json.hpp"
#include "base/json_lenient.hpp"
#include "base/log.hpp"
#include "chat/slack.hpp"
#include "chat/web_api.hpp"
#include "base/try.hpp"
#include "base/websocket.hpp"

namespace orvane::chat::slack {

namespace asio = boost::asio;
namespace bj = boost::json;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr std::chrono::seconds kOpenLimit{20};
constexpr std::chrono::seconds kPingLimit{5};

using json::lenient::member;
using json::lenient::owned_text;

// Seconds with up to nine decimals, trailing zeros dropped: "21.5s", "20s".
std::string seconds_text(std::chrono::nanoseconds d) {
    auto ns = d.count();
    std::string out = std::to_string(ns / 1'000'000'000);
    std::string frac = std::to_string(ns % 1'000'000'000);
    frac.insert(0, 9 - frac.size(), '0');
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    if (!frac.empty()) out += "." + frac;
    return out + "s";
}

}  // namespace

std::optional<ChatEvent> to_event(const bj::value& event, std::string_view bot_user_id, std::string_view bot_id) {
    const std::string type = owned_text(member(event, "type")).value_or("");
    const std::optional<std::string> subtype = owned_text(member(event, "subtype"));
    auto own = [&](const bj::value& m) {
        return (!bot_user_id.empty() && owned_text(member(m, "user")) == bot_user_id) ||
               (!bot_id.empty() && owned_text(member(m, "bot_id")) == bot_id);
    };
    if (type == "message" && subtype == "message_changed") {
        const bj::value* m = member(event, "message");
        if (!m) return std::nullopt;
        auto ts = owned_text(member(*m, "ts"));
        if (!ts || ts->empty() || own(*m)) return std::nullopt;
        MessageEdit edit;
        edit.thread_ts = owned_text(member(*m, "thread_ts")).value_or(*ts);
        edit.ts = std::move(*ts);
        edit.channel = owned_text(member(event, "channel")).value_or("");
        edit.text = owned_text(member(*m, "text")).value_or("");
        return edit;
    }
    if (type != "message" && type != "app_mention") return std::nullopt;
    if (subtype && *subtype != "thread_broadcast" && *subtype != "bot_message" && *subtype != "file_share")
        return std::nullopt;
    if (own(event)) return std::nullopt;
    const bj::value* author = member(event, "user");
    if (!author) author = member(event, "bot_id");
    auto user = owned_text(author);
    if (!user || user->empty()) return std::nullopt;
    InboundMessage message;
    message.user = std::move(*user);
    message.text = owned_text(member(event, "text")).value_or("");
    message.ts = owned_text(member(event, "ts")).value_or("");
    message.channel = owned_text(member(event, "channel")).value_or("");
    message.thread_ts = owned_text(member(event, "thread_ts")).value_or(message.ts);
    message.addressed = type == "app_mention" || owned_text(member(event, "channel_type")) == "im" ||
                        message.text.find("<@" + std::string(bot_user_id) + ">") != std::string::npos;
    return message;
}

std::string acknowledgement(const bj::value& envelope_id) {
    return "{\"envelope_id\":" + json::write(envelope_id) + "}";
}

// One open connection: the WebSocket (plain or TLS) with its write half behind a lock that the
// read loop's pings and closes and the envelope tasks' acknowledgements take for one send each.
struct SlackSurface::Socket {
    Socket(const asio::any_io_executor& executor, bool tls)
        : ws(tls ? websocket::tls_websocket(executor) : websocket::plain_websocket(executor)), write_lock(executor) {}
    const std::unique_ptr<websocket::WebSocket> ws;
    AsyncMutex write_lock;
    std::chrono::steady_clock::time_point last_receipt = std::chrono::steady_clock::now();

    // Ends every operation on the socket at once (no close frame).
    void drop() { ws->drop(); }
    // One text frame; the error is the caller's to ignore.
    asio::awaitable<boost::system::error_code> send_text(std::string text) {
        auto guard = co_await write_lock.lock();
        co_return co_await ws->write_text(text);
    }
};

namespace {

// Hands the event to the handler and acknowledges the envelope only when it took it or refused
// it for good (Slack would deliver it again and again).
asio::awaitable<void> slack_envelope_task(std::optional<ChatEvent> event, bj::value envelope_id,
                                          std::shared_ptr<SlackSurface::Socket> socket, InboundHandler inbound) {
    if (event) {
        Status accepted = co_await (*inbound)(std::move(*event));
        if (!accepted && !accepted.error().is(kRefused)) {
            log::error("failed to accept slack event", {{"error", accepted.error().full()}});
            co_return;
        }
    }
    co_await socket->send_text(acknowledgement(envelope_id));
}

}  // namespace

asio::awaitable<void> SlackSurface::connect_loop(std::shared_ptr<SlackSurface> self, InboundHandler inbound) {
    Backoff backoff(kFirstRetry, kLongestRetry);
    auto stop = self->stop_signal_.subscribe();
    auto stopped = [&stop, self]() -> asio::awaitable<void> {
        co_await stop.changed();
        // Whatever the new value: the running connection goes now.
        if (auto socket = self->current_.lock()) socket->drop();
    };
    for (;;) {
        if (*stop.borrow()) co_return;
        auto ended = co_await (run_socket(self, inbound) || stopped());
        if (ended.index() == 1) co_return;
        Status& result = std::get<0>(ended);
        if (result) {
            backoff.reset();
            continue;
        }
        self->publish(false, result.error().message());
        const auto wait = backoff.next();
        log::warn("slack socket failed",
                  {{"error", result.error().full()}, {"retry_in_ms", std::to_string(wait.count())}});
        co_await timer_sleep(wait);
    }
}

asio::awaitable<Status> SlackSurface::run_socket(std::shared_ptr<SlackSurface> self, InboundHandler inbound) {
    auto answer = co_await web_api::call(self->pool_, "apps.connections.open", {}, self->app_token_);
    auto opened = CO_TRY(std::move(answer));
    auto url_text = owned_text(member(opened, "url"));
    if (!url_text) co_return fail("slack gave no socket url");
    auto url = boost::urls::parse_uri(*url_text);
    if (!url || (url->scheme() != "ws" && url->scheme() != "wss"))
        co_return fail("slack gave a socket url that is not a WebSocket address");
    const bool tls = url->scheme() == "wss";
    const std::string host = url->host_address();
    const std::string port = url->has_port() ? std::string(url->port()) : (tls ? "443" : "80");
    std::string target = url->encoded_path().empty() ? "/" : std::string(url->encoded_path());
    if (url->has_query()) target += "?" + std::string(url->encoded_query());

    auto executor = co_await asio::this_coro::executor;
    auto socket = std::make_shared<Socket>(executor, tls);
    self->current_ = socket;

    // 1. Open within the limit.
    const auto deadline = std::chrono::steady_clock::now() + kOpenLimit;
    asio::steady_timer open_timer(executor, deadline);
    auto opening =
        co_await (socket->ws->open(host, port, target, deadline, kOpenLimit) || open_timer.async_wait(asio::use_awaitable));
    if (opening.index() == 1 || std::chrono::steady_clock::now() >= deadline) {
        socket->drop();
        co_return fail("slack socket did not open within " + seconds_text(kOpenLimit));
    }
    if (auto ec = std::get<0>(opening)) {
        socket->drop();
        co_return fail(ec.message());
    }

    self->publish(true, std::nullopt);
    const std::string bot_user = self->bot_user_id();
    const std::string bot_id = self->identity().value_or(SlackIdentity{}).bot_id;
    socket->last_receipt = std::chrono::steady_clock::now();
    // Pings and pongs of the peer prove the connection alive too.
    socket->ws->on_control([s = socket.get()] { s->last_receipt = std::chrono::steady_clock::now(); });

    // 2. Frames, until the stream ends or fails.
    auto reader = [&]() -> asio::awaitable<Status> {
        std::string text;
        for (;;) {
            auto ec = co_await socket->ws->read(text);
            socket->last_receipt = std::chrono::steady_clock::now();
            if (websocket::WebSocket::ended_cleanly(ec)) {
                self->disconnected();
                co_return Status{};
            }
            if (ec) co_return fail(ec.message());
            if (!socket->ws->got_text()) continue;
            auto frame = json::parse(text);
            if (!frame) continue;
            const std::string type = owned_text(member(*frame, "type")).value_or("");
            if (type == "events_api") {
                const bj::value* payload = member(*frame, "payload");
                const bj::value* event = payload ? member(*payload, "event") : nullptr;
                const bj::value* id = member(*frame, "envelope_id");
                auto chat_event = to_event(event ? *event : bj::value(), bot_user, bot_id);
                // The author's name is looked up now, beside the event's handling, so that a turn
                // it starts has it, or waits for it the shortest time.
                if (const auto* message = chat_event ? std::get_if<InboundMessage>(&*chat_event) : nullptr;
                    message && !message->user.empty())
                    self->known_person(message->user);
                // Ends by itself once the event was handled and acknowledged (invariant 5 of the
                // surface); stopping it halfway could lose the message.
                asio::co_spawn(executor,
                               slack_envelope_task(std::move(chat_event), id ? *id : bj::value(), socket, inbound),
                               asio::detached);
            } else if (type == "disconnect") {
                const std::string reason = owned_text(member(*frame, "reason")).value_or("");
                log::info("slack asked to reconnect", {{"reason", reason}});
                {
                    auto guard = co_await socket->write_lock.lock();
                    co_await socket->ws->close();
                }
                self->disconnected();
                co_return Status{};
            }
        }
    };

    // 3. A ping every period; a connection silent for too long fails.
    auto pinger = [&]() -> asio::awaitable<Status> {
        asio::steady_timer tick(executor);
        auto next = std::chrono::steady_clock::now() + self->times_.ping;
        for (;;) {
            tick.expires_at(next);
            co_await tick.async_wait(asio::use_awaitable);
            next += self->times_.ping;
            auto silent = std::chrono::steady_clock::now() - socket->last_receipt;
            if (silent >= self->times_.silence) {
                // Ends the read at once too.
                socket->drop();
                co_return fail("slack socket said nothing for " + seconds_text(silent));
            }
            auto ping = [&]() -> asio::awaitable<void> {
                auto guard = co_await socket->write_lock.lock();
                co_await socket->ws->ping();
            };
            asio::steady_timer limit(executor, kPingLimit);
            co_await (ping() || limit.async_wait(asio::as_tuple(asio::use_awaitable)));
        }
    };

    auto ended = co_await (reader() || pinger());
    socket->drop();
    co_return std::visit([](auto& s) { return std::move(s); }, ended);
}

}  // namespace orvane::chat::slack
