#pragma once
// What a test's doubles were asked to do, in order, as lines the test takes back and compares.
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace orvane::testing {

// Doubles write from the loop or from pool threads while the test reads: every access locks.
class CallJournal {
public:
    void add(std::string call) {
        std::lock_guard lock(mutex_);
        calls_.push_back(std::move(call));
    }
    // Every line written since the last take, oldest first.
    std::vector<std::string> take() {
        std::lock_guard lock(mutex_);
        return std::exchange(calls_, {});
    }

private:
    std::mutex mutex_;
    std::vector<std::string> calls_;
};

}  // namespace orvane::testing
