// The Claude driver and session on a real event loop, with a scripted /bin/sh stand-in for the
// tool: it records its command line, environment and input lines, and answers a few words.
#include "runtime/claude.hpp"

#include <signal.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "asio_test.hpp"
#include "config.hpp"
#include "process_run.hpp"
#include "runtime/uuid.hpp"
#include "store.hpp"

namespace orvane::runtime::claude {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Records what it was given; "finish" runs a turn to its end, "retry401" reports an
// authentication failure, an interrupt is answered with the turn's end once answer-interrupts
// exists, "end" ends the turn, "die" kills it, "burst" writes the file burst at once and exits,
// "orphan" exits leaving a child that writes a result 4 s later; every line written to it is kept
// in order.
constexpr std::string_view kStandIn = R"(#!/bin/sh
printf '%s\n' "$@" > "$FAKE_DIR/args"
env > "$FAKE_DIR/env.part" && mv "$FAKE_DIR/env.part" "$FAKE_DIR/env"
echo '{"type":"system","subtype":"status","status":"ready"}'
while IFS= read -r line; do
  printf '%s\n' "$line" >> "$FAKE_DIR/stdin"
  case "$line" in
    *'"text":"finish"'*)
      echo '{"type":"system","subtype":"init"}'
      echo '{"type":"result","subtype":"success","is_error":false,"result":"ok"}' ;;
    *'"text":"retry401"'*)
      echo '{"type":"system","subtype":"init"}'
      echo '{"type":"system","subtype":"api_retry","error_status":401,"error":"authentication_failed"}' ;;
    *'"subtype":"interrupt"'*)
      [ -e "$FAKE_DIR/answer-interrupts" ] &&
        echo '{"type":"result","subtype":"error_during_execution","is_error":true}' ;;
    *'"text":"end"'*)
      echo '{"type":"result","subtype":"error_during_execution","is_error":true}' ;;
    *'"text":"die"'*) kill -9 $$ ;;
    *'"text":"burst"'*) exec "$BURST" "$FAKE_DIR/burst" ;;
    *'"text":"orphan"'*)
      (sleep 4; echo '{"type":"result","subtype":"success","is_error":false,"result":"late"}'; touch "$FAKE_DIR/late") &
      exit 0 ;;
  esac
done
)";

class ClaudeDriverTest : public ::testing::Test, protected orvane::testing::Loop {
protected:
    void SetUp() override {
        auto s = store::Store::open(":memory:");
        ASSERT_TRUE(s) << s.error().full();
        store = *s;
        fs::create_directories(dir / "bin");
        std::ofstream(dir / "bin" / "claude") << kStandIn;
        fs::permissions(dir / "bin" / "claude", fs::perms(0755));
        fs::create_directories(dir / "work");
        profile->id = "p1";
        profile->home = dir / "homes" / "p1";
        profile->envs["claude"] = {
            {"FAKE_DIR", dir.native()}, {"PATH", "/usr/bin:/bin"}, {"BURST", ORVANE_BURST_HELPER_BIN}};
        options.keychain.tool = dir / "no-keychain-tool";
        options.keychain.temp_dir = dir / "tmp";
        fs::create_directories(options.keychain.temp_dir);
        driver = std::make_shared<ClaudeDriver>(store, (dir / "bin" / "claude").string(), options);
    }
    void TearDown() override {
        if (driver) run(driver->shutdown());
    }

