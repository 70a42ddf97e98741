#include "no_keychain.hpp"

#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json/value.hpp>

#include <cstdlib>

#include "base/files.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/spawn.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "former.hpp"

namespace orvane::no_keychain {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kItemPrefix = "Claude Code-credentials-";
constexpr std::string_view kCredentials = ".credentials.json";

// A path as a word of a shell script: as it is when it holds nothing the shell reads specially.
std::string shell_word(const std::string& s) {
    bool plain = !s.empty() && s.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789/._-+") ==
                                   std::string::npos;
    if (plain) return s;
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// The directory exists (made 0700 when missing), is a directory and not a link, belongs to
// this user and only this user can enter it (a looser mode of our own directory is tightened).
bool private_dir(const fs::path& dir) {
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return false;
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return false;
    if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0) return false;
    return true;
}

}  // namespace

std::string item_name(const fs::path& dir) {
    std::string text = utf8::lossy(dir.native());
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(text.data()), text.size());
    return std::string(kItemPrefix) + text::hex(digest, 4);
}

std::vector<Item> keychain_items(const fs::path& dir) {
    std::vector<Item> items{{item_name(dir), false}};
    if (auto former = former::former_path(former::home(), dir)) items.push_back({item_name(*former), true});
    return items;
}

std::string wrapper_text(const fs::path& tool) {
    std::string t = shell_word(tool.string());
    return "#!/bin/sh\n"
           "# orvane: profile logins are kept in files, not the keychain (src/no_keychain); the rest goes to the real "
           "security.\n"
           "case \"$*\" in *\"Claude Code\"*) exit 44 ;; esac\n"
           "if [ \"$1\" = \"-i\" ]; then\n"
           "  input=$(cat)\n"
           "  case \"$input\" in *\"Claude Code\"*) exit 44 ;; esac\n"
           "  printf '%s\\n' \"$input\" | " + t + " \"$@\"\n"
           "  exit $?\n"
           "fi\n"
           "exec " + t + " \"$@\"\n";
}

fs::path wrapper_dir(const Keychain& keychain) {
    std::error_code ec;
    fs::path base = keychain.temp_dir.empty() ? fs::temp_directory_path(ec) : keychain.temp_dir;
    if (base.empty()) base = "/tmp";
    return base / ("orvane-no-keychain-" + std::to_string(::getuid()));
}

void file_credentials(const Keychain& keychain, profiles::Env& env) {
    std::string search;
    if (auto it = env.find("PATH"); it != env.end()) {
        search = it->second;
    } else if (const char* own = std::getenv("PATH"); own && utf8::valid(own)) {
        search = own;
    }
    fs::path dir = wrapper_dir(keychain);
    if (!private_dir(dir)) {
        log::warn("the keychain wrapper's directory is not private to this user; leaving PATH alone",
                  {{"dir", dir.native()}});
        return;
    }
    fs::path wrapper = dir / "security";
    std::string text = wrapper_text(keychain.tool);
    auto current = files::read_file(wrapper);
    if (!current || *current != text) {
        // Concurrent writers each use a name of their own; readers see the old or the new file.
        if (files::write_atomic(wrapper, text, {.mode = 0755})) ::chmod(wrapper.c_str(), 0755);
    }
    env["PATH"] = dir.native() + ":" + search;
}

asio::awaitable<void> take_back(asio::any_io_executor ex, Keychain keychain, fs::path dir) {
    std::error_code ec;
    if (fs::exists(dir / kCredentials, ec)) co_return;
    for (const auto& item : keychain_items(dir)) {
        // Named: see base/gcc12_await.hpp.
        std::vector<std::string> find{"find-generic-password", "-w", "-s", item.service};
        auto found = co_await security_output(ex, keychain, std::move(find));
        if (!found || found->status != 0) continue;
        std::string text(text::trim(utf8::lossy(found->out)));
        auto parsed = json::parse(text);
        if (!parsed || !parsed->is_object() || !parsed->get_object().contains("claudeAiOauth")) continue;
        if (auto written = write_private(dir / kCredentials, text); !written) {
            log::warn("could not move a profile's login out of the keychain",
                      {{"home", dir.native()}, {"error", written.error().full()}});
            co_return;
        }
        if (!item.former) {
            std::vector<std::string> remove{"delete-generic-password", "-s", item.service};
            co_await security_output(ex, keychain, std::move(remove));
        }
        log::info("a profile's login moved back from the keychain to its file",
                  {{"home", dir.native()}, {"former", item.former ? "true" : "false"}});
        co_return;
    }
}

Status write_private(const fs::path& path, std::string_view bytes) {
    return files::write_atomic(path, bytes, {.mode = 0600, .temp_extension = "json"});
}

asio::awaitable<std::optional<Output>> security_output(asio::any_io_executor ex, const Keychain& keychain,
                                                       std::vector<std::string> args) {
    spawn::SpawnRequest request;
    request.program = keychain.tool.string();
    request.args = std::move(args);
    request.in = spawn::Stdio::null;
    request.err = spawn::Stdio::null;
    auto ran = co_await spawn::run(ex, std::move(request), keychain.limit);
    if (!ran) co_return std::nullopt;
    co_return Output{ran->code(), std::move(ran->out)};
}

}  // namespace orvane::no_keychain
