#pragma once
// Helpers shared by the Slack tests: the loopback Slack, found through ORVANE_SLACK_API, and a
// blocking pool for the transfers.
#include <boost/asio/thread_pool.hpp>

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "asio_test.hpp"
#include "chat/web_api.hpp"
#include "fake_slack.hpp"

namespace orvane::chat::testing {

class SlackTest : public ::testing::Test {
protected:
    SlackTest() {
        ::unsetenv("TOVIK_SLACK_API");
        ::setenv("ORVANE_SLACK_API", slack.base().c_str(), 1);
    }
    ~SlackTest() override {
        ::unsetenv("ORVANE_SLACK_API");
        pool.join();
    }

    // One Web API call, run to its end on the test's event loop.
    Result<boost::json::value> call(std::string method, web_api::Fields fields = {}, std::string token = "xoxb-1",
                                    web_api::CallTimes times = {}) {
        return loop.run(web_api::call(pool, std::move(method), std::move(fields), std::move(token), std::move(times)));
    }

    fakes::FakeSlack slack;
    // The loop outlives the pool: a pool thread may still let go of its hold on the loop after the
    // loop's side of an offloaded step has resumed.
    orvane::testing::Loop loop;
    boost::asio::thread_pool pool{2};
};

}  // namespace orvane::chat::testing
