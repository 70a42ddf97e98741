// Members' files and local previews in a real station process, through the test build's door
// with curl: a staged upload, a session's file (and a link that must not be followed), and a
// request relayed to a local web server.
#include <gtest/gtest.h>
#include <signal.h>

#include <boost/json/parse.hpp>

#include <fstream>

#include "eventually.hpp"
#include "fake_http.hpp"
#include "process_run.hpp"
#include "session_row.hpp"
#include "station_dir.hpp"
#include "store.hpp"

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

TEST(StationFiles, UploadsServesFilesAndRelaysPreviewsThroughTheDoor) {
    StationDir r(station_test_program());
    const fs::path workspace = r.dir.path() / "w1";
    fs::create_directories(workspace / "uploads");
    fs::create_directories(r.data());
    {
        auto store = orvane::store::Store::open((r.data() / "tovik.db").string());
        ASSERT_TRUE(store) << store.error().full();
        auto row = session_row("k1");
        row.workspace = workspace.string();
        ASSERT_TRUE((*store)->insert_session(row));
    }
    std::ofstream(workspace / "uploads" / "notes.txt") << "the notes";
    std::ofstream(r.data() / "config.json") << R"({"http":{"port":0}})";
    fs::create_symlink(r.data() / "config.json", workspace / "uploads" / "config.json");
    std::ofstream(r.dir.path() / "photo.bin", std::ios::binary) << std::string(100'000, 'p');

    auto running = start(r.launch({"--port", "0"}));
    ASSERT_TRUE(r.wait_up(running.pid));
    const auto found = r.test_door();
    ASSERT_TRUE(found);
    const unsigned short door = *found;

    auto uploaded = member_curl(door, "/admin/api/uploads?name=..%2F..%2Fphoto.bin",
                         {"--data-binary", "@" + (r.dir.path() / "photo.bin").string()});
    ASSERT_TRUE(uploaded.starts_with("HTTP/1.1 200")) << uploaded;
    auto staged = boost::json::parse(curl_body(uploaded)).as_object();
    EXPECT_EQ(staged.at("name"), "photo.bin");
    EXPECT_EQ(staged.at("size"), 100'000);
    const fs::path path(std::string(staged.at("path").as_string()));
    EXPECT_EQ(path.parent_path(), r.data() / "uploads");
    EXPECT_EQ(fs::file_size(path), 100'000u);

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

}  // namespace
