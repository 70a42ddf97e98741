// Saves files as the station does, to be killed while it saves. Prints "saved N" once save N is
// acknowledged.
//   save_helper config FILE       saves config.json through the settings, as the admin's edits
//                                 do, again and again until killed; each save holds a 256 KiB token
//   save_helper config FILE cut   saves once, then is ended by the system inside its second save
//   save_helper thumb FOLDER cut  is ended by the system inside the write of a thumbnail
// "cut": a file size limit below what the save writes makes the write that crosses it end the
// process (SIGXFSZ), at the same point every time.
#include <sys/resource.h>

#include <cstdio>
#include <random>
#include <string>
#include <string_view>

#include "settings.hpp"
#include "thumbs.hpp"

namespace {

constexpr std::size_t kToken = std::size_t(256) << 10;

int failed(const orvane::Error& e) {
    std::fprintf(stderr, "%s\n", e.full().c_str());
    return 1;
}

void acknowledge(std::uint64_t n) {
    std::printf("saved %llu\n", static_cast<unsigned long long>(n));
    std::fflush(stdout);
}

bool limit_file_size(std::size_t bytes) {
    const rlimit none{0, 0};
    const rlimit limit{bytes, bytes};
    return ::setrlimit(RLIMIT_CORE, &none) == 0 && ::setrlimit(RLIMIT_FSIZE, &limit) == 0;
}

int save_config(const std::filesystem::path& config, bool cut) {
    auto settings = orvane::settings::Settings::open(config, config.parent_path());
    if (!settings) return failed(settings.error());
    for (std::uint64_t n = 1;; ++n) {
        if (cut && n == 2 && !limit_file_size(kToken / 2)) return 1;
        auto saved = (*settings)->edit([n](orvane::config::RawConfig& raw) {
            raw.other_keys["save"] = n;
            raw.other_keys["token"] = std::string(kToken, static_cast<char>('a' + n % 26));
            return orvane::Status{};
        });
        if (!saved) return failed(saved.error());
        acknowledge(n);
    }
}

int save_thumb(const std::filesystem::path& folder) {
    // Noise: its JPEG is far larger than the limit.
    orvane::thumbs::Image image{.width = 720, .height = 600, .alpha = false, .rgba = {}};
    image.rgba.resize(std::size_t(image.width) * image.height * 4);
    std::mt19937 random(7);
    for (auto& byte : image.rgba) byte = static_cast<std::uint8_t>(random());
    if (!limit_file_size(4096)) return 1;
    orvane::thumbs::make(image, std::uint64_t(1) << 30, folder, "0a1b");
    acknowledge(1);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3 || argc > 4) return 2;
    const std::string_view kind = argv[1];
    const bool cut = argc == 4 && std::string_view(argv[3]) == "cut";
    if (kind == "config") return save_config(argv[2], cut);
    if (kind == "thumb" && cut) return save_thumb(argv[2]);
    return 2;
}
