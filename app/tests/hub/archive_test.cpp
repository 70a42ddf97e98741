#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>

#include <gtest/gtest.h>

#include <fstream>

#include "footprint.hpp"
#include "hub_fixture.hpp"
#include "log_capture.hpp"
#include "process_run.hpp"

namespace orvane::hub::archive_test {
namespace {

namespace fs = std::filesystem;
using orvane::testing::ok;

constexpr std::int64_t kDay = 86'400'000;

void put(const fs::path& p, std::string_view body) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << body;
}

class Archive : public orvane::testing::HubFixture {
protected:
    void SetUp() override {
        HubFixture::SetUp();
        config->profiles[0].home = dir.path() / "home";
    }
    Status archive_by(const std::string& key, bool archived, const std::string& by) {
        return run(hub->archive_by(key, archived, by));
    }
    Status auto_archive(std::int64_t now) { return run(hub->auto_archive(now)); }
    store::SessionRow row(const std::string& key) { return *ok(store->get_session(key)); }
    bool archived(const std::string& key) { return row(key).archived_at.has_value(); }
    void set(const std::string& key, std::string_view column, sqlite::Value v) {
        ok(store->update_session(fmt::format("UPDATE sessions SET {} = ?1 WHERE key = ?2", column),
                                 {std::move(v), sqlite::Value(key)}, key));
    }
    // A Claude session with a transcript `body` (none when absent).
    fs::path claude_session(const std::string& key, std::optional<std::string> body) {
        add(key);
        set(key, "runtime_session_id", sqlite::Value(std::string("rs-") + key));
        auto path = config->profiles[0].home / "projects" / "-w" / ("rs-" + key + ".jsonl");
        if (body) put(path, *body);
        return path;
    }
    std::string unpacked(const fs::path& copy) {
        orvane::testing::Launch launch;
        launch.args = {"/usr/bin/zstd", "-dc", copy.string()};
        auto r = orvane::testing::run(launch);
        EXPECT_EQ(r.status, 0);
        return r.out;
    }
};

TEST_F(Archive, KeepsACompressedTranscriptUntilRestored) {
    const std::string first = R"({"type":"user","message":"hi"})" "\n";
    auto path = claude_session("s1", first);
    ok(archive_by("s1", true, "manual"));
    EXPECT_EQ(row("s1").archived_by, "manual");
    const auto copy = hub->transcript_copy("s1");
    EXPECT_EQ(copy, store->archive_dir() / "transcripts" / "s1.jsonl.zst");
    EXPECT_EQ(unpacked(copy), first);
    // Archived again later: the copy is overwritten with the transcript as it is now.
    const std::string second = first + R"({"type":"assistant","message":"hello"})" "\n";
    put(path, second);
    ok(archive_by("s1", true, "auto"));
    EXPECT_EQ(unpacked(copy), second);
    // Restoring deletes the copy; restoring without one succeeds.
    ok(run(hub->archive("s1", false)));
    EXPECT_FALSE(archived("s1"));
    EXPECT_FALSE(fs::exists(copy));
    ok(run(hub->archive("s1", false)));
}

TEST_F(Archive, ANewMessageBringsTheSessionBackWithoutItsTranscriptCopy) {
    claude_session("s1", R"({"type":"user","message":"hi"})" "\n");
    auto followed = thread("1.0", "s1");
    ok(archive_by("s1", true, "auto"));
    const auto copy = hub->transcript_copy("s1");
    ASSERT_TRUE(fs::exists(copy));
    person_says(followed, "are you still there?");
    EXPECT_FALSE(archived("s1"));
    EXPECT_FALSE(fs::exists(copy));
}

TEST_F(Archive, NoTranscriptMeansNoCopyAndAnUnknownSessionFails) {
    claude_session("gone", std::nullopt);
    ok(archive_by("gone", true, "manual"));
    EXPECT_TRUE(archived("gone"));
    EXPECT_FALSE(fs::exists(hub->transcript_copy("gone")));
    auto missing = archive_by("nobody", true, "manual");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().full(), "unknown session nobody");
}

TEST_F(Archive, ChatsOfTheBuiltInChatOnly) {
    auto slack = thread("1.0");
    auto refused = run(hub->archive_chat(slack, true));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().full(), fmt::format("no orvane chat {}", slack));
    // A chat of no session is hidden; a session's home chat archives the session.
    auto own = ok(store->open_thread("tovik", "TOVIK", "2.0", std::nullopt, std::string("ann"))).id;
    ok(run(hub->archive_chat(own, true)));
    EXPECT_EQ(ok(store->get_thread(own))->hidden_by, "manual");
    add("s2");
    auto home = ok(store->open_thread_of("tovik", "TOVIK", "3.0", std::nullopt, std::string("ann"), std::string("s2")));
    ok(run(hub->archive_chat(home.id, true)));
    EXPECT_TRUE(archived("s2"));
    EXPECT_TRUE(ok(store->get_thread(home.id))->hidden_at);
}

