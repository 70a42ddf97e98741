// Members' files and local previews in a real station process, through the test build's door
// with curl: a staged image upload attached to a message of the built-in chat (moved into the
// session's folder, its ThumbHash stored, its thumbnail served), an agent's posted image (its
// ThumbHash and thumbnail), a session's file (and a link that must not be followed), a
// request relayed to a local web server, and the images of large messages decoded once each and
// few at once while the overview answers.
#include <gtest/gtest.h>
#include <signal.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <future>
#include <span>
#include <stdexcept>

#include "base/files.hpp"
#include "eventually.hpp"
#include "fake_http.hpp"
#include "image_size.hpp"
#include "images.hpp"
#include "endless_answer.hpp"
#include "process_run.hpp"
#include "session_row.hpp"
#include "station_dir.hpp"
#include "store.hpp"
#include "workspace_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using namespace orvane::testing;

const std::string kMember =
    R"(x-test-viewer: {"sub":"u1","email":"a@x.test","name":"Ann","role":"member","workspace":"w1","device":"d1"})";

// curl's answer: the head lines and the body, as `curl -si` prints them.
std::string member_curl(unsigned short port, const std::string& path, std::vector<std::string> options = {}) {
    std::vector<std::string> args{"/usr/bin/curl", "-si", "--max-time", "20", "-H", kMember};
    for (auto& o : options) args.push_back(std::move(o));
    args.push_back("http://127.0.0.1:" + std::to_string(port) + path);
    return run(Launch{.args = std::move(args)}).out;
}

std::string curl_body(const std::string& answer) {
    auto end = answer.find("\r\n\r\n");
    return end == std::string::npos ? std::string() : answer.substr(end + 4);
}

// The file's bytes; empty when it cannot be read.
std::string file_text(const fs::path& path) { return orvane::files::read_file(path).value_or(std::string()); }

// A thumbnail's file name: 32 lower-case hexadecimal digits and ".jpg".
bool jpeg_thumb_name(std::string_view name) {
    const auto hex = [](unsigned char c) { return std::isdigit(c) || (c >= 'a' && c <= 'f'); };
    return name.size() == 36 && name.ends_with(".jpg") && std::all_of(name.begin(), name.begin() + 32, hex);
}

// The files of a folder by name.
std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) names.push_back(e.path().filename().string());
    return names;
}

// Session "k1" with the workspace <dir>/w1 (its uploads folder made), in the built-in chat
// "Photos", written into the station's store before it starts: the chat's id.
std::int64_t seed_chat(const StationDir& r) {
    fs::create_directories(r.dir.path() / "w1" / "uploads");
    fs::create_directories(r.data());
    auto store = orvane::store::Store::open((r.data() / "tovik.db").string());
    if (!store) throw std::runtime_error(store.error().full());
    auto row = session_row("k1", "tovik");
    row.workspace = (r.dir.path() / "w1").string();
    // Active now: the station's auto-archive leaves it alone.
    row.last_active_at = orvane::store::now_ms();
    auto opened = (*store)->open_thread("tovik", "TOVIK", "1.0", std::string("Photos"), std::string("a@x.test"));
    if (!(*store)->insert_session(row) || !opened || !(*store)->join_thread(opened->id, "k1", "tovik"))
        throw std::runtime_error("the chat was not seeded");
    return opened->id;
}

