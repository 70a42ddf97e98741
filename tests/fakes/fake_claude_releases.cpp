#include "fake_claude_releases.hpp"

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include <sodium.h>

#include "base/text.hpp"

namespace orvane::fakes {

namespace bj = boost::json;

namespace {

// The script after its head, which names the release base and the platform.
constexpr std::string_view kScriptBody = R"SCRIPT(DOWNLOAD_DIR="$HOME/.claude/downloads"

download_file() {
    if [ -n "$2" ]; then
        curl -fsSL -o "$2" "$1"
    else
        curl -fsSL "$1"
    fi
}

mkdir -p "$DOWNLOAD_DIR"
version=$(download_file "$RELEASES/latest")
case "$version" in
    "" | *[!0-9A-Za-z.+-]*) echo "Unexpected version: $version" >&2; exit 1 ;;
esac
manifest=$(download_file "$RELEASES/$version/manifest.zst.json")
checksum=$(printf '%s' "$manifest" | tr -d ' \n' |
    sed -n "s/.*\"$platform\":{\"checksum\":\"\([0-9a-f]\{64\}\)\".*/\1/p")
if [ -z "$checksum" ]; then
    echo "Platform $platform not found in manifest" >&2
    exit 1
fi

compressed="$DOWNLOAD_DIR/claude-$version-$platform.zst"
binary_path="$DOWNLOAD_DIR/claude-$version-$platform"
if ! download_file "$RELEASES/$version/$platform/claude.zst" "$compressed"; then
    echo "Download failed" >&2
    rm -f "$compressed"
    exit 1
fi
actual=$(sha256sum "$compressed" | cut -d' ' -f1)
if [ "$actual" != "$checksum" ]; then
    echo "Checksum verification failed" >&2
    rm -f "$compressed"
    exit 1
fi
zstd -q -d -f -o "$binary_path" "$compressed"
rm -f "$compressed"
chmod +x "$binary_path"

echo "Setting up Claude Code..."
versions="$HOME/.local/share/claude/versions"
mkdir -p "$versions" "$HOME/.local/bin"
mv -f "$binary_path" "$versions/$version"
ln -sfn "$versions/$version" "$HOME/.local/bin/claude"
echo ""
echo "Installation complete!"
)SCRIPT";

std::string sha256_hex(const std::string& bytes) {
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    return text::hex(digest, sizeof digest);
}

// {"version":V,"platforms":{"<platform>":{…}}}
std::string manifest(const std::string& version, const std::string& platform, bj::object entry) {
    return bj::serialize(bj::object{{"version", version}, {"platforms", bj::object{{platform, std::move(entry)}}}});
}

}  // namespace

FakeClaudeReleases::FakeClaudeReleases(FakeNpm& npm, std::string version, std::string platform, std::string compressed,
                                       std::uint64_t plain_size)
    : bytes_(std::make_shared<const std::string>(std::move(compressed))) {
    const std::string base = "/claude-code-releases";
    const std::string script = "#!/bin/bash\nset -e\n\nRELEASES=\"" + npm.origin() + base + "\"\nplatform=\"" + platform +
                               "\"\n" + std::string(kScriptBody);
    // Every route counts its GETs, then answers.
    auto counted = [this, &npm](std::string path, std::function<Answer()> answer) {
        npm.route(path, [state = state_, path, answer = std::move(answer)](const Request&) {
            {
                std::lock_guard lock(state->mutex);
                ++state->asked[path];
            }
            return answer();
        });
    };
    counted("/install.sh", [script] { return Answer{FakeHttp::text(200, script)}; });
    counted(base + "/latest", [version] { return Answer{FakeHttp::text(200, version + "\n")}; });
    counted(base + "/" + version + "/manifest.json", [text = manifest(version, platform, {{"size", plain_size}})] {
        return Answer{FakeHttp::json(200, text)};
    });
    counted(base + "/" + version + "/manifest.zst.json",
            [text = manifest(version, platform, {{"checksum", sha256_hex(*bytes_)}, {"size", bytes_->size()}})] {
                return Answer{FakeHttp::json(200, text)};
            });
    counted(base + "/" + version + "/" + platform + "/claude.zst", [state = state_, bytes = bytes_] {
        Answer a{FakeHttp::text(200, {})};
        a.response.set("content-type", "application/octet-stream");
        a.held = HeldBody{.bytes = bytes, .split = bytes->size() / 2, .hold = [state] {
                              std::lock_guard lock(state->mutex);
                              return state->released;
                          }};
        return a;
    });
}

void FakeClaudeReleases::release() {
    std::lock_guard lock(state_->mutex);
    state_->released = true;
}

std::size_t FakeClaudeReleases::asked(const std::string& path) const {
    std::lock_guard lock(state_->mutex);
    auto found = state_->asked.find(path);
    return found == state_->asked.end() ? 0 : found->second;
}

}  // namespace orvane::fakes
