#include "settings.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <sstream>
#include <thread>

#include "base/files.hpp"
#include "eventually.hpp"
#include "leftovers.hpp"
#include "process_run.hpp"
#include "temp_dir.hpp"
#include "updates/updates.hpp"

namespace orvane::settings {
namespace {

namespace fs = std::filesystem;

class SettingsTest : public testing::InTempDir {
protected:
    void SetUp() override {
        InTempDir::SetUp();
        data = dir;
        path = data / "config.json";
    }

    void put(std::string_view body) { InTempDir::put(path, body); }
    std::string file() {
        auto body = files::read_file(path);
        return body ? *body : std::string("<missing>");
    }
    std::shared_ptr<Settings> open() {
        auto s = Settings::open(path, data);
        EXPECT_TRUE(s) << s.error().full();
        return s ? *s : nullptr;
    }
    std::vector<std::string> names_in_data() {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(data)) out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }

    fs::path data, path;
};

Status add_profile(config::RawConfig& raw, std::string id) {
    if (!raw.profiles) raw.profiles.emplace();
    config::RawProfile p;
    p.id = std::move(id);
    p.home = "homes/" + p.id;
    p.runtime = RuntimeKind::claude;
    raw.profiles->push_back(std::move(p));
    return {};
}

TEST_F(SettingsTest, MissingFileOpensEmptyAndFirstEditCreatesIt) {
    auto s = open();
    ASSERT_TRUE(s);
    EXPECT_TRUE(s->config()->profiles.empty());
    EXPECT_EQ(s->config()->http_port, 4750);
    EXPECT_FALSE(fs::exists(path));

    auto edited = s->edit([](config::RawConfig& raw) { return add_profile(raw, "p1"); });
    ASSERT_TRUE(edited) << edited.error().full();
    EXPECT_EQ((*edited)->profiles.size(), 1u);
    EXPECT_EQ(s->config(), *edited);
    EXPECT_EQ(file(),
              "{\n  \"profiles\": [\n    {\n      \"id\": \"p1\",\n      \"runtime\": \"claude\",\n"
              "      \"home\": \"homes/p1\"\n    }\n  ]\n}\n");
    struct stat st{};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(names_in_data(), std::vector<std::string>{"config.json"});  // no temporary left
}

TEST_F(SettingsTest, MissingDirectoryIsMadeOnTheFirstEdit) {
    path = data / "nested" / "dir" / "config.json";
    auto s = open();
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->edit([](config::RawConfig& raw) -> Status {
        raw.max_nudges = 3;
        return {};
    }));
    EXPECT_EQ(file(), "{\n  \"maxNudges\": 3\n}\n");
}

TEST_F(SettingsTest, OpenPassesErrorsOnUnchanged) {
    put(R"({"maxNudges":-1})");
    auto bad = Settings::open(path, data);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().full(), "invalid value: integer `-1`, expected u32 at line 1 column 15");
    put(R"({"profiles":[{"id":"P","home":"h"}]})");
    auto refused = Settings::open(path, data);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().full(), R"(profile id "P": use lowercase letters, digits and dashes)");
}

TEST_F(SettingsTest, FailedEditsChangeNothingAndTellNobody) {
    const std::string original = "{ \"remoteTasks\": {\"allow\": [\"k\"]},\n  \"profiles\": [{\"id\":\"a\",\"home\":\"h\",\"runtime\":\"claude\"}] }";
    put(original);
    auto s = open();
    ASSERT_TRUE(s);
    auto rx = s->subscribe();
    auto before = s->config();

    struct Case {
        std::string name;
        Change change;
        std::string message;
    } cases[] = {
        {"refusal", [](config::RawConfig&) -> Status { return fail("nope"); }, "nope"},
        {"check", [](config::RawConfig& raw) { return add_profile(raw, "a"); }, "duplicate profile id a"},
    };
    for (const auto& c : cases) {
        auto r = s->edit(c.change);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().full(), c.message);
        EXPECT_EQ(file(), original) << c.name;
        EXPECT_FALSE(rx.has_changed()) << c.name;
        EXPECT_EQ(s->config(), before);
        EXPECT_EQ(config::render(s->raw()), config::render(*config::parse_raw(original)));
    }

    // A write that fails: the target is a directory now.
    fs::remove(path);
    fs::create_directory(path);
    auto r = s->edit([](config::RawConfig& raw) { return add_profile(raw, "b"); });
    EXPECT_FALSE(r);
    EXPECT_FALSE(rx.has_changed());
    EXPECT_EQ(s->raw().profiles->size(), 1u);
    EXPECT_EQ(names_in_data(), std::vector<std::string>{"config.json"});
}