TEST(StationFiles, UploadsAttachmentsThumbnailsSessionFilesAndPreviewsWorkThroughTheDoor) {
    StationDir r(station_test_program());
    const fs::path workspace = r.dir.path() / "w1";
    const std::int64_t chat = seed_chat(r);
    // In a workspace: agents may post.
    join_workspace(r.data());
    std::ofstream(workspace / "uploads" / "notes.txt") << "the notes";
    std::ofstream(r.data() / "config.json") << R"({"http":{"port":0}})";
    fs::create_symlink(r.data() / "config.json", workspace / "uploads" / "config.json");
    // Large enough for a thumbnail, which fits it into 720 x 600.
    const std::string photo = jpeg_of(Pixels::noise(1600, 1200));
    ASSERT_GT(photo.size(), 24'576u);
    std::ofstream(r.dir.path() / "photo.jpg", std::ios::binary) << photo;

    const fs::path output = r.dir.path() / "station.log";
    auto running = start_logged(r.launch({"--port", "0"}), output);
    ASSERT_TRUE(r.wait_up(running.pid));
    const auto found = r.test_door();
    ASSERT_TRUE(found);
    const unsigned short door = *found;

    auto uploaded = member_curl(door, "/admin/api/uploads?name=..%2F..%2Fphoto.jpg",
                         {"--data-binary", "@" + (r.dir.path() / "photo.jpg").string()});
    ASSERT_TRUE(uploaded.starts_with("HTTP/1.1 200")) << uploaded;
    auto staged = boost::json::parse(curl_body(uploaded)).as_object();
    EXPECT_EQ(staged.at("name"), "photo.jpg");
    EXPECT_EQ(staged.at("size"), photo.size());
    const fs::path path(std::string(staged.at("path").as_string()));
    ASSERT_EQ(path.parent_path(), r.data() / "uploads");
    EXPECT_EQ(file_text(path), photo);

    // Attached to a message of the chat, the staged file moves into the first session's folder,
    // and the stored entry names it there with its ThumbHash.
    boost::json::object attachment{{"name", "photo.jpg"}, {"path", path.string()}, {"size", photo.size()},
                                   {"width", 1600}, {"height", 1200}};
    const std::string message = boost::json::serialize(
        boost::json::object{{"text", "see this"}, {"attachments", boost::json::array{attachment}}});
    const auto thread = "/admin/api/threads/" + std::to_string(chat);
    auto [posted_status, posted] = door_send(door, "POST", thread + "/messages", kMember, message);
    ASSERT_EQ(posted_status, 200) << posted;
    const auto n = boost::json::parse(posted).at("n");
    const fs::path moved = workspace / "uploads" / path.filename();
    EXPECT_FALSE(fs::exists(path));
    EXPECT_EQ(file_text(moved), photo);
    auto [entries_status, entries] = door_get(door, thread + "/entries", kMember);
    ASSERT_EQ(entries_status, 200) << entries;
    const auto listed = boost::json::parse(entries).at("entries").as_array();
    const auto mine = std::ranges::find_if(listed, [&](const boost::json::value& e) { return e.at("n") == n; });
    ASSERT_NE(mine, listed.end()) << entries;
    EXPECT_EQ(mine->at("text"), "see this");
    const auto& stored = mine->at("attachments").as_array();
    ASSERT_EQ(stored.size(), 1u) << entries;
    EXPECT_EQ(stored[0].at("path"), moved.c_str());
    EXPECT_EQ(stored[0].at("name"), "photo.jpg");
    EXPECT_EQ(stored[0].at("size"), photo.size());
    EXPECT_EQ(stored[0].at("width"), 1600);
    EXPECT_EQ(stored[0].at("height"), 1200);
    const auto* hash = stored[0].as_object().if_contains("thumbhash");
    EXPECT_TRUE(hash && hash->is_string() && !hash->get_string().empty()) << entries;

    // Asked for its thumbnail, the session's large image answers a JPEG fitted into 720 x 600,
    // the one file kept in <data>/thumbs under a 32-digit id.
    auto thumb = member_curl(door, "/admin/api/sessions/k1/files?name=" + path.filename().string() + "&thumb=1");
    ASSERT_TRUE(thumb.starts_with("HTTP/1.1 200")) << thumb.substr(0, 400);
    EXPECT_NE(thumb.find("Content-Type: image/jpeg\r\n"), std::string::npos) << thumb.substr(0, 400);
    const std::string small = curl_body(thumb);
    EXPECT_LT(small.size(), photo.size());
    const auto size = orvane::image_size::size_of(
        std::span(reinterpret_cast<const unsigned char*>(small.data()), small.size()));
    const auto fitted = orvane::image_size::Size{720, 540};
    EXPECT_EQ(size, fitted);
    // The message's scan makes the thumbnail too: wait until no maker's temporary file is left,
    // and the thumbnails alone are there.
    const fs::path thumbs = r.data() / "thumbs";
    const auto thumbnails_only = [&](std::size_t count) {
        const auto names = names_in(thumbs);
        return names.size() == count && std::ranges::all_of(names, jpeg_thumb_name);
    };
    ASSERT_TRUE(eventually([&] { return thumbnails_only(1); })) << ::testing::PrintToString(names_in(thumbs));
    const auto kept = names_in(thumbs).front();
    EXPECT_EQ(file_text(thumbs / kept), small);

    // An agent's image posted to the chat through its tool is copied into the session's folder
    // and stored with its ThumbHash; its thumbnail is made beside the member's.
    const std::string shot = png_of(Pixels::noise(900, 600));
    std::ofstream(workspace / "shot.png", std::ios::binary) << shot;
    std::optional<unsigned short> mcp;
    ASSERT_TRUE(eventually([&] { return (mcp = mcp_port_in(output)).has_value(); })) << slurp(output.string());
    boost::json::object arguments{
        {"to", "TOVIK/1.0"}, {"text", "the screen"}, {"files", boost::json::array{"shot.png"}}};
    const std::string call = boost::json::serialize(boost::json::object{
        {"jsonrpc", "2.0"},
        {"id", 1},
        {"method", "tools/call"},
        {"params", boost::json::object{{"name", "chat_post"}, {"arguments", std::move(arguments)}}}});
    auto said = run(Launch{.args = {"/usr/bin/curl", "-s", "--max-time", "20", "-H", "authorization: Bearer token-k1",
                                    "-H", "content-type: application/json", "--data-binary", call,
                                    "http://127.0.0.1:" + std::to_string(*mcp) + "/mcp"}});
    auto [after_status, after] = door_get(door, thread + "/entries?after=" + std::to_string(n.as_int64()), kMember);
    ASSERT_EQ(after_status, 200) << after;
    const auto later = boost::json::parse(after).at("entries").as_array();
    const auto agents =
        std::ranges::find_if(later, [](const boost::json::value& e) { return e.at("authorKind") == "agent"; });
    ASSERT_NE(agents, later.end()) << said.out << "\n" << after;
    const auto& posted_files = agents->at("attachments").as_array();
    ASSERT_EQ(posted_files.size(), 1u) << after;
    const fs::path copy(std::string(posted_files[0].at("path").as_string()));
    EXPECT_EQ(copy.parent_path(), workspace / "uploads");
    EXPECT_EQ(file_text(copy), shot);
    const auto* agent_hash = posted_files[0].as_object().if_contains("thumbhash");
    EXPECT_TRUE(agent_hash && agent_hash->is_string() && !agent_hash->get_string().empty()) << after;
    ASSERT_TRUE(eventually([&] { return thumbnails_only(2); })) << ::testing::PrintToString(names_in(thumbs));
    for (const auto& name : names_in(thumbs)) {
        if (name == kept) continue;
        const auto agent_size = orvane::image_size::image_size(thumbs / name);
        const auto agent_fitted = orvane::image_size::Size{720, 480};
        EXPECT_EQ(agent_size, agent_fitted);
    }

    auto notes = member_curl(door, "/admin/api/sessions/k1/files?name=notes.txt");
    EXPECT_TRUE(notes.starts_with("HTTP/1.1 200")) << notes;
    EXPECT_NE(notes.find("Content-Type: text/plain; charset=utf-8\r\n"), std::string::npos) << notes;
    EXPECT_EQ(curl_body(notes), "the notes");
    auto link = member_curl(door, "/admin/api/sessions/k1/files?name=config.json");
    EXPECT_TRUE(link.starts_with("HTTP/1.1 404")) << link;
    EXPECT_EQ(curl_body(link), R"({"error":"没有这个文件"})");

    orvane::fakes::FakeHttp local([](const orvane::fakes::Request& req) {
        auto res = orvane::fakes::FakeHttp::text(200, "local " + std::string(req.method_string()) + " " +
                                                          std::string(req.target()));
        res.set("x-frame-options", "DENY");
        return orvane::fakes::Answer{res};
    });
    auto preview = member_curl(door, "/admin/api/preview/" + std::to_string(local.port()) + "/x?y=1",
                        {"-X", "DELETE", "-H", "Authorization: Bearer secret", "-H", "x-orvane-station: s"});
    EXPECT_TRUE(preview.starts_with("HTTP/1.1 200")) << preview;
    EXPECT_EQ(curl_body(preview).find("local DELETE /x?y=1"), 0u) << preview;
    EXPECT_EQ(preview.find("X-Frame-Options"), std::string::npos) << preview;
    EXPECT_EQ(preview.find("x-frame-options"), std::string::npos) << preview;
    auto seen = local.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].count("authorization"), 0u);
    EXPECT_EQ(seen[0].count("x-orvane-station"), 0u);
    EXPECT_EQ(seen[0]["host"], "localhost:" + std::to_string(local.port()));

    ::kill(running.pid, SIGTERM);
    auto o = finish(running);
    EXPECT_EQ(o.status, 0) << o.err;
}

