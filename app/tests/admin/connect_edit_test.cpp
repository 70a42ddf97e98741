// The connect edit through the real settings holder on a temporary config.json, read back after
// each edit.
#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "admin/edits.hpp"
#include "base/files.hpp"
#include "settings.hpp"
#include "temp_dir.hpp"

namespace orvane::admin::edits {
namespace {

namespace bj = boost::json;

constexpr std::string_view kConfig = R"({
  "profiles": [
    {"id": "c1", "name": "Claude One", "runtime": "claude", "home": "homes/c1", "models": ["claude-sonnet-4-5"]},
    {"id": "bare", "name": "Bare Claude", "runtime": "claude", "home": "homes/bare"},
    {"id": "p", "access": {"kind": "anthropic-api", "key": "k"}, "home": "homes/p"},
    {"id": "x", "runtime": "codex", "home": "homes/x", "models": ["gpt-5"]}
  ],
  "connects": [
    {"id": "cl", "enabled": false, "slack": {"appToken": "xapp-1", "botToken": "xoxb-1", "appId": "A1",
      "team": {"id": "T1", "name": "Team"}, "botName": "Bot", "botImage": "https://img"},
      "createdBy": {"id": "a@b.c", "name": "A"}, "bind": {"runtime": "claude", "profile": "c1"},
      "extra": {"kept": [1]}},
    {"id": "cx", "slack": {"botName": "Only"}, "createdBy": {"id": "o@x.y", "name": "O"},
      "bind": {"runtime": "codex", "model": "gpt-5", "effort": "xhigh", "profile": "x"}}
  ]
})";

const access::Viewer kAdmin{.email = "boss@x.y", .name = "Boss", .role = "admin"};
const access::Viewer kMember{.email = "m@x.y", .name = "", .role = "member"};
const access::Viewer kOwnerOfCx{.email = "o@x.y", .name = "O", .role = "member"};
const access::Viewer kWorkspaceOwner{.email = "w@x.y", .name = "W", .role = "owner"};
const access::Viewer kCapitalAdmin{.email = "w@x.y", .name = "W", .role = "Admin"};

struct EffortCall {
    RuntimeKind runtime;
    std::optional<std::string> model, profile;
};

class ConnectEdit : public orvane::testing::InTempDir {
protected:
    void SetUp() override {
        put(path, kConfig);
        auto opened = settings::Settings::open(path, dir);
        ASSERT_TRUE(opened) << opened.error().full();
        settings = *opened;
    }

    // The edit's refusal, or "" when it was saved.
    std::string edit(std::string_view id, std::string_view request, const access::Viewer& who = kAdmin) {
        const bj::object body = bj::parse(request).as_object();
        EffortLevels efforts = [this](RuntimeKind r, std::optional<std::string_view> m,
                                      std::optional<std::string_view> p) {
            asked.push_back({r, m ? std::optional<std::string>(*m) : std::nullopt,
                             p ? std::optional<std::string>(*p) : std::nullopt});
            return std::vector<std::string>{"low", "medium", "high"};
        };
        auto r = settings->edit([&](config::RawConfig& raw) { return put_connect(raw, id, body, who, efforts); });
        return r ? "" : r.error().full();
    }
    std::string file() { return files::read_file(path).value_or("<missing>"); }
    // The connect as the file holds it, compact.
    std::string connect(std::string_view id) {
        const auto config = bj::parse(file());
        for (const auto& c : config.at("connects").as_array())
            if (c.at("id").as_string() == id) return bj::serialize(c);
        return "<none>";
    }

    std::filesystem::path path = dir / "config.json";
    std::shared_ptr<settings::Settings> settings;
    std::vector<EffortCall> asked;
};

TEST_F(ConnectEdit, TheBindsRuntime) {
    const std::string before = file();
    EXPECT_EQ(edit("new", R"({"slack":{"appToken":"xapp-2"}})"), "runtime is required");
    EXPECT_EQ(edit("new", R"({"bind":{"model":"m"}})"), "runtime is required");
    EXPECT_EQ(edit("new", R"({"bind":{"runtime":3}})"), "unknown runtime 3");
    EXPECT_EQ(edit("new", R"({"bind":{"runtime":"Claude"}})"), "unknown runtime Claude");
    EXPECT_EQ(edit("new", R"({"bind":{"runtime":{"codex":1}}})"), R"(unknown runtime {"codex":1})");
    // Refused edits leave the file as it was, to the byte.
    EXPECT_EQ(file(), before);

    // A bound connect keeps its runtime: without a bind, and against a bind naming another.
    EXPECT_EQ(edit("cl", R"({"enabled":true})"), "");
    EXPECT_EQ(edit("cl", R"({"bind":{"runtime":"codex"}})"), "");
    EXPECT_EQ(bj::serialize(bj::parse(connect("cl")).at("bind")), R"({"runtime":"claude","profile":"c1"})");

    EXPECT_EQ(edit("new", R"({"bind":{"runtime":{"codex":null}}})"), "");
    EXPECT_EQ(connect("new"), R"({"id":"new","enabled":true,"kind":"slack","mode":"multi-session",)"
                              R"("requireMention":true,"createdBy":{"id":"boss@x.y","name":"Boss"},)"
                              R"("bind":{"runtime":"codex"}})");
}

