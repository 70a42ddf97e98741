#pragma once
// The threads that accepted connections' TLS handshakes work on (EndpointOptions::handshake_pool).
// They run at a lower priority than the loop: a stranger's handshake is never work a member's
// request waits for, so on a busy machine the loop gets the larger share of a processor. They keep
// a share of their own, so that handshakes (a member's among them) go on however busy it is.
#include <cstddef>

#include "base/lazy_pool.hpp"

namespace orvane::mesh {

// The nice value the handshake threads take (Linux; elsewhere they keep the process's). At 10 a
// thread gets about a tenth of what a normal one does when the two want the same processor: the
// loop's share under a keyless flood grows, while the lowest class (SCHED_IDLE or nice 19) let a
// machine busy with builds hold the handshakes off for minutes.
inline constexpr int kHandshakeNice = 10;

class HandshakeThreads {
public:
    // `threads` threads (at least one), started with the first handshake (a station no stranger
    // reaches keeps none), each lowered before it takes any work. They stop when this goes: work
    // not begun is dropped, the steps under way end first.
    explicit HandshakeThreads(std::size_t threads);

    LazyPool& pool() { return pool_; }

private:
    LazyPool pool_;
};

}  // namespace orvane::mesh
