#include "member_credential.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <functional>

#include "base/base64.hpp"
#include "credential_issuer.hpp"

namespace bj = boost::json;
using namespace orvane;
using namespace orvane::station;
using orvane::fakes::CredentialIssuer;

namespace {

constexpr std::uint64_t kNow = 1'000;
const std::string kDevice(64, 'd');

struct Given {
    std::string credential;
    bj::value grant_keys;
    std::vector<Revocation> revocations;
};

Result<Member> check(const Given& g) {
    return check_member_credential(g.credential, g.grant_keys, "w1", kDevice, g.revocations, kNow);
}

// A credential issued by `issuer` for w1 and the device, expiring at 5,000, with `edit` applied to
// its claims first.
Given issued(const CredentialIssuer& issuer, std::function<void(bj::object&)> edit = {}) {
    auto claims = CredentialIssuer::claims("w1", kDevice, 5'000);
    if (edit) edit(claims);
    return Given{issuer.issue(claims), issuer.grant_keys(), {}};
}

struct Case {
    std::string name;
    std::function<Given(const CredentialIssuer&)> make;
    // The error's message; empty when the credential is accepted.
    std::string expect;
};

TEST(MemberCredential, EachStepRefusesWithItsMessageInOrder) {
    const CredentialIssuer issuer("k1");
    const CredentialIssuer other("k2");
    using C = CredentialIssuer;
    const std::vector<Case> cases = {
        {"four parts", [](auto& i) { auto g = issued(i); g.credential += ".x"; return g; }, "malformed credential"},
        {"no dot", [](auto& i) { auto g = issued(i); g.credential = "abc"; return g; }, "malformed credential"},
        {"padded header", [](auto& i) { auto g = issued(i); g.credential = C::padded_header(g.credential); return g; },
         "base64url: padding at offset 70"},
        {"no typ",
         [](auto& i) {
             auto h = i.header();
             h.erase("typ");
             return Given{i.issue(h, C::claims("w1", kDevice, 5'000)), i.grant_keys(), {}};
         },
         "not a member's credential"},
        {"typ jwt",
         [](auto& i) {
             auto h = i.header();
             h["typ"] = "jwt";
             return Given{i.issue(h, C::claims("w1", kDevice, 5'000)), i.grant_keys(), {}};
         },
         "not a member's credential"},
        {"tovik typ",
         [](auto& i) {
             auto h = i.header();
             h["typ"] = "tovik-member+jwt";
             return Given{i.issue(h, C::claims("w1", kDevice, 5'000)), i.grant_keys(), {}};
         },
         ""},
        {"grant keys null", [](auto& i) { auto g = issued(i); g.grant_keys = nullptr; return g; }, "unknown credential key"},
        {"grant keys {}", [](auto& i) { auto g = issued(i); g.grant_keys = bj::object{}; return g; }, "unknown credential key"},
        {"no keys", [](auto& i) { auto g = issued(i); g.grant_keys = bj::parse(R"({"keys":[]})"); return g; },
         "unknown credential key"},
        {"a kid no key has, the first key would verify",
         [](auto& i) {
             auto h = i.header();
             h["kid"] = "nope";
             return Given{i.issue(h, C::claims("w1", kDevice, 5'000)), i.grant_keys(), {}};
         },
         "unknown credential key"},
        {"no kid takes the first key",
         [&](auto& i) {
             auto h = i.header();
             h.erase("kid");
             bj::value keys = i.grant_keys();
             keys.as_object()["keys"].as_array().push_back(other.grant_keys().at("keys").at(0));
             return Given{i.issue(h, C::claims("w1", kDevice, 5'000)), keys, {}};
         },
         ""},
        {"the kid picks its key among others",
         [&](auto& i) {
             bj::value keys = other.grant_keys();
             keys.as_object()["keys"].as_array().push_back(i.grant_keys().at("keys").at(0));
             return Given{i.issue(C::claims("w1", kDevice, 5'000)), keys, {}};
         },
         ""},
        {"x of 31 bytes",
         [](auto& i) {
             auto g = issued(i);
             g.grant_keys = bj::parse(R"({"keys":[{"kid":"k1","x":")" + base64::encode_url(std::string(31, 'a')) + "\"}]}");
             return g;
         },
         "bad credential key"},
        {"claims edited after signing",
         [](auto& i) {
             auto g = issued(i);
             auto claims = C::claims("w1", kDevice, 9'000);
             g.credential = C::with_claims(g.credential, claims);
             return g;
         },
         "credential signature invalid"},
        {"badly signed and for another workspace",
         [&](auto&) {
             auto g = issued(other, [](bj::object& c) { c["ws"] = "w2"; });
             g.grant_keys = issuer.grant_keys();
             auto h = other.header();
             h["kid"] = "k1";
             g.credential = other.issue(h, C::claims("w2", kDevice, 5'000));
             return g;
         },
         "credential signature invalid"},
        {"a small-order grant key",
         [](auto&) {
             return Given{C::small_order_credential("k0", C::claims("w1", kDevice, 5'000)), C::small_order_keys("k0"), {}};
         },
         "credential signature invalid"},
        {"iss tovik-cloud", [](auto& i) { return issued(i, [](bj::object& c) { c["iss"] = "tovik-cloud"; }); }, ""},
        {"iss orvane cloud", [](auto& i) { return issued(i, [](bj::object& c) { c["iss"] = "orvane cloud"; }); },
         "credential not issued by orvane cloud"},
        {"another workspace and device",
         [](auto& i) {
             return issued(i, [](bj::object& c) {
                 c["ws"] = "w2";
                 c["device"] = "e";
             });
         },
         "credential is for another workspace"},
        {"another device", [](auto& i) { return issued(i, [](bj::object& c) { c["device"] = std::string(64, 'e'); }); },
         "credential is for another device"},
        {"another device and expired",
         [](auto& i) {
             return issued(i, [](bj::object& c) {
                 c["device"] = "e";
                 c["exp"] = 1;
             });
         },
         "credential is for another device"},
        {"exp 1000", [](auto& i) { return issued(i, [](bj::object& c) { c["exp"] = 1'000; }); }, "credential expired"},
        {"exp 1001", [](auto& i) { return issued(i, [](bj::object& c) { c["exp"] = 1'001; }); }, ""},
        {"exp \"5000\"", [](auto& i) { return issued(i, [](bj::object& c) { c["exp"] = "5000"; }); }, "credential expired"},
        {"exp 5000.5", [](auto& i) { return issued(i, [](bj::object& c) { c["exp"] = 5000.5; }); }, "credential expired"},
        {"exp missing", [](auto& i) { return issued(i, [](bj::object& c) { c.erase("exp"); }); }, "credential expired"},
        {"a sub revocation at iat",
         [](auto& i) { auto g = issued(i); g.revocations = {{"sub", "u1", 500}}; return g; }, "credential revoked"},
        {"a sub revocation a second before iat",
         [](auto& i) { auto g = issued(i); g.revocations = {{"sub", "u1", 499}}; return g; }, ""},
        {"no iat, any revocation",
         [](auto& i) {
             auto g = issued(i, [](bj::object& c) { c.erase("iat"); });
             g.revocations = {{"sub", "u1", 0}};
             return g;
         },
         "credential revoked"},
        {"a sid revocation",
         [](auto& i) { auto g = issued(i); g.revocations = {{"sid", "s1", 900}}; return g; }, "credential revoked"},
        {"a sub revocation naming the sid",
         [](auto& i) { auto g = issued(i); g.revocations = {{"sub", "s1", 900}}; return g; }, ""},
        {"an expired credential that is also revoked",
         [](auto& i) {
             auto g = issued(i, [](bj::object& c) { c["exp"] = 10; });
             g.revocations = {{"sub", "u1", 900}};
             return g;
         },
         "credential expired"},
    };
    for (const auto& c : cases) {
        auto r = check(c.make(issuer));
        if (c.expect.empty()) EXPECT_TRUE(r) << c.name << ": " << r.error().full();
        else if (r) ADD_FAILURE() << c.name << ": accepted";
        else EXPECT_EQ(r.error().full(), c.expect) << c.name;
    }
}

TEST(MemberCredential, AnAcceptedCredentialGivesItsMemberAndMissingTextsReadEmpty) {
    const CredentialIssuer issuer;
    auto full = check(issued(issuer));
    ASSERT_TRUE(full) << full.error().full();
    EXPECT_EQ(full->sub, "u1");
    EXPECT_EQ(full->email, "a@x.test");
    EXPECT_EQ(full->name, "Ann");
    EXPECT_EQ(full->role, "owner");
    EXPECT_EQ(full->ws, "w1");
    EXPECT_EQ(full->device, kDevice);
    EXPECT_EQ(full->sid, "s1");
    EXPECT_EQ(full->exp, 5'000u);
    EXPECT_EQ(full->iat, 500u);

    auto bare = check(issued(issuer, [](bj::object& c) {
        for (auto k : {"email", "name", "role", "sid", "iat"}) c.erase(k);
        c["sub"] = 7;
    }));
    ASSERT_TRUE(bare) << bare.error().full();
    EXPECT_EQ(bare->sub, "");
    EXPECT_EQ(bare->email, "");
    EXPECT_EQ(bare->name, "");
    EXPECT_EQ(bare->role, "");
    EXPECT_EQ(bare->sid, "");
    EXPECT_EQ(bare->iat, 0u);
}

TEST(MemberCredential, PartsThatAreNotJsonFailWithTheReadersMessage) {
    const CredentialIssuer issuer;
    auto g = issued(issuer);
    const auto dot = g.credential.find('.');
    g.credential = base64::encode_url("{nope") + g.credential.substr(dot);
    auto r = check(g);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().full().find("at line 1 column"), std::string::npos) << r.error().full();
}

TEST(MemberCredential, TheDecoderIsStrict) {
    struct Row {
        std::string text;
        std::string expect;  // the decoded bytes, or the error's message after "!"
    };
    const std::vector<Row> rows = {
        {"", ""},
        {"YQ", "a"},
        {"YWI", "ab"},
        {"YWJj", "abc"},
        {"-_8", "\xfb\xff"},
        {"YQ==", "!base64url: padding at offset 2"},
        {"YR", "!base64url: non-zero trailing bits"},
        {"YWJ", "!base64url: non-zero trailing bits"},
        {"Y", "!base64url: invalid length 1"},
        {"YW+j", "!base64url: invalid character at offset 2"},
        {"YW/j", "!base64url: invalid character at offset 2"},
        {"YW j", "!base64url: invalid character at offset 2"},
    };
    for (const auto& row : rows) {
        auto r = decode_base64url_strict(row.text);
        if (row.expect.starts_with('!')) {
            ASSERT_FALSE(r) << row.text;
            EXPECT_EQ(r.error().full(), row.expect.substr(1)) << row.text;
        } else {
            ASSERT_TRUE(r) << row.text << ": " << r.error().full();
            EXPECT_EQ(*r, row.expect) << row.text;
        }
    }
}

TEST(MemberCredential, JsonTextReadsOnlyStringMembersOfObjects) {
    EXPECT_EQ(json_text(bj::parse(R"({"a":"x"})"), "a"), "x");
    EXPECT_EQ(json_text(bj::parse(R"({"a":5})"), "a"), "");
    EXPECT_EQ(json_text(bj::parse(R"(["a"])"), "a"), "");
    EXPECT_EQ(json_text(bj::parse(R"({})"), "a"), "");
}

}  // namespace
