#include "ports.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "log_capture.hpp"

namespace orvane::ports {
namespace {

namespace asio = boost::asio;

struct Case {
    bool taken;
    bool given;
    // What comes of it: "asked" (the port asked for), "free" (another port) or "error".
    std::string outcome;
    bool warned;
};

TEST(ListenOrFree, FallsBackToAFreePortOnlyForAPortNobodyNamed) {
    const Case cases[] = {
        {false, false, "asked", false},
        {false, true, "asked", false},
        {true, false, "free", true},
        {true, true, "error", false},
    };
    for (const auto& c : cases) {
        asio::io_context io;
        // A port that is free now, held by a listener of the test when the case wants it taken.
        auto holder = listen(io.get_executor(), "127.0.0.1", 0);
        ASSERT_TRUE(holder) << holder.error().full();
        const std::uint16_t port = holder->local_endpoint().port();
        if (!c.taken) holder->close();
        testing::LogCapture log;
        auto got = listen_or_free(io.get_executor(), "127.0.0.1", port, c.given,
                                  port_taken("agent 的 MCP 端点", "127.0.0.1", port), "the usual port is taken");
        std::string what = std::to_string(c.taken) + std::to_string(c.given);
        if (c.outcome == "error") {
            ASSERT_FALSE(got) << what;
            EXPECT_TRUE(got.error().is(kPortTaken));
            EXPECT_EQ(got.error().full(),
                      "agent 的 MCP 端点 的端口 127.0.0.1:" + std::to_string(port) +
                          " 已被别的程序占用（配置里指定了这个端口）。用 `lsof -nP -iTCP:" + std::to_string(port) +
                          " -sTCP:LISTEN` 看是谁，或在配置里换一个端口。");
        } else {
            ASSERT_TRUE(got) << what << " " << got.error().full();
            EXPECT_EQ(got->local_endpoint().port() == port, c.outcome == "asked") << what;
        }
        auto want = c.warned ? std::vector<std::string>{"warning the usual port is taken port=" + std::to_string(port)}
                             : std::vector<std::string>{};
        EXPECT_EQ(log.lines(), want) << what;
    }
}

TEST(ListenOrFree, OtherFailuresAreNotTakenForABusyPort) {
    asio::io_context io;
    auto got = listen_or_free(io.get_executor(), "not-an-address", 4750, false, Error("taken"), "never");
    ASSERT_FALSE(got);
    EXPECT_FALSE(got.error().is(kPortTaken));
    EXPECT_EQ(got.error().message(), "parsing the address not-an-address");
}

}  // namespace
}  // namespace orvane::ports
