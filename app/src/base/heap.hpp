#pragma once
// The process's memory given back to the system after large work: the allocator's free memory,
// how many heaps it keeps, and the pages of code and constants mapped from files that the work
// touched once.
#include <cstddef>
#include <functional>

namespace orvane::heap {

// At most two heaps for all threads (the allocator's default is eight per core): each thread that
// allocates would otherwise get a heap of its own, which keeps what that thread once freed. The
// station's threads mostly wait, so they rarely contend for one. Call before other threads start.
void limit_arenas();

// Lets go of this process's mappings of the read-only pages its program and libraries load from
// their files (code, constants, symbol tables), as a whole: the pages stay in the system's file
// cache, and those the process runs again are mapped again from there as it reaches them (a
// minor page fault, a few microseconds for up to 64 KiB). The kernel maps code in blocks around
// each page touched, so one-time work (the start, a TLS set-up that loaded libcurl and what it
// brings, a large view) left most of the program's code mapped at rest. Pages the process wrote
// (data, relocated tables) are never touched, nor is a library whose code was relocated in
// place. Returns the bytes let go. Blocks briefly (new libraries wait to load meanwhile).
std::size_t let_go_of_loaded_pages();

// Decides when memory is given back: the allocator's free memory once it has grown by at least
// `step` bytes since the last time (after a large view, a transcript, a TLS set-up that loaded
// the trust store), and the loaded pages at the first look (once the start's work is done) and
// after each such trim. A station at rest, whose free memory does not grow, does not pay for the
// walk through its heaps each time, nor for mapping again the code its rest runs.
class GiveBack {
public:
    struct Memory {
        std::function<std::size_t()> free_bytes;  // what the heaps hold free
        std::function<void()> trim;                // gives back whole free pages
        std::function<void()> loaded_pages;        // lets go of them (none: kept)
    };
    static constexpr std::size_t kStep = 512 * 1024;

    explicit GiveBack(Memory memory, std::size_t step = kStep);
    // The process's allocator (glibc's malloc) and loaded pages.
    GiveBack();

    // Trims when the free memory grew by `step` since the last trim; true when it did. Blocks
    // (a walk through every heap): off the event loop.
    bool operator()();

private:
    Memory memory_;
    std::size_t step_;
    std::size_t last_ = 0;  // free bytes at the last trim, or the lowest seen since
    bool looked_ = false;   // whether a look was taken yet
};

}  // namespace orvane::heap
