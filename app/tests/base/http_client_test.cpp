#include "base/http_client.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>

#include "error_of.hpp"
#include "eventually.hpp"
#include "fake_http.hpp"

namespace orvane::http_client {
namespace {

using fakes::Answer;
using fakes::FakeHttp;

struct Case {
    const char* name;
    std::size_t body_bytes;
    std::size_t limit;
    const char* error;  // nullptr: the whole answer arrives
};

class AnswerLimit : public ::testing::TestWithParam<Case> {};

TEST_P(AnswerLimit, AServerCannotAnswerPastTheLimit) {
    const Case& c = GetParam();
    FakeHttp server([&](const fakes::Request&) {
        return Answer{FakeHttp::text(200, std::string(c.body_bytes, 'x'))};
    });
    Request request;
    request.url = server.origin() + "/big";
    request.answer_limit = c.limit;
    auto answer = perform(request);
    if (!c.error) {
        ASSERT_TRUE(answer) << testing::error_of(answer);
        EXPECT_EQ(answer->body.size(), c.body_bytes);
    } else {
        ASSERT_FALSE(answer);
        EXPECT_NE(testing::error_of(answer).find(c.error), std::string::npos) << testing::error_of(answer);
    }
    // A refused answer leaves the shared handles usable: the same server, asked again with room
    // for its answer, is read whole.
    request.answer_limit = c.body_bytes;
    auto next = perform(request);
    ASSERT_TRUE(next) << testing::error_of(next);
    EXPECT_EQ(next->body.size(), c.body_bytes);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AnswerLimit,
    ::testing::Values(Case{"ExactlyTheLimit", 4096, 4096, nullptr},
                    Case{"OneByteOver", 4097, 4096, "answer over 4096 bytes"},
                    Case{"FarOverTheDefault", Request::kAnswerLimit + 1, Request::kAnswerLimit,
                         "answer over 16777216 bytes"},
                    Case{"AnEmptyBodyUnderAZeroLimit", 0, 0, nullptr}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

TEST(Cancel, AnOwnerThatStopsNeedNotWaitOutTheTimeOut) {
    std::atomic<bool> asked{false};
    FakeHttp server([&](const fakes::Request&) {
        asked = true;
        return Answer{FakeHttp::text(200, "late"), std::chrono::minutes(2)};
    });
    std::atomic<bool> cancel{false};
    Request request;
    request.url = server.origin() + "/slow";
    request.timeout = std::chrono::minutes(1);
    request.cancel = &cancel;
    auto answer = std::async(std::launch::async, [&] { return perform(request); });
    ASSERT_TRUE(testing::eventually([&] { return asked.load(); }));
    cancel = true;
    auto got = answer.get();
    ASSERT_FALSE(got);
    EXPECT_EQ(testing::error_of(got), "error sending request for url (" + request.url + "): cancelled");
}

}  // namespace
}  // namespace orvane::http_client
