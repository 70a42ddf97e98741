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

namespace {

constexpr std::string_view kNotKept =
    "a request with this idempotency-key was carried out already, and its answer (streamed or over 1 MiB) was not "
    "kept: send a new key to run it again";

// Whether the slot may go: no request holds it and `idle` says so of it (read under its lock,
// which is let go before the caller erases the slot).
template <class Idle>
bool may_go(const std::shared_ptr<Slot>& slot, Idle&& idle) {
    auto held = slot->mutex.try_lock();
    return held.owns_lock() && idle(*slot);
}

void prune(Table& table, std::chrono::steady_clock::time_point now) {
    auto& order = table.kept_order;
    while (!order.empty() && now - order.front().first >= kKeep) {
        const auto& [at, key] = order.front();
        if (auto found = table.slots.find(key); found != table.slots.end()) {
            auto& slot = found->second;
            // Held by a request replaying it: this prune ends here and a later one takes it.
            if (!may_go(slot, [](const Slot&) { return true; })) break;
            // A slot of the same key made after this answer went is not this entry's.
            if (slot->kept && slot->kept->at == at) table.slots.erase(found);
        }
        order.pop_front();
    }
    auto ended = std::exchange(*table.ended_empty, {});
    for (const auto& key : ended) {
        auto found = table.slots.find(key);
        if (found == table.slots.end()) continue;
        // An empty slot that no request holds replays nothing: dropping it only frees memory (one
        // that a request has taken but not yet locked must stay, or a second slot of the same key
        // could run the route beside it; that request names the key again when it ends).
        const bool go = may_go(found->second, [&](const Slot& slot) {
            return !slot.kept && found->second.use_count() == 1;
        });
        if (go) table.slots.erase(found);
    }
}

// Names the key for the prune when its request ends keeping nothing, however it ends.
struct EndsEmpty {
    std::shared_ptr<std::vector<std::string>> ended;
    std::string key;
    bool kept = false;
    ~EndsEmpty() {
        if (kept) return;
        try {
            ended->push_back(std::move(key));
        } catch (...) {
            // Out of memory: the slot stays until the table goes, which loses no answer.
        }
    }
};

}  // namespace

asio::awaitable<Answer> run(Table& table, std::string key, std::function<asio::awaitable<Answer>()> call) {
    auto executor = co_await asio::this_coro::executor;
    prune(table, table.now());
    std::shared_ptr<Slot> slot;
    {
        auto& entry = table.slots[key];
        if (!entry) entry = std::make_shared<Slot>(executor);
        slot = entry;
    }
    EndsEmpty ends{table.ended_empty, key};
    auto held = co_await slot->mutex.lock();
    if (slot->kept) {
        ends.kept = true;
        if (slot->kept->withheld) co_return json_response(409, boost::json::object{{"error", kNotKept}});
        co_return Answer(slot->kept->response());
    }

    Answer answer = co_await call();
    const bool keep = answer.status() < 500;
    if (answer.stream || answer.head.body().size() > kKeepLimit) {
        if (keep) {
            Kept mark{answer.status(), {}, {}, table.now(), true};
            table.kept_order.emplace_back(mark.at, key);
            slot->kept = std::move(mark);
            ends.kept = true;
        }
        co_return answer;
    }
    Kept kept{answer.status(), answer.head.base(), std::move(answer.head.body()), table.now()};
    Answer out(kept.response());
    if (keep) {
        table.kept_order.emplace_back(kept.at, key);
        slot->kept = std::move(kept);
        ends.kept = true;
    }
    co_return out;
}

}  // namespace orvane::admin::once
