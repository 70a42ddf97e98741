#include "notify.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <algorithm>

#include "admin/notify.hpp"
#include "asio_test.hpp"
#include "base/task_group.hpp"
#include "cloud_fixture.hpp"
#include "log_capture.hpp"
#include "manual_time.hpp"

namespace bj = boost::json;
using namespace orvane;
using namespace orvane::station;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kNotify = "/v1/stations/notify";

class Notices : public ::testing::Test, protected orvane::testing::EnrolledAtFakeCloud {
protected:
    void SetUp() override {
        NoticeSettings settings;
        settings.client = client;
        settings.client.timeout = timeout;
        settings.time = clock.time();
        settings.batch = batch;
        const auto before = admin::notify::outbox().receiver_count();
        group.spawn(send_notices(key, shared, settings));
        ASSERT_TRUE(loop.until([&] { return admin::notify::outbox().receiver_count() == before + 1; }));
    }
    void TearDown() override { loop.run(group.shutdown(TaskGroup::kStopLimit)); }

    static void publish(int from, int to) {
        for (int i = from; i <= to; ++i) admin::notify::outbox().send(bj::object{{"n", i}});
    }
    // The numbers of the notices in each POST so far.
    std::vector<std::vector<int>> batches() const {
        std::vector<std::vector<int>> out;
        for (const auto& req : cloud.posts(kNotify)) {
            auto& b = out.emplace_back();
            const auto body = bj::parse(req.body());
            for (const auto& n : body.at("notices").as_array())
                b.push_back(static_cast<int>(n.at("n").as_int64()));
        }
        return out;
    }
    static std::vector<int> range(int from, int to) {
        std::vector<int> v;
        for (int i = from; i <= to; ++i) v.push_back(i);
        return v;
    }
    bool pausing() const { return std::ranges::count(clock.waits(), 1000ms) > 0; }
    bool pass_pause() {
        if (!loop.until([&] { return pausing(); })) return false;
        clock.advance(1s);
        return true;
    }
    bool logged(std::string_view line) {
        return loop.until([&] {
            auto lines = logs.lines();
            return std::ranges::any_of(lines, [&](const std::string& l) { return l.find(line) != std::string::npos; });
        });
    }

    std::chrono::milliseconds timeout = 20s;
    std::size_t batch = 50;
    orvane::testing::LogCapture logs;
    orvane::testing::ManualTime clock;
    TaskGroup group{loop.io.get_executor(), "notices"};
};

TEST_F(Notices, OneAfterThePauseThenBatchesOfFiftyInOrder) {
    publish(1, 1);
    ASSERT_TRUE(pass_pause());
    ASSERT_TRUE(loop.until([&] { return batches().size() == 1; }));
    EXPECT_EQ(batches()[0], range(1, 1));
    ASSERT_TRUE(logged("info notices sent n=1"));
    publish(2, 121);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(pass_pause()) << i;
    ASSERT_TRUE(loop.until([&] { return batches().size() == 4; }));
    EXPECT_EQ(batches()[1], range(2, 51));
    EXPECT_EQ(batches()[2], range(52, 101));
    EXPECT_EQ(batches()[3], range(102, 121));
    // Six station headers in order, the signed ts, the digest of the bytes sent.
    EXPECT_TRUE(cloud.faults().empty()) << cloud.faults().front();
    EXPECT_EQ(cloud.posts(kNotify)[0].body(), R"({"notices":[{"n":1}]})");
}

// One notice a batch: each pause then shows that the batch before it was dealt with.
class SingleNotices : public Notices {
protected:
    SingleNotices() { batch = 1; }
};

TEST_F(SingleNotices, WhileRemovedTheyAreDiscarded) {
    shared->mark_removed(404);
    publish(1, 2);
    ASSERT_TRUE(pass_pause());
    ASSERT_TRUE(pass_pause());
    publish(3, 3);
    ASSERT_TRUE(loop.until([&] { return pausing(); }));
    shared->take_back();
    clock.advance(1s);
    ASSERT_TRUE(loop.until([&] { return batches().size() == 1; }));
    EXPECT_EQ(batches()[0], range(3, 3));
}

TEST_F(Notices, AFailedBatchIsDroppedAndTheNextGoes) {
    cloud.answer(std::string(kNotify), 500, "");
    publish(1, 1);
    ASSERT_TRUE(pass_pause());
    ASSERT_TRUE(logged("warning notices dropped error=\"orvane cloud answered 500 Internal Server Error\" n=1"));
    cloud.answer(std::string(kNotify), 200);
    publish(2, 2);
    ASSERT_TRUE(pass_pause());
    ASSERT_TRUE(logged("info notices sent n=1"));
    EXPECT_EQ(batches(), (std::vector<std::vector<int>>{{1}, {2}}));
}

class SlowNotices : public Notices {
protected:
    SlowNotices() { timeout = 300ms; }
};

TEST_F(SlowNotices, ACloudThatDoesNotAnswerInTimeLosesTheBatch) {
    cloud.answer(std::string(kNotify), 200, "{}", 5s);
    publish(1, 1);
    ASSERT_TRUE(pass_pause());
    ASSERT_TRUE(logged("warning notices dropped error="));
    EXPECT_TRUE(logged("n=1"));
}

TEST_F(Notices, ASenderThatFellBehindSaysHowManyWereLost) {
    cloud.answer(std::string(kNotify), 200, "{}", 1s);
    publish(1, 1);
    ASSERT_TRUE(pass_pause());
    // While the first batch is on its way, 300 more: the outbox holds 256 of them.
    ASSERT_TRUE(loop.until([&] { return cloud.posts(kNotify).size() == 1; }));
    publish(2, 301);
    ASSERT_TRUE(logged("warning notices dropped n=44"));
    cloud.answer(std::string(kNotify), 200);
    for (int i = 0; i < 6; ++i) ASSERT_TRUE(pass_pause()) << i;
    ASSERT_TRUE(loop.until([&] { return batches().size() == 7; }));
    EXPECT_EQ(batches()[1], range(46, 95));
    EXPECT_EQ(batches()[6], range(296, 301));
}

}  // namespace
