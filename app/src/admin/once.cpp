#include "admin/once.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/json/object.hpp>

namespace orvane::admin::once {

namespace asio = boost::asio;

handoff::Response Kept::response() const {
    handoff::Response res;
    res.result(status >= 100 && status <= 999 ? status : 200);
    res.version(11);
    for (const auto& field : headers) res.insert(field.name_string(), field.value());
    res.body() = body;
    return res;
}

std::optional<std::string> table_key(const Asked& asked, std::string_view viewer_id) {
    if (asked.method == "GET" || asked.method == "HEAD") return std::nullopt;
    auto key = asked.header("idempotency-key");
    // Header values with bytes that are not visible ASCII were emptied when the request was read.
    if (!key || key->empty() || key->size() > 200 || !visible_ascii(*key)) return std::nullopt;
    std::string out;
    out.reserve(viewer_id.size() + asked.path.size() + key->size() + 2);
    out += viewer_id;
    out += '\0';
    out += asked.path;
    out += '\0';
    out += *key;
    return out;
}

void mark(handoff::Response& answer) { answer.set("orvane-idempotent", "1"); }

asio::awaitable<Answer> run(Table& table, std::string key, std::function<asio::awaitable<Answer>()> call) {
    auto executor = co_await asio::this_coro::executor;
    std::shared_ptr<Slot> slot;
    {
        const auto now = table.now();
        std::erase_if(table.slots, [&](const auto& entry) {
            auto held = entry.second->mutex.try_lock();
            if (!held.owns_lock()) return false;
            const auto& kept = entry.second->kept;
            if (kept) return now - kept->at >= kKeep;
            // An empty slot that no request holds replays nothing: dropping it only frees memory
            // (one that a request has taken but not yet locked must stay, or a second slot of
            // the same key could run the route beside it).
            return entry.second.use_count() == 1;
        });
        auto& entry = table.slots[key];
        if (!entry) entry = std::make_shared<Slot>(executor);
        slot = entry;
    }
    auto held = co_await slot->mutex.lock();
    if (slot->kept) co_return Answer(slot->kept->response());

    Answer answer = co_await call();
    auto body = co_await collect(answer);
    if (!body) co_return json_response(500, boost::json::object{{"error", body.error().message()}});
    Kept kept{answer.status(), answer.head.base(), std::move(*body), table.now()};
    Answer out(kept.response());
    if (kept.status < 500) slot->kept = std::move(kept);
    co_return out;
}

}  // namespace orvane::admin::once
