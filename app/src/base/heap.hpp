#pragma once
// The allocator's share of the process's memory: how many heaps it keeps, and the free memory it
// gives back to the system after large work.
#include <cstddef>
#include <functional>

namespace orvane::heap {

// At most two heaps for all threads (the allocator's default is eight per core): each thread that
// allocates would otherwise get a heap of its own, which keeps what that thread once freed. The
// station's threads mostly wait, so they rarely contend for one. Call before other threads start.
void limit_arenas();

// Decides when the free memory the allocator holds is given back: once it has grown by at least
// `step` bytes since the last time (after a large view, a transcript, a TLS set-up that loaded
// the trust store). A station at rest, whose free memory does not grow, does not pay for the walk
// through its heaps each time.
class GiveBack {
public:
    struct Allocator {
        std::function<std::size_t()> free_bytes;  // what the heaps hold free
        std::function<void()> trim;               // gives back whole free pages
    };
    static constexpr std::size_t kStep = 512 * 1024;

    explicit GiveBack(Allocator allocator, std::size_t step = kStep);
    // The process's allocator (glibc's malloc).
    GiveBack();

    // Trims when the free memory grew by `step` since the last trim; true when it did. Blocks
    // (a walk through every heap): off the event loop.
    bool operator()();

private:
    Allocator allocator_;
    std::size_t step_;
    std::size_t last_ = 0;  // free bytes at the last trim, or the lowest seen since
};

}  // namespace orvane::heap