TEST_F(Archive, AutoArchiveLeavesWhatSomebodyNeeds) {
    config->auto_archive_ms = kDay;
    const std::int64_t now = 1 + kDay;  // sessions were last active at 1: idle exactly T
    struct Case {
        std::string key;
        std::function<void(const std::string&)> setup;
        bool archived;
    };
    auto slack_thread = [&](const std::string& key) { return thread(key + ".0", key); };
    const std::vector<Case> cases = {
        {"idle-t", [](const std::string&) {}, true},
        {"idle-less", [&](const std::string& k) { set(k, "last_active_at", std::int64_t{2}); }, false},
        {"bound", [&](const std::string& k) { ok(store->set_binding("c9", k)); }, false},
        {"pinned", [&](const std::string& k) { ok(store->set_pin("ann", k, true)); }, false},
        {"port",
         [&](const std::string& k) {
             store::JobRow j;
             j.id = "j-" + k;
             j.session = k;
             j.token = "tok-" + k;
             j.state = "exited";
             j.port = 8080;
             ok(store->insert_job(j));
         },
         false},
        {"pending",
         [&](const std::string& k) {
             auto t = slack_thread(k);
             ok(store->deliver(t, person_says(t, "hi"), {k}));
         },
         false},
        {"asks",
         [&](const std::string& k) {
             ok(store->start_turn_for("turn-" + k, k, "input", {}));
             ok(store->end_turn("turn-" + k, "completed", std::nullopt, std::string("need_help"), std::nullopt));
         },
         false},
        {"kept",
         [&](const std::string& k) { ok(store->keep_chat("ann", slack_thread(k))); },
         false},
        {"unread",
         [&](const std::string& k) {
             auto chat = ok(store->open_thread("tovik", "TOVIK", k + ".0", std::nullopt, std::string("ann"))).id;
             ok(store->join_thread(chat, k, "tovik"));
             ok(store->insert_message(store::NewMessage(chat, k + ".1", store::AuthorKind::Agent, k, "done")));
         },
         false},
    };
    for (const auto& c : cases) {
        add(c.key);
        c.setup(c.key);
    }
    ok(auto_archive(now));
    for (const auto& c : cases) {
        EXPECT_EQ(archived(c.key), c.archived) << c.key;
        if (c.archived) {
            EXPECT_EQ(row(c.key).archived_by, "auto") << c.key;
        }
    }
}

TEST_F(Archive, AutoArchiveLetsTheLoopRunAndDecidesOnWhatIsNow) {
    config->auto_archive_ms = kDay;
    add("a");
    add("b");
    const auto t = thread("b.0", "b");
    std::optional<Status> done;
    boost::asio::co_spawn(io, hub->auto_archive(1 + kDay), [&](std::exception_ptr, Status s) { done = std::move(s); });
    // Work queued behind the pass's start runs before the pass decides on any session.
    bool ran = false;
    boost::asio::post(io, [&] {
        ran = true;
        ok(store->deliver(t, person_says(t, "one more thing"), {"b"}));
    });
    io.restart();
    while (!done) io.run_one();
    ok(std::move(*done));
    EXPECT_TRUE(ran);
    EXPECT_TRUE(archived("a"));
    EXPECT_FALSE(archived("b")) << "the message that came during the pass holds its session";
}

TEST_F(Archive, AutoArchiveOffOrRestoredWaitsAnotherT) {
    add("s");
    // `autoArchiveDays` 0 or negative: the configuration gives 0, and nothing is archived.
    config->auto_archive_ms = 0;
    ok(auto_archive(100 * kDay));
    EXPECT_FALSE(archived("s"));
    config->auto_archive_ms = kDay;
    ok(archive_by("s", true, "auto"));
    ok(run(hub->archive("s", false)));  // restored now, after a long idle time
    const auto shown = *row("s").shown_at;
    ok(auto_archive(shown + kDay - 1));
    EXPECT_FALSE(archived("s"));
    ok(auto_archive(shown + kDay));
    EXPECT_TRUE(archived("s"));
}

