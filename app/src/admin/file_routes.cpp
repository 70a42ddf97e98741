// The admin operations on members' files: staged uploads, a session's files and the attachments
// of a posted message.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/thread_pool.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/json/value.hpp>
#include <fmt/format.h>

#include "admin/admin.hpp"
#include "admin/files.hpp"
#include "admin/staged.hpp"
#include "base/blocking.hpp"
#include "base/clock.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "base/pool_shares.hpp"
#include "base/posix.hpp"
#include "base/random.hpp"
#include "base/utf8.hpp"
#include "config.hpp"
#include "data_dir.hpp"
#include "machine_logins.hpp"
#include "own_files.hpp"
#include "store.hpp"
#include "thumbs.hpp"

namespace orvane::admin {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace http = boost::beast::http;

namespace {

// Bytes written or read per step: a 50 MiB upload or a large session file never holds the
// pool thread or the loop for long, and a served file never sits whole in memory.
constexpr std::size_t kChunk = std::size_t(1) << 20;

// Blocking work on the pool, within the members' files' share of it; the routes check that the
// API has a pool first.
template <class F>
asio::awaitable<std::invoke_result_t<F&>> blocking(const std::shared_ptr<PoolShares>& shares, asio::thread_pool* pool,
                                                   F f) {
    return offload_share(shares.get(), PoolShares::Kind::files, *pool, std::move(f));
}

Error no_pool() { return Error("the admin API has no blocking pool"); }

// A file handed to the client piece by piece, each piece read on the pool.
class FileFrames : public FrameSource {
public:
    FileFrames(posix::UniqueFd fd, asio::thread_pool* pool, std::shared_ptr<PoolShares> shares)
        : fd_(std::make_shared<posix::UniqueFd>(std::move(fd))), pool_(pool), shares_(std::move(shares)) {}

