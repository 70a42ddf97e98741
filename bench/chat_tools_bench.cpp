// The hub's chat tools through the MCP endpoint, without the network, on stores of realistic
// size: tools/list (its text is written once); tools/call chat_state with its store reads (the
// token lookup, the session's threads, the message an `about` names, the open cards); chat_post
// into the built-in chat with its store writes, in the process's CPU time (the store's
// checkpointer included); chat_list over the whole station; and a ping's wait on the loop while
// chat_list runs back to back on another connection.
#include <stdlib.h>

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fmt/format.h>

#include "base/json.hpp"
#include "bench_support.hpp"
#include "bench_hub.hpp"
#include "hub/hub.hpp"
#include "mcp.hpp"
#include "store.hpp"

namespace {

using namespace orvane;
using bench::must;
namespace bj = boost::json;

constexpr const char* kToken = "bench-token";
constexpr const char* kPosterToken = "poster-token";

struct Size {
    int sessions;
    int threads;   // per session
    int messages;  // per thread, besides the card that closes it
};

// `size.sessions` Slack sessions, each with its threads of messages that end in an open card
// (every tenth session archived, every fourth thread titled); the last session's token is
// kToken. Besides them, one session of the built-in chat whose token is kPosterToken and whose
// home chat is "TOVIK/<poster_ts>". The hub's blocking work goes to a pool as in the station,
// unless `pooled` is false (then it runs on the loop).
class ToolsFixture {
public:
    explicit ToolsFixture(Size size, bool pooled = true) {
        store_ = must(store::Store::open((scratch_.dir / "tovik.db").string()));
        for (int s = 0; s < size.sessions; ++s) {
            const std::string key = fmt::format("c1:s-{}", s);
            store::SessionRow row{.key = key, .connect = "c1", .runtime = "claude", .profile = "p1",
                                  .workspace = "/w", .token = s == size.sessions - 1 ? kToken : "t-" + key};
            if (s % 7 == 0) row.title = fmt::format("session {} on the billing export", s);
            must(store_->insert_session(row));
            for (int t = 0; t < size.threads; ++t) {
                std::optional<std::string> title;
                if (t % 4 == 0) title = fmt::format("thread {} of session {}", t, s);
                auto thread = must(store_->open_thread("slack:T1", fmt::format("C{}", t), fmt::format("{}.0", s),
                                                       title, std::nullopt));
                must(store_->join_thread(thread.id, key, "c1"));
                for (int m = 1; m <= size.messages; ++m)
                    must(store_->insert_message(store::NewMessage(thread.id, fmt::format("{}.{:06}", s, m),
                                                                  store::AuthorKind::Person, "U1",
                                                                  fmt::format("message {} about the release", m))));
                store::NewMessage card(thread.id, fmt::format("{}.{:06}", s, 99), store::AuthorKind::Agent, key, "?");
                card.card = bj::parse(R"({"type":"options","options":[{"label":"A"},{"label":"B"}]})");
                must(store_->insert_message(std::move(card)));
            }
            if (s % 10 == 0) must(store_->set_archived(key, true, "manual"));
        }
        hub_ = bench::bare_hub(io.get_executor(), pooled ? &pool_ : nullptr, store_);

        const store::SessionRow poster{.key = "tovik:c-bench", .connect = "tovik", .runtime = "claude",
                                       .profile = "p1", .workspace = "/w", .token = kPosterToken};
        must(store_->insert_session(poster));
        poster_ts = must(hub_->open_chat(poster.key, "U1", std::string("bench"))).thread_ts;
        endpoint = std::make_shared<const mcp::McpEndpoint>(store_, hub::Hub::tools(hub_));
    }
    ~ToolsFixture() {
        endpoint.reset();
        hub_.reset();
        pool_.join();
        store_.reset();
    }