TEST_F(SettingsTest, EditThatChangesNothingStillRewritesAndPublishes) {
    put("{\"maxNudges\":5,   \"remoteTasks\":{\"allow\":[\"k\"]}, \"zz\": 1.50}");
    auto s = open();
    ASSERT_TRUE(s);
    auto rx = s->subscribe();
    ASSERT_TRUE(s->edit([](config::RawConfig&) -> Status { return {}; }));
    EXPECT_TRUE(rx.has_changed());
    EXPECT_EQ(file(),
              "{\n  \"maxNudges\": 5,\n  \"remoteTasks\": {\n    \"allow\": [\n      \"k\"\n    ]\n  },\n"
              "  \"zz\": 1.5\n}\n");
    // Unknown keys survive further edits.
    ASSERT_TRUE(s->edit([](config::RawConfig& raw) -> Status {
        updates::set_channel(raw, updates::Channel::beta);
        return {};
    }));
    EXPECT_NE(file().find("\"updateChannel\": \"beta\",\n  \"remoteTasks\""), std::string::npos) << file();
}

TEST_F(SettingsTest, ReceiversSeeLaterPublicationsOnly) {
    auto s = open();
    ASSERT_TRUE(s);
    auto early = s->subscribe();
    auto nudges = [&](std::uint32_t n) {
        return s->edit([n](config::RawConfig& raw) -> Status {
            raw.max_nudges = n;
            return {};
        });
    };
    ASSERT_TRUE(nudges(7));
    auto late = s->subscribe();
    EXPECT_FALSE(late.has_changed());
    ASSERT_TRUE(nudges(8));
    EXPECT_TRUE(late.has_changed());
    EXPECT_EQ(early.borrow_and_update()->max_nudges, 8u);  // the earlier value is not queued
}

TEST_F(SettingsTest, ConcurrentEditsAreSerialisedAndPublishedInWriteOrder) {
    auto s = open();
    ASSERT_TRUE(s);
    constexpr int kThreads = 8, kEach = 10;
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < kEach; ++i) {
                auto r = s->edit([](config::RawConfig& raw) -> Status {
                    raw.max_nudges = raw.max_nudges.value_or(0) + 1;
                    return {};
                });
                if (!r) ++failures;
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures, 0);
    // No edit was lost, and what subscribers hold last is what the file holds.
    EXPECT_EQ(s->raw().max_nudges, std::uint32_t{kThreads * kEach});
    EXPECT_EQ(s->config()->max_nudges, std::uint32_t{kThreads * kEach});
    EXPECT_EQ(file(), "{\n  \"maxNudges\": " + std::to_string(kThreads * kEach) + "\n}\n");
}

TEST_F(SettingsTest, ConfigIsSharedNotCopied) {
    auto s = open();
    ASSERT_TRUE(s);
    EXPECT_EQ(s->config().get(), s->config().get());
}