TEST_F(ConnectEdit, TheBoundProfileModelAndEffort) {
    struct Case {
        std::string id, request, error;
    } cases[] = {
        {"cx", R"({"bind":{"profile":"p"}})", "「p」不能跑 codex"},
        {"cx", R"({"bind":{"profile":"nope"}})", "「nope」不能跑 codex"},
        {"cl", R"({"bind":{"profile":"x"}})", "「x」不能跑 claude"},
        // The judged runtime is the stored one, whatever the request names.
        {"cl", R"({"bind":{"runtime":"codex","profile":"x"}})", "「x」不能跑 claude"},
        {"cl", R"({"bind":{"profile":"bare","model":"m"}})", "「Bare Claude」没有启用 m"},
        {"cl", R"({"bind":{"model":"gpt-5"}})", "「Claude One」没有启用 gpt-5"},
        // The stored effort is judged only when the request touches the bind's choice.
        {"cx", R"({"bind":{"model":"gpt-5"}})", "codex 的思考深度只有 low、medium、high"},
        {"cx", R"({"bind":{"effort":null,"profile":"x"}})", ""},
        {"cl", R"({"bind":{"effort":"max","model":" Claude-Sonnet-4-5 "}})", "claude 的思考深度只有 low、medium、high"},
        {"cl", R"({"bind":{"profile":"p","effort":"high"}})", ""},
        {"cl", R"({"bind":{"profile":"bare"}})", ""},
    };
    for (const auto& c : cases) {
        SetUp();
        EXPECT_EQ(edit(c.id, c.request), c.error) << c.id << " " << c.request;
    }
    // Only `enabled`: the effort no longer offered stays.
    SetUp();
    asked.clear();
    EXPECT_EQ(edit("cx", R"({"enabled":false})"), "");
    EXPECT_TRUE(asked.empty());
    EXPECT_EQ(bj::serialize(bj::parse(connect("cx")).at("bind")),
              R"({"runtime":"codex","model":"gpt-5","effort":"xhigh","profile":"x"})");
    // The levels are asked for the bind as it will be.
    EXPECT_EQ(edit("cl", R"({"bind":{"effort":"low","model":"claude-sonnet-4-5"}})"), "");
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].runtime, RuntimeKind::claude);
    EXPECT_EQ(asked[0].model, "claude-sonnet-4-5");
    EXPECT_EQ(asked[0].profile, "c1");
}

