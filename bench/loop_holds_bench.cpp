// The loop's longest hold while an agent posts steadily (chat_post into the built-in chat, on a
// short history and on one of many thousands of posts) and while a watched session's transcript
// grows (one appended 10 MB line; 100,000 appended lines). Each figure is the longest processor
// time the loop's thread spent between two ticks of a 1 ms ticker (its own work), beside the
// ticker's longest lateness less the time the thread waited for a processor. Then the admin
// views over 2,000 sessions (GET /chats and GET /sessions, built on the pool) with an agent's
// short reads on the loop every millisecond beside them (a token lookup and a session's row),
// and the longest of those reads: the loop never waits on a lock the view builder holds.
//
//   loop_holds_bench [posts per round, default 300; 0 for the views alone] [view rounds, default 20]
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <spdlog/spdlog.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <string>

#include "access.hpp"
#include "admin/admin.hpp"
#include "base/json.hpp"
#include "bench_loop.hpp"
#include "bench_support.hpp"
#include "bench_hub.hpp"
#include "hub/hub.hpp"
#include "live.hpp"
#include "mcp.hpp"
#include "session_row.hpp"
#include "store.hpp"

namespace {

using namespace orvane;
namespace asio = boost::asio;
using bench::must;

constexpr const char* kPosterToken = "poster-token";

double process_cpu_ms() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e3 +
           static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e3;
}

void print_stalls(const char* what, const bench::Stalls& s) {
    std::printf("%s: longest loop hold %.2f ms (late less waits %.2f ms, late %.2f ms)\n", what,
                static_cast<double>(s.worst_work_us) / 1000, static_cast<double>(s.worst_own_us) / 1000,
                static_cast<double>(s.worst_us) / 1000);
}

// ---- Steady posting

// A hub on a store with one session of the built-in chat, whose home chat takes the posts; its
// blocking work goes to a pool of two, as in the station.
class Poster {
public:
    Poster() {
        store_ = must(store::Store::open((scratch_.dir / "tovik.db").string()));
        hub_ = bench::bare_hub(io.get_executor(), &pool_, store_);
        const store::SessionRow poster{.key = "tovik:c-bench", .connect = "tovik", .runtime = "claude",
                                       .profile = "p1", .workspace = "/w", .token = kPosterToken};
        must(store_->insert_session(poster));
        thread_ = must(hub_->open_chat(poster.key, "U1", std::string("bench")));
        endpoint_ = std::make_shared<const mcp::McpEndpoint>(store_, hub::Hub::tools(hub_));
        body_ = fmt::format(
            R"({{"jsonrpc":"2.0","id":1,"method":"tools/call","params":{{"name":"chat_post","arguments":)"
            R"({{"to":"TOVIK/{}","text":"The export is ready: 12 files, 3.2 MB."}}}}}})",
            thread_.thread_ts);
    }
    ~Poster() {
        endpoint_.reset();
        hub_.reset();
        pool_.join();
        store_.reset();
    }

    // Earlier posts of the session, written straight to the store.
    void seed(int count) {
        for (int i = 0; i < count; ++i)
            must(store_->insert_message(store::NewMessage(thread_.id, fmt::format("1.{:07}", i), store::AuthorKind::Agent,
                                                          "tovik:c-bench", "an earlier post of the session")));
    }

    // `count` posts back to back through the tool, with the ticker on the loop.
    void round(const char* what, int count) {
        bench::Stalls stalls;
        int done = 0;
        std::string failed;
        asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> {
                for (int i = 0; i < count; ++i) {
                    auto handled = endpoint_->handle("POST", authorization_, body_);
                    auto answer = co_await std::move(handled);
                    std::string text = answer.text ? *answer.text : json::write(*answer.body);
                    if (text.find("Posted to TOVIK/") == std::string::npos) failed = std::move(text);
                    ++done;
                }
            },
            asio::detached);
        const double cpu0 = process_cpu_ms();
        const auto t0 = std::chrono::steady_clock::now();
        bench::drive_watched(io, [&] { return done == count; }, stalls);
        const double wall = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
        if (!failed.empty()) std::printf("  a post was refused: %s\n", failed.c_str());
        std::printf("%s: %d posts, %.0f posts/s, %.2f ms processor a post\n", what, count, count * 1000.0 / wall,
                    (process_cpu_ms() - cpu0) / count);
        print_stalls("  steady posting", stalls);
    }

    asio::io_context io{1};