    asio::awaitable<Result<std::optional<std::string>>> next() override {
        auto read = [fd = fd_, offset = offset_]() -> Result<std::string> {
            std::string piece(kChunk, '\0');
            auto n = posix::read_at(fd->get(), piece.data(), piece.size(), offset);
            if (!n) return fail(std::move(n.error()));
            piece.resize(*n);
            return piece;
        };
        auto op = blocking(shares_, pool_, std::move(read));
        auto piece = co_await std::move(op);
        if (!piece) co_return fail(std::move(piece.error()));
        if (piece->empty()) co_return std::optional<std::string>();
        offset_ += static_cast<off_t>(piece->size());
        co_return std::optional<std::string>(std::move(*piece));
    }

private:
    std::shared_ptr<posix::UniqueFd> fd_;
    asio::thread_pool* pool_;
    std::shared_ptr<PoolShares> shares_;
    off_t offset_ = 0;
};

Answer serve(posix::UniqueFd fd, std::string_view type, asio::thread_pool* pool, std::shared_ptr<PoolShares> shares) {
    handoff::Response head{http::status::ok, 11};
    head.set(http::field::content_type, type);
    head.set(http::field::cache_control, "private, max-age=3600");
    return Answer(std::move(head), std::make_shared<FileFrames>(std::move(fd), pool, std::move(shares)));
}

// Writes the body into a new file of the folder; over the limit, or on a failed write, the file
// is removed and the first error given.
Result<std::uint64_t> store_upload(const fs::path& path, std::string_view body) {
    auto fd = posix::open(path, O_WRONLY | O_CREAT | O_EXCL, 0666);
    if (!fd) return fail(std::move(fd.error()));
    std::uint64_t total = 0;
    Status written;
    for (std::size_t at = 0; at < body.size() && written; at += kChunk) {
        const auto piece = body.substr(at, kChunk);
        total += piece.size();
        if (total > files::kUploadLimit) written = fail(http_error(413, std::string(files::kTooLarge)));
        else written = posix::write_all(fd->get(), piece.data(), piece.size());
    }
    if (written && ::close(fd->release()) != 0) written = fail_os(errno, "closing " + path.string());
    if (!written) {
        ::unlink(path.c_str());
        return fail(std::move(written.error()));
    }
    return total;
}

// The name the staged file gets: stamp, 6 random hexadecimal digits and the cleaned name.
Result<std::string> staged_name(std::string_view cleaned) {
    std::string stamp = clock::iso(clock::now_ms()).substr(0, 19);
    for (char& c : stamp)
        if (c == ':' || c == '.') c = '-';
    auto random = random::hex(3);
    if (!random) return fail(std::move(random.error()));
    return fmt::format("{}-{}-{}", stamp, *random, cleaned);
}

}  // namespace

namespace files {

fs::path staged(const AdminWiring& wiring) { return data_dir::Layout{wiring.config()->data_dir}.uploads(); }

own_files::Station own_station(const AdminWiring& wiring) {
    return own_files::station_of(*wiring.config(),
                                 wiring.machine_logins ? wiring.machine_logins->env() : machine_logins::process_env());
}

asio::awaitable<Result<Answer>> upload(const AdminWiring& wiring, std::string member, const Asked& asked,
                                       std::string_view body) {
    if (!wiring.pool) co_return fail(no_pool());
    const fs::path dir = staged(wiring);
    const std::string name = files::clean_name(asked.param("name").value_or("file"));
    auto made = staged_name(name);
    if (!made) co_return fail(std::move(made.error()));
    const fs::path path = dir / *made;
    // The body is already whole in memory; the disk work runs on the pool.
    auto work = [dir, path, body, book = wiring.staged_book, member = std::move(member),
                 file = *made]() -> Result<std::uint64_t> {
        files::drop_old_uploads(dir);
        if (auto s = orvane::files::create_dirs(dir, 0777); !s) return fail(std::move(s.error()));
        if (body.size() > files::kUploadLimit) return fail(http_error(413, std::string(files::kTooLarge)));
        if (auto room = book->take(dir, member, file, body.size()); !room) return fail(std::move(room.error()));
        auto stored = store_upload(path, body);
        book->end(file, stored.has_value());
        return stored;
    };
    auto op = blocking(wiring.pool_shares, wiring.pool, std::move(work));
    auto size = co_await std::move(op);
    if (!size) co_return fail(std::move(size.error()));
    store::Attachment a{.name = name, .path = utf8::lossy(path.native()), .size = *size};
    co_return json_response(200, store::to_json(a));
}

asio::awaitable<Result<Answer>> session_file(const AdminWiring& wiring, std::string key, const Asked& asked) {
    if (!wiring.pool) co_return fail(no_pool());
    auto row = wiring.session_row(key);
    if (!row) co_return fail(std::move(row.error()));
    const fs::path root = files::clean(data_dir::session_uploads(row->workspace));
    const std::string name(files::last_part(asked.param("name").or_else([&] { return asked.param("path"); }).value_or("")));
    const fs::path candidate = files::clean(root / name);
    if (!files::strictly_inside(candidate, root)) co_return fail(http_error(404, std::string(files::kNoSuchFile)));
    const bool thumb = flag_param(asked, "thumb");
    const fs::path thumbs_dir = thumbs::dir(wiring.config()->data_dir);

    auto open = [root, candidate, station = own_station(wiring)]() -> Result<posix::UniqueFd> {
        auto fd = own_files::open_upload(root, candidate.lexically_relative(root), O_RDONLY, own_files::OwnFiles(station));
        if (!fd) return fail(http_error(404, std::string(files::kNoSuchFile)));
        return fd;
    };
    auto op = blocking(wiring.pool_shares, wiring.pool, std::move(open));
    auto found = co_await std::move(op);
    if (!found) co_return fail(std::move(found.error()));
    // A thumbnail is decoded in its turn on the image threads; without one the file itself is served.
    if (thumb && wiring.images) {
        auto source = std::make_shared<posix::UniqueFd>(std::move(*found));
        auto making = wiring.images->thumbnail(source, candidate, thumbs_dir);
        auto small = co_await std::move(making);
        if (small) co_return serve(std::move(small->fd), small->type, wiring.pool, wiring.pool_shares);
        *found = std::move(*source);
    }
    co_return serve(std::move(*found), files::mime(candidate), wiring.pool, wiring.pool_shares);
}

asio::awaitable<Result<std::vector<store::Attachment>>> attachments(const AdminWiring& wiring, std::int64_t thread,
                                                                   const boost::json::value* value) {
    if (!wiring.pool) co_return fail(no_pool());
    // Nothing attached: no folder to find, and no trip to the pool.
    if (!value || !value->is_array() || value->get_array().empty()) co_return std::vector<store::Attachment>{};
    auto members = wiring.store->thread_sessions(thread);
    if (!members) co_return fail(std::move(members.error()));
    std::vector<fs::path> folders;
    for (const auto& m : *members) {
        auto row = wiring.store->get_session(m.session);
        if (row && *row) folders.push_back(files::clean(data_dir::session_uploads((*row)->workspace)));
    }
    std::vector<boost::json::value> entries(value->get_array().begin(),
                                            value->get_array().begin() +
                                                std::min<std::size_t>(value->get_array().size(), 20));
    auto check = [entries = std::move(entries), folders = std::move(folders), staging = files::clean(staged(wiring)),
                  station = own_station(wiring)]() -> Result<std::vector<store::Attachment>> {
        const own_files::OwnFiles own(station);
        std::vector<store::Attachment> out;
        for (const auto& entry : entries) {
            auto a = files::check_attachment(entry, folders, staging, own);
            if (!a) return fail(std::move(a.error()));
            out.push_back(std::move(*a));
        }
        return out;
    };
    auto op = blocking(wiring.pool_shares, wiring.pool, std::move(check));
    co_return co_await std::move(op);
}

}  // namespace files

}  // namespace orvane::admin
