#include "base/heap.hpp"

#include <malloc.h>

namespace orvane::heap {

void limit_arenas() { ::mallopt(M_ARENA_MAX, 2); }

GiveBack::GiveBack(Allocator allocator, std::size_t step) : allocator_(std::move(allocator)), step_(step) {}

GiveBack::GiveBack()
    : GiveBack(Allocator{.free_bytes = [] { return static_cast<std::size_t>(::mallinfo2().fordblks); },
                         .trim = [] { ::malloc_trim(0); }}) {}

bool GiveBack::operator()() {
    const std::size_t free = allocator_.free_bytes();
    // Free memory taken up again counts from its lowest point, so that only fresh growth trims.
    if (free < last_) last_ = free;
    if (free - last_ < step_) return false;
    allocator_.trim();
    last_ = free;
    return true;
}

}  // namespace orvane::heap
