// The usage view through the admin entry: the query's numbers, days, costs and the labels of the
// threads, people and profiles the rows name.
#include <gtest/gtest.h>

#include <boost/asio/thread_pool.hpp>

#include "admin/admin.hpp"
#include "asio_test.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "session_row.hpp"
#include "settings.hpp"
#include "store.hpp"
#include "temp_dir.hpp"
#include "usage.hpp"

namespace orvane::admin {
namespace {

namespace http = boost::beast::http;
namespace bj = boost::json;

constexpr std::int64_t kDay = 86'400'000;

class UsageView : public ::testing::Test, protected testing::Loop {
protected:
    UsageView() {
        EXPECT_TRUE(orvane::files::write_atomic(
            dir.path() / "config.json",
            R"({"profiles":[{"id":"p2","name":"Second","home":"homes/p2","runtime":"codex"},)"
            R"({"id":"p1","name":"First","home":"homes/p1","runtime":"claude"}]})"));
        settings = settings::Settings::open(dir.path() / "config.json", dir.path()).value();
        make(true);
    }
    ~UsageView() override { pool.join(); }

    void make(bool with_reader) {
        AdminWiring parts;
        parts.store = store;
        parts.settings = settings;
        parts.pool = &pool;
        if (with_reader) parts.usage = usage::Usage::create(store, settings, pool);
        api = AdminApi::create(io.get_executor(), std::move(parts));
    }
    std::pair<unsigned, bj::value> get(std::string query = "") {
        handoff::Request r{http::verb::get, "/admin/api/usage" + query, 11};
        auto answer = run(api->handle(std::move(r), {.email = "a@x.test", .role = "member"}));
        auto body = json::parse(answer.head.body());
        EXPECT_TRUE(body) << answer.head.body();
        return {answer.status(), body ? *body : bj::value()};
    }
    void record(std::string id, std::int64_t at, std::optional<std::string> model, bool fast = false,
                std::optional<std::int64_t> thread = {}, std::optional<std::string> person = {}) {
        store::UsageRecord r{.id = std::move(id), .at = at, .thread = thread, .person = std::move(person),
                             .profile = std::string("p1"), .model = std::move(model), .fast = fast};
        r.tokens = {.input = 1'000'000, .cache_read = 1'000'000, .cache_write = 1'000'000, .cache_write_long = 1'000'000,
                    .output = 1'000'000};
        store::UsageFile file{std::string("s"), 1, std::nullopt};
        ASSERT_TRUE(store->record_usage("/t-" + r.id, file, "claude", {r}));
    }

