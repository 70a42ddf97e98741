#include "fake_capture.hpp"

#include <chrono>
#include <thread>

namespace orvane::fakes {

FakeCapture::FakeCapture() {
    http_ = std::make_unique<FakeHttp>([state = state_](const Request& request) {
        unsigned status = 0;
        {
            std::lock_guard lock(state->mutex);
            state->bodies.push_back(request.body());
            state->paths.emplace_back(request.target());
            status = state->status;
        }
        // A held answer keeps the server's thread: the one client sends one request at a time.
        while (state->held.load() && !state->closing.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return Answer{.response = FakeHttp::json(status, "{\"status\":\"Ok\"}")};
    });
}

FakeCapture::~FakeCapture() {
    state_->closing = true;
    http_.reset();
}

std::vector<std::string> FakeCapture::bodies() const {
    std::lock_guard lock(state_->mutex);
    return state_->bodies;
}

std::vector<std::string> FakeCapture::paths() const {
    std::lock_guard lock(state_->mutex);
    return state_->paths;
}

void FakeCapture::answer(unsigned status) {
    std::lock_guard lock(state_->mutex);
    state_->status = status;
}

void FakeCapture::hold(bool held) { state_->held = held; }

}  // namespace orvane::fakes
