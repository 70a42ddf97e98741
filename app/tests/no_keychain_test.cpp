// Profile logins kept in files: the keychain wrapper on PATH, moving logins back out of the
// keychain, private files. A scripted stand-in plays the keychain tool.
#include "no_keychain.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "asio_test.hpp"
#include "base/files.hpp"
#include "machine_logins.hpp"
#include "process_run.hpp"

namespace orvane::no_keychain {
namespace {

namespace fs = std::filesystem;

// A keychain tool that logs its arguments and finds the items kept as files in items/.
constexpr std::string_view kStandIn = R"(#!/bin/sh
here=$(dirname "$0")
echo "$*" >> "$here/calls"
case "$1" in
  find-generic-password)
    [ -f "$here/items/$4" ] || exit 44
    cat "$here/items/$4"; exit 0 ;;
  delete-generic-password) rm -f "$here/items/$3"; exit 0 ;;
  -i) cat > "$here/input"; exit 0 ;;
  hang) sleep 30 ;;
esac
exit 0
)";

class NoKeychain : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(dir / "tool" / "items");
        put(dir / "tool" / "security", kStandIn);
        fs::permissions(dir / "tool" / "security", fs::perms(0755));
        keychain.tool = dir / "tool" / "security";
        keychain.temp_dir = dir / "tmp";
        fs::create_directories(keychain.temp_dir);
        fs::create_directories(profile);
    }
    void item(const std::string& service, std::string_view body) { put(dir / "tool" / "items" / service, body); }
    bool has_item(const std::string& service) { return fs::exists(dir / "tool" / "items" / service); }
    std::string calls() { return orvane::testing::slurp((dir / "tool" / "calls").string()); }
    void take_back_now(const fs::path& home) {
        orvane::testing::run_async([&](boost::asio::io_context& io) { return take_back(io.get_executor(), keychain, home); });
    }

    static void put(const fs::path& p, std::string_view body) { std::ofstream(p, std::ios::binary) << body; }

    orvane::testing::TempDir temp;
    fs::path dir = temp.path();
    Keychain keychain;
    fs::path profile = dir / "profile";
};

TEST_F(NoKeychain, ItemNamesAreMadeFromThePathsDigest) {
    // "Claude Code-credentials-" and the start of sha256("/x").
    EXPECT_EQ(item_name("/x"), "Claude Code-credentials-b3d1db31");
    EXPECT_EQ(item_name("/x").size(), std::string("Claude Code-credentials-").size() + 8);
}

TEST_F(NoKeychain, ADirectoryUnderTheDataDirectoryAlsoHasItsFormerItem) {
    const char* old_home = std::getenv("HOME");
    std::string saved = old_home ? old_home : "";
    ::setenv("HOME", "/h", 1);
    auto now = keychain_items("/h/.orvane/homes/p");
    auto other = keychain_items("/elsewhere/p");
    ::setenv("HOME", saved.c_str(), 1);
    ASSERT_EQ(now.size(), 2u);
    EXPECT_EQ(now[0].service, item_name("/h/.orvane/homes/p"));
    EXPECT_FALSE(now[0].former);
    EXPECT_EQ(now[1].service, item_name("/h/.tovik/homes/p"));
    EXPECT_TRUE(now[1].former);
    ASSERT_EQ(other.size(), 1u);
}

TEST_F(NoKeychain, AnExistingFileStartsNoKeychainCommand) {
    put(profile / ".credentials.json", "{}");
    item(item_name(profile), R"({"claudeAiOauth":{"accessToken":"a"}})");
    take_back_now(profile);
    EXPECT_EQ(calls(), "");
    EXPECT_EQ(orvane::testing::slurp((profile / ".credentials.json").string()), "{}");
}

