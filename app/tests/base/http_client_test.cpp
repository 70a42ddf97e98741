#include "base/http_client.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "asio_test.hpp"
#include "error_of.hpp"
#include "eventually.hpp"
#include "fake_http.hpp"
#include "temp_dir.hpp"
#include "tls_authority.hpp"
#include "tls_terminator.hpp"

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

// The blocking form, or the loop's on a loop of its own.
Result<Response> ask(bool on_loop, const Request& request) {
    if (!on_loop) return perform(request);
    std::optional<Result<Response>> answer;
    orvane::testing::run_async([&](boost::asio::io_context&) -> boost::asio::awaitable<void> {
        answer = co_await send(request);
    });
    return std::move(*answer);
}

TEST_P(AnswerLimit, AServerCannotAnswerPastTheLimit) {
    const Case& c = GetParam();
    FakeHttp server([&](const fakes::Request&) {
        return Answer{FakeHttp::text(200, std::string(c.body_bytes, 'x'))};
    });
    for (bool on_loop : {false, true}) {
        SCOPED_TRACE(on_loop ? "on the loop" : "blocking");
        Request request;
        request.url = server.origin() + "/big";
        request.answer_limit = c.limit;
        auto answer = ask(on_loop, request);
        if (!c.error) {
            ASSERT_TRUE(answer) << testing::error_of(answer);
            EXPECT_EQ(answer->body.size(), c.body_bytes);
        } else {
            ASSERT_FALSE(answer);
            EXPECT_NE(testing::error_of(answer).find(c.error), std::string::npos) << testing::error_of(answer);
        }
        // A refused answer leaves the shared handles usable: the same server, asked again with
        // room for its answer, is read whole.
        request.answer_limit = c.body_bytes;
        auto next = ask(on_loop, request);
        ASSERT_TRUE(next) << testing::error_of(next);
        EXPECT_EQ(next->body.size(), c.body_bytes);
    }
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

// Requests to a server that never answers hold no thread of the loop that sends them: meanwhile
// other requests on the same loop are answered, and each held one ends at its own deadline.
TEST(OnTheLoop, AServerThatNeverAnswersCostsOnlyItsDeadline) {
    FakeHttp server([&](const fakes::Request& r) {
        if (r.target() == "/held") return Answer{FakeHttp::text(200, "late"), std::chrono::minutes(2)};
        return Answer{FakeHttp::text(200, "quick")};
    });
    std::vector<std::string> order;
    orvane::testing::run_async([&](boost::asio::io_context& io) -> boost::asio::awaitable<void> {
        int held_ended = 0;
        for (int i = 0; i < 3; ++i) {
            boost::asio::co_spawn(io, [&]() -> boost::asio::awaitable<void> {
                Request request;
                request.url = server.origin() + "/held";
                request.timeout = std::chrono::seconds(3);
                auto answer = co_await send(std::move(request));
                order.push_back(answer ? "answered" : (answer.error().is("timeout") ? "timeout" : testing::error_of(answer)));
                ++held_ended;
            }, boost::asio::detached);
        }
        co_await orvane::testing::sleep_for(std::chrono::milliseconds(0));
        while (server.requests().size() < 3) co_await orvane::testing::sleep_for(std::chrono::milliseconds(5));
        for (int i = 0; i < 3; ++i) {
            Request request;
            request.url = server.origin() + "/quick";
            auto answer = co_await send(std::move(request));
            order.push_back(answer ? answer->body : testing::error_of(answer));
        }
        while (held_ended < 3) co_await orvane::testing::sleep_for(std::chrono::milliseconds(5));
    });
    EXPECT_EQ(order, (std::vector<std::string>{"quick", "quick", "quick", "timeout", "timeout", "timeout"}));
}

// Requests at once, each caller going on with its next as soon as one ends: every one is
// answered, whichever handle and connection a finished one left to the next.
TEST(OnTheLoop, RequestsAtOnceAreEachAnswered) {
    FakeHttp server([&](const fakes::Request& r) { return Answer{FakeHttp::text(200, std::string(r.target()))}; });
    int answered = 0;
    std::vector<std::string> wrong;
    orvane::testing::run_async([&](boost::asio::io_context& io) -> boost::asio::awaitable<void> {
        for (int caller = 0; caller < 12; ++caller) {
            boost::asio::co_spawn(io, [&, caller]() -> boost::asio::awaitable<void> {
                for (int i = 0; i < 8; ++i) {
                    const std::string path = "/" + std::to_string(caller) + "/" + std::to_string(i);
                    Request request;
                    request.url = server.origin() + path;
                    auto answer = co_await send(std::move(request));
                    if (!answer || answer->body != path) wrong.push_back(path);
                    ++answered;
                }
            }, boost::asio::detached);
        }
        while (answered < 12 * 8) co_await orvane::testing::sleep_for(std::chrono::milliseconds(5));
    });
    EXPECT_EQ(answered, 12 * 8);
    EXPECT_TRUE(wrong.empty()) << wrong.front();
}

// A caller that gives up its wait (a stop) ends its transfer; the loop's client goes on serving.
TEST(OnTheLoop, ACallerThatGivesUpEndsItsTransfer) {
    FakeHttp server([&](const fakes::Request& r) {
        if (r.target() == "/held") return Answer{FakeHttp::text(200, "late"), std::chrono::minutes(2)};
        return Answer{FakeHttp::text(200, "after")};
    });
    bool gave_up = false;
    std::optional<Result<Response>> after;
    orvane::testing::run_async([&](boost::asio::io_context& io) -> boost::asio::awaitable<void> {
        boost::asio::cancellation_signal stop;
        Request held;
        held.url = server.origin() + "/held";
        held.timeout = std::chrono::minutes(1);
        boost::asio::co_spawn(io, send(std::move(held)),
                              boost::asio::bind_cancellation_slot(stop.slot(), [&](std::exception_ptr e, Result<Response>) {
                                  gave_up = e != nullptr;
                              }));
        while (server.requests().empty()) co_await orvane::testing::sleep_for(std::chrono::milliseconds(5));
        stop.emit(boost::asio::cancellation_type::terminal);
        while (!gave_up) co_await orvane::testing::sleep_for(std::chrono::milliseconds(5));
        Request next;
        next.url = server.origin() + "/after";
        after = co_await send(std::move(next));
    });
    EXPECT_TRUE(gave_up);
    ASSERT_TRUE(after && *after) << (after ? testing::error_of(*after) : "");
    EXPECT_EQ((*after)->body, "after");
}

// The folder of certificates is trusted only when the system's tool keeps them there by hash.
TEST(Trust, AFolderCountsOnlyWithCertificatesUnderTheirHashes) {
    struct Case {
        const char* what;
        std::vector<std::string> names;
        bool hashed;
    };
    const std::vector<Case> cases{
        {"a certificate under its hash", {"ca.pem", "5a3f0c1d.0"}, true},
        {"a later one of the same hash", {"5a3f0c1d.12"}, true},
        {"certificates under their own names only", {"ca.pem", "ca-certificates.crt"}, false},
        {"a revocation list's hash", {"5a3f0c1d.r0"}, false},
        {"upper-case digits, which the tool never writes", {"5A3F0C1D.0"}, false},
        {"a hash one digit short", {"5a3f0c1.0"}, false},
        {"an empty folder", {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        orvane::testing::TempDir dir;
        for (const auto& name : c.names) std::ofstream(dir.path() / name) << "x";
        EXPECT_EQ(hashed_certificates(dir.path().string()), c.hashed);
    }
    EXPECT_FALSE(hashed_certificates("/nonexistent/certificates"));
}

// Whichever way the system's authorities are read, a server whose certificate none of them signed
// is refused, by both forms of the client.
TEST(Trust, AServerOfAnAuthorityTheSystemDoesNotHoldIsRefused) {
    FakeHttp backend([](const fakes::Request&) { return Answer{FakeHttp::text(200, "secret")}; });
    fakes::TlsAuthority stranger;
    boost::asio::io_context io;
    auto work = boost::asio::make_work_guard(io);
    fakes::TlsTerminator tls(io.get_executor(), stranger.issue("127.0.0.1"), backend.port());
    std::thread server([&] { io.run(); });
    Request request;
    request.url = "https://127.0.0.1:" + std::to_string(tls.port()) + "/";
    request.timeout = std::chrono::seconds(20);
    for (bool on_loop : {false, true}) {
        SCOPED_TRACE(on_loop ? "on the loop" : "blocking");
        auto answer = ask(on_loop, request);
        ASSERT_FALSE(answer) << answer->body;
        EXPECT_NE(answer.error().full().find("certificate"), std::string::npos) << answer.error().full();
    }
    EXPECT_TRUE(backend.requests().empty());
    io.stop();
    server.join();
}

}  // namespace
}  // namespace orvane::http_client
