// Replays every seed of each fuzz target's corpus and every input that once found a fault
// (regressions/) through the target's entry function. A fault shows as a sanitizer report, a
// crash or a failed check of the entry; the test names the file being replayed first, so that a
// crash's log says which input it was.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "targets.hpp"

namespace orvane::fuzz {
namespace {

namespace fs = std::filesystem;

std::vector<fs::path> inputs_of(const fs::path& dir) {
    std::vector<fs::path> out;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        if (it->is_regular_file()) out.push_back(it->path());
    std::sort(out.begin(), out.end());
    return out;
}

class Replay : public ::testing::TestWithParam<Target> {};

TEST_P(Replay, EveryKeptInputRunsClean) {
    const Target target = GetParam();
    const fs::path root = ORVANE_FUZZ_DIR;
    const auto seeds = inputs_of(root / "corpus" / target.name);
    // A target without seeds would replay nothing and pass unseen.
    ASSERT_FALSE(seeds.empty()) << "no seeds under corpus/" << target.name;
    auto all = seeds;
    auto kept = inputs_of(root / "regressions" / target.name);
    all.insert(all.end(), kept.begin(), kept.end());
    for (const auto& file : all) {
        std::ifstream in(file, std::ios::binary);
        ASSERT_TRUE(in) << file;
        const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        SCOPED_TRACE(file.string());
        std::fprintf(stderr, "replaying %s\n", file.c_str());
        EXPECT_EQ(target.entry(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Targets, Replay, ::testing::ValuesIn(kTargets),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace orvane::fuzz
