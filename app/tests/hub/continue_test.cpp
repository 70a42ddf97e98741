// Continuing the machine's own conversations as station sessions.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/json.hpp>

#include <sys/stat.h>

#include <functional>
#include <future>
#include <latch>

#include "base/files.hpp"
#include "error_of.hpp"
#include "hub_fixture.hpp"
#include "machine_sessions.hpp"

namespace orvane::hub {
// Named apart: unity builds join the test files' unnamed namespaces.
namespace hub_continue_test {

namespace fs = std::filesystem;
namespace bj = boost::json;
using orvane::testing::error_of;
using orvane::testing::ok;
using orvane::testing::test_profile;

std::string line(const bj::value& v) { return bj::serialize(v) + "\n"; }

class Continuing : public orvane::testing::HubFixture {
protected:
    fs::path home = dir.path() / "home";
    fs::path project = dir.path() / "project";
    machine_sessions::MachineRoots roots =
        machine_sessions::MachineRoots::of({{"HOME", home.string()}, {"CODEX_HOME", (home / "codex").string()}});

    void SetUp() override {
        HubFixture::SetUp();
        fs::create_directories(project);
    }

    fs::path write(const fs::path& path, const std::string& body) {
        fs::create_directories(path.parent_path());
        ok(files::write_atomic(path, body));
        return path;
    }

    // A Claude conversation: the person's request and one answer.
    std::string claude_body(const fs::path& cwd) const {
        return line({{"type", "user"},
                     {"uuid", "u1"},
                     {"cwd", cwd.string()},
                     {"timestamp", "2026-01-02T03:04:05.006Z"},
                     {"message", {{"role", "user"}, {"content", "fix the flaky build please"}}}}) +
               line({{"type", "assistant"},
                     {"uuid", "u2"},
                     {"timestamp", "2026-01-02T03:04:06Z"},
                     {"message",
                      {{"id", "m1"},
                       {"model", "claude-opus-4-5"},
                       {"role", "assistant"},
                       {"content", bj::array{{{"type", "text"}, {"text", "Done."}}}}}}});
    }

    // A Codex conversation: its header, the model, the person's request and one answer.
    std::string codex_body(const std::string& id, const fs::path& cwd) const {
        auto item = [](const std::string& role, const char* text) {
            const bj::object part{{"type", role == "user" ? "input_text" : "output_text"}, {"text", text}};
            const bj::object payload{{"type", "message"}, {"role", role}, {"content", bj::array{part}}};
            return line({{"type", "response_item"}, {"timestamp", "2026-01-02T03:04:05Z"}, {"payload", payload}});
        };
        return line({{"type", "session_meta"}, {"payload", {{"id", id}, {"cwd", cwd.string()}}}}) +
               line({{"type", "turn_context"}, {"payload", {{"model", "gpt-5-codex"}}}}) +
               item("user", "rename the module") + item("assistant", "Renamed.");
    }

