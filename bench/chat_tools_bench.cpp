// The hub's chat tools through the MCP endpoint, without the network: tools/list (its text is
// written once) and tools/call chat_state with its store reads (the token lookup, the session's
// threads, the message an `about` names, the open cards), on a store of realistic size.
#include <stdlib.h>

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json.hpp>

#include <filesystem>
#include <fmt/format.h>

#include "base/json.hpp"
#include "config.hpp"
#include "hub/hub.hpp"
#include "mcp.hpp"
#include "store.hpp"

namespace {

using namespace orvane;
namespace bj = boost::json;

constexpr const char* kToken = "bench-token";

// A store with 100 sessions of 3 threads of 20 messages each; the benchmarked session is the
// last, and its threads each hold an open card.
class ToolsFixture {
public:
    ToolsFixture() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "orvane-tools-bench-XXXXXX").string();
        if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
        dir_ = tmpl;
        store_ = check(store::Store::open((dir_ / "tovik.db").string()));
        for (int s = 0; s < 100; ++s) {
            const std::string key = fmt::format("c1:s-{}", s);
            const store::SessionRow row{.key = key, .connect = "c1", .runtime = "claude", .profile = "p1",
                                        .workspace = "/w", .token = s == 99 ? kToken : "t-" + key};
            check(store_->insert_session(row));
            for (int t = 0; t < 3; ++t) {
                auto thread = check(store_->open_thread("slack:T1", fmt::format("C{}", t), fmt::format("{}.0", s),
                                                        std::nullopt, std::nullopt));
                check(store_->join_thread(thread.id, key, "c1"));
                for (int m = 1; m <= 20; ++m)
                    check(store_->insert_message(store::NewMessage(thread.id, fmt::format("{}.{:06}", s, m),
                                                                   store::AuthorKind::Person, "U1", "a message")));
                store::NewMessage card(thread.id, fmt::format("{}.{:06}", s, 99), store::AuthorKind::Agent, key, "?");
                card.card = bj::parse(R"({"type":"options","options":[{"label":"A"},{"label":"B"}]})");
                check(store_->insert_message(std::move(card)));
            }
        }
        auto config = std::make_shared<const config::Config>();
        hub::Hub::Parts parts;
        parts.executor = io.get_executor();
        parts.config = [config] { return config; };
        parts.store = store_;
        parts.chats = [](std::string_view) { return nullptr; };
        hub_ = hub::Hub::create(std::move(parts));
        endpoint = std::make_shared<const mcp::McpEndpoint>(store_, hub::Hub::tools(hub_));
    }
    ~ToolsFixture() {
        endpoint.reset();
        hub_.reset();
        store_.reset();
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    template <class T>
    static T check(Result<T> r) {
        if (!r) throw std::runtime_error(r.error().full());
        return std::move(*r);
    }
    static void check(Status s) {
        if (!s) throw std::runtime_error(s.error().full());
    }

    boost::asio::io_context io{1};
    std::shared_ptr<const mcp::McpEndpoint> endpoint;

private:
    std::filesystem::path dir_;
    std::shared_ptr<store::Store> store_;
    std::shared_ptr<hub::Hub> hub_;
};

// One exchange a round, its answer written as the door writes it; `want` must be in the answer.
void exchange(benchmark::State& state, std::string_view body, std::string_view want) {
    // One store for every benchmark: the calls only read it.
    static ToolsFixture fixture;
    const std::string authorization = std::string("Bearer ") + kToken;
    std::string last;
    for (auto _ : state) {
        boost::asio::co_spawn(
            fixture.io,
            [&]() -> boost::asio::awaitable<void> {
                // Named: GCC 12 may destroy a temporary made inside a co_await expression twice.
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

void BM_ToolsList(benchmark::State& state) {
    exchange(state, R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})", R"("name":"session_history")");
}
BENCHMARK(BM_ToolsList);

void BM_ChatStateWaitingAbout(benchmark::State& state) {
    exchange(state,
             R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"chat_state","arguments":)"
             R"({"kind":"waiting","seconds":90,"for":"CI","about":"99.000020"}}})",
             "Recorded state waiting");
}
BENCHMARK(BM_ChatStateWaitingAbout);

void BM_ChatStateNeedHumanNewestCard(benchmark::State& state) {
    exchange(state,
             R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"chat_state","arguments":)"
             R"({"kind":"need_human","need":"选统计口径"}}})",
             "Recorded state need_human.");
}
BENCHMARK(BM_ChatStateNeedHumanNewestCard);

}  // namespace

BENCHMARK_MAIN();