TEST_F(NoKeychain, TheFirstItemHoldingALoginMovesToTheFile) {
    const char* old_home = std::getenv("HOME");
    std::string saved = old_home ? old_home : "";
    fs::path home = dir / "home";
    fs::path own = home / ".orvane" / "homes" / "p";
    fs::create_directories(own);
    ::setenv("HOME", home.c_str(), 1);
    auto items = keychain_items(own);
    // The own item is not a login; the former one is, and stays in the keychain when copied.
    item(items[0].service, "not json at all");
    item(items[1].service, "  {\"claudeAiOauth\":{\"accessToken\":\"tok\"}}\n");
    take_back_now(own);
    ::setenv("HOME", saved.c_str(), 1);

    EXPECT_EQ(orvane::testing::slurp((own / ".credentials.json").string()), R"({"claudeAiOauth":{"accessToken":"tok"}})");
    struct stat st {};
    ASSERT_EQ(::stat((own / ".credentials.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_TRUE(has_item(items[0].service));
    EXPECT_TRUE(has_item(items[1].service));
    EXPECT_EQ(calls(), "find-generic-password -w -s " + items[0].service + "\nfind-generic-password -w -s " +
                           items[1].service + "\n");
}

TEST_F(NoKeychain, TheOwnItemIsDeletedOnceCopied) {
    item(item_name(profile), R"({"claudeAiOauth":{"accessToken":"tok"},"other":1})");
    take_back_now(profile);
    EXPECT_EQ(orvane::testing::slurp((profile / ".credentials.json").string()),
              R"({"claudeAiOauth":{"accessToken":"tok"},"other":1})");
    EXPECT_FALSE(has_item(item_name(profile)));
    EXPECT_EQ(calls(), "find-generic-password -w -s " + item_name(profile) + "\ndelete-generic-password -s " +
                           item_name(profile) + "\n");
}

TEST_F(NoKeychain, AnObjectWithoutALoginIsLeftWhereItIs) {
    item(item_name(profile), R"({"something":"else"})");
    take_back_now(profile);
    EXPECT_FALSE(fs::exists(profile / ".credentials.json"));
    EXPECT_TRUE(has_item(item_name(profile)));
}

TEST_F(NoKeychain, AMissingOrHangingToolFindsNoItem) {
    keychain.tool = dir / "no-such-tool";
    take_back_now(profile);
    EXPECT_FALSE(fs::exists(profile / ".credentials.json"));

    keychain.tool = dir / "tool" / "security";
    keychain.limit = std::chrono::milliseconds(200);
    std::optional<std::optional<Output>> got;
    auto started = std::chrono::steady_clock::now();
    orvane::testing::run_async([&](boost::asio::io_context& io) -> boost::asio::awaitable<void> {
        std::vector<std::string> args{"hang"};
        got = co_await security_output(io.get_executor(), keychain, std::move(args));
    });
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    ASSERT_TRUE(got);
    EXPECT_FALSE(*got);
}

TEST_F(NoKeychain, TheWrapperGoesFirstOnPathEachTime) {
    profiles::Env env{{"PATH", "/usr/bin:/bin"}};
    file_credentials(keychain, env);
    fs::path wrapper = wrapper_dir(keychain);
    EXPECT_EQ(env["PATH"], wrapper.native() + ":/usr/bin:/bin");
    file_credentials(keychain, env);
    EXPECT_EQ(env["PATH"], wrapper.native() + ":" + wrapper.native() + ":/usr/bin:/bin");
    EXPECT_EQ(orvane::testing::slurp((wrapper / "security").string()), wrapper_text(keychain.tool));

    struct stat st {};
    ASSERT_EQ(::stat(wrapper.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat((wrapper / "security").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
}

TEST_F(NoKeychain, WithoutAnyPathTheWrapperStandsAlone) {
    const char* own = std::getenv("PATH");
    std::string saved = own ? own : "";
    ::unsetenv("PATH");
    profiles::Env env;
    file_credentials(keychain, env);
    ::setenv("PATH", saved.c_str(), 1);
    EXPECT_EQ(env["PATH"], wrapper_dir(keychain).native() + ":");
}

TEST_F(NoKeychain, TheWrapperIsRewrittenOnlyWhenItDiffers) {
    fs::path wrapper = wrapper_dir(keychain) / "security";
    fs::create_directories(wrapper.parent_path());
    put(wrapper, wrapper_text(keychain.tool));
    struct stat before {};
    ::stat(wrapper.c_str(), &before);
    profiles::Env env;
    file_credentials(keychain, env);
    struct stat after {};
    ::stat(wrapper.c_str(), &after);
    EXPECT_EQ(before.st_ino, after.st_ino);

    put(wrapper, "#!/bin/sh\nexit 0\n");
    file_credentials(keychain, env);
    EXPECT_EQ(orvane::testing::slurp(wrapper.string()), wrapper_text(keychain.tool));
}

TEST_F(NoKeychain, ADirectoryThatIsNotPrivateIsNotPutOnPath) {
    // A looser mode of our own directory is tightened.
    fs::path wrapper = wrapper_dir(keychain);
    fs::create_directories(wrapper);
    ::chmod(wrapper.c_str(), 0777);
    profiles::Env env{{"PATH", "/bin"}};
    file_credentials(keychain, env);
    EXPECT_EQ(env["PATH"], wrapper.native() + ":/bin");
    struct stat st {};
    ::stat(wrapper.c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // A link planted in its place is not followed.
    fs::remove_all(wrapper);
    fs::create_directories(dir / "elsewhere");
    fs::create_directory_symlink(dir / "elsewhere", wrapper);
    env = {{"PATH", "/bin"}};
    file_credentials(keychain, env);
    EXPECT_EQ(env["PATH"], "/bin");
    EXPECT_FALSE(fs::exists(dir / "elsewhere" / "security"));

    // Another user's directory is not used (only root can make one here).
    if (::geteuid() != 0) return;
    fs::remove(wrapper);
    fs::create_directories(wrapper);
    ASSERT_EQ(::chown(wrapper.c_str(), 65534, 65534), 0);
    env = {{"PATH", "/bin"}};
    file_credentials(keychain, env);
    EXPECT_EQ(env["PATH"], "/bin");
}

TEST_F(NoKeychain, TheWrapperRefusesClaudeCodeItemsAndPassesTheRest) {
    profiles::Env env{{"PATH", "/usr/bin:/bin"}};
    file_credentials(keychain, env);
    std::string wrapper = (wrapper_dir(keychain) / "security").string();
    item("Other", "other-secret");

    auto run = [&](std::vector<std::string> args, std::string input = "") {
        std::string script = "printf '%s' \"$INPUT\" | exec \"$@\"";
        orvane::testing::Launch launch;
        launch.args = {"/bin/sh", "-c", script, "sh", wrapper};
        for (auto& a : args) launch.args.push_back(a);
        launch.env["INPUT"] = input;
        return orvane::testing::run(launch);
    };
    EXPECT_EQ(run({"find-generic-password", "-s", "Claude Code-credentials"}).status, kRefused);
    auto other = run({"find-generic-password", "-w", "-s", "Other"});
    EXPECT_EQ(other.status, 0);
    EXPECT_EQ(other.out, "other-secret");
    EXPECT_EQ(run({"-i"}, "add-generic-password -s \"Claude Code-credentials-1234abcd\"").status, kRefused);
    EXPECT_EQ(calls(), "find-generic-password -w -s Other\n");
    EXPECT_EQ(run({"-i"}, "list-keychains").status, 0);
    EXPECT_EQ(orvane::testing::slurp((dir / "tool" / "input").string()), "list-keychains\n");
}

TEST_F(NoKeychain, TheDefaultToolGivesTheWrapperItsPlainText) {
    EXPECT_EQ(wrapper_text("/usr/bin/security"),
              "#!/bin/sh\n"
              "# orvane: profile logins are kept in files, not the keychain (src/no_keychain); the rest goes to the "
              "real security.\n"
              "case \"$*\" in *\"Claude Code\"*) exit 44 ;; esac\n"
              "if [ \"$1\" = \"-i\" ]; then\n"
              "  input=$(cat)\n"
              "  case \"$input\" in *\"Claude Code\"*) exit 44 ;; esac\n"
              "  printf '%s\\n' \"$input\" | /usr/bin/security \"$@\"\n"
              "  exit $?\n"
              "fi\n"
              "exec /usr/bin/security \"$@\"\n");
    EXPECT_NE(wrapper_text("/opt/my tools/security").find("exec '/opt/my tools/security' \"$@\""), std::string::npos);
}

TEST_F(NoKeychain, PrivateFilesLeaveNoTemporaryBehind) {
    ASSERT_TRUE(write_private(dir / ".credentials.json", "{\"a\":1}"));
    ASSERT_TRUE(write_private(dir / ".credentials.json", "{\"a\":2}"));
    EXPECT_EQ(orvane::testing::slurp((dir / ".credentials.json").string()), "{\"a\":2}");
    struct stat st {};
    ::stat((dir / ".credentials.json").c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    int entries = 0;
    for (auto& e : fs::directory_iterator(dir)) entries += e.path().filename().string().starts_with(".credentials");
    EXPECT_EQ(entries, 1);
}

// ---- Where logins are kept

TEST(MachineLogins, HomeAndCredentialsFollowTheEnvironment) {
    using namespace machine_logins;
    EXPECT_EQ(home_of({}), ".");
    EXPECT_EQ(home_of({{"HOME", ""}}), "");
    EXPECT_EQ(home_of({{"HOME", "/Users/a"}}), "/Users/a");
    EXPECT_EQ(claude_credentials_file({{"HOME", ""}}), fs::path(".claude/.credentials.json"));
    EXPECT_EQ(claude_credentials_file({{"HOME", "/Users/a"}}), fs::path("/Users/a/.claude/.credentials.json"));
    ::setenv("ORVANE_TEST_MARK", "x=y", 1);
    EXPECT_EQ(process_env().at("ORVANE_TEST_MARK"), "x=y");
    ::unsetenv("ORVANE_TEST_MARK");
}

TEST(MachineLogins, CodexHomeIsItsVariableElseDotCodexInTheHome) {
    using machine_logins::codex_home;
    const std::pair<machine_logins::Env, fs::path> cases[] = {
        {{{"CODEX_HOME", "/opt/codex"}, {"HOME", "/Users/a"}}, "/opt/codex"},
        {{{"CODEX_HOME", ""}, {"HOME", "/Users/a"}}, "/Users/a/.codex"},
        {{{"HOME", "/Users/a"}}, "/Users/a/.codex"},
        {{}, "./.codex"},
    };
    for (auto& [env, want] : cases) EXPECT_EQ(codex_home(env), want) << want;
}

TEST(MachineLogins, ReadsClaudeCredentials) {
    using machine_logins::parse_claude_credentials;
    using Got = std::optional<std::pair<std::string, std::int64_t>>;
    const std::pair<const char*, Got> cases[] = {
        {R"({"claudeAiOauth":{"accessToken":"t","expiresAt":1700000000000}})", Got{{"t", 1700000000000}}},
        {R"({"claudeAiOauth":{"accessToken":"t"}})", Got{{"t", 0}}},
        {R"({"claudeAiOauth":{"accessToken":"t","expiresAt":1.5}})", Got{{"t", 0}}},
        {R"({"claudeAiOauth":{"accessToken":"t","expiresAt":18446744073709551615}})", Got{{"t", 0}}},
        {R"({"claudeAiOauth":{"accessToken":"t","expiresAt":"soon"}})", Got{{"t", 0}}},
        {R"({"claudeAiOauth":{"accessToken":""}})", std::nullopt},
        {R"({"claudeAiOauth":{"accessToken":7}})", std::nullopt},
        {R"({"claudeAiOauth":"t"})", std::nullopt},
        {R"({})", std::nullopt},
        {"not json", std::nullopt},
    };
    for (auto& [text, want] : cases) EXPECT_EQ(parse_claude_credentials(text), want) << text;
}

}  // namespace
}  // namespace orvane::no_keychain