// A keyed preview is relayed as it arrives, never gathered for a replay: a large answer comes
// chunked, its repeat is refused rather than sent to the local server again, and a member who
// leaves an endless one ends the station's connection to the local server.
TEST(StationFiles, AKeyedPreviewStreamsThroughTheDoorAndEndsWithItsRequester) {
    namespace asio = boost::asio;
    StationDir r(station_test_program());
    auto running = start(r.launch({"--port", "0"}));
    ASSERT_TRUE(r.wait_up(running.pid));
    const auto found = r.test_door();
    ASSERT_TRUE(found);
    const unsigned short door = *found;

    const std::string big(8 << 20, 'x');
    std::atomic<bool> gone = false;
    orvane::fakes::FakeHttp local([&](const orvane::fakes::Request& req) {
        if (req.target() == "/big") return orvane::fakes::Answer{orvane::fakes::FakeHttp::text(200, big)};
        return endless_answer('y', gone);
    });
    const std::string base = "/admin/api/preview/" + std::to_string(local.port());
    const std::vector<std::string> keyed{"-X", "POST", "-H", "idempotency-key: k1", "-o", "/dev/null", "-D", "-"};

    auto first = member_curl(door, base + "/big", keyed);
    EXPECT_TRUE(first.starts_with("HTTP/1.1 200")) << first;
    EXPECT_NE(first.find("Transfer-Encoding: chunked\r\n"), std::string::npos) << first;
    auto again = member_curl(door, base + "/big", {"-X", "POST", "-H", "idempotency-key: k1"});
    EXPECT_TRUE(again.starts_with("HTTP/1.1 409")) << again;
    EXPECT_EQ(local.requests().size(), 1u);

    // The member reads a little of an endless answer and goes.
    auto left = run(Launch{.args = {"/bin/sh", "-c",
                                    "/usr/bin/curl -sN --max-time 20 -X POST -H 'idempotency-key: k2' -H '" + kMember +
                                        "' http://127.0.0.1:" + std::to_string(door) + base +
                                        "/endless | head -c 65536 | wc -c"}});
    EXPECT_EQ(left.out, "65536\n");
    EXPECT_TRUE(eventually([&] { return gone.load(); }));

    ::kill(running.pid, SIGTERM);
    auto o = finish(running);
    EXPECT_EQ(o.status, 0) << o.err;
}

