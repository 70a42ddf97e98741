#include <spdlog/spdlog.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "targets.hpp"
#include "temp_file.hpp"

namespace orvane::fuzz {

void fuzz_check(bool ok, std::string_view what) {
    if (ok) return;
    std::fprintf(stderr, "fuzz check failed: %.*s\n", static_cast<int>(what.size()), what.data());
    std::abort();
}

namespace {

// The readers log what they pass over; a fuzzer's millions of inputs would only fill the output.
const bool kQuiet = [] {
    spdlog::set_level(spdlog::level::off);
    return true;
}();

struct Scratch {
    std::filesystem::path dir;
    Scratch() {
        // In memory where the system has it: a disk's file system makes each input's writes cost
        // more than its reading.
        std::error_code ec;
        std::filesystem::path base = "/dev/shm";
        if (!std::filesystem::is_directory(base, ec) || ::access(base.c_str(), W_OK) != 0)
            base = std::filesystem::temp_directory_path(ec);
        if (ec) base = "/tmp";
        std::string pattern = (base / "orvane-fuzz-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) {
            std::perror("mkdtemp");
            std::abort();
        }
        dir = pattern;
    }
    ~Scratch() {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
};

}  // namespace

std::filesystem::path scratch_file(std::string_view name) {
    static Scratch scratch;
    return scratch.dir / name;
}

void write_scratch(const std::filesystem::path& path, std::string_view content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    fuzz_check(static_cast<bool>(out), "scratch file not written");
}

}  // namespace orvane::fuzz