    OpenRequest request() {
        return OpenRequest{.profile = profile, .cwd = (dir / "work").string(), .mcp_token = "secret-token",
                           .mcp_url = "http://127.0.0.1:4750/mcp", .route = "c1:C1:1700.1"};
    }
    std::shared_ptr<AgentSession> open(OpenRequest r) {
        auto [tx, rx] = queue::channel<RuntimeEvent>(io.get_executor());
        receiver.emplace(std::move(rx));
        auto s = run(driver->open(std::move(r), std::move(tx)));
        EXPECT_TRUE(s) << (s ? "" : s.error().full());
        if (!s) return nullptr;
        EXPECT_TRUE(until([&] { return fs::exists(dir / "env"); }));
        return *s;
    }
    // The events received so far, written short.
    std::vector<std::string> events() {
        while (auto e = receiver->try_recv()) {
            if (e->as<RuntimeEvent::TurnStarted>()) seen.push_back("started");
            else if (auto* x = e->as<RuntimeEvent::TurnEnded>())
                seen.push_back(x->outcome.kind == TurnOutcome::Kind::completed ? "completed"
                               : x->outcome.kind == TurnOutcome::Kind::aborted ? "aborted"
                                   : "failed " + std::string(name(x->outcome.failure)) + ": " + x->outcome.detail);
            else if (auto* x = e->as<RuntimeEvent::Exited>()) seen.push_back("exited: " + x->how);
        }
        return seen;
    }
    std::vector<std::string> lines(const char* file) {
        std::vector<std::string> out;
        std::ifstream in(dir / file);
        for (std::string l; std::getline(in, l);) out.push_back(l);
        return out;
    }
    std::map<std::string, std::string> child_env() {
        std::map<std::string, std::string> env;
        for (auto& l : lines("env"))
            if (auto eq = l.find('='); eq != std::string::npos) env[l.substr(0, eq)] = l.substr(eq + 1);
        return env;
    }
    // Waits until the stand-in has read `n` input lines.
    bool read_lines(std::size_t n) {
        return until([&] { return lines("stdin").size() >= n; });
    }

    orvane::testing::TempDir temp;
    fs::path dir = temp.path();
    std::shared_ptr<store::Store> store;
    std::shared_ptr<config::Profile> profile = std::make_shared<config::Profile>();
    ClaudeDriver::Options options;
    std::shared_ptr<ClaudeDriver> driver;
    std::optional<EventReceiver> receiver;
    std::vector<std::string> seen;
};

