#include "base/clock.hpp"

#include <chrono>

namespace orvane::clock {

std::int64_t now_ms() {
    using namespace std::chrono;
    auto since = system_clock::now().time_since_epoch();
    if (since.count() < 0) return 0;
    return duration_cast<seconds>(since).count() * 1000 +
           duration_cast<nanoseconds>(since % seconds(1)).count() / 1'000'000;
}

}  // namespace orvane::clock