    // Writes the conversation into the machine's tree and finds it there.
    machine_sessions::MachineSession conversation(RuntimeKind runtime, const std::string& id, const fs::path& cwd) {
        if (runtime == RuntimeKind::claude)
            write(roots.claude_root / "-project" / (id + ".jsonl"), claude_body(cwd));
        else
            write(roots.codex_root / "2026" / "01" / ("rollout-2026-01-02T10-00-00-" + id + ".jsonl"),
                  codex_body(id, cwd));
        auto found = machine_sessions::find(roots, runtime, id);
        if (!found) throw std::runtime_error("conversation not found: " + id);
        return *found;
    }
};

TEST_F(Continuing, CopiesTheTranscriptMakesTheSessionAndPostsTheReadNote) {
    auto codex = test_profile("x1", "Codex", RuntimeKind::codex);
    codex.model = "gpt-default";
    config->profiles = {test_profile("p1", "First", RuntimeKind::claude, {"claude-opus-4-5"}), codex};
    struct Case {
        RuntimeKind runtime;
        std::string id, profile, model, title, shown;
        fs::path copy;
    };
    const std::string rollout = "rollout-2026-01-02T10-00-00-0199a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b.jsonl";
    const std::vector<Case> cases = {
        // The conversation's model is one the profile lists: the session keeps it.
        {RuntimeKind::claude, "1b2c3d4e-aaaa-bbbb-cccc-0123456789ab", "p1", "claude-opus-4-5",
         "fix the flaky build please", "Claude Code",
         "transcripts/claude/-project/1b2c3d4e-aaaa-bbbb-cccc-0123456789ab.jsonl"},
        // No profile lists it: the profile's default model.
        {RuntimeKind::codex, "0199a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b", "x1", "gpt-default", "rename the module",
         "Codex", "transcripts/codex/2026/01/" + rollout},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        auto from = conversation(c.runtime, c.id, project);
        auto [key, chat] = ok(run(hub->continue_machine_session(roots, from, std::string("u-1"))));

        // The copy holds the machine's transcript byte for byte.
        EXPECT_EQ(ok(files::read_file(config->data_dir / c.copy)), ok(files::read_file(from.path)));
        auto row = ok(store->get_session(key));
        ASSERT_TRUE(row);
        EXPECT_TRUE(key.starts_with("tovik:c-")) << key;
        EXPECT_EQ(row->connect, "tovik");
        EXPECT_EQ(row->scope, store::SessionScope::All);
        EXPECT_EQ(row->runtime, name(c.runtime));
        EXPECT_EQ(row->runtime_session_id, c.id);
        EXPECT_EQ(row->cwd, project.string());
        EXPECT_EQ(row->profile, c.profile);
        EXPECT_FALSE(row->profile_pinned);
        EXPECT_EQ(row->model, c.model);
        EXPECT_EQ(row->effort, std::nullopt);
        EXPECT_EQ(row->title, c.title);
        EXPECT_EQ(row->created_by, "u-1");
        EXPECT_TRUE(fs::is_directory(row->workspace));

        EXPECT_EQ(chat.home, key);
        EXPECT_EQ(chat.title, c.title);
        auto home = ok(store->home_chat(key));
        ASSERT_TRUE(home);
        EXPECT_EQ(home->id, chat.id);
        // Two timeline entries were read (the request and the answer): the link opens at the last.
        auto note = ok(store->last_message(chat.id));
        ASSERT_TRUE(note);
        EXPECT_EQ(note->author_kind, store::AuthorKind::Tovik);
        EXPECT_EQ(note->author, "tovik");
        EXPECT_EQ(note->text, fmt::format("接着本机 {} 在 {} 的会话 · [查看之前的对话](?history={}&entry=1)", c.shown,
                                          project.string(), key));
        EXPECT_EQ(ok(store->unread_count("u-1", chat.id)), 0);
    }
}

TEST_F(Continuing, RefusesAGoneDirectoryOrARuntimeNoProfileRuns) {
    config->profiles = {test_profile("p1", "First")};
    auto gone = dir.path() / "gone";
    fs::create_directories(gone);
    auto claude = conversation(RuntimeKind::claude, "2b2c3d4e-aaaa-bbbb-cccc-0123456789ab", gone);
    fs::remove_all(gone);
    auto codex = conversation(RuntimeKind::codex, "0299a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b", project);
    struct Case {
        const machine_sessions::MachineSession& from;
        std::string error;
    };
    const std::vector<Case> cases = {
        {claude, fmt::format("它原来的目录 {} 已经不在了", gone.string())},
        {codex, "没有能跑 Codex 的 Profile"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(error_of(run(hub->continue_machine_session(roots, c.from, std::string("u-1")))), c.error);
    }
    EXPECT_TRUE(ok(store->list_sessions()).empty());
    EXPECT_FALSE(fs::exists(config->data_dir / "transcripts"));
}

TEST_F(Continuing, AConversationContinuedBeforeGoesOnInItsSessionRestoredFromTheArchive) {
    // The profile's home is the machine's: archiving keeps a copy of the conversation.
    config->profiles[0].home = home / ".claude";
    auto from = conversation(RuntimeKind::claude, "3b2c3d4e-aaaa-bbbb-cccc-0123456789ab", project);
    auto [key, chat] = ok(run(hub->continue_machine_session(roots, from, std::string("u-1"))));
    ok(run(hub->archive(key, true)));
    ASSERT_TRUE(ok(store->get_session(key))->archived_at);
    ASSERT_TRUE(fs::exists(hub->transcript_copy(key)));
    const auto notes = ok(store->last_entry(chat.id));

    // Even when the conversation's directory has gone since.
    fs::remove_all(project);
    auto [again, home] = ok(run(hub->continue_machine_session(roots, from, std::string("u-2"))));
    EXPECT_EQ(again, key);
    EXPECT_EQ(home.id, chat.id);
    EXPECT_FALSE(ok(store->get_session(key))->archived_at);
    EXPECT_FALSE(fs::exists(hub->transcript_copy(key)));
    EXPECT_EQ(ok(store->list_sessions()).size(), 1u);
    EXPECT_EQ(ok(store->last_entry(chat.id)), notes);
}

// Both of the fixture's pool threads wait until `open` is called (or the gate ends): work handed
// to the pool meanwhile waits too, and work done on the loop does not.
class PoolGate {
public:
    explicit PoolGate(boost::asio::thread_pool& pool, int threads = 2) {
        auto busy = std::make_shared<std::latch>(threads);
        for (int i = 0; i < threads; ++i)
            boost::asio::post(pool, [busy, shut = shut_] {
                busy->count_down();
                shut.wait();
            });
        busy->wait();
    }
    ~PoolGate() { open(); }
    PoolGate(const PoolGate&) = delete;
    PoolGate& operator=(const PoolGate&) = delete;
    void open() {
        if (!opened_) release_.set_value();
        opened_ = true;
    }

private:
    std::promise<void> release_;
    std::shared_future<void> shut_ = release_.get_future().share();
    bool opened_ = false;
};

using Made = Result<std::pair<std::string, store::ThreadRow>>;

TEST_F(Continuing, TheTranscriptIsCopiedOnTheBlockingPoolWhileTheLoopGoesOn) {
    // A transcript of some megabytes: a copy made on the loop would hold it that long.
    auto from = conversation(RuntimeKind::claude, "4b2c3d4e-aaaa-bbbb-cccc-0123456789ab", project);
    std::string body = ok(files::read_file(from.path));
    const std::string filler = line({{"type", "system"}, {"content", std::string(1000, 'x')}});
    while (body.size() < 8'000'000) body += filler;
    ok(files::write_atomic(from.path, body));
    const auto copy = config->data_dir / "transcripts/claude/-project" / from.path.filename();

    PoolGate gate(pool);
    std::optional<Made> made;
    boost::asio::co_spawn(
        io, [&]() -> boost::asio::awaitable<void> { made.emplace(co_await hub->continue_machine_session(roots, from, "u-1")); },
        boost::asio::detached);
    // Everything the loop can do without the pool is done: the continue waits for it.
    io.restart();
    while (io.poll() > 0) {
    }
    EXPECT_FALSE(made);
    EXPECT_FALSE(fs::exists(copy));
    EXPECT_TRUE(ok(store->list_sessions()).empty());

    gate.open();
    ASSERT_TRUE(until([&] { return made.has_value(); }));
    auto [key, chat] = ok(std::move(*made));
    EXPECT_EQ(ok(files::read_file(copy)), body);
    EXPECT_EQ(ok(store->home_chat(key))->id, chat.id);
}

TEST_F(Continuing, AConversationLargerThanASmallFileIsCopiedWhole) {
    auto from = conversation(RuntimeKind::claude, "6b2c3d4e-aaaa-bbbb-cccc-0123456789ab", project);
    std::string body = ok(files::read_file(from.path));
    const std::string filler = line({{"type", "system"}, {"content", std::string(4000, 'x')}});
    while (body.size() <= files::kSmallFileLimit) body += filler;
    ok(files::write_atomic(from.path, body));

    auto [key, chat] = ok(run(hub->continue_machine_session(roots, from, std::string("u-1"))));
    const auto copy = config->data_dir / "transcripts/claude/-project" / from.path.filename();
    const auto copied = ok(files::read_file(copy, 2 * files::kSmallFileLimit));
    EXPECT_EQ(copied.size(), body.size());
    EXPECT_TRUE(copied == body) << "the copy differs from the conversation";
    EXPECT_EQ(ok(store->get_session(key))->runtime_session_id, from.id);
    EXPECT_EQ(ok(store->home_chat(key))->id, chat.id);
}

TEST_F(Continuing, ASourceGoneOrNoRegularFileIsRefusedWithNoCopyLeft) {
    const auto elsewhere = write(dir.path() / "elsewhere.jsonl", claude_body(project));
    struct Case {
        std::string id;
        std::function<void(const fs::path&)> spoil;
        std::string error;  // {} is the transcript's path
    };
    const std::vector<Case> cases = {
        {"7b2c3d4e-aaaa-bbbb-cccc-0123456789ab", [](const fs::path& p) { fs::remove(p); },
         "opening {}: No such file or directory"},
        {"8b2c3d4e-aaaa-bbbb-cccc-0123456789ab",
         [](const fs::path& p) {
             fs::remove(p);
             ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0);
         },
         "copying {}: not a regular file"},
        // A link is not followed: it could lead out of the machine's tree.
        {"9b2c3d4e-aaaa-bbbb-cccc-0123456789ab",
         [&](const fs::path& p) {
             fs::remove(p);
             fs::create_symlink(elsewhere, p);
         },
         "copying {}: not a regular file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        auto from = conversation(RuntimeKind::claude, c.id, project);
        c.spoil(from.path);
        EXPECT_EQ(error_of(run(hub->continue_machine_session(roots, from, std::string("u-1")))),
                  fmt::format(fmt::runtime(c.error), from.path.string()));
    }
    EXPECT_TRUE(ok(store->list_sessions()).empty());
    for (const auto& e : fs::recursive_directory_iterator(config->data_dir / "transcripts"))
        EXPECT_TRUE(e.is_directory()) << e.path() << " was left behind";
}

TEST_F(Continuing, TwoContinuesOfOneConversationAtOnceMakeOneSession) {
    auto from = conversation(RuntimeKind::claude, "5b2c3d4e-aaaa-bbbb-cccc-0123456789ab", project);
    std::vector<Made> made;
    for (const char* who : {"u-1", "u-2"})
        boost::asio::co_spawn(
            io,
            [&, who]() -> boost::asio::awaitable<void> {
                made.push_back(co_await hub->continue_machine_session(roots, from, std::string(who)));
            },
            boost::asio::detached);
    ASSERT_TRUE(until([&] { return made.size() == 2; }));
    auto [first, chat] = ok(std::move(made[0]));
    auto [second, home] = ok(std::move(made[1]));
    EXPECT_EQ(first, second);
    EXPECT_EQ(chat.id, home.id);
    EXPECT_EQ(ok(store->list_sessions()).size(), 1u);
}

}  // namespace hub_continue_test
}  // namespace orvane::hub