TEST_F(ClaudeDriverTest, ANewSessionStartsTheToolWithItsCommandLine) {
    auto r = request();
    r.effort = "high";
    auto session = open(r);
    ASSERT_TRUE(session);
    EXPECT_TRUE(fs::is_directory(profile->home));
    auto id = session->id();
    EXPECT_EQ(id.size(), 36u);
    EXPECT_EQ(lines("args"),
              (std::vector<std::string>{"-p", "--input-format", "stream-json", "--output-format", "stream-json",
                                        "--verbose", "--include-partial-messages", "--dangerously-skip-permissions",
                                        "--session-id", id, "--effort", "high", "--mcp-config",
                                        R"({"mcpServers":{"tovik":{"type":"http","url":"http://127.0.0.1:4750/mcp","headers":{"Authorization":"Bearer ${ORVANE_MCP_TOKEN}"}}}})"}));
    auto rows = store->list_processes();
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ((*rows)[0].runtime, "claude");
    EXPECT_EQ((*rows)[0].label, "claude " + id);
}

TEST_F(ClaudeDriverTest, ModelAndInstructionsComeFromTheRequestOrTheProfile) {
    profile->model = "claude-profile-model";
    auto r = request();
    r.instructions = "Be brief.";
    auto command = run(driver->command(r, "id-1"));
    ASSERT_TRUE(command);
    auto& a = command->args;
    auto after = [&](const std::string& flag) {
        auto it = std::find(a.begin(), a.end(), flag);
        return it == a.end() || it + 1 == a.end() ? std::string("<none>") : *(it + 1);
    };
    EXPECT_EQ(after("--model"), "claude-profile-model");
    EXPECT_EQ(after("--append-system-prompt"), "Be brief.");
    EXPECT_EQ(after("--effort"), "<none>");

    r.model = "claude-chosen";
    r.instructions.clear();
    profile->model.reset();
    command = run(driver->command(r, "id-1"));
    EXPECT_EQ(after("--model"), "claude-chosen");
    EXPECT_EQ(after("--append-system-prompt"), "<none>");
    r.model.reset();
    command = run(driver->command(r, "id-1"));
    EXPECT_EQ(after("--model"), "<none>");
}

TEST_F(ClaudeDriverTest, TheEnvironmentIsTheStationsWithTheProfilesAndTheDriversOnTop) {
    ::setenv("ANTHROPIC_API_KEY", "station-key", 1);
    ::setenv("CLAUDE_CODE_CERT_STORE", "system", 1);
    ::setenv("ORVANE_TEST_INHERITED", "yes", 1);
    profile->envs["claude"]["X_ROUTE"] = "a-{route}-b-{route}";
    profile->envs["claude"]["CLAUDE_CONFIG_DIR"] = "/elsewhere";
    profile->envs["claude"]["ORVANE_MCP_TOKEN"] = "not-this";
    profile->envs["claude"]["CLAUDE_CODE_SILENT_TURN_REMINDER"] = "1";
    auto session = open(request());
    ::unsetenv("ANTHROPIC_API_KEY");
    ::unsetenv("CLAUDE_CODE_CERT_STORE");
    ::unsetenv("ORVANE_TEST_INHERITED");
    ASSERT_TRUE(session);
    auto env = child_env();
    EXPECT_EQ(env.count("ANTHROPIC_API_KEY"), 0u);
    EXPECT_EQ(env["ORVANE_TEST_INHERITED"], "yes");
    EXPECT_EQ(env["X_ROUTE"], "a-c1:C1:1700.1-b-c1:C1:1700.1");
    EXPECT_EQ(env["CLAUDE_CONFIG_DIR"], profile->home.native());
    EXPECT_EQ(env["ORVANE_MCP_TOKEN"], "secret-token");
    EXPECT_EQ(env["ORVANE_RUNTIME_SESSION_ID"], session->id());
    EXPECT_EQ(env["TOVIK_RUNTIME_SESSION_ID"], session->id());
    EXPECT_EQ(env["CLAUDE_CODE_CERT_STORE"], "system");
    EXPECT_EQ(env["CLAUDE_CODE_SILENT_TURN_REMINDER"], "1");
    EXPECT_EQ(env["PATH"], no_keychain::wrapper_dir(options.keychain).native() + ":/usr/bin:/bin");
    EXPECT_EQ(env.count("CLAUDE_CODE_OAUTH_TOKEN"), 0u);

    // Set only when neither the station nor the profile did.
    profile->envs["claude"].erase("CLAUDE_CODE_SILENT_TURN_REMINDER");
    auto command = run(driver->command(request(), "id-2"));
    ASSERT_TRUE(command);
    EXPECT_EQ(command->env["CLAUDE_CODE_CERT_STORE"], "bundled");
    EXPECT_EQ(command->env["CLAUDE_CODE_SILENT_TURN_REMINDER"], "0");
}

TEST_F(ClaudeDriverTest, ResumingNeedsTheConversationsTranscript) {
    auto r = request();
    r.resume = uuid();
    auto [tx, rx] = queue::channel<RuntimeEvent>(io.get_executor());
    auto refused = run(driver->open(r, tx));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "no claude transcript for session " + *r.resume);
    EXPECT_FALSE(fs::exists(dir / "args"));
    EXPECT_TRUE(store->list_processes()->empty());

    fs::create_directories(profile->home / "projects" / "-some-project");
    fs::create_directories(profile->home / "projects" / "-other");
    std::ofstream(profile->home / "projects" / "-other" / (*r.resume + ".jsonl")) << "{}\n";
    auto session = open(r);
    ASSERT_TRUE(session);
    EXPECT_EQ(session->id(), *r.resume);
    auto args = lines("args");
    EXPECT_EQ(args[8], "--resume");
    EXPECT_EQ(args[9], *r.resume);
    EXPECT_EQ(std::count(args.begin(), args.end(), "--session-id"), 0);
}

TEST_F(ClaudeDriverTest, TranscriptsAreFoundInAnyProjectDirectory) {
    EXPECT_FALSE(transcript_exists(dir / "none", "x"));
    fs::create_directories(dir / "h" / "projects" / "a");
    std::ofstream(dir / "h" / "projects" / "stray-file") << "";
    EXPECT_FALSE(transcript_exists(dir / "h", "x"));
    fs::create_directories(dir / "real" / "b");
    fs::create_directory_symlink(dir / "real" / "b", dir / "h" / "projects" / "linked");
    // Only the entry's existence counts, even a dangling link.
    fs::create_symlink(dir / "nowhere", dir / "real" / "b" / "x.jsonl");
    EXPECT_TRUE(transcript_exists(dir / "h", "x"));
}

TEST_F(ClaudeDriverTest, MachineProfilesTakeTheMachinesLoginToken) {
    profile->machine = true;
    auto refused = run(driver->command(request(), "id"));
    ASSERT_FALSE(refused);

    std::filesystem::path asked;
    driver = std::make_shared<ClaudeDriver>(
        store, (dir / "bin" / "claude").string(),
        ClaudeDriver::Options{.keychain = options.keychain,
                              .machine_login = [&](fs::path config, profiles::Env) -> asio::awaitable<Result<MachineToken>> {
                                  asked = config;
                                  co_return MachineToken{"machine-token", 1234};
                              }});
    auto command = run(driver->command(request(), "id"));
    ASSERT_TRUE(command);
    EXPECT_EQ(command->env["CLAUDE_CODE_OAUTH_TOKEN"], "machine-token");
    EXPECT_EQ(command->machine_expires, 1234);
    EXPECT_EQ(asked.filename(), ".claude");
    // No keychain wrapper for the machine's own login.
    EXPECT_EQ(command->env["PATH"], "/usr/bin:/bin");
}

TEST_F(ClaudeDriverTest, ATurnRunsFromPromptToResult) {
    auto session = open(request());
    ASSERT_TRUE(session);
    EXPECT_FALSE(session->busy());
    ASSERT_TRUE(run(session->prompt("finish")));
    EXPECT_TRUE(session->busy());
    ASSERT_TRUE(until([&] { return !events().empty(); }));
    // The child's own init finds the turn already started: no TurnStarted.
    EXPECT_EQ(events(), (std::vector<std::string>{"completed"}));
    EXPECT_FALSE(session->busy());
    EXPECT_EQ(lines("stdin"),
              (std::vector<std::string>{R"({"type":"user","message":{"role":"user","content":[{"type":"text","text":"finish"}]}})"}));
}

TEST_F(ClaudeDriverTest, InputIsWrittenOnlyWhenATurnCanTakeIt) {
    auto session = open(request());
    ASSERT_TRUE(session);
    EXPECT_FALSE(run(session->steer("nobody listens")));
    run(session->abort());
    run(session->background_tools());

    ASSERT_TRUE(run(session->prompt("say \"hi\"\\\nthere")));
    auto second = run(session->prompt("again"));
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().message(), "a turn is already running");
    EXPECT_TRUE(run(session->steer("more")));
    run(session->background_tools());
    run(session->abort());
    run(session->abort());
    EXPECT_TRUE(run(session->steer("during the abort")));
    ASSERT_TRUE(read_lines(5));
    auto in = lines("stdin");
    ASSERT_EQ(in.size(), 5u) << in.back();
    EXPECT_EQ(in[0], R"({"type":"user","message":{"role":"user","content":[{"type":"text","text":"say \"hi\"\\\nthere"}]}})");
    EXPECT_EQ(in[1], R"({"type":"user","message":{"role":"user","content":[{"type":"text","text":"more"}]}})");
    EXPECT_TRUE(in[2].starts_with(R"({"type":"control_request","request_id":"background-)")) << in[2];
    EXPECT_TRUE(in[2].ends_with(R"(","request":{"subtype":"background_tasks"}})")) << in[2];
    EXPECT_TRUE(in[3].starts_with(R"({"type":"control_request","request_id":"interrupt-)")) << in[3];
    EXPECT_TRUE(in[3].ends_with(R"(","request":{"subtype":"interrupt"}})")) << in[3];
    // The turn's result after an interrupt ends it as aborted, whatever the result says.
    EXPECT_TRUE(run(session->steer("end")));
    ASSERT_TRUE(until([&] { return !events().empty(); }));
    EXPECT_EQ(events(), (std::vector<std::string>{"aborted"}));

    // A new turn's interrupt carries a new id.
    std::ofstream(dir / "answer-interrupts") << "";
    ASSERT_TRUE(run(session->prompt("next")));
    run(session->abort());
    ASSERT_TRUE(read_lines(8));
    in = lines("stdin");
    EXPECT_NE(in[3], in[7]);
    EXPECT_TRUE(in[7].starts_with(R"({"type":"control_request","request_id":"interrupt-)"));
    ASSERT_TRUE(until([&] { return events().size() == 2; }));
    EXPECT_EQ(events()[1], "aborted");
}

TEST_F(ClaudeDriverTest, AnAuthenticationFailureInterruptsTheTurnOnce) {
    std::ofstream(dir / "answer-interrupts") << "";
    auto session = open(request());
    ASSERT_TRUE(session);
    ASSERT_TRUE(run(session->prompt("retry401")));
    ASSERT_TRUE(until([&] { return !events().empty(); }));
    EXPECT_EQ(events(), (std::vector<std::string>{"failed auth: 401 authentication_failed"}));
    auto in = lines("stdin");
    ASSERT_EQ(in.size(), 2u);
    EXPECT_TRUE(in[1].starts_with(R"({"type":"control_request","request_id":"interrupt-)"));
}

TEST_F(ClaudeDriverTest, TheChildsDeathClosesTheSession) {
    auto idle = open(request());
    ASSERT_TRUE(idle);
    ::kill(static_cast<ClaudeSession&>(*idle).process()->pgid(), SIGKILL);
    ASSERT_TRUE(until([&] { return !events().empty(); }));
    EXPECT_EQ(events(), (std::vector<std::string>{"exited: claude exited (SIGKILL)"}));
    auto refused = run(idle->prompt("hello"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "claude session is closed");
    EXPECT_FALSE(run(idle->steer("x")));
    auto handed = run(idle->hand_off());
    ASSERT_FALSE(handed);
    EXPECT_EQ(handed.error().message(), "claude session is closed");

    fs::remove(dir / "env");
    seen.clear();
    auto busy = open(request());
    ASSERT_TRUE(busy);
    ASSERT_TRUE(run(busy->prompt("die")));
    ASSERT_TRUE(until([&] { return events().size() == 2; }));
    EXPECT_EQ(events(), (std::vector<std::string>{"failed exited: claude exited (SIGKILL) during the turn",
                                                  "exited: claude exited (SIGKILL)"}));
    EXPECT_FALSE(busy->busy());
}

TEST_F(ClaudeDriverTest, AChildThatEndsItsTurnAndExitsIsHeardToTheEndFirst) {
    // A megabyte of the turn's progress, its result, then the exit: every line is read before the
    // exit is told, so the turn ends once, with its own outcome, and nothing follows the exit.
    std::string progress;
    for (int i = 0; i < 4000; ++i)
        progress += R"({"type":"system","subtype":"status","status":")" + std::string(200, 'p') + "\"}\n";
    struct Case {
        std::string result;
        std::string ended;
    };
    for (const auto& c : std::vector<Case>{
             {R"({"type":"result","subtype":"success","is_error":false,"result":"ok"})", "completed"},
             {R"({"type":"result","subtype":"success","is_error":true,"result":"API Error: 429 slow down"})",
              "failed rate_limit: API Error: 429 slow down"},
         }) {
        std::ofstream(dir / "burst") << progress << c.result << "\n";
        fs::remove(dir / "env");
        seen.clear();
        auto session = open(request());
        ASSERT_TRUE(session);
        ASSERT_TRUE(run(session->prompt("burst")));
        ASSERT_TRUE(until([&] { return !events().empty() && events().back().starts_with("exited"); }, 20s));
        run_for(100ms);  // anything that would follow the exit
        EXPECT_EQ(events(), (std::vector<std::string>{c.ended, "exited: claude exited (0)"})) << c.result;
    }
}

TEST_F(ClaudeDriverTest, AnExitIsToldWhileItsChildKeepsTheOutputOpenAndNothingFollowsIt) {
    auto session = open(request());
    ASSERT_TRUE(session);
    ASSERT_TRUE(run(session->prompt("orphan")));
    ASSERT_TRUE(until([&] { return events().size() >= 2; }, 20s));
    ASSERT_TRUE(until([&] { return fs::exists(dir / "late"); }, 20s));
    run_for(200ms);
    EXPECT_EQ(events(), (std::vector<std::string>{"failed exited: claude exited (0) during the turn",
                                                  "exited: claude exited (0)"}));
}

TEST_F(ClaudeDriverTest, AMachineLoginMustLastFiveMinutesUnlessItNeverEnds) {
    auto process = static_cast<ClaudeSession&>(*open(request())).process();
    auto turn_of = [&](std::optional<std::int64_t> expires) {
        auto shared = std::make_shared<SharedTurn>();
        auto [tx, rx] = queue::channel<RuntimeEvent>(io.get_executor());
        ClaudeSession s(expires, "id", process, shared, tx);
        auto r = run(s.prompt("x"));
        return r ? std::string("ok") : r.error().message();
    };
    auto now = store::now_ms();
    EXPECT_EQ(turn_of(now + 300'000 + 2'000), "ok");
    EXPECT_EQ(turn_of(now + 299'000), "the machine login's token runs out");
    EXPECT_EQ(turn_of(now - 1), "the machine login's token runs out");
    // A login without an expiry does not run out.
    EXPECT_EQ(turn_of(0), "ok");
    EXPECT_EQ(turn_of(std::nullopt), "ok");
}

TEST_F(ClaudeDriverTest, AHandedOverSessionIsLeftRunningAndTakenUpAgain) {
    auto session = open(request());
    ASSERT_TRUE(session);
    ASSERT_TRUE(run(session->prompt("first")));
    ASSERT_TRUE(read_lines(1));
    auto pgid = static_cast<ClaudeSession&>(*session).process()->pgid();
    auto handed = run(session->hand_off());
    ASSERT_TRUE(handed) << handed.error().full();
    auto& o = handed->as_object();
    EXPECT_EQ(o.at("id").as_string(), session->id());
    EXPECT_EQ(o.at("turn"), (boost::json::value{{"busy", true}, {"aborting", false}, {"auth_failure", nullptr}}));
    EXPECT_TRUE(o.at("machine_expires").is_null());
    // The old handle takes no more turns and leaves the child alone.
    EXPECT_EQ(run(session->prompt("x")).error().message(), "claude session is closed");
    run(session->dispose());
    EXPECT_EQ(::kill(pgid, 0), 0);

    // The same binary takes it up again, as the next one would.
    auto [tx, rx] = queue::channel<RuntimeEvent>(io.get_executor());
    receiver.emplace(std::move(rx));
    auto again = run(driver->adopt_session(*handed, tx));
    ASSERT_TRUE(again) << again.error().full();
    EXPECT_EQ((*again)->id(), session->id());
    EXPECT_TRUE((*again)->busy());
    EXPECT_TRUE(run((*again)->steer("finish")));
    ASSERT_TRUE(until([&] { return !events().empty(); }));
    EXPECT_EQ(events(), (std::vector<std::string>{"completed"}));
}

TEST_F(ClaudeDriverTest, ShutdownDisposesEverySessionOnce) {
    auto a = open(request());
    fs::remove(dir / "env");
    auto b = open(request());
    ASSERT_TRUE(a && b);
    run(a->dispose());
    run(driver->shutdown());
    EXPECT_TRUE(store->list_processes()->empty());
    EXPECT_TRUE(until([&] { return events().size() == 1; }));
    run(driver->shutdown());
}

TEST(ClaudeHanded, ReadsObjectsAndArraysAndRefusesWhatDoesNotFit) {
    Handed h{.id = "s1", .process = {.pgid = 42, .stdin_fd = 7, .stdout_fd = 8, .carry = "ab"}, .machine_expires = 99};
    h.turn.busy = true;
    h.turn.auth_failure = "401 x";
    auto back = Handed::from_json(h.to_json());
    ASSERT_TRUE(back) << back.error().full();
    EXPECT_EQ(back->id, "s1");
    EXPECT_EQ(back->process.pgid, 42);
    EXPECT_EQ(back->process.carry, "ab");
    EXPECT_TRUE(back->turn.busy);
    EXPECT_EQ(back->turn.auth_failure, "401 x");
    EXPECT_EQ(back->machine_expires, 99);

    auto process = h.process.to_json();
    auto from = [](const boost::json::value& v) { return Handed::from_json(v); };
    auto arrays = from(boost::json::array{"s2", process, boost::json::array{false, true}});
    ASSERT_TRUE(arrays) << arrays.error().full();
    EXPECT_TRUE(arrays->turn.aborting);
    EXPECT_FALSE(arrays->machine_expires);

    boost::json::value with_extra = {{"id", "s3"}, {"process", process}, {"turn", {{"busy", false}, {"aborting", false}}},
                                     {"machine_expires", nullptr}, {"later", 1}};
    EXPECT_TRUE(from(with_extra));
    EXPECT_FALSE(from(boost::json::value{{"id", "s"}, {"process", process}}));
    EXPECT_FALSE(from(boost::json::value{{"id", 1}, {"process", process}, {"turn", {{"busy", false}, {"aborting", false}}}}));
    EXPECT_FALSE(from(boost::json::value{{"id", "s"}, {"process", process}, {"turn", {{"busy", 1}, {"aborting", false}}}}));
    EXPECT_FALSE(from(boost::json::array{"s", process}));
    EXPECT_FALSE(from(boost::json::array{"s", process, boost::json::array{false, false}, nullptr, 1}));
    EXPECT_FALSE(from("text"));
}

}  // namespace
}  // namespace orvane::runtime::claude
