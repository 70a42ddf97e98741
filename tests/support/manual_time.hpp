#pragma once
// A steady clock that a test moves by hand, and waits measured by it that end only once the test
// moved it far enough (tests only). The waits run on the test's event loop and the test moves the
// clock between steps of that loop, so everything here happens on one thread.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <list>
#include <memory>
#include <vector>

#include "base/steady_time.hpp"

namespace orvane::testing {

class ManualTime {
public:
    // The clock and waits to give the code under test.
    SteadyTime time() const {
        return SteadyTime{[s = state_] { return s->now; },
                          [s = state_](std::chrono::milliseconds d) { return wait(s, d); }};
    }

    // Moves the clock on by `d`; every wait that is due then ends (at the loop's next steps).
    void advance(std::chrono::milliseconds d) {
        state_->now += d;
        for (auto& w : state_->waits)
            if (w.due <= state_->now) w.timer->cancel();
    }

    // The lengths of the waits not yet due, in the order they began.
    std::vector<std::chrono::milliseconds> waits() const {
        std::vector<std::chrono::milliseconds> out;
        for (const auto& w : state_->waits)
            if (w.due > state_->now) out.push_back(w.length);
        return out;
    }

private:
    struct Wait {
        SteadyTime::Point due;
        std::chrono::milliseconds length;
        boost::asio::steady_timer* timer;
    };
    struct State {
        SteadyTime::Point now{};
        std::list<Wait> waits;
    };

    static boost::asio::awaitable<void> wait(std::shared_ptr<State> s, std::chrono::milliseconds d) {
        if (d.count() <= 0) co_return;
        // Never expires by itself: `advance` cancels it.
        boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor,
                                        boost::asio::steady_timer::time_point::max());
        // The entry goes when the wait ends, or with the coroutine when its loop is destroyed first.
        struct Entry {
            State& s;
            std::list<Wait>::iterator it;
            ~Entry() { s.waits.erase(it); }
        } entry{*s, s->waits.insert(s->waits.end(), Wait{s->now + d, d, &timer})};
        co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    }

    std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace orvane::testing