    boost::asio::io_context io{1};
    std::shared_ptr<const mcp::McpEndpoint> endpoint;
    std::string poster_ts;

private:
    boost::asio::thread_pool pool_{2};
    bench::Scratch scratch_;
    std::shared_ptr<store::Store> store_;
    std::shared_ptr<hub::Hub> hub_;
};

// One store for the chat_state and chat_post benchmarks; chat_state only reads it, and the
// posts go to a thread of their own.
ToolsFixture& small_station() {
    static ToolsFixture fixture(Size{.sessions = 100, .threads = 3, .messages = 20});
    return fixture;
}

// 2,000 threads of 500 sessions.
ToolsFixture& large_station() {
    static ToolsFixture fixture(Size{.sessions = 500, .threads = 4, .messages = 5});
    return fixture;
}

// One exchange a round, its answer written as the door writes it; `want` must be in the answer.
void exchange(benchmark::State& state, ToolsFixture& fixture, std::string_view token, std::string_view body,
              std::string_view want) {
    const std::string authorization = std::string("Bearer ") + std::string(token);
    std::string last;
    for (auto _ : state) {
        boost::asio::co_spawn(
            fixture.io,
            [&]() -> boost::asio::awaitable<void> {
                // Named: see base/gcc12_await.hpp.
                auto handled = fixture.endpoint->handle("POST", authorization, body);
                auto answer = co_await std::move(handled);
                last = answer.text ? std::move(*answer.text) : json::write(*answer.body);
                benchmark::DoNotOptimize(last);
            },
            boost::asio::detached);
        fixture.io.run();
        fixture.io.restart();
    }
    if (last.find(want) == std::string::npos) state.SkipWithError(("unexpected answer: " + last).c_str());
}

std::string call(std::string_view tool, std::string_view arguments) {
    return fmt::format(R"({{"jsonrpc":"2.0","id":1,"method":"tools/call","params":{{"name":"{}","arguments":{}}}}})",
                       tool, arguments);
}

// 1,000 sessions without threads: what a call costs besides its tool's own reads.
ToolsFixture& sessions_only() {
    static ToolsFixture fixture(Size{.sessions = 1000, .threads = 0, .messages = 0});
    return fixture;
}

// The door alone: the token lookup and a ping's answer.
void BM_Ping(benchmark::State& state) {
    exchange(state, sessions_only(), kToken, R"({"jsonrpc":"2.0","id":1,"method":"ping"})", R"("result":{})");
}
BENCHMARK(BM_Ping)->MeasureProcessCPUTime();

// chat_list among 1,000 sessions rows and the one built-in chat.
void BM_ChatList1000Sessions(benchmark::State& state) {
    exchange(state, sessions_only(), kToken, call("chat_list", "{}"), "orvane chat");
}
BENCHMARK(BM_ChatList1000Sessions)->MeasureProcessCPUTime();

void BM_ToolsList(benchmark::State& state) {
    exchange(state, small_station(), kToken, R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})",
             R"("name":"session_history")");
}
BENCHMARK(BM_ToolsList);

// No turn runs here: each call makes every read and check of a recorded one, then answers that
// nothing was recorded.
void BM_ChatStateWaitingAbout(benchmark::State& state) {
    exchange(state, small_station(), kToken,
             call("chat_state", R"({"kind":"waiting","seconds":90,"for":"CI","about":"99.000020"})"),
             "Nothing recorded");
}
BENCHMARK(BM_ChatStateWaitingAbout);

void BM_ChatStateNeedHumanNewestCard(benchmark::State& state) {
    exchange(state, small_station(), kToken, call("chat_state", R"({"kind":"need_human","need":"选统计口径"})"),
             "Nothing recorded");
}
BENCHMARK(BM_ChatStateNeedHumanNewestCard);

