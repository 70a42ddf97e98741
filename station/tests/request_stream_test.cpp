#include "request_stream.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <optional>

#include "asio_test.hpp"
#include "eventually.hpp"
#include "log_capture.hpp"
#include "helpers/stream_pair.hpp"

namespace asio = boost::asio;
using namespace orvane;
using namespace orvane::station;
using namespace std::chrono_literals;

namespace {

class RequestStreamTest : public ::testing::Test {
protected:
    using Pair = orvane::testing::StreamPairs::Pair;
    Pair open(const std::string& bytes, bool finish) { return pairs.open(bytes, finish); }

    orvane::testing::Loop loop;
    orvane::testing::StreamPairs pairs{loop};
};

std::string json_string_of(std::size_t size) { return "\"" + std::string(size - 2, 'a') + "\""; }

TEST_F(RequestStreamTest, HeadsAreReadAsTheDispatchExpects) {
    struct Row {
        std::string name;
        std::string bytes;
        bool finish;
        std::string method, path;  // or, with an empty method, the error
        std::string error;
    };
    const std::vector<Row> rows = {
        {"a path", R"({"path":"/admin/api/overview"})" "\n", true, "GET", "/admin/api/overview", ""},
        {"a line ending in CR LF", R"({"method":"PUT","path":"/p"})" "\r\n", true, "PUT", "/p", ""},
        {"a lower-case method", R"({"method":"post"})" "\n", true, "POST", "", ""},
        {"full upper-casing", R"({"method":"straße"})" "\n", true, "STRASSE", "", ""},
        {"an array", "[1,2]\n", true, "GET", "", ""},
        {"a method and path of other types", R"({"method":5,"path":null})" "\n", true, "GET", "", ""},
        {"exactly the limit and a newline", json_string_of(kLineLimit) + "\n", true, "GET", "", ""},
        {"an empty stream", "", true, "", "", "empty request"},
        {"no newline before the end", "{}", true, "", "", "stream ended mid-line"},
        {"one byte past the limit without a newline", std::string(kLineLimit + 1, 'x'), false, "", "",
         "head too large"},
    };
    for (const auto& row : rows) {
        auto pair = open(row.bytes, row.finish);
        auto head = loop.run(read_request_head(pair.station.recv));
        if (row.method.empty()) {
            ASSERT_FALSE(head) << row.name;
            EXPECT_EQ(head.error().full(), row.error) << row.name;
        } else {
            ASSERT_TRUE(head) << row.name << ": " << head.error().full();
            EXPECT_EQ(head->method, row.method) << row.name;
            EXPECT_EQ(head->path, row.path) << row.name;
        }
    }
}

TEST_F(RequestStreamTest, TraceparentCountsOnlyInsideHeadersAndTheHeadIsKeptForTheDispatch) {
    auto pair = open(R"({"traceparent":"00-a-b-01","headers":{"traceparent":"00-c-d-01"}})" "\n", true);
    auto head = loop.run(read_request_head(pair.station.recv));
    ASSERT_TRUE(head) << head.error().full();
    EXPECT_EQ(head->head.at("headers").at("traceparent").as_string(), "00-c-d-01");
}

TEST_F(RequestStreamTest, AHeadOverManyReadsIsAssembledAndTheBodysFirstBytesAreKept) {
    // Four reads of 4,096 bytes at most carry the head; the body follows in the same write.
    const std::string head = R"({"path":")" + std::string(10'000, 'p') + R"("})";
    const std::string body = "BODY-" + std::string(100, 'b');
    auto pair = open(head + "\n" + body, true);
    auto read = loop.run(read_request_head(pair.station.recv));
    ASSERT_TRUE(read) << read.error().full();
    EXPECT_EQ(read->path, std::string(10'000, 'p'));
    auto rest = loop.run(pair.station.recv.read_to_end(1 << 20));
    ASSERT_TRUE(rest) << rest.error().full();
    EXPECT_EQ(read->body_start + *rest, body);
}

TEST_F(RequestStreamTest, AHeadThatIsNotJsonFailsWithTheReadersMessage) {
    auto pair = open("{nope\n", true);
    auto head = loop.run(read_request_head(pair.station.recv));
    ASSERT_FALSE(head);
    EXPECT_NE(head.error().full().find("at line 1 column"), std::string::npos) << head.error().full();
}

TEST_F(RequestStreamTest, ALineReaderThatTimesOutKeepsTheUnfinishedLine) {
    auto pair = open(R"({"a")", false);
    std::string buffer;
    auto first = loop.run(read_line_within(pair.station.recv, buffer, 50ms));
    EXPECT_TRUE(std::holds_alternative<TimedOut>(first));
    ASSERT_TRUE(loop.run(pair.client.send.write_all(":1}\n{\"b\"")));
    auto second = loop.run(read_line_within(pair.station.recv, buffer, 20s));
    ASSERT_TRUE(std::holds_alternative<Result<std::optional<std::string>>>(second));
    auto& line = std::get<0>(second);
    ASSERT_TRUE(line && *line) << (line ? "ended" : line.error().full());
    EXPECT_EQ(**line, R"({"a":1})");
    // What followed the newline waits for the next line.
    ASSERT_TRUE(pair.client.send.finish());
    auto third = loop.run(read_line(pair.station.recv, buffer));
    ASSERT_FALSE(third);
    EXPECT_EQ(third.error().full(), "stream ended mid-line");
}

TEST_F(RequestStreamTest, AnEndedStreamReadsAsNoLine) {
    auto pair = open("", true);
    std::string buffer;
    auto line = loop.run(read_line(pair.station.recv, buffer));
    ASSERT_TRUE(line) << line.error().full();
    EXPECT_FALSE(*line);
}

TEST_F(RequestStreamTest, WithoutTheApplicationARequestIsAnswered502AndAnEmptyStreamIsLogged) {
    orvane::testing::LogCapture logs;
    auto pair = open(R"({"path":"/admin/api/overview"})" "\n", true);
    asio::co_spawn(loop.io, mesh_request(std::move(pair.station), nullptr, Member{}, RequestStart{}), asio::detached);
    auto answer = loop.run(pair.client.recv.read_to_end(1 << 20));
    ASSERT_TRUE(answer) << answer.error().full();
    EXPECT_EQ(*answer, R"({"status":502,"headers":{"content-type":"application/json"}})"
                       "\n"
                       R"({"error":"station unreachable: not started"})");

    auto empty = open("", true);
    asio::co_spawn(loop.io, mesh_request(std::move(empty.station), nullptr, Member{}, RequestStart{}), asio::detached);
    auto nothing = loop.run(empty.client.recv.read_to_end(1 << 20));
    // The stream is dropped without an answer.
    EXPECT_TRUE(!nothing || nothing->empty());
    auto lines = logs.lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "info request failed error=\"empty request\""), lines.end())
        << ::testing::PrintToString(lines);
}

}  // namespace
