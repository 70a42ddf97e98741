#pragma once
// A loopback error-capture service (tests only): takes POST /batch/, records each body, and
// answers the status the test sets; it can hold its answers back until the test lets them go.
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "fake_http.hpp"

namespace orvane::fakes {

class FakeCapture {
public:
    FakeCapture();
    ~FakeCapture();
    std::string origin() const { return http_->origin(); }

    // The bodies received so far, in order, as they came (a request counts once it arrived, also
    // while its answer is held).
    std::vector<std::string> bodies() const;
    // The paths asked, in order.
    std::vector<std::string> paths() const;
    // The status of the answers from now on (200 at first).
    void answer(unsigned status);
    // While held, answers wait (the client sees a service that does not answer).
    void hold(bool held);

private:
    struct State {
        mutable std::mutex mutex;
        std::vector<std::string> bodies;
        std::vector<std::string> paths;
        unsigned status = 200;
        std::atomic<bool> held{false};
        std::atomic<bool> closing{false};
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
    std::unique_ptr<FakeHttp> http_;
};

}  // namespace orvane::fakes
