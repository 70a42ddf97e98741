#pragma once
// A fixture with a fresh directory under /tmp for each test, removed afterwards (the plain
// directory object is tests/support's TempDir).
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string_view>

namespace orvane::testing {

class TempDirTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/orvane-test-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override { std::filesystem::remove_all(dir); }
    static void put(const std::filesystem::path& p, std::string_view body) {
        std::ofstream(p, std::ios::binary) << body;
    }

    std::filesystem::path dir;
};

}  // namespace orvane::testing