private:
    asio::thread_pool pool_{2};
    bench::Scratch scratch_;
    std::shared_ptr<store::Store> store_;
    std::shared_ptr<hub::Hub> hub_;
    store::ThreadRow thread_;
    std::shared_ptr<const mcp::McpEndpoint> endpoint_;
    std::string body_;
    const std::string authorization_ = std::string("Bearer ") + kPosterToken;
};

void steady_posting(int posts) {
    Poster poster;
    poster.round("a new session", posts);
    poster.seed(1'000);
    poster.round(fmt::format("after {} posts", posts + 1'000).c_str(), posts);
    poster.seed(19'000);
    poster.round(fmt::format("after {} posts", 2 * posts + 20'000).c_str(), posts);
}

// ---- A watched session's growth

std::string answer_line(int i, const std::string& text) {
    return fmt::format(R"({{"type":"assistant","timestamp":"2026-01-01T00:00:00.000Z","message":{{"id":"m{}",)"
                       R"("model":"claude-sonnet-4-5","content":[{{"type":"text","text":"{}"}}],)"
                       R"("usage":{{"input_tokens":1,"output_tokens":1}}}}}})",
                       i, text) +
           "\n";
}

void growth() {
    asio::io_context io{1};
    asio::thread_pool pool(2);
    bench::Scratch scratch;
    const auto path = scratch.dir / "grow.jsonl";
    std::ofstream(path) << answer_line(0, "hello");
    auto hub = live::LiveHub::create(
        io.get_executor(), &pool,
        [path](std::string_view) -> std::optional<live::LiveHub::Where> {
            return live::LiveHub::Where{RuntimeKind::claude, path};
        },
        [](std::string_view) { return std::vector<transcript::TimelineEntry>(); });
    auto [tx, rx] = queue::channel<live::LiveHub::Shared>(io.get_executor());
    bench::run(io, hub->subscribe("grow", 0, std::nullopt, tx));
    std::size_t height = 0;
    // The entries the subscriber has been sent so far (a restart would start over).
    auto take = [&] {
        while (auto m = rx.try_recv())
            if (const auto* t = std::get_if<live::LiveMessage::Timeline>(&(*m)->what))
                height = t->start + t->entries.size();
    };
    take();

    auto append = [&](const std::string& text) { std::ofstream(path, std::ios::app) << text; };
    {
        const std::size_t want = height + 1;
        append(answer_line(1, std::string(10 << 20, 'x')));
        bench::Stalls stalls;
        bench::drive_watched(io, [&] { return take(), height >= want; }, stalls);
        print_stalls("one appended 10 MB line", stalls);
    }
    {
        const std::size_t want = height + 100'000;
        std::string lines;
        for (int i = 0; i < 100'000; ++i) lines += answer_line(i + 2, std::string(100, 'w'));
        const double mb = static_cast<double>(lines.size()) / (1 << 20);
        append(lines);
        bench::Stalls stalls;
        bench::drive_watched(io, [&] { return take(), height >= want; }, stalls);
        print_stalls(fmt::format("100,000 appended lines ({:.1f} MB)", mb).c_str(), stalls);
    }
    bench::run(io, hub->shutdown());
    pool.join();
}

// ---- The admin views of a busy station

// 2,000 sessions in 500 threads of the built-in chat, each with a person's message and an
// agent's answer, as the views benchmark seeds them.
void seed_views(store::Store& store) {
    int made = 0;
    for (int t = 0; t < 500; ++t) {
        const auto id =
            must(store.open_thread("tovik", "tovik", std::to_string(t) + ".0", std::nullopt, std::string("a@x.test"))).id;
        for (int s = 0; s < 4; ++s) {
            auto row = testing::session_row("s" + std::to_string(made++), "tovik");
            row.created_by = "b@x.test";
            row.token = "token-" + row.key;
            must(store.insert_session(row));
            must(store.join_thread(id, row.key, "tovik"));
        }
        must(store.insert_message(store::NewMessage(id, "1." + std::to_string(t), store::AuthorKind::Person, "c@x.test",
                                                    "hello there")));
        must(store.insert_message(store::NewMessage(id, "2." + std::to_string(t), store::AuthorKind::Agent,
                                                    "s" + std::to_string(made - 1), "an answer")));
    }
}

void admin_views(int rounds) {
    // The admin entry logs every request.
    spdlog::set_level(spdlog::level::warn);
    asio::io_context io{1};
    asio::thread_pool pool(2);
    bench::Scratch scratch;
    auto store = must(store::Store::open((scratch.dir / "tovik.db").string()));
    seed_views(*store);
    admin::AdminWiring parts;
    parts.store = store;
    parts.pool = &pool;
    auto api = admin::AdminApi::create(io.get_executor(), std::move(parts));

    // An agent's reads on the loop, one pair a millisecond, while the views are built.
    bool stop = false, stopped = false;
    std::chrono::nanoseconds token_worst{}, row_worst{};
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            asio::steady_timer t(io);
            for (int i = 0; !stop; ++i) {
                const auto key = "s" + std::to_string(i % 2000);
                const auto t0 = std::chrono::steady_clock::now();
                if (!must(store->session_key_by_token("token-" + key))) std::printf("  a token was not found\n");
                const auto t1 = std::chrono::steady_clock::now();
                if (!must(store->get_session(key))) std::printf("  a session was not found\n");
                const auto t2 = std::chrono::steady_clock::now();
                token_worst = std::max(token_worst, t1 - t0);
                row_worst = std::max(row_worst, t2 - t1);
                t.expires_after(std::chrono::milliseconds(1));
                co_await t.async_wait(asio::use_awaitable);
            }
            stopped = true;
        },
        asio::detached);

    const double cpu0 = process_cpu_ms();
    const auto t0 = std::chrono::steady_clock::now();
    bench::Stalls stalls;
    int done = 0, failed = 0;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            for (int r = 0; r < rounds; ++r)
                for (const char* target : {"/admin/api/chats", "/admin/api/sessions"}) {
                    handoff::Request request{boost::beast::http::verb::get, target, 11};
                    // Named: see base/gcc12_await.hpp.
                    auto handled = api->handle(std::move(request), access::Viewer{.email = "a@x.test", .role = "member"});
                    auto answer = co_await std::move(handled);
                    if (answer.status() != 200) ++failed;
                }
            done = 1;
        },
        asio::detached);
    bench::drive_watched(io, [&] { return done == 1; }, stalls);
    const double wall = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    stop = true;
    bench::drive(io, [&] { return stopped; });
    std::printf("admin views over 2,000 sessions: %d rounds of GET /chats and GET /sessions, %.1f ms a round "
                "(%.1f ms processor)%s\n",
                rounds, wall / rounds, (process_cpu_ms() - cpu0) / rounds, failed ? ", some not 200" : "");
    print_stalls("  while the views are built", stalls);
    std::printf("  the loop's reads meanwhile: longest token lookup %.0f us, longest session row %.0f us\n",
                std::chrono::duration<double, std::micro>(token_worst).count(),
                std::chrono::duration<double, std::micro>(row_worst).count());
    api.reset();
    pool.join();
}

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const int posts = argc > 1 ? std::max(0, std::atoi(argv[1])) : 300;
    const int view_rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 20;
    print_stalls("the machine alone, 300 ms", bench::machine_stalls(std::chrono::milliseconds(300)));
    if (posts > 0) {
        steady_posting(posts);
        growth();
    }
    admin_views(view_rounds);
    return 0;
}