TEST_F(ConnectEdit, SlackTokensAndIdentity) {
    struct Case {
        std::string request, slack;
    } cases[] = {
        {R"({"slack":{"appToken":null}})",
         R"({"botToken":"xoxb-1","appId":"A1","team":{"id":"T1","name":"Team"},"botName":"Bot","botImage":"https://img"})"},
        {R"({"slack":{"appToken":"  ","botToken":5}})",
         R"({"appId":"A1","team":{"id":"T1","name":"Team"},"botName":"Bot","botImage":"https://img"})"},
        {R"({"slack":{"botToken":" xoxb-2 ","appId":"A2"}})",
         R"({"appToken":"xapp-1","botToken":"xoxb-2","appId":"A1","team":{"id":"T1","name":"Team"},"botName":"Bot","botImage":"https://img"})"},
        {R"({"slack":{"team":{"id":"T2"},"botName":"","botImage":""}})",
         R"({"appToken":"xapp-1","botToken":"xoxb-1","appId":"A1","team":{"id":"T2"},"botName":""})"},
        {R"({"slack":{"team":{"id":"T2","name":"Two"},"botImage":"https://two"}})",
         R"({"appToken":"xapp-1","botToken":"xoxb-1","appId":"A1","team":{"id":"T2","name":"Two"},"botImage":"https://two"})"},
        // A value that does not read as a place keeps the stored identity.
        {R"({"slack":{"team":{"id":5},"botName":"New"}})",
         R"({"appToken":"xapp-1","botToken":"xoxb-1","appId":"A1","team":{"id":"T1","name":"Team"},"botName":"Bot","botImage":"https://img"})"},
        {R"({"slack":"none"})",
         R"({"appToken":"xapp-1","botToken":"xoxb-1","appId":"A1","team":{"id":"T1","name":"Team"},"botName":"Bot","botImage":"https://img"})"},
    };
    for (const auto& c : cases) {
        SetUp();
        ASSERT_EQ(edit("cl", c.request), "") << c.request;
        EXPECT_EQ(bj::serialize(bj::parse(connect("cl")).at("slack")), c.slack) << c.request;
    }
    // A bot name alone does not keep the Slack record.
    SetUp();
    ASSERT_EQ(edit("cx", R"({"slack":{"botName":"Still"}})"), "");
    EXPECT_FALSE(bj::parse(connect("cx")).as_object().contains("slack"));
}

TEST_F(ConnectEdit, Owners) {
    struct Case {
        std::string id, request;
        const access::Viewer* who;
        std::string result;  // the stored owner, or the refusal
    } cases[] = {
        {"cl", R"({"owner":{"id":" A@B.C ","name":" Ann "}})", &kAdmin, R"({"id":"a@b.c","name":" Ann "})"},
        {"cl", R"({"owner":{"id":"LOCAL"}})", &kAdmin, R"({"id":"local","name":"local"})"},
        {"cl", R"({"owner":{"id":"a"}})", &kAdmin, "所属用户要写成邮箱"},
        {"cl", R"({"owner":{"id":"a@@b"}})", &kAdmin, "所属用户要写成邮箱"},
        {"cl", R"({"owner":{"id":"@a"}})", &kAdmin, "所属用户要写成邮箱"},
        {"cl", R"({"owner":{"id":"a@"}})", &kAdmin, "所属用户要写成邮箱"},
        {"cl", R"({"owner":{"id":"a b@c"}})", &kAdmin, "所属用户要写成邮箱"},
        {"cl", "{\"owner\":{\"id\":\"a\u00a0b@c\"}}", &kAdmin, "所属用户要写成邮箱"},
        {"cl", R"({"owner":null})", &kAdmin, "所属用户要写成邮箱"},
        {"cl", R"({"owner":{"id":7}})", &kAdmin, "所属用户要写成邮箱"},
        {"cl", R"({})", &kAdmin, R"({"id":"a@b.c","name":"A"})"},
        // Who may change it: an owner or admin of the workspace, or the connect's owner.
        {"cx", R"({"owner":{"id":"m@x.y"}})", &kMember, "只有 workspace 的 owner、管理员或者当前所属用户能改所属用户"},
        {"cx", R"({"owner":{"id":"o@x.y"}})", &kMember, "只有 workspace 的 owner、管理员或者当前所属用户能改所属用户"},
        {"cx", R"({"owner":{"id":"m@x.y"}})", &kOwnerOfCx, R"({"id":"m@x.y","name":"m@x.y"})"},
        {"cx", R"({"owner":{"id":"m@x.y"}})", &kWorkspaceOwner, R"({"id":"m@x.y","name":"m@x.y"})"},
        {"cx", R"({"owner":{"id":"m@x.y"}})", &kCapitalAdmin,
         "只有 workspace 的 owner、管理员或者当前所属用户能改所属用户"},
        {"new", R"({"bind":{"runtime":"claude"},"owner":{"id":"m@x.y"}})", &kMember,
         "只有 workspace 的 owner、管理员或者当前所属用户能改所属用户"},
        // A new connect belongs to its maker: named by the e-mail when the maker has no name.
        {"new", R"({"bind":{"runtime":"claude"}})", &kMember, R"({"id":"m@x.y","name":"m@x.y"})"},
    };
    for (const auto& c : cases) {
        SetUp();
        SCOPED_TRACE(c.id + " " + c.request);
        auto refused = edit(c.id, c.request, *c.who);
        if (!refused.empty()) {
            EXPECT_EQ(refused, c.result);
            continue;
        }
        EXPECT_EQ(bj::serialize(bj::parse(connect(c.id)).at("createdBy")), c.result);
    }
    SetUp();
    const std::string name = std::string(130, 'n') + "名字" + std::string(18, 'z');  // 150 characters
    ASSERT_EQ(edit("cl", R"({"owner":{"id":"z@x.y","name":")" + name + R"("}})"), "");
    EXPECT_EQ(bj::parse(connect("cl")).at("createdBy").at("name").as_string(), std::string(120, 'n'));
    ASSERT_EQ(edit("cl", R"({"owner":{"id":"z@x.y","name":")" + std::string(118, 'n') + R"(名字之后"}})"), "");
    EXPECT_EQ(bj::parse(connect("cl")).at("createdBy").at("name").as_string(), std::string(118, 'n') + "名字");
}

TEST_F(ConnectEdit, TheRestOfTheConnect) {
    struct Case {
        std::string id, request, result;  // the stored connect, or the refusal
    } cases[] = {
        // Every edit leaves enabled, mode and requireMention written; unknown keys stay.
        {"cl", R"({})",
         R"({"id":"cl","enabled":false,"kind":"slack","mode":"multi-session","requireMention":true,)"
         R"("slack":{"appToken":"xapp-1","botToken":"xoxb-1","appId":"A1","team":{"id":"T1","name":"Team"},)"
         R"("botName":"Bot","botImage":"https://img"},"createdBy":{"id":"a@b.c","name":"A"},)"
         R"("bind":{"runtime":"claude","profile":"c1"},"extra":{"kept":[1]}})"},
        {"cx", R"({"enabled":"no","mode":{"single-session":null},"requireMention":false,"kind":7})",
         R"({"id":"cx","enabled":true,"kind":"slack","mode":"single-session","requireMention":false,)"
         R"("createdBy":{"id":"o@x.y","name":"O"},"bind":{"runtime":"codex","model":"gpt-5","effort":"xhigh",)"
         R"("profile":"x"}})"},
        {"cx", R"({"mode":"solo","requireMention":1})",
         R"({"id":"cx","enabled":true,"kind":"slack","mode":"multi-session","requireMention":true,)"
         R"("createdBy":{"id":"o@x.y","name":"O"},"bind":{"runtime":"codex","model":"gpt-5","effort":"xhigh",)"
         R"("profile":"x"}})"},
        // Numbers where texts and booleans belong, at the ends of what JSON holds: an effort
        // given as one is removed, the flags keep their values.
        {"cx", R"({"enabled":1e308,"requireMention":-9223372036854775808,"bind":{"effort":18446744073709551615}})",
         R"({"id":"cx","enabled":true,"kind":"slack","mode":"multi-session","requireMention":true,)"
         R"("createdBy":{"id":"o@x.y","name":"O"},"bind":{"runtime":"codex","model":"gpt-5","profile":"x"}})"},
        // The configuration's own checks still judge the result.
        {"cx", R"({"kind":"teams"})", "connect cx: unknown kind teams"},
        {"Bad", R"({"bind":{"runtime":"claude"}})", R"(connect id "Bad": use lowercase letters, digits and dashes)"},
        // A new id names folders and starts every session key: at most 64 characters, and a
        // longer one is not echoed.
        {std::string(64, 'c'), R"({"bind":{"runtime":"claude","profile":"c1"}})",
         R"({"id":")" + std::string(64, 'c') +
             R"(","enabled":true,"kind":"slack","mode":"multi-session","requireMention":true,)"
             R"("createdBy":{"id":"boss@x.y","name":"Boss"},"bind":{"runtime":"claude","profile":"c1"}})"},
        {std::string(65, 'c'), R"({"bind":{"runtime":"claude"}})", "connect id is longer than 64 characters"},
        {std::string(4'000, 'C'), R"({"bind":{"runtime":"claude"}})", "connect id is longer than 64 characters"},
    };
    for (const auto& c : cases) {
        SetUp();
        SCOPED_TRACE(c.id + " " + c.request);
        const std::string before = file();
        auto refused = edit(c.id, c.request);
        if (!refused.empty()) {
            EXPECT_EQ(refused, c.result);
            EXPECT_EQ(file(), before);
            continue;
        }
        EXPECT_EQ(connect(c.id), c.result);
    }
    // A new connect comes last; the others keep their places.
    SetUp();
    ASSERT_EQ(edit("n2", R"({"bind":{"runtime":"claude"}})"), "");
    ASSERT_EQ(edit("cl", R"({"enabled":true})"), "");
    std::vector<std::string> ids;
    const auto config = bj::parse(file());
    for (const auto& c : config.at("connects").as_array()) ids.emplace_back(c.at("id").as_string());
    EXPECT_EQ(ids, (std::vector<std::string>{"cl", "cx", "n2"}));
}

}  // namespace
}  // namespace orvane::admin::edits
