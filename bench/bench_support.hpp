#pragma once
// What the benchmarks share: a result that must be there (a benchmark cannot go on without it)
// and a scratch directory removed afterwards.
#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>

#include "base/error.hpp"

namespace orvane::bench {

template <class T>
T must(Result<T> r) {
    if (!r) {
        std::fprintf(stderr, "%s\n", r.error().full().c_str());
        std::abort();
    }
    return std::move(*r);
}
inline void must(Status s) {
    if (!s) {
        std::fprintf(stderr, "%s\n", s.error().full().c_str());
        std::abort();
    }
}

struct Scratch {
    std::filesystem::path dir;
    Scratch() {
        std::string t = (std::filesystem::temp_directory_path() / "orvane-bench-XXXXXX").string();
        dir = ::mkdtemp(t.data());
    }
    ~Scratch() { std::filesystem::remove_all(dir); }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
};

}  // namespace orvane::bench
