// The thread views through the admin entry: the list, one thread and the entries pages, with
// their paging numbers refused or clamped, built on the blocking pool.
#include <gtest/gtest.h>

#include <boost/asio/thread_pool.hpp>

#include "admin/admin.hpp"
#include "admin/views.hpp"
#include "asio_test.hpp"
#include "base/json.hpp"
#include "session_row.hpp"
#include "store.hpp"

namespace orvane::admin::views {
namespace {

namespace bj = boost::json;
namespace http = boost::beast::http;

class ThreadViews : public ::testing::Test, protected testing::Loop {
protected:
    ThreadViews() {
        AdminWiring parts;
        parts.store = store;
        parts.pool = &pool;
        api = AdminApi::create(io.get_executor(), std::move(parts));
        EXPECT_TRUE(store->insert_session(testing::session_row("k1", "tovik")));
        chat = store->open_thread("tovik", "tovik", "1.0", std::nullopt, std::string("a@x.test")).value().id;
        EXPECT_TRUE(store->join_thread(chat, "k1", "tovik"));
        for (int i = 1; i <= 120; ++i) {
            store::NewMessage m(chat, "t" + std::to_string(i), store::AuthorKind::Person, "a@x.test",
                                "m" + std::to_string(i));
            EXPECT_TRUE(store->insert_message(m));
        }
    }
    ~ThreadViews() override { pool.join(); }

    // The status and the body of one GET.
    std::pair<unsigned, std::string> get(std::string target) {
        handoff::Request r{http::verb::get, "/admin/api" + target, 11};
        auto answer = run(api->handle(std::move(r), {.email = "a@x.test", .role = "member"}));
        return {answer.status(), answer.head.body()};
    }
    // The numbers of the entries a page holds.
    std::vector<std::int64_t> page(std::string query) {
        auto [status, body] = get("/threads/" + std::to_string(chat) + "/entries" + query);
        EXPECT_EQ(status, 200u) << query << " " << body;
        std::vector<std::int64_t> out;
        auto v = json::parse(body);
        if (!v) return out;
        EXPECT_EQ(v->at("last"), 120) << query;
        for (const auto& e : v->at("entries").as_array()) out.push_back(e.at("n").as_int64());
        return out;
    }

    boost::asio::thread_pool pool{2};
    std::shared_ptr<store::Store> store = store::Store::open(":memory:").value();
    std::shared_ptr<AdminApi> api;
    std::int64_t chat = 0;
};

std::vector<std::int64_t> range(std::int64_t from, std::int64_t to) {
    std::vector<std::int64_t> out;
    for (auto n = from; n <= to; ++n) out.push_back(n);
    return out;
}

TEST_F(ThreadViews, PagesAreTheLastOnesBelowAMarkInAscendingOrder) {
    struct Case {
        std::string query;
        std::vector<std::int64_t> expect;
    };
    for (const auto& c : {Case{"", range(71, 120)}, Case{"?limit=0", range(71, 120)},
                          Case{"?limit=abc", range(71, 120)}, Case{"?limit=1000", range(1, 120)},
                          Case{"?limit=-3", {120}}, Case{"?limit=2.7", {119, 120}}, Case{"?limit=2&before=5", {3, 4}},
                          Case{"?before=0", {}}, Case{"?after=120", {}}, Case{"?after=117&limit=1", {118, 119, 120}},
                          Case{"?after=9223372036854775807", {}}, Case{"?after=1e30", {}},
                          Case{"?from=9&to=3", {}}, Case{"?from=3&to=5&limit=1", {3, 4, 5}},
                          Case{"?from=3.0&to=4", {3, 4}}})
        EXPECT_EQ(page(c.query), c.expect) << c.query;
}

TEST_F(ThreadViews, BadPagingNumbersAreRefusedByName) {
    struct Case {
        std::string query;
        std::string error;
    };
    const auto entries = "/threads/" + std::to_string(chat) + "/entries";
    for (const auto& c : {Case{"?before=2.5", "before 必须是整数"}, Case{"?before=-1", "before 必须是整数"},
                          Case{"?after=x&before=2.5", "after 必须是整数"}, Case{"?to=%202", "to 必须是整数"},
                          Case{"?from=nan&to=1", "from 必须是整数"}, Case{"?from=3", "from 和 to 要一起给"},
                          Case{"?to=3&after=1", "from 和 to 要一起给"}}) {
        auto [status, body] = get(entries + c.query);
        EXPECT_EQ(status, 400u) << c.query;
        EXPECT_EQ(body, R"({"error":")" + c.error + R"("})") << c.query;
    }
}

TEST_F(ThreadViews, UnknownThreadsAnswer404WithTheSegmentAsGiven) {
    for (auto [path, error] : {std::pair{"/threads/99999999", "unknown thread 99999999"},
                               std::pair{"/threads/abc", "unknown thread abc"},
                               std::pair{"/threads/abc/entries", "unknown thread abc"},
                               std::pair{"/threads/99999999999999999999", "unknown thread 99999999999999999999"}}) {
        auto [status, body] = get(path);
        EXPECT_EQ(status, 404u) << path;
        EXPECT_EQ(body, R"({"error":")" + std::string(error) + R"("})") << path;
    }
    // Looked up before the method: DELETE of an unknown thread is still its 404.
    handoff::Request r{http::verb::delete_, "/admin/api/threads/abc", 11};
    auto answer = run(api->handle(std::move(r), {.email = "a@x.test"}));
    EXPECT_EQ(answer.head.body(), R"({"error":"unknown thread abc"})");
    auto [status, body] = get("/threads/+" + std::to_string(chat) + "/nothing");
    EXPECT_EQ(status, 404u);
    EXPECT_TRUE(body.starts_with(R"({"error":"no route GET)")) << body;
}

TEST_F(ThreadViews, ListsAndShowsThreadsForTheViewer) {
    const auto empty = store->open_thread("tovik", "tovik", "2.0", std::string("Empty"), std::nullopt).value().id;
    ASSERT_TRUE(store->set_read("b@x.test", chat, 100));
    auto [status, body] = get("/threads/" + std::to_string(empty) + "/entries");
    EXPECT_EQ(body, R"({"last":0,"entries":[]})");

    auto [s1, one] = get("/threads/" + std::to_string(chat));
    ASSERT_EQ(s1, 200u) << one;
    auto thread = json::parse(one).value();
    EXPECT_EQ(thread.at("id"), chat);
    EXPECT_EQ(thread.at("last"), 120);
    EXPECT_EQ(thread.at("lastMessage").at("text"), "m120");
    EXPECT_EQ(thread.at("lastMessage").at("authorName"), "a@x.test");
    EXPECT_EQ(thread.at("creator").at("id"), "a@x.test");

    auto [s2, all] = get("/threads");
    ASSERT_EQ(s2, 200u);
    EXPECT_EQ(json::parse(all).value().as_array().size(), 2u);
    auto [s3, of_k1] = get("/threads?session=k1");
    EXPECT_EQ(json::parse(of_k1).value().as_array().size(), 1u);
    ASSERT_TRUE(store->insert_session(testing::session_row("lonely")));
    auto [s4, none] = get("/threads?session=lonely");
    EXPECT_EQ(none, "[]");
}

}  // namespace
}  // namespace orvane::admin::views