// A post into the built-in chat: the checks, the session's thread, a new timestamp, the stored
// message and the hand-over to the thread's other sessions (none).
void BM_ChatPostBuiltin(benchmark::State& state) {
    auto& fixture = small_station();
    exchange(state, fixture, kPosterToken,
             call("chat_post", fmt::format(R"({{"to":"TOVIK/{}","text":"The export is ready: 12 files, 3.2 MB."}})",
                                           fixture.poster_ts)),
             "Posted to TOVIK/");
}
BENCHMARK(BM_ChatPostBuiltin)->MeasureProcessCPUTime();

// The same with a declared ending and an options card.
void BM_ChatPostBuiltinCard(benchmark::State& state) {
    auto& fixture = small_station();
    exchange(state, fixture, kPosterToken,
             call("chat_post", fmt::format(R"({{"to":"TOVIK/{}","text":"Which export format?","kind":"need_decision",)"
                                           R"("card":{{"type":"options","options":[{{"label":"CSV"}},{{"label":"JSON"}}]}}}})",
                                           fixture.poster_ts)),
             "no state recorded");
}
BENCHMARK(BM_ChatPostBuiltinCard)->MeasureProcessCPUTime();

// The newest 20 of 2,000 threads, and a query that reads every thread's names and last message.
void BM_ChatList(benchmark::State& state) {
    exchange(state, large_station(), kToken, call("chat_list", "{}"), "more; raise limit or narrow query");
}
BENCHMARK(BM_ChatList)->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);

void BM_ChatListQuery(benchmark::State& state) {
    exchange(state, large_station(), kToken, call("chat_list", R"({"query":"Billing Export","limit":100})"),
             "more; raise limit or narrow query");
}
BENCHMARK(BM_ChatListQuery)->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);

// A ping's answer time while chat_list with a query (every thread read) runs back to back on
// another connection over 2,000 threads: with the listing on the blocking pool (1), and on the
// loop as before (0). Counters: the pings' p50 and p99 in microseconds.
void BM_PingDuringListings(benchmark::State& state) {
    static ToolsFixture on_loop(Size{.sessions = 500, .threads = 4, .messages = 5}, false);
    auto& fixture = state.range(0) ? large_station() : on_loop;
    const std::string authorization = std::string("Bearer ") + kToken;
    const std::string listing = call("chat_list", R"({"query":"Billing Export","limit":100})");
    const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
    std::vector<double> waits;
    std::int64_t listings = 0;
    for (auto _ : state) {
        bool done = false;
        boost::asio::co_spawn(
            fixture.io,
            [&]() -> boost::asio::awaitable<void> {
                while (!done) {
                    auto handled = fixture.endpoint->handle("POST", authorization, listing);
                    (void)co_await std::move(handled);
                    ++listings;
                    // The next request comes through the door's socket: the loop runs what is due
                    // in between. A listing done on the loop never suspends, so without this the
                    // pings would never run.
                    co_await boost::asio::post(fixture.io, boost::asio::use_awaitable);
                }
            },
            boost::asio::detached);
        boost::asio::co_spawn(
            fixture.io,
            [&]() -> boost::asio::awaitable<void> {
                boost::asio::steady_timer timer(fixture.io);
                for (int i = 0; i < 200; ++i) {
                    timer.expires_after(std::chrono::microseconds(500));
                    co_await timer.async_wait(boost::asio::use_awaitable);
                    // From when the ping was due: a loop held by a listing makes it wait.
                    const auto start = timer.expiry();
                    auto handled = fixture.endpoint->handle("POST", authorization, ping);
                    (void)co_await std::move(handled);
                    waits.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
                }
                done = true;
            },
            boost::asio::detached);
        fixture.io.run();
        fixture.io.restart();
    }
    std::sort(waits.begin(), waits.end());
    auto at = [&](double q) { return waits.empty() ? 0.0 : waits[static_cast<std::size_t>(q * static_cast<double>(waits.size() - 1))]; };
    state.counters["ping_p50_us"] = at(0.5);
    state.counters["ping_p99_us"] = at(0.99);
    state.counters["listings"] = static_cast<double>(listings);
}
BENCHMARK(BM_PingDuringListings)->ArgNames({"pooled"})->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
