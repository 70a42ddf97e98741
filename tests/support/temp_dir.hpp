#pragma once
// A fresh directory under the system's temporary directory for one test, removed with
// everything in it (tests only).
#include <gtest/gtest.h>

#include <filesystem>
#include <string_view>

namespace orvane::testing {

class TempDir {
public:
    TempDir();
    // A fresh directory inside `base` (made when missing), for tools that refuse a home under /tmp.
    explicit TempDir(const std::filesystem::path& base);
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// A test fixture that works in a temporary directory `dir`.
class InTempDir : public ::testing::Test {
protected:
    // Writes the bytes to the file, replacing it.
    static void put(const std::filesystem::path& p, std::string_view body);

    TempDir temp;
    std::filesystem::path dir = temp.path();
};

}  // namespace orvane::testing