TEST_F(SettingsTest, SetChannelIn) {
    put(R"({"updateChannel":"stable","other":true})");
    ASSERT_TRUE(updates::set_channel_in(path, data, updates::Channel::beta));
    EXPECT_EQ(file(), "{\n  \"updateChannel\": \"beta\",\n  \"other\": true\n}\n");
    auto raw = config::read_raw(path);
    ASSERT_TRUE(raw);
    EXPECT_EQ(updates::channel_of(*raw, data), updates::Channel::beta);
    raw->update_channel = " nightly ";
    EXPECT_EQ(updates::channel_of(*raw, data), updates::Channel::stable);

    put(R"({"profiles":[{"id":"p","home":""}]})");
    auto refused = updates::set_channel_in(path, data, updates::Channel::stable);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().full(), "profile p: home is required");
}

// The last save a saving process acknowledged in its output, 0 before the first.
std::uint64_t last_acknowledged(const fs::path& output) {
    std::istringstream lines(files::read_file(output).value_or(""));
    std::uint64_t last = 0;
    for (std::string line; std::getline(lines, line);)
        if (line.starts_with("saved ")) last = std::stoull(line.substr(6));
    return last;
}

// What a save left: the acknowledged saves' numbers in the file and in the saver's output.
struct Held {
    std::uint64_t save = 0;
    bool token_matches = false;
};

class KilledSaves : public SettingsTest {
protected:
    Held held() {
        auto raw = config::read_raw(path);
        EXPECT_TRUE(raw) << raw.error().full();
        if (!raw) return {};
        const auto* save = raw->other_keys.if_contains("save");
        const auto* token = raw->other_keys.if_contains("token");
        if (!save || !save->is_int64() || save->as_int64() <= 0 || !token || !token->is_string()) return {};
        const auto n = static_cast<std::uint64_t>(save->as_int64());
        return {n, token->as_string() == std::string(std::size_t(256) << 10, static_cast<char>('a' + n % 26))};
    }

    testing::TempDir logs;
};

TEST_F(KilledSaves, ASaveCutInsideItsWriteLeavesNoCopyOfTheFile) {
    // The system ends the saver inside the write of its second save, at the same point every time.
    const auto output = logs.path() / "saves";
    auto saver = testing::start_logged({.args = {ORVANE_SAVE_HELPER_BIN, "config", path.string(), "cut"}}, output);
    EXPECT_EQ(testing::finish(saver).status, 128 + SIGXFSZ);
    EXPECT_EQ(last_acknowledged(output), 1u);
    // A copy of the file would hold every token: none is beside it, and the first save is whole.
    EXPECT_EQ(names_in_data(), std::vector<std::string>{"config.json"});
    auto h = held();
    EXPECT_EQ(h.save, 1u);
    EXPECT_TRUE(h.token_matches);
}

TEST_F(KilledSaves, SavesKilledAnywhereLeaveAWholeFileAndTheStartSweepsTheRest) {
    // A saver that saves without pause is killed again and again, each time at another point. A
    // save is named only between its link and its rename: a kill there leaves a copy, which the
    // station's start removes.
    for (int kill = 1; kill <= 20; ++kill) {
        const auto output = logs.path() / ("saves-" + std::to_string(kill));
        auto saver = testing::start_logged({.args = {ORVANE_SAVE_HELPER_BIN, "config", path.string()}}, output);
        const auto wanted = static_cast<std::uint64_t>(1 + kill % 4);
        ASSERT_TRUE(testing::eventually([&] { return last_acknowledged(output) >= wanted; }));
        ASSERT_EQ(::kill(saver.pid, SIGKILL), 0);
        EXPECT_EQ(testing::finish(saver).status, 128 + SIGKILL);
        const auto acknowledged = last_acknowledged(output);
        auto h = held();
        EXPECT_GE(h.save, acknowledged) << "an acknowledged save was lost at kill " << kill;
        EXPECT_TRUE(h.token_matches) << "a torn file at kill " << kill;
    }
    leftovers::sweep(data, path);
    EXPECT_EQ(names_in_data(), std::vector<std::string>{"config.json"});
}

}  // namespace
}  // namespace orvane::settings
