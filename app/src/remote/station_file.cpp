// The station_file tool: a task's input uploaded from this session's workspace, or its artifact
// downloaded into it, in chunks.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <utility>

#include "base/base64.hpp"
#include "base/blocking.hpp"
#include "base/json.hpp"
#include "base/json_lenient.hpp"
#include "base/posix.hpp"
#include "base/random.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "base/try.hpp"
#include "mcp.hpp"
#include "remote/remote.hpp"
#include "remote/tools.hpp"

namespace orvane::remote {

namespace asio = boost::asio;
namespace bj = boost::json;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kNotRegular = "input must be a regular file of at most 1 GiB";
constexpr std::string_view kInvalidChunk = "invalid file response";
constexpr std::string_view kInputChanged = "input changed while reading";
// The longest `data` text a chunk of kChunkBytes takes in standard base64; anything longer is
// refused before it is decoded.
constexpr std::size_t kMostEncodedChunk = (kChunkBytes + 2) / 3 * 4;

// The part of the absolute path `local` below `workspace`, compared name by name ("/w/ab" is not
// below "/w/a"); none when `local` lies elsewhere.
std::optional<std::string> below_workspace(std::string_view local, const fs::path& workspace) {
    const auto outer = text::path_names(workspace.native());
    const auto inner = text::path_names(local);
    if (inner.size() < outer.size()) return std::nullopt;
    for (std::size_t i = 0; i < outer.size(); ++i)
        if (inner[i] != outer[i]) return std::nullopt;
    std::string rest;
    for (std::size_t i = outer.size(); i < inner.size(); ++i) {
        if (!rest.empty()) rest += '/';
        rest += inner[i];
    }
    return rest;
}

// A download's part file beside its target, made and later linked into place through the
// descriptor of their folder, never by a path from the workspace: a folder above swapped for a
// link meanwhile cannot steer the file elsewhere. Removed however the download ends.
struct PartFile {
    posix::UniqueFd folder;
    // The part file's name and the target's, in `folder`.
    std::string name;
    std::string target;
    posix::UniqueFd fd;

