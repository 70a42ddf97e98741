#pragma once
// A scratch area of the calling thread, allocated by its first use there. A `thread_local` array
// would sit in the process's static TLS block, which every new thread zeroes (so touches) at its
// start whether or not it ever runs the code: 16 KiB there cost each thread of every pool 16 KiB
// of private memory. Here a thread that never uses it pays one pointer.
#include <memory>

namespace orvane {

// `T` names the area (one per type): two users that may run nested on one thread need two types.
template <class T>
T& thread_scratch() {
    thread_local std::unique_ptr<T> held;
    if (!held) held = std::make_unique_for_overwrite<T>();
    return *held;
}

}  // namespace orvane