TEST_F(Archive, AutoArchiveHidesIdleChatsOfNoSession) {
    config->auto_archive_ms = kDay;
    auto read = ok(store->open_thread("tovik", "TOVIK", "1.0", std::nullopt, std::string("ann"))).id;
    auto n = ok(store->insert_message(store::NewMessage(read, "1.1", store::AuthorKind::Person, "bob", "hi"))).n;
    ok(store->set_read("ann", read, n));
    auto kept = ok(store->open_thread("tovik", "TOVIK", "2.0", std::nullopt, std::string("ann"))).id;
    ok(store->keep_chat("ann", kept));
    auto unread = ok(store->open_thread("tovik", "TOVIK", "3.0", std::nullopt, std::string("ann"))).id;
    ok(store->insert_message(store::NewMessage(unread, "3.1", store::AuthorKind::Person, "bob", "hi")));
    const auto now = store::now_ms();
    ok(auto_archive(now + kDay - 60'000));
    EXPECT_FALSE(ok(store->get_thread(read))->hidden_at);
    ok(auto_archive(now + kDay + 60'000));
    EXPECT_EQ(ok(store->get_thread(read))->hidden_by, "auto");
    EXPECT_FALSE(ok(store->get_thread(kept))->hidden_at);
    EXPECT_FALSE(ok(store->get_thread(unread))->hidden_at);
}

class Cleaning : public Archive {
protected:
    // An archived session whose workspace holds a node_modules and a Rust target beside sources.
    fs::path archived_room(const std::string& key) {
        add(key);
        auto ws = fs::path(row(key).workspace);
        put(ws / "node_modules" / "left-pad" / "index.js", std::string(20'000, 'x'));
        put(ws / "Cargo.toml", "[package]");
        put(ws / "target" / "debug" / "app", std::string(30'000, 'x'));
        put(ws / "src" / "main.rs", "fn main() {}");
        ok(store->set_archived(key, true, "manual"));
        return ws;
    }
};

TEST_F(Cleaning, RemovesRebuildableOutputOfAnArchivedSession) {
    auto ws = archived_room("s1");
    EXPECT_GE(hub->clean_rebuildable("s1"), 50'000u);
    EXPECT_FALSE(fs::exists(ws / "node_modules"));
    EXPECT_FALSE(fs::exists(ws / "target"));
    EXPECT_TRUE(fs::exists(ws / "src" / "main.rs"));
    EXPECT_TRUE(fs::exists(ws / "Cargo.toml"));
}

TEST_F(Cleaning, LeavesRoomsOutsideSessionsRunningOrShared) {
    // Outside "sessions".
    auto outside = dir.path() / "mine" / "workspace";
    add("out", outside);
    put(outside / "node_modules" / "a.js", "x");
    ok(store->set_archived("out", true, "manual"));
    EXPECT_EQ(hub->clean_rebuildable("out"), 0u);
    EXPECT_TRUE(fs::exists(outside / "node_modules"));
    // Running.
    auto ws = archived_room("run");
    set("run", "running", std::int64_t{1});
    EXPECT_EQ(hub->clean_rebuildable("run"), 0u);
    EXPECT_TRUE(fs::exists(ws / "node_modules"));
    // Shared with an active session.
    auto shared = archived_room("shared");
    add("active", shared);
    EXPECT_EQ(hub->clean_rebuildable("shared"), 0u);
    EXPECT_TRUE(fs::exists(shared / "target"));
    // Not archived.
    add("live");
    EXPECT_EQ(hub->clean_rebuildable("live"), 0u);
}

// Makes the file impossible to remove: immutable, or (without the right to set that) in a
// directory without write permission. False when neither holds back this process.
bool pin_file(const fs::path& file) {
    int fd = ::open(file.c_str(), O_RDONLY);
    if (fd >= 0) {
        int flags = 0;
        bool set = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 && (flags |= FS_IMMUTABLE_FL, ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0);
        ::close(fd);
        if (set) return true;
    }
    if (::geteuid() == 0) return false;
    return ::chmod(file.parent_path().c_str(), 0500) == 0;
}

void unpin_file(const fs::path& file) {
    int fd = ::open(file.c_str(), O_RDONLY);
    if (fd >= 0) {
        int flags = 0;
        if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
            flags &= ~FS_IMMUTABLE_FL;
            ::ioctl(fd, FS_IOC_SETFLAGS, &flags);
        }
        ::close(fd);
    }
    ::chmod(file.parent_path().c_str(), 0700);
}

TEST_F(Cleaning, ADirectoryNotRemovedIsWarnedAndNotCounted) {
    auto ws = archived_room("s1");
    const auto stuck = ws / "node_modules" / "left-pad" / "index.js";
    if (!pin_file(stuck)) GTEST_SKIP() << "this file system lets this process remove anything";
    const auto target = footprint::measure_room(ws / "target").total;
    orvane::testing::LogCapture logs;
    const auto freed = hub->clean_rebuildable("s1");
    unpin_file(stuck);
    EXPECT_EQ(freed, target);
    EXPECT_FALSE(fs::exists(ws / "target"));
    EXPECT_TRUE(fs::exists(stuck));
    auto warned = [&](const std::string& what) {
        return std::ranges::any_of(logs.lines(), [&](const std::string& l) { return l.find(what) != std::string::npos; });
    };
    EXPECT_TRUE(warned("not removed"));
    EXPECT_TRUE(warned((ws / "node_modules").string()));
}

TEST_F(Archive, ArchivingEndsTheWarmRuntimeAndCleansInTheBackground) {
    auto ws = fs::path(add("warm").workspace);
    put(ws / "node_modules" / "a.js", std::string(10'000, 'x'));
    ok(hub->actor(row("warm")));
    ok(archive_by("warm", true, "manual"));
    EXPECT_TRUE(until([&] { return !fs::exists(ws / "node_modules"); }));
}

}  // namespace
}  // namespace orvane::hub::archive_test
