#pragma once
// Claude Code's installer script and release downloads on a loopback npm registry's origin (a test
// station's vendors' origin), tests only: /install.sh, and below /claude-code-releases the latest
// version as text, the release's two manifests ("manifest.json" for the plain build,
// "manifest.zst.json" for the compressed one, each with platforms.<platform>.size) and the
// compressed build for one platform.
//
// The script is shaped as the vendor's: it reads the latest version and the compressed build's
// manifest, downloads the build to ~/.claude/downloads/claude-<V>-<platform>.zst, checks its
// SHA-256 against the manifest, unpacks it beside it with the real zstd, prints "Setting up Claude
// Code...", and puts the command at ~/.local/bin/claude, a link into ~/.local/share/claude/versions.
// The vendor's script hands that last step to the downloaded build, which asks the vendor's servers
// again; here nothing leaves the machine. The download stops halfway until `release`, so that a
// test sees it grow.
#include <cstdint>
#include <memory>
#include <mutex>
#include <map>
#include <string>

#include "fake_npm.hpp"

namespace orvane::fakes {

class FakeClaudeReleases {
public:
    // `compressed`: the build for `platform` as zstd packed it; `plain_size`: its size unpacked.
    FakeClaudeReleases(FakeNpm& npm, std::string version, std::string platform, std::string compressed,
                       std::uint64_t plain_size);

    std::uint64_t compressed_size() const { return bytes_->size(); }
    // Where the download waits for `release`.
    std::uint64_t held_at() const { return bytes_->size() / 2; }
    void release();
    // How many GETs of a path ("/install.sh", "/claude-code-releases/latest", …) came.
    std::size_t asked(const std::string& path) const;

private:
    struct State {
        mutable std::mutex mutex;
        std::map<std::string, std::size_t> asked;
        bool released = false;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
    std::shared_ptr<const std::string> bytes_;
};

}  // namespace orvane::fakes
