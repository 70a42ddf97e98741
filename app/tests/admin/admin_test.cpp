// The request frame of the admin API: member names, idempotency marks, failure answers and the
// one log line per request.
#include "admin/admin.hpp"

#include <gtest/gtest.h>

#include "access.hpp"
#include "asio_test.hpp"
#include "log_capture.hpp"

namespace orvane::admin {

// Lets go of the API's own handle, as an owner that let the API go would leave it.
struct FrameAccess {
    static void let_go(AdminApi& api) { api.me_.reset(); }
};

namespace {

namespace http = boost::beast::http;

class Frame : public ::testing::Test, protected testing::Loop {
protected:
    Frame() {
        AdminWiring parts;
        parts.names = names;
        api = AdminApi::create(io.get_executor(), std::move(parts));
    }

    Answer ask(http::verb method, std::string target, const access::Viewer& who, std::string key = {}) {
        handoff::Request r{method, target, 11};
        if (!key.empty()) r.set("idempotency-key", key);
        return run(api->handle(std::move(r), who));
    }

    std::vector<std::string> lines_with(std::string_view text) const {
        std::vector<std::string> out;
        for (auto& l : log.lines())
            if (l.find(text) != std::string::npos) out.push_back(l);
        return out;
    }

    testing::LogCapture log;
    std::shared_ptr<access::MemberNames> names = std::make_shared<access::MemberNames>();
    std::shared_ptr<AdminApi> api;
};

TEST_F(Frame, RecordsNamesMarksAndLogsEachRequest) {
    auto a = ask(http::verb::get, "/admin/api/footprint?x=1&y", {.email = "a@x.test", .name = "Ann"});
    EXPECT_EQ(a.status(), 200u);
    EXPECT_EQ(a.head["orvane-idempotent"], "1");
    ask(http::verb::get, "/admin/api/footprint", {.email = "a@x.test", .name = ""});
    ask(http::verb::get, "/admin/api/footprint", {.email = "b@x.test", .name = ""});
    EXPECT_EQ(names->names, (std::unordered_map<std::string, std::string>{{"a@x.test", "Ann"}}));

    auto lines = lines_with("admin request");
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_TRUE(lines[0].starts_with("info admin request method=GET path=\"/footprint?x=1&y\" status=200 ms="))
        << lines[0];
    EXPECT_TRUE(lines[0].ends_with(" via=mesh")) << lines[0];
}

TEST_F(Frame, AnswersFailuresAsJsonAndLogsOnlyThe500s) {
    auto missing = ask(http::verb::get, "/admin/api/logins", {.email = "a@x.test"});
    EXPECT_EQ(missing.status(), 404u);
    EXPECT_EQ(missing.head.body(), R"({"error":"no route GET /logins"})");
    EXPECT_EQ(missing.head["orvane-idempotent"], "1");
    EXPECT_TRUE(lines_with("admin request failed").empty());

    // An API already let go of by its owner: a plain error, answered 500 and logged.
    FrameAccess::let_go(*api);
    auto stopping = ask(http::verb::post, "/admin/api/footprint/scan", {.email = "a@x.test"}, "k1");
    EXPECT_EQ(stopping.status(), 500u);
    EXPECT_EQ(stopping.head.body(), R"({"error":"the station is stopping"})");
    EXPECT_EQ(stopping.head["orvane-idempotent"], "1");
    auto failed = lines_with("admin request failed");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0], "error admin request failed path=/footprint/scan error=\"the station is stopping\"");
    // Nothing kept of a 500: the slot of the key is empty.
    EXPECT_FALSE(api->kept().slots.begin()->second->kept);
}

TEST_F(Frame, ReplaysAKeptAnswerToTheSameMember) {
    auto first = ask(http::verb::post, "/admin/api/footprint/scan", {.email = "a@x.test"}, "k1");
    auto again = ask(http::verb::post, "/admin/api/footprint/scan?q=2", {.email = "a@x.test"}, "k1");
    EXPECT_EQ(first.status(), 410u);
    EXPECT_EQ(again.status(), 410u);
    EXPECT_EQ(again.head.body(), R"({"error":"占用统计已移除"})");
    EXPECT_EQ(again.head["orvane-idempotent"], "1");
    EXPECT_EQ(api->kept().slots.size(), 1u);
}

}  // namespace
}  // namespace orvane::admin