// A PNG of one colour with a patch of noise, so that its file is small (some 50 KB) but above
// the size that gets a thumbnail.
std::string patched_png(std::uint32_t width, std::uint32_t height, std::uint8_t shade) {
    auto pixels = Pixels::filled(width, height, shade, 100, 200);
    const auto patch = Pixels::noise(120, 120, shade);
    for (std::uint32_t y = 0; y < patch.height; ++y)
        std::copy_n(patch.rgba.begin() + std::ptrdiff_t(y) * patch.width * 4, patch.width * 4, pixels.at(0, y));
    return png_of(pixels);
}

// A line of /proc/<pid>/status in KiB ("VmRSS", "VmHWM"); 0 when missing.
std::int64_t status_kib(pid_t pid, std::string_view key) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with(key) && line.size() > key.size() && line[key.size()] == ':')
            return std::strtoll(line.c_str() + key.size() + 1, nullptr, 10);
    return 0;
}

TEST(StationFiles, AMessagesImagesAreDecodedOnceEachAndFewAtOnceWhileTheOverviewAnswers) {
    StationDir r(station_test_program());
    const std::int64_t chat = seed_chat(r);
    const fs::path uploads = r.dir.path() / "w1" / "uploads";
    std::ofstream(r.data() / "config.json") << R"({"http":{"port":0}})";
    // One message lists one image (12 MB decoded) twenty times; another four of 24 MB.
    boost::json::array same, distinct;
    std::ofstream(uploads / "same.png", std::ios::binary) << patched_png(2000, 1500, 0);
    for (int i = 0; i < 20; ++i) same.push_back(boost::json::object{{"path", (uploads / "same.png").string()}});
    for (int i = 1; i <= 4; ++i) {
        const auto path = uploads / ("big" + std::to_string(i) + ".png");
        std::ofstream(path, std::ios::binary) << patched_png(3000, 2000, static_cast<std::uint8_t>(i * 50));
        distinct.push_back(boost::json::object{{"path", path.string()}});
    }

    // The sanitizer's quarantine keeps freed blocks resident for a while: the bound is on what
    // the station itself holds.
    auto launch = r.launch({"--port", "0"});
    const char* asan = std::getenv("ASAN_OPTIONS");
    launch.env["ASAN_OPTIONS"] = std::string(asan ? asan : "") + (asan && *asan ? ":" : "") + "quarantine_size_mb=0";
    auto running = start_logged(std::move(launch), r.dir.path() / "station.log");
    ASSERT_TRUE(r.wait_up(running.pid));
    const auto found = r.test_door();
    ASSERT_TRUE(found);
    const unsigned short door = *found;
    // Settled: the first overview is built.
    ASSERT_EQ(door_get(door, "/admin/api/overview", kMember).first, 200);

    std::ofstream(fs::path("/proc") / std::to_string(running.pid) / "clear_refs") << "5";
    const auto before = status_kib(running.pid, "VmRSS");
    ASSERT_GT(before, 0);
    const auto thread = "/admin/api/threads/" + std::to_string(chat);
    std::atomic<int> posted{0};
    auto post = [&](const boost::json::array& attachments) {
        return std::async(std::launch::async, [&, attachments] {
            auto answer = door_send(door, "POST", thread + "/messages", kMember,
                                    boost::json::serialize(boost::json::object{{"text", "look"}, {"attachments", attachments}}));
            ++posted;
            return answer;
        });
    };
    auto first = post(same);
    auto second = post(distinct);
    // The overview is asked while both posts are decoding, and answers before both are done.
    auto [overview_status, overview] = door_get(door, "/admin/api/overview", kMember);
    const int posted_when_answered = posted.load();
    EXPECT_EQ(overview_status, 200) << overview.substr(0, 200);
    EXPECT_LT(posted_when_answered, 2);
    const auto [first_status, first_body] = first.get();
    const auto [second_status, second_body] = second.get();
    ASSERT_EQ(first_status, 200) << first_body;
    ASSERT_EQ(second_status, 200) << second_body;

    // Every image that got a ThumbHash gets its thumbnail, each decoded once more.
    const fs::path thumbs = r.data() / "thumbs";
    ASSERT_TRUE(eventually([&] {
        const auto names = names_in(thumbs);
        return names.size() == 5 && std::ranges::all_of(names, jpeg_thumb_name);
    })) << ::testing::PrintToString(names_in(thumbs));
    // Twenty copies held at once would be 240 MB, and the other message's 96 MB beside them; the
    // station decodes two images at most at once.
    const auto growth_mb = (status_kib(running.pid, "VmHWM") - before) / 1024;
    EXPECT_LT(growth_mb, 150);

    auto [entries_status, entries] = door_get(door, thread + "/entries", kMember);
    ASSERT_EQ(entries_status, 200) << entries;
    std::vector<std::vector<std::optional<std::string>>> hashes;
    const auto listed = boost::json::parse(entries);
    for (const auto& entry : listed.at("entries").as_array()) {
        const auto* files = entry.as_object().if_contains("attachments");
        if (!files) continue;
        auto& message = hashes.emplace_back();
        for (const auto& a : files->as_array()) {
            const auto* hash = a.as_object().if_contains("thumbhash");
            message.push_back(hash ? std::optional<std::string>(hash->as_string()) : std::nullopt);
        }
    }
    ASSERT_EQ(hashes.size(), 2u) << entries;
    const auto by_size = [](const auto& a, const auto& b) { return a.size() > b.size(); };
    std::ranges::sort(hashes, by_size);
    ASSERT_EQ(hashes[0].size(), 20u);
    ASSERT_TRUE(hashes[0][0]);
    EXPECT_TRUE(std::ranges::all_of(hashes[0], [&](const auto& h) { return h == hashes[0][0]; }));
    ASSERT_EQ(hashes[1].size(), 4u);
    for (const auto& hash : hashes[1]) EXPECT_TRUE(hash);

    ::kill(running.pid, SIGTERM);
    auto o = finish(running);
    EXPECT_EQ(o.status, 0) << o.err;
}

}  // namespace
