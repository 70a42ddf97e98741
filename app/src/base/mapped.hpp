#pragma once
// Bytes in pages of their own: an anonymous private mapping. Its pages cost nothing until first
// written (the system hands them out zeroed), and freeing it gives exactly its own pages back at
// once. A large heap block instead may stay with the process, or, coalesced with its freed
// neighbours, be trimmed all at once by whichever free came last.
#include <cstddef>

namespace orvane {

class MappedBytes {
public:
    MappedBytes() = default;
    // `size` bytes, unwritten; none for 0. Throws std::bad_alloc when the system has no room.
    explicit MappedBytes(std::size_t size);
    MappedBytes(MappedBytes&& o) noexcept;
    MappedBytes& operator=(MappedBytes&& o) noexcept;
    MappedBytes(const MappedBytes&) = delete;
    MappedBytes& operator=(const MappedBytes&) = delete;
    ~MappedBytes() { release(); }

    char* data() const { return data_; }
    std::size_t size() const { return size_; }
    // Gives the pages back; the bytes are empty afterwards.
    void release();

private:
    char* data_ = nullptr;
    std::size_t size_ = 0;
};

}  // namespace orvane
