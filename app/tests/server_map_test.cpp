// The map of the application's sources at the top of server.hpp names every module and folder of
// app/src, so that a module added without a place on the map fails here, by name, instead of
// leaving the map to drift.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/files.hpp"
#include "base/text.hpp"
#include "temp_dir.hpp"

namespace orvane::server_map {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kHeading = "// The modules of this directory, by family:";

bool name_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// The map's text: the comment lines after its heading, up to the first empty comment line. Empty
// when the header has no map.
std::string map_of(std::string_view header) {
    const auto at = header.find(kHeading);
    if (at == std::string_view::npos) return {};
    std::string map;
    std::string_view rest = header.substr(at + kHeading.size());
    while (!rest.empty()) {
        const auto end = rest.find('\n');
        const auto line = text::trim(rest.substr(0, end));
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
        if (line.empty()) continue;  // the heading's own line end
        if (line == "//" || !line.starts_with("//")) break;
        map += line.substr(2);
        map += '\n';
    }
    return map;
}

// Whether the map names `name` as a word of its own: a folder as "name/", a module as "name" not
// followed by a slash. A name inside a longer one ("profile" in "profile_check") or after a
// slash (a file of some folder) does not count.
bool named(std::string_view map, std::string_view name, bool folder) {
    for (auto at = map.find(name); at != std::string_view::npos; at = map.find(name, at + 1)) {
        if (at > 0 && (name_char(map[at - 1]) || map[at - 1] == '/')) continue;
        const auto after = at + name.size();
        const char next = after < map.size() ? map[after] : ' ';
        if (folder ? next == '/' : !name_char(next) && next != '/') return true;
    }
    return false;
}

// What app/src holds that its map in server.hpp does not name: each module (the stem of a source
// file directly in the folder) as "name", each folder as "name/", in order.
std::vector<std::string> missing_from_map(const fs::path& src, std::string& map) {
    const auto header = files::read_file(src / "server.hpp");
    map = header ? map_of(*header) : std::string{};
    std::set<std::string> wanted;
    for (const auto& entry : fs::directory_iterator(src)) {
        const auto file = entry.path().filename().string();
        if (file.starts_with(".")) continue;
        if (entry.is_directory()) {
            wanted.insert(file + "/");
        } else if (entry.path().extension() == ".hpp" || entry.path().extension() == ".cpp") {
            wanted.insert(entry.path().stem().string());
        }
    }
    std::vector<std::string> missing;
    for (const auto& name : wanted) {
        const bool folder = name.ends_with('/');
        if (!named(map, folder ? std::string_view(name).substr(0, name.size() - 1) : name, folder)) {
            missing.push_back(name);
        }
    }
    return missing;
}

TEST(ServerMap, NamesEveryModuleAndFolderOfTheSources) {
    const fs::path src = fs::path(ORVANE_SOURCE_DIR) / "app" / "src";
    std::string map;
    const auto missing = missing_from_map(src, map);
    ASSERT_FALSE(map.empty()) << "app/src/server.hpp has no map: its comment lost the line \"" << kHeading
                              << "\"";
    EXPECT_TRUE(missing.empty()) << "missing from the map of modules in app/src/server.hpp: "
                                 << text::join(missing, ", ")
                                 << " (a module is named by its file's stem, a folder by its name and a slash)";
}

// The check itself, on a small tree: every way a name can look present without being on the map.
TEST(ServerMap, FindsEachModuleAndFolderTheMapLeavesOut) {
    orvane::testing::TempDir temp;
    const auto& src = temp.path();
    for (const auto* file : {"a.hpp", "a.cpp", "store.hpp", "profile_check.hpp", "lone.cpp", "notes.txt"}) {
        ASSERT_TRUE(files::write_atomic(src / file, ""));
    }
    for (const auto* dir : {"store", "views", "kept", ".hidden"}) fs::create_directory(src / dir);
    // "store" names the module but not the folder; "profile" and "kept/views" are inside other
    // names; "lone" stands only after the map's end; "server" is the header itself.
    ASSERT_TRUE(files::write_atomic(src / "server.hpp", "#pragma once\n"
                                                        "// The modules of this directory, by family:\n"
                                                        "// - One: a, store (the database), profile.\n"
                                                        "// - Two: kept/views, server, kept/ and kepts/.\n"
                                                        "//\n"
                                                        "// Not the map: lone.\n"));
    std::string map;
    EXPECT_EQ(missing_from_map(src, map),
              (std::vector<std::string>{"lone", "profile_check", "store/", "views/"}));
    EXPECT_NE(map.find("kept/views"), std::string::npos);

    ASSERT_TRUE(files::write_atomic(src / "server.hpp", "// The modules:\n// - a, store and store/.\n"));
    missing_from_map(src, map);
    EXPECT_TRUE(map.empty());
}

}  // namespace
}  // namespace orvane::server_map
