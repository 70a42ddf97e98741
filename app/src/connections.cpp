#include "connections.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <algorithm>

#include "base/async_mutex.hpp"
#include "base/log.hpp"
#include "config.hpp"

namespace orvane::connections {

namespace asio = boost::asio;
namespace bj = boost::json;

namespace {

std::string_view state_name(ConnectState::Kind kind) {
    switch (kind) {
        case ConnectState::Kind::disabled: return "disabled";
        case ConnectState::Kind::no_tokens: return "no_tokens";
        case ConnectState::Kind::starting: return "starting";
        case ConnectState::Kind::connected: return "connected";
        case ConnectState::Kind::reconnecting: return "reconnecting";
        case ConnectState::Kind::error: return "error";
    }
    return "starting";
}

bool has_tokens(const config::Connect& c) { return !c.app_token.empty() && !c.bot_token.empty(); }

// Hands a connect's event to the inbound handler of the moment; while there is none the event is
// dropped and counts as handled. The handler is copied: a later `set_inbound` may replace it
// while this event is being handled.
asio::awaitable<Status> deliver(std::shared_ptr<const Inbound> inbound, std::string connect, chat::ChatEvent event) {
    Inbound handler = *inbound;
    if (!handler) co_return Status{};
    co_return co_await handler(std::move(connect), std::move(event));
}

}  // namespace

bj::object to_json(const ConnectState& state) {
    bj::object o;
    o["state"] = state_name(state.kind);
    switch (state.kind) {
        case ConnectState::Kind::connected:
        case ConnectState::Kind::reconnecting:
            o["botUserId"] = state.bot_user_id;
            if (state.last_error) o["lastError"] = *state.last_error;
            else o["lastError"] = nullptr;
            if (state.workspace) o["workspace"] = chat::to_json(*state.workspace);
            else o["workspace"] = nullptr;
            break;
        case ConnectState::Kind::error: o["error"] = state.error; break;
        default: break;
    }
    return o;
}

std::string token_key(const config::Connect& connect) { return connect.app_token + "\n" + connect.bot_token; }

Connections::Connections(asio::any_io_executor executor, chat::ConnectionFactory factory, Sleep sleep)
    : executor_(std::move(executor)),
      factory_(std::move(factory)),
      inbound_(std::make_shared<Inbound>()),
      permit_(std::make_unique<AsyncMutex>(executor_)),
      sleep_(std::move(sleep)) {}

Connections::~Connections() = default;

std::shared_ptr<Connections> Connections::create(asio::any_io_executor executor, chat::ConnectionFactory factory,
                                                 Sleep sleep) {
    return std::shared_ptr<Connections>(new Connections(std::move(executor), std::move(factory), std::move(sleep)));
}

void Connections::set_inbound(Inbound inbound) { *inbound_ = std::move(inbound); }

std::shared_ptr<chat::Connection> Connections::find(std::string_view id) const {
    auto it = table_.find(id);
    return it == table_.end() ? nullptr : it->second;
}

std::vector<std::string> Connections::ids() const {
    std::vector<std::string> out;
    out.reserve(table_.size());
    for (const auto& [id, surface] : table_) out.push_back(id);
    return out;
}

std::shared_ptr<chat::ChatSurface> Connections::chat(std::string_view id) const { return find(id); }

void Connections::changed() {
    notice_.send(std::make_shared<const std::uint64_t>(++announcements_));
}

ConnectState Connections::state(const config::Connect& connect) const {
    using Kind = ConnectState::Kind;
    if (!connect.enabled) return {.kind = Kind::disabled};
    if (!has_tokens(connect)) return {.kind = Kind::no_tokens};
    {
        if (auto it = errors_.find(connect.id); it != errors_.end()) return {.kind = Kind::error, .error = it->second};
    }
    auto surface = find(connect.id);
    if (!surface) return {.kind = Kind::starting};
    auto bot = surface->bot_user_id();
    if (bot.empty()) return {.kind = Kind::starting};
    auto socket = surface->socket();
    return {.kind = socket.connected ? Kind::connected : Kind::reconnecting,
            .bot_user_id = std::move(bot),
            .last_error = std::move(socket.detail),
            .workspace = surface->identity()};
}

asio::awaitable<Status> Connections::refresh(std::string id) {
    auto surface = find(id);
    if (!surface) co_return Status{};
    co_return co_await surface->refresh_identity();
}

asio::awaitable<void> Connections::apply(std::shared_ptr<const config::Config> config) {
    auto permit = co_await permit_->lock();
    {
        applied_ = config;
    }

    // Disabling a connect or clearing a token stops it.
    std::map<std::string_view, const config::Connect*> wanted;
    for (const auto& c : config->connects)
        if (c.enabled && has_tokens(c)) wanted.insert_or_assign(c.id, &c);

    std::vector<std::pair<std::string, std::shared_ptr<chat::Connection>>> running;
    {
        running.assign(table_.begin(), table_.end());
    }
    for (auto& [id, surface] : running) {
        auto want = wanted.find(id);
        if (want != wanted.end()) {
            auto key = token_keys_.find(id);
            if (key != token_keys_.end() && key->second == token_key(*want->second)) continue;
        }
        log::info("disconnecting", {{"connect", id}});
        {
            table_.erase(id);
        }
        {
            token_keys_.erase(id);
        }
        co_await surface->stop();
        surface.reset();
    }

    std::vector<std::string> unwanted;
    {
        std::erase_if(errors_, [&](const auto& e) { return !wanted.contains(e.first); });
        for (const auto& [id, retry] : retries_)
            if (!wanted.contains(id)) unwanted.push_back(id);
    }
    for (const auto& id : unwanted) drop_retry(id);

    for (const auto& [id, connect] : wanted) {
        bool in_table;
        {
            in_table = table_.contains(id);
        }
        // Kept above: a running connect is not restarted when only its other settings changed.
        if (in_table) continue;
        // A failed connect waiting for its retry is tried now, and its back-off starts afresh.
        drop_retry(id);
        co_await start_one(*connect, Backoff(chat::kFirstRetry, chat::kLongestRetry));
    }

    changed();
}

asio::awaitable<void> Connections::start_one(const config::Connect& connect, Backoff backoff) {
    {
        errors_.erase(connect.id);
    }
    auto made = factory_(connect);
    Status started;
    std::shared_ptr<chat::Connection> surface;
    // A start that failed may work later (Slack was busy, the network down); a refused connect
    // needs a new configuration.
    bool retry_later = false;
    if (made) {
        surface = std::move(*made);
        // Ends by itself when the surface's watch closes (the surface is gone) or the table is.
        asio::co_spawn(executor_, forward_changes(surface->changes(), weak_from_this()), asio::detached);
        auto handler = std::make_shared<const chat::InboundFn>(
            [id = connect.id, inbound = inbound_](chat::ChatEvent event) { return deliver(inbound, id, std::move(event)); });
        std::shared_ptr<chat::ChatSurface> self = surface;
        started = co_await surface->start(std::move(self), std::move(handler));
        retry_later = !started;
    } else {
        started = fail(std::move(made.error()));
    }
    if (!started) {
        log::error("failed to connect", {{"connect", connect.id}, {"error", started.error().full()}});
        auto cancel = retry_later ? std::make_shared<asio::cancellation_signal>() : nullptr;
        std::uint64_t serial = 0;
        {
            errors_.insert_or_assign(connect.id, started.error().message());
            if (retry_later) {
                serial = ++retry_serial_;
                retries_.insert_or_assign(connect.id, Retry{serial, cancel});
            }
        }
        if (!retry_later) co_return;
        const auto wait = backoff.next();
        // Ends by itself: after its sleep and its try, or at once when its sleep is cancelled.
        auto& slot_of = *cancel;
        asio::co_spawn(executor_, retry(weak_from_this(), connect.id, serial, backoff, wait, cancel),
                       asio::bind_cancellation_slot(slot_of.slot(), asio::detached));
        co_return;
    }
    auto bot = surface->bot_user_id();
    log::info("connected", {{"connect", connect.id}, {"bot_user_id", bot}});
    {
        table_.insert_or_assign(connect.id, std::move(surface));
    }
    token_keys_.insert_or_assign(connect.id, token_key(connect));
}

void Connections::drop_retry(std::string_view id) {
    std::shared_ptr<asio::cancellation_signal> cancel;
    {
        auto found = retries_.find(id);
        if (found == retries_.end()) return;
        cancel = std::move(found->second.cancel);
        retries_.erase(found);
    }
    cancel->emit(asio::cancellation_type::terminal);
}

asio::awaitable<void> Connections::retry(std::weak_ptr<Connections> table, std::string id, std::uint64_t serial,
                                         Backoff backoff, std::chrono::milliseconds wait,
                                         std::shared_ptr<asio::cancellation_signal>) {
    {
        Sleep sleep;
        if (auto held = table.lock()) sleep = held->sleep_;
        else co_return;
        co_await sleep_with(std::move(sleep), wait);
    }
    if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) co_return;
    // From here on the entry's serial tells whether the try is still wanted.
    co_await asio::this_coro::reset_cancellation_state(
        [](asio::cancellation_type) { return asio::cancellation_type::none; });
    auto self = table.lock();
    if (!self) co_return;
    auto permit = co_await self->permit_->lock();
    {
        auto found = self->retries_.find(id);
        // A later apply or stop_all took the connect over meanwhile.
        if (found == self->retries_.end() || found->second.serial != serial) co_return;
        self->retries_.erase(found);
    }
    std::shared_ptr<const config::Config> config;
    {
        config = self->applied_;
    }
    if (!config) co_return;
    auto connect = std::ranges::find_if(config->connects, [&](const config::Connect& c) {
        return c.id == id && c.enabled && has_tokens(c);
    });
    if (connect == config->connects.end()) co_return;
    co_await self->start_one(*connect, backoff);
    self->changed();
}

asio::awaitable<void> Connections::stop_all() {
    auto permit = co_await permit_->lock();
    std::vector<std::string> waiting;
    {
        for (const auto& [id, retry] : retries_) waiting.push_back(id);
    }
    for (const auto& id : waiting) drop_retry(id);
    std::map<std::string, std::shared_ptr<chat::Connection>, std::less<>> taken;
    {
        taken.swap(table_);
    }
    for (auto& [id, surface] : taken) {
        co_await surface->stop();
        surface.reset();
    }
}

asio::awaitable<void> forward_changes(watch::Receiver<chat::SocketState> changes, std::weak_ptr<Connections> table) {
    while (co_await changes.changed()) {
        auto held = table.lock();
        if (!held) co_return;
        held->changed();
    }
}

}  // namespace orvane::connections