    PartFile() = default;
    PartFile(PartFile&&) noexcept = default;
    PartFile& operator=(PartFile&&) = delete;
    ~PartFile() {
        fd.reset();
        if (folder) ::unlinkat(folder.get(), name.c_str(), 0);
    }
};

// The download's part file, made in the target's folder below the workspace (missing folders
// made on the way) under a name no other download takes; refused when the target exists.
Result<PartFile> make_part(const fs::path& root, const std::string& relative, const fs::path& local,
                           const std::string& suffix) {
    auto below = open_folder_below(root, relative, true);
    if (!below) return fail(std::move(below.error()));
    struct stat st {};
    if (::fstatat(below->folder.get(), below->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
        return fail("local output already exists; choose another path");
    if (errno != ENOENT) return fail(os_error(errno, "reading " + local.string()));
    const std::string name = fs::path(below->name).replace_extension(suffix + ".part").string();
    const int fd = ::openat(below->folder.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                            0666);
    if (fd < 0) return fail(os_error(errno, "creating " + (local.parent_path() / name).string()));
    PartFile part;
    part.folder = std::move(below->folder);
    part.name = name;
    part.target = std::move(below->name);
    part.fd = posix::UniqueFd(fd);
    return part;
}

asio::awaitable<Result<bj::value>> download(Remote& remote, ToolCall& c, fs::path local) {
    auto suffix = random::hex(8);
    if (!suffix) co_return fail("random: " + suffix.error().full());
    auto creating = [root = c.session_workspace, relative = c.local, local, suffix = std::move(*suffix)] {
        return make_part(root, relative, local, suffix);
    };
    auto created = co_await offload(remote.pool(), std::move(creating));
    if (!created) co_return fail(std::move(created.error()));
    PartFile part(std::move(*created));
    const fs::path part_path = local.parent_path() / part.name;

    // The first answer's size bounds the transfer: every chunk but the last is whole, and the
    // total never passes the size, so a peer answering with tiny or endless chunks is cut off.
    std::optional<std::uint64_t> expected;
    std::uint64_t received = 0;
    for (;;) {
        bj::object request = c.request;
        request["method"] = "file.get";
        request["offset"] = received;
        auto calling = remote.call(c.station, bj::value(std::move(request)));
        auto answer = co_await std::move(calling);
        if (!answer) co_return fail(std::move(answer.error()));
        // The chunk's text is taken out of the answer, not copied, and decoded on the pool with
        // the write.
        auto* object = answer->if_object();
        auto* given = object ? object->if_contains("data") : nullptr;
        bj::string encoded = given && given->is_string() ? std::move(given->get_string()) : bj::string();
        if (encoded.size() > kMostEncodedChunk) co_return fail(std::string(kInvalidChunk));
        const auto size_now = object ? json::lenient::unsigned_at(*object, "size") : std::nullopt;
        if (!size_now || *size_now > kMaxFileBytes || (expected && *size_now != *expected))
            co_return fail(std::string(kInvalidChunk));
        expected = *size_now;
        const bool eof = is_true(*answer, "eof");
        auto writing = [fd = part.fd.get(), encoded = std::move(encoded), eof, received, total = *expected,
                        path = part_path]() -> Result<std::size_t> {
            auto data = base64::decode(encoded);
            if (!data) return fail("file response data is not valid base64");
            const bool whole = data->size() == kChunkBytes;
            if (data->size() > kChunkBytes || data->size() > total - received || (!eof && !whole) ||
                (eof && received + data->size() != total))
                return fail(std::string(kInvalidChunk));
            if (auto w = posix::write_all(fd, data->data(), data->size()); !w)
                return fail(os_error(w.error().errnum(), "writing " + path.string()));
            if (eof && ::fsync(fd) != 0) return fail(os_error(errno, "syncing " + path.string()));
            return data->size();
        };
        auto written = co_await offload(remote.pool(), std::move(writing));
        if (!written) co_return fail(std::move(written.error()));
        const std::size_t size = *written;
        received += size;
        if (eof) break;
    }
    part.fd.reset();
    // Never over a file that appeared at the target meanwhile.
    auto linking = [folder = part.folder.get(), name = part.name, target = part.target, local]() -> Status {
        if (::linkat(folder, name.c_str(), folder, target.c_str(), 0) != 0)
            return fail(os_error(errno, "linking " + local.string()));
        return {};
    };
    if (auto linked = co_await offload(remote.pool(), std::move(linking)); !linked) co_return fail(std::move(linked.error()));
    bj::object out;
    out["downloaded"] = local.string();
    out["bytes"] = received;
    co_return bj::value(std::move(out));
}

asio::awaitable<Result<bj::value>> upload(Remote& remote, ToolCall& c, fs::path local) {
    struct Opened {
        posix::UniqueFd fd;
        std::uint64_t size = 0;
    };
    // Not through a link, and never waiting on a special file; the size is fixed here.
    auto opening = [root = c.session_workspace, relative = c.local, local]() -> Result<Opened> {
        auto opened = open_below(root, relative, O_RDONLY);
        if (!opened) return fail(std::move(opened.error()));
        Opened o{std::move(*opened)};
        const int fd = o.fd.get();
        struct stat st {};
        if (::fstat(fd, &st) != 0) return fail(os_error(errno, "reading " + local.string()));
        if (!S_ISREG(st.st_mode) || st.st_size < 0 || static_cast<std::uint64_t>(st.st_size) > kMaxFileBytes)
            return fail(std::string(kNotRegular));
        o.size = static_cast<std::uint64_t>(st.st_size);
        return o;
    };
    auto opened = co_await offload(remote.pool(), std::move(opening));
    if (!opened) co_return fail(std::move(opened.error()));
    const std::uint64_t size = opened->size;

    std::uint64_t sent = 0;
    for (;;) {
        struct Read {
            std::uint64_t bytes = 0;
            std::string encoded;
        };
        // Read and encoded on the pool.
        auto reading = [fd = opened->fd.get(), sent, path = local]() -> Result<Read> {
            std::string buffer(kChunkBytes, '\0');
            auto n = posix::read_at(fd, buffer.data(), buffer.size(), static_cast<off_t>(sent));
            if (!n) return fail(os_error(n.error().errnum(), "reading " + path.string()));
            buffer.resize(*n);
            return Read{*n, base64::encode(buffer)};
        };
        auto chunk = co_await offload(remote.pool(), std::move(reading));
        if (!chunk) co_return fail(std::move(chunk.error()));
        // A file that grew or shrank since it was opened is not sent as something it is not.
        const std::uint64_t n = chunk->bytes;
        if (n > size - sent || (n == 0 && sent < size)) co_return fail(std::string(kInputChanged));
        bj::object request = c.request;
        request["method"] = "file.put";
        request["offset"] = sent;
        request["data"] = std::move(chunk->encoded);
        request["final"] = sent + n == size;
        auto calling = remote.call(c.station, bj::value(std::move(request)));
        auto answer = co_await std::move(calling);
        if (!answer) co_return fail(std::move(answer.error()));
        sent += n;
        if (sent == size) break;
    }
    bj::object out;
    out["uploaded"] = local.string();
    out["bytes"] = size;
    co_return bj::value(std::move(out));
}

asio::awaitable<Result<bj::value>> file_tool(Remote& remote, ToolCall c) {
    std::string local = text(c.arguments, "local");
    if (!local.empty() && local.front() == '/') {
        auto below = below_workspace(local, c.session_workspace);
        if (!below) co_return fail("local file must be inside this session workspace");
        local = std::move(*below);
    }
    const std::string direction = text(c.arguments, "direction");
    c.local = utf8::lossy(local);
    auto resolving = [root = c.session_workspace, local = c.local, parents = direction == "download"] {
        return file_path(root, local, parents);
    };
    auto resolved = co_await offload(remote.pool(), std::move(resolving));
    if (!resolved) co_return fail(std::move(resolved.error()));
    c.request["path"] = member_or_null(c.arguments, "path");
    if (direction == "download") {
        auto loading = download(remote, c, std::move(*resolved));
        co_return co_await std::move(loading);
    }
    if (direction == "upload") {
        auto sending = upload(remote, c, std::move(*resolved));
        co_return co_await std::move(sending);
    }
    co_return fail("direction must be upload or download");
}

}  // namespace

asio::awaitable<Result<std::string>> station_file(Remote& remote, std::string session, bj::object args) {
    auto call = CO_TRY(tool_call(remote, std::move(session), bj::value(std::move(args)), false));
    auto running = file_tool(remote, std::move(call));
    co_return for_agent(co_await std::move(running));
}

namespace tools {

namespace {

constexpr std::string_view kStationFileDescription =
    "Upload an input before starting a remote task, or download a task artifact to this session. path is relative to "
    "the task directory; local is a path in this session workspace. Files are transferred in chunks, up to 1 GiB "
    "each; repeat upload after a disconnect. direction is upload/download. Downloads never overwrite an existing "
    "local file. Post downloaded artifacts using chat_post files.";

bj::object station_file_schema() {
    bj::object p;
    p.emplace("station", string_property());
    p.emplace("key", string_property());
    p.emplace("direction", enum_property({"upload", "download"}));
    p.emplace("path", string_property());
    p.emplace("local", string_property());
    return mcp::object_schema(std::move(p), mcp::names({"station", "key", "direction", "path", "local"}));
}

}  // namespace

mcp::Tool station_file(std::weak_ptr<Remote> remote) {
    mcp::About about{.name = "station_file",
                     .description = kStationFileDescription,
                     .schema = station_file_schema(),
                     .outward = true};
    return mcp::bind(std::move(remote), std::move(about), &orvane::remote::station_file);
}

}  // namespace tools

}  // namespace orvane::remote
