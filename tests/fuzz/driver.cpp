// The libFuzzer program of one target: ORVANE_FUZZ_ENTRY names its entry function.
#include "targets.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    return orvane::fuzz::ORVANE_FUZZ_ENTRY(data, size);
}
