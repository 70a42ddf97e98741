// The tool table the endpoint is made from, family by family.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mcp.hpp"

namespace orvane::mcp {
namespace {

std::vector<Tool> named(std::initializer_list<const char*> names) {
    std::vector<Tool> out;
    for (const char* n : names) out.push_back(Tool{.name = n});
    return out;
}

TEST(ToolFamilies, TheTableListsFamiliesInTheirOrderWhateverOrderTheyCameIn) {
    Families families;
    families[Family::feedback] = named({"f1"});
    families[Family::job] = named({"j1", "j2"});
    families[Family::chat] = named({"c2", "c1"});
    std::vector<std::string> listed;
    for (const auto& t : in_order(std::move(families))) listed.push_back(t.name);
    // No station family: the others close up.
    EXPECT_EQ(listed, (std::vector<std::string>{"c2", "c1", "j1", "j2", "f1"}));
}

}  // namespace
}  // namespace orvane::mcp
