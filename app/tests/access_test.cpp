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

TEST(NameOf, TheTableThenTheStationsAdminThenTheKey) {
    MemberNames names;
    EXPECT_EQ(name_of(names, "local"), "管理员");
    EXPECT_EQ(name_of(names, "ann@example.com"), "ann@example.com");
    {
        std::lock_guard lock(names.mutex);
        names.names["local"] = "Ann";
        names.names["bob@example.com"] = "Bob";
    }
    EXPECT_EQ(name_of(names, "local"), "Ann");
    EXPECT_EQ(name_of(names, "bob@example.com"), "Bob");
    EXPECT_EQ(name_of(names, "carl"), "carl");
}

}  // namespace
}  // namespace orvane::access
