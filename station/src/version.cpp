#include "version.hpp"

#include <filesystem>

#include "updates/updates.hpp"

namespace orvane::station {

const std::string& version_text() {
    static const std::string text = [] {
        std::error_code ec;
        auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
        if (ec) return std::string("0.1.0");
        auto dir = exe;
        for (int i = 0; i < 4; ++i) {
            auto parent = dir.parent_path();
            if (parent.empty() || parent == dir) return std::string("0.1.0");
            dir = parent;
        }
        return updates::station_version(dir).value_or("0.1.0");
    }();
    return text;
}

}  // namespace orvane::station
