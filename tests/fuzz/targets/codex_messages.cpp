// The Codex app-server's output, line by line as a host's reader routes it: replies to pending
// requests, requests refused, notifications to a thread's handler (its live progress and turn
// state), and a model-list page read from every reply.
#include <boost/asio/io_context.hpp>
#include <boost/json/value.hpp>

#include <memory>
#include <vector>

#include "base/oneshot.hpp"
#include "base/queue.hpp"
#include "runtime/codex_messages.hpp"
#include "targets.hpp"

namespace orvane::fuzz {

int fuzz_codex_messages(const std::uint8_t* data, std::size_t size) {
    using namespace runtime::codex;
    static boost::asio::io_context io;
    PendingTable pending;
    std::vector<oneshot::Receiver<Reply>> replies;
    for (std::int64_t id = 0; id < 4; ++id) {
        auto [sender, receiver] = oneshot::channel<Reply>(io.get_executor());
        pending.slots.emplace(id, std::move(sender));
        replies.push_back(std::move(receiver));
    }
    auto [events, received] = queue::channel<runtime::RuntimeEvent>(io.get_executor());
    ThreadTable threads;
    auto state = std::make_shared<ThreadState>();
    // The thread ids of the seeds: "thr_1" and "t".
    threads.put("thr_1", thread_handler(state, events, "thr_1"));
    threads.put("t", thread_handler(std::make_shared<ThreadState>(), events, "t"));
    ProcessSlot slot;
    LiveFromCodex live;
    ModelCatalog catalog;
    std::vector<runtime::LiveEvent> out;
    each_line(as_text(data, size), [&](std::string_view line) {
        route_line(line, pending, threads, slot);
        boost::system::error_code ec;
        auto v = boost::json::parse(line, ec);
        if (ec) return;
        const auto* o = v.if_object();
        if (!o) return;
        if (const auto* id = o->if_contains("id")) (void)refusal_line(*id);
        const auto* method = o->if_contains("method");
        const auto* params = o->if_contains("params");
        if (method && method->is_string() && params) {
            out.clear();
            live.feed_into(method->get_string(), *params, out);
            if (const auto* error = params->is_object() ? params->get_object().if_contains("error") : nullptr;
                error && error->is_object())
                (void)classify_codex_error(error->get_object().if_contains("codexErrorInfo"));
        }
        if (const auto* result = o->if_contains("result")) (void)catalog.extend(*result);
    });
    return 0;
}

}  // namespace orvane::fuzz
