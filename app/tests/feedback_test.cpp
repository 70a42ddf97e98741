#include "feedback.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/json.hpp>

#include "asio_test.hpp"

using namespace orvane;
namespace bj = boost::json;

namespace {

// The slots are the process's: the first registration of each kind stays for good.
TEST(FeedbackHooks, TheFirstRegistrationOfEachKindStays) {
    auto answering = [](int n) {
        return [n](auto) -> boost::asio::awaitable<Result<bj::value>> { co_return bj::value(n); };
    };
    feedback::register_upload(answering(1));
    feedback::register_upload(answering(2));
    feedback::register_fixed(answering(3));
    feedback::register_fixed(answering(4));
    auto upload = feedback::upload_hook();
    auto fixed = feedback::fixed_hook();
    ASSERT_TRUE(upload && fixed);
    orvane::testing::run_async([&](auto&) -> boost::asio::awaitable<void> {
        EXPECT_EQ(*co_await (*upload)(bj::object()), bj::value(1));
        EXPECT_EQ(*co_await (*fixed)({}), bj::value(3));
    });
}

}  // namespace
