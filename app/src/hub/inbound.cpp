// The road of a chat message into the station: one message of a thread at a time, stored in its
// thread (made with what it said before when the station has not seen it), its session made when
// it starts one, and handed to the sessions that follow the thread.

#include <algorithm>
#include <fmt/format.h>

#include "base/async_mutex.hpp"
#include "base/log.hpp"
#include "config.hpp"
#include "hub/hub.hpp"
#include "store.hpp"

namespace orvane::hub {

namespace asio = boost::asio;

namespace {

constexpr std::size_t kEarlierMessages = 200;
// How many messages told of a failed creation are remembered; the second delivery of one comes
// within moments of the first.
constexpr std::size_t kAnnouncedKept = 256;

// The channel and the timestamps name the session's directory and the thread's rows: only plain
// names pass. No delivery again can change them, so a refusal is for good.
Status plain_address(const chat::InboundMessage& m) {
    Status checked = chat::plain_channel(m.channel);
    if (checked) checked = chat::plain_ts(m.thread_ts, "thread");
    if (checked) checked = chat::plain_ts(m.ts, "ts");
    if (checked) return checked;
    Error refused = std::move(checked.error()).context("message refused");
    refused.tag(chat::kRefused);
    return fail(std::move(refused));
}

asio::awaitable<void> post_link(std::shared_ptr<chat::ChatSurface> chat, chat::ThreadRef thread, std::string key,
                                std::string link) {
    // Named: see base/gcc12_await.hpp.
    auto op = chat->post(std::move(thread), fmt::format("<{}|在 orvane 里查看这个会话>", link), {});
    auto posted = co_await std::move(op);
    if (!posted) log::warn("session link not posted", {{"session", key}, {"error", posted.error().full()}});
}

}  // namespace

asio::awaitable<Status> Hub::inbound(std::string connect, chat::ChatEvent event) {
    if (auto* message = std::get_if<chat::InboundMessage>(&event)) {
        auto op = accept(std::move(connect), std::move(*message));
        co_return co_await std::move(op);
    }
    const auto& edit = std::get<chat::MessageEdit>(event);
    auto edited = store_->edit_message(surface(connect), edit.channel, edit.thread_ts, edit.ts, edit.text);
    if (!edited) co_return fail(std::move(edited.error()));
    co_return Status{};
}

bool Hub::announced(const std::string& message) {
    return std::ranges::find(announced_, message) != announced_.end();
}

void Hub::note_announced(std::string message) {
    announced_.push_back(std::move(message));
    if (announced_.size() > kAnnouncedKept) announced_.pop_front();
}

std::size_t Hub::threads_in_turn() {
    return permits_.size();
}

asio::awaitable<Status> Hub::accept(std::string connect, chat::InboundMessage message) {
    if (auto s = plain_address(message); !s) {
        log::warn("chat message refused", {{"connect", connect}, {"error", s.error().full()}});
        co_return s;
    }
    std::string key = surface(connect);
    key.push_back('\0');
    key += message.channel;
    key.push_back('\0');
    key += message.thread_ts;
    std::shared_ptr<AsyncMutex> permit;
    {
        auto& slot = permits_[key];
        if (!slot) slot = std::make_shared<AsyncMutex>(ex_);
        permit = slot;
    }
    // Gives the table's entry up when this call was its last user, however the call ends.
    struct Leave {
        Hub& hub;
        const std::string& key;
        std::shared_ptr<AsyncMutex>& permit;
        ~Leave() {
            auto found = hub.permits_.find(key);
            if (found != hub.permits_.end() && found->second.use_count() == 2) hub.permits_.erase(found);
            permit.reset();
        }
    } leave{*this, key, permit};
    auto held = co_await permit->lock();
    auto op = accept_in_turn(std::move(connect), std::move(message));
    auto result = co_await std::move(op);
    held.unlock();
    co_return result;
}

asio::awaitable<Status> Hub::accept_in_turn(std::string connect_id, chat::InboundMessage message) {
    auto config = config_();
    if (own_bot(*config, message.user)) co_return Status{};
    auto found = connect_of(*config, connect_id);
    if (!found) co_return fail(std::move(found.error()));
    const config::Connect& connect = **found;
    auto chat = chat_of(connect_id);
    if (!chat) co_return fail(std::move(chat.error()));
    const auto surface_text = surface(connect_id);
    const bool single = connect.mode == ConnectMode::single_session;

    std::string key;
    if (single) {
        auto bound = store_->binding(connect_id);
        if (!bound) co_return fail(std::move(bound.error()));
        if (*bound) {
            key = **bound;
        } else {
            auto made = new_single_session_key(connect_id);
            if (!made) co_return fail(std::move(made.error()));
            key = std::move(*made);
        }
    } else {
        key = session_key(connect_id, message.channel, message.thread_ts);
    }

    auto thread = store_->thread_at(surface_text, message.channel, message.thread_ts);
    if (!thread) co_return fail(std::move(thread.error()));
    std::vector<store::Membership> followers;
    if (*thread) {
        auto read = store_->thread_sessions((*thread)->id);
        if (!read) co_return fail(std::move(read.error()));
        followers = std::move(*read);
    }
    auto session = store_->get_session(key);
    if (!session) co_return fail(std::move(session.error()));
    const bool exists = session->has_value();

    bool join = false;
    if (single) {
        const bool follows =
            std::ranges::any_of(followers, [&](const store::Membership& m) { return m.session == key; });
        join = message.addressed || !connect.require_mention || (exists && follows);
    } else {
        join = exists || message.addressed;
    }
    if (!join && followers.empty()) co_return Status{};

    chat::ThreadRef ref{message.channel, message.thread_ts};
    const auto creator = fmt::format("slack:{}:{}", connect_id, message.user);

    if (!exists && join) {
        auto made = create_session(*config, key, connect, single, ref, std::nullopt, creator);
        if (made && single) made = store_->set_binding(connect_id, key);
        if (!made) {
            log::error("cannot create session", {{"session", key}, {"error", made.error().full()}});
            std::string told = surface_text;
            told.push_back('\0');
            told += message.channel;
            told.push_back('\0');
            told += message.ts;
            if (announced(told)) co_return Status{};
            auto op = (*chat)->post(ref, fmt::format("⚠️ 无法创建会话：{}", made.error().full()), {});
            auto posted = co_await std::move(op);
            if (!posted) co_return fail(std::move(posted.error()));
            note_announced(std::move(told));
            co_return Status{};
        }
        if (!single) {
            if (auto link = link_(key))
                tasks_.spawn(post_link(*chat, ref, key, std::move(*link)));
        }
    }

    store::ThreadRow row;
    if (*thread) {
        row = std::move(**thread);
    } else {
        auto op = open_slack_thread(*chat, surface_text, message, creator);
        auto opened = co_await std::move(op);
        if (!opened) co_return fail(std::move(opened.error()));
        row = std::move(*opened);
    }
    if (join)
        if (auto joined = store_->join_thread(row.id, key, connect_id); !joined)
            co_return fail(std::move(joined.error()));

    auto stored = store_->insert_message(
        store::NewMessage(row.id, message.ts, store::AuthorKind::Person, message.user, message.text));
    if (!stored) co_return fail(std::move(stored.error()));

    std::vector<std::string> keys;
    if (stored->fresh) {
        auto now_following = store_->thread_sessions(row.id);
        if (!now_following) co_return fail(std::move(now_following.error()));
        for (const auto& m : *now_following) keys.push_back(m.session);
    } else if (join) {
        keys.push_back(key);
    }
    co_return hand_over(row.id, stored->n, keys, message.text);
}

asio::awaitable<Result<store::ThreadRow>> Hub::open_slack_thread(std::shared_ptr<chat::ChatSurface> chat,
                                                                 std::string surface, chat::InboundMessage message,
                                                                 std::string creator) {
    std::vector<chat::HistoryMessage> earlier;
    if (message.ts != message.thread_ts) {
        auto op = chat->history(chat::ThreadRef{message.channel, message.thread_ts}, message.ts, kEarlierMessages);
        auto read = co_await std::move(op);
        if (read && !*read) {
            log::warn("cannot read what the thread said before; continuing without it",
                      {{"channel", message.channel}, {"thread_ts", message.thread_ts}, {"error", read->error().full()}});
        } else if (read) {
            earlier = std::move(**read);
        }
    }
    auto opened = store_->open_thread(surface, message.channel, message.thread_ts, std::nullopt, creator);
    if (!opened) co_return fail(std::move(opened.error()));
    for (const auto& m : earlier) {
        auto stored =
            store_->insert_message(store::NewMessage(opened->id, m.ts, store::AuthorKind::Person, m.user, m.text));
        if (!stored) co_return fail(std::move(stored.error()));
    }
    co_return std::move(*opened);
}

}  // namespace orvane::hub
