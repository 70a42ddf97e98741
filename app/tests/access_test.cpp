#include "access.hpp"

#include <gtest/gtest.h>

#include <boost/json/object.hpp>

#include "base/json.hpp"

namespace orvane::access {
namespace {

TEST(Viewer, WritesViaMeshFirstThenItsSixTexts) {
    Viewer v{.sub = "u1", .email = "a@x.test", .name = "", .role = "owner", .workspace = "w1", .device = "d1"};
    EXPECT_EQ(json::write(to_json(v)),
              R"({"via":"mesh","sub":"u1","email":"a@x.test","name":"","role":"owner","workspace":"w1","device":"d1"})");
    EXPECT_EQ(v.id(), "a@x.test");
}

TEST(Viewer, OnlyOwnerAndAdminHaveOwnerActions) {
    for (auto role : {"owner", "admin"}) EXPECT_TRUE(admin::is_owner_or_admin(role)) << role;
    for (auto role : {"Owner", "ADMIN", "member", "", "owner "}) EXPECT_FALSE(admin::is_owner_or_admin(role)) << role;
}

}  // namespace
}  // namespace orvane::access