    orvane::testing::TempDir dir;
    boost::asio::thread_pool pool{2};
    std::shared_ptr<store::Store> store = store::Store::open(":memory:").value();
    std::shared_ptr<settings::Settings> settings;
    std::shared_ptr<AdminApi> api;
};

TEST_F(UsageView, NoReaderIsNotFound) {
    make(false);
    auto [status, body] = get();
    EXPECT_EQ(status, 404u);
    EXPECT_EQ(json::write(body), R"({"error":"这台 station 不记用量"})");
}

TEST_F(UsageView, NoUsageAtAll) {
    auto [status, body] = get();
    ASSERT_EQ(status, 200u) << json::write(body);
    std::vector<std::string> keys;
    for (const auto& kv : body.as_object()) keys.emplace_back(kv.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"from", "to", "since", "reading", "prices", "rows", "threads", "people",
                                              "profiles"}));
    EXPECT_EQ(body.at("from"), 0);
    EXPECT_EQ(body.at("to"), std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(body.at("since"), nullptr);
    EXPECT_EQ(body.at("reading"), true);
    EXPECT_EQ(body.at("prices"), usage::price_table());
    EXPECT_EQ(json::write(body.at("rows")), "[]");
    EXPECT_EQ(json::write(body.at("threads")), "{}");
    EXPECT_EQ(json::write(body.at("people")), "{}");
    EXPECT_EQ(json::write(body.at("profiles")),
              R"({"p2":{"name":"Second","runtime":"codex"},"p1":{"name":"First","runtime":"claude"}})");
}

TEST_F(UsageView, QueryNumbers) {
    ASSERT_TRUE(store->insert_session(orvane::testing::session_row("s", "tovik")));
    record("late", 20 * kDay + (23 * 60 + 30) * 60'000, std::string("claude-opus-4-5"));
    struct Case {
        std::string query;
        std::int64_t from;
        std::string day;
    };
    // tz is held to -1440..1440 and its fraction dropped; a "from" that is no number is absent.
    const Case cases[] = {
        {"", 0, "1970-01-21"},
        {"?tz=480", 0, "1970-01-22"},
        {"?tz=5000", 0, "1970-01-22"},
        {"?tz=90.9", 0, "1970-01-22"},
        {"?tz=-2000", 0, "1970-01-20"},
        {"?tz=x", 0, "1970-01-21"},
        {"?from=1.9", 1, "1970-01-21"},
        {"?from=x", 0, "1970-01-21"},
    };
    for (const auto& c : cases) {
        auto [status, body] = get(c.query);
        ASSERT_EQ(status, 200u) << c.query;
        EXPECT_EQ(body.at("from"), c.from) << c.query;
        ASSERT_EQ(body.at("rows").as_array().size(), 1u) << c.query;
        EXPECT_EQ(body.at("rows").at(0).at("day"), bj::value(c.day)) << c.query;
    }
    // 90.9 minutes is used as 90: 22:00 UTC stays on its day, 22:31 moves on.
    record("ninety", 30 * kDay + 22 * 3'600'000 + 29 * 60'000, std::string("claude-opus-4-5"));
    auto [status, body] = get("?tz=90.9&from=" + std::to_string(30 * kDay));
    ASSERT_EQ(status, 200u);
    EXPECT_EQ(body.at("rows").at(0).at("day"), "1970-01-31");
    auto [s2, past] = get("?to=" + std::to_string(20 * kDay));
    EXPECT_EQ(json::write(past.at("rows")), "[]");
    EXPECT_EQ(past.at("since"), 20 * kDay + (23 * 60 + 30) * 60'000);
}

TEST_F(UsageView, CostsThreadsAndPeople) {
    ASSERT_TRUE(store->insert_session(orvane::testing::session_row("s", "tovik")));
    const auto t = store->open_thread("tovik", "tovik", "1.0", std::nullopt, std::nullopt).value().id;
    ASSERT_TRUE(store->join_thread(t, "s", "tovik"));
    record("unknown", 1, std::string("no-such-model"));
    record("none", 2, std::nullopt);
    record("slow", 3, std::string("claude-opus-4-5"), false, t, std::string("b@x.test"));
    record("fast", 4, std::string("claude-opus-4-5"), true, t, std::string("a@x.test"));

    auto [status, body] = get();
    ASSERT_EQ(status, 200u) << json::write(body);
    std::map<std::string, bj::value> costs;
    for (const auto& row : body.at("rows").as_array())
        costs[std::string(row.at("model").is_null() ? "null" : row.at("model").as_string())] = row.at("cost");
    EXPECT_EQ(costs.at("no-such-model"), nullptr);
    EXPECT_EQ(costs.at("null"), nullptr);
    std::vector<double> priced;
    for (const auto& row : body.at("rows").as_array())
        if (row.at("model") == "claude-opus-4-5") priced.push_back(row.at("cost").to_number<double>());
    ASSERT_EQ(priced.size(), 2u);
    // A million tokens each: 5 input + 5 × 1.25 + 5 × 2 cache writes + 0.5 cache read + 25 output.
    std::sort(priced.begin(), priced.end());
    EXPECT_DOUBLE_EQ(priced[0], 46.75);
    EXPECT_DOUBLE_EQ(priced[1], 2 * 46.75);

    EXPECT_EQ(json::write(body.at("threads")),
              "{\"" + std::to_string(t) + R"(":{"title":"（还没有消息）","surface":"tovik","home":null,"archived":false}})");
    std::vector<std::string> people;
    for (const auto& kv : body.at("people").as_object()) people.emplace_back(kv.key());
    EXPECT_EQ(people, (std::vector<std::string>{"a@x.test", "b@x.test"}));
    EXPECT_EQ(body.at("people").at("a@x.test").at("via"), "cloud");
}

}  // namespace
}  // namespace orvane::admin
