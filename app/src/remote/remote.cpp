#include "remote/remote.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/dispatch.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <optional>
#include <utility>

#include "base/base64.hpp"
#include "base/blocking.hpp"
#include "base/build_target.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "base/json_lenient.hpp"
#include "base/posix.hpp"
#include "base/text.hpp"
#include "base/try.hpp"
#include "base/utf8.hpp"
#include "jobs/jobs.hpp"
#include "settings.hpp"
#include "store.hpp"

namespace orvane::remote {

namespace asio = boost::asio;
namespace bj = boost::json;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kNotAllowed =
    "remote tasks are not enabled for this source station; a target administrator must add its public key to "
    "remoteTasks.allow";
constexpr std::size_t kMaxSession = 256;
constexpr std::size_t kMaxKey = 128;
// task.get's lines: when absent or not a non-negative integer, and at most.
constexpr std::uint64_t kDefaultLines = 50;
constexpr std::uint64_t kMaxLines = 1000;
constexpr std::int64_t kNoticeCount = 20;
// The input files one task takes: its record names each, and every upload rewrites the record.
constexpr std::size_t kMaxUploadPaths = 1000;
constexpr std::string_view kLinked = "file path contains a symbolic link";

// A non-negative integer member; none for anything else (a negative number, a fraction, a text).
std::optional<std::uint64_t> whole_number(const bj::value& v, std::string_view key) {
    const auto* o = v.if_object();
    const auto* m = o ? o->if_contains(key) : nullptr;
    if (!m) return std::nullopt;
    if (const auto* i = m->if_int64(); i && *i >= 0) return static_cast<std::uint64_t>(*i);
    if (const auto* u = m->if_uint64()) return *u;
    return std::nullopt;
}

// A transfer path cut into its names: "." parts after the first are dropped; an empty path, an
// absolute one, a "." first part or any ".." part is refused.
Result<std::vector<std::string>> split_transfer_path(std::string_view relative) {
    constexpr std::string_view refused = "file path must be relative, without . or ..";
    if (relative.empty() || relative.front() == '/') return fail(std::string(refused));
    if (relative.size() > kMaxPathBytes) return fail("file path is too long");
    // The system reads a path only up to a NUL: what it would touch is not what was named.
    if (relative.find('\0') != std::string_view::npos) return fail("file path contains a NUL character");
    std::vector<std::string> parts;
    bool first = true;
    std::size_t start = 0;
    while (start <= relative.size()) {
        std::size_t end = relative.find('/', start);
        if (end == std::string_view::npos) end = relative.size();
        std::string_view part = relative.substr(start, end - start);
        start = end + 1;
        if (part.empty()) continue;
        if (part == "..") return fail(std::string(refused));
        if (part == ".") {
            if (first) return fail(std::string(refused));
            continue;
        }
        first = false;
        parts.emplace_back(part);
    }
    if (parts.empty()) return fail(std::string(refused));
    return parts;
}

// Why a name in `dir` could not be opened without following it: a link there is named as such
// (a link opened as a folder fails as "not a folder").
Error open_error(int errnum, int dir, const std::string& name, std::string_view relative) {
    struct stat st {};
    if ((errnum == ELOOP || errnum == ENOTDIR) && ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISLNK(st.st_mode))
        return Error(std::string(kLinked));
    return os_error(errnum, "opening " + text::echo(relative));
}

// A transferred file: opened below the task's folder, and only a regular one.
Result<posix::UniqueFd> open_regular(const fs::path& root, const std::string& relative, int flags) {
    auto fd = open_below(root, relative, flags);
    if (!fd) return fail(std::move(fd.error()));
    struct stat st {};
    if (::fstat(fd->get(), &st) != 0) return fail(os_error(errno, "reading " + text::echo(relative)));
    if (!S_ISREG(st.st_mode)) return fail("only regular files can be transferred");
    return fd;
}

std::uint64_t file_size(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || st.st_size < 0) return 0;
    return static_cast<std::uint64_t>(st.st_size);
}

bool holds(const std::vector<std::string>& list, std::string_view id) {
    for (const auto& s : list)
        if (s == id) return true;
    return false;
}

bj::value job_or_null(const std::optional<store::JobRow>& job) {
    return job ? store::to_json(*job) : bj::value();
}

bj::object keyed(const std::string& key) {
    bj::object o;
    o["key"] = key;
    return o;
}

// What task.list gives: the caller's tasks of `session`, in listing order.
Result<bj::value> list_tasks(const data_dir::Remote& dir, store::Store& store, const std::string& workspace,
                             const std::string& station, const std::string& session) {
    std::error_code ec;
    fs::directory_iterator it(dir.incoming(), ec);
    if (ec) return fail(Error::from(ec, "listing remote tasks"));
    bj::array tasks;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return fail(Error::from(ec, "listing remote tasks"));
        const std::string name = utf8::lossy(it->path().filename().native());
        auto record = read(it->path() / "task.json");
        if (!record) continue;
        if (text(*record, "workspace") != workspace || text(*record, "station") != station ||
            text(*record, "session") != session)
            continue;
        auto job = store.get_job("remote_" + name);
        if (!job) return fail(std::move(job.error()));
        bj::object t;
        t["key"] = text(*record, "key");
        t["spec"] = member_or_null(*record, "spec");
        t["job"] = job_or_null(*job);
        tasks.push_back(std::move(t));
    }
    bj::object out;
    out["tasks"] = std::move(tasks);
    return bj::value(std::move(out));
}

// task.prepare's file work: the record written once, or the one there compared.
Result<bj::value> prepare_task(const fs::path& record_path, const fs::path& work, bj::value spec, bj::object record,
                               const std::string& key) {
    auto existing = read(record_path);
    if (existing) {
        if (member_or_null(*existing, "spec") != spec)
            return fail("task key already used with different inputs; choose a new key for new work");
    } else {
        if (existing.error().errnum() != ENOENT) return fail(std::move(existing.error()));
        if (auto s = files::create_dirs(work, 0777); !s) return fail(std::move(s.error()));
        if (auto s = write(record_path, record); !s) return fail(std::move(s.error()));
    }
    bj::object out = keyed(key);
    out["prepared"] = true;
    return bj::value(std::move(out));
}

// One upload chunk: the record marks the file incomplete before the file is touched; the final
// chunk cuts the file, syncs it and marks it complete.
struct Chunk {
    fs::path record_path;
    fs::path work;
    bj::value record;
    std::string path;
    std::uint64_t offset = 0;
    std::string data;
    bool final = false;
};

Result<bj::value> put_chunk(Chunk c) {
    if (auto resolved = file_path(c.work, c.path, true); !resolved) return fail(std::move(resolved.error()));
    auto& record = c.record.as_object();
    if (!record["uploads"].is_object()) record["uploads"] = bj::object();
    auto& uploads = record["uploads"].as_object();
    const auto* entry = uploads.if_contains(c.path);
    if (!entry && uploads.size() >= kMaxUploadPaths)
        return fail("a task takes at most " + std::to_string(kMaxUploadPaths) + " input files");
    // Written once an upload begins, not at each of its chunks.
    if (!entry || *entry != bj::value(false)) {
        uploads[c.path] = false;
        if (auto s = write(c.record_path, c.record); !s) return fail(std::move(s.error()));
    }

    auto fd = open_regular(c.work, c.path, O_WRONLY | O_CREAT);
    if (!fd) return fail(std::move(fd.error()));
    if (file_size(fd->get()) < c.offset) return fail("file offset leaves a gap");
    std::size_t done = 0;
    while (done < c.data.size()) {
        const ssize_t n = ::pwrite(fd->get(), c.data.data() + done, c.data.size() - done,
                                   static_cast<off_t>(c.offset + done));
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(os_error(errno, "writing " + c.path));
        }
        done += static_cast<std::size_t>(n);
    }
    if (c.final) {
        if (::ftruncate(fd->get(), static_cast<off_t>(c.offset + c.data.size())) != 0)
            return fail(os_error(errno, "cutting " + c.path));
        if (::fsync(fd->get()) != 0) return fail(os_error(errno, "syncing " + c.path));
        record["uploads"].as_object()[c.path] = true;
        if (auto s = write(c.record_path, c.record); !s) return fail(std::move(s.error()));
    }
    bj::object out;
    out["bytes"] = static_cast<std::uint64_t>(c.data.size());
    return bj::value(std::move(out));
}

// One download read: at most one chunk from `offset`.
Result<bj::value> get_chunk(const fs::path& work, const std::string& path, std::uint64_t offset) {
    if (auto resolved = file_path(work, path, false); !resolved) return fail(std::move(resolved.error()));
    auto fd = open_regular(work, path, O_RDONLY);
    if (!fd) return fail(std::move(fd.error()));
    const std::uint64_t size = file_size(fd->get());
    if (size > kMaxFileBytes) return fail("file limit exceeded");
    if (offset > size) return fail("offset past end");
    std::string buffer(kChunkBytes, '\0');
    ssize_t n;
    do {
        n = ::pread(fd->get(), buffer.data(), buffer.size(), static_cast<off_t>(offset));
    } while (n < 0 && errno == EINTR);
    if (n < 0) return fail(os_error(errno, "reading " + path));
    buffer.resize(static_cast<std::size_t>(n));
    bj::object out;
    out["data"] = base64::encode(buffer);
    out["size"] = size;
    out["eof"] = offset + static_cast<std::uint64_t>(n) >= size;
    return bj::value(std::move(out));
}

// The running jobs of tasks whose caller lost its right, by their job ids.
std::vector<std::string> revoked_running(const data_dir::Remote& dir, store::Store& store,
                                         const std::vector<std::string>& allow, const std::string& workspace,
                                         const std::vector<std::string>& peers, bool current) {
    std::vector<std::string> out;
    std::error_code ec;
    fs::directory_iterator it(dir.incoming(), ec);
    if (ec) return out;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        auto record = read(it->path() / "task.json");
        if (!record) continue;
        const std::string station = text(*record, "station");
        bool revoked = !holds(allow, station);
        if (!revoked && current) revoked = text(*record, "workspace") != workspace || !holds(peers, station);
        if (!revoked) continue;
        const std::string id = "remote_" + utf8::lossy(it->path().filename().native());
        auto job = store.get_job(id);
        if (job && *job && (*job)->state == "running") out.push_back(id);
    }
    return out;
}

}  // namespace

Error os_error(int errnum, std::string_view what) { return Error(std::string(what) + ": " + std::strerror(errnum)); }

bj::value member_or_null(const bj::value& v, std::string_view key) { return json::lenient::member_or_null(v, key); }

std::string hash(const bj::value& value) {
    const std::string text = json::write(value);
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(text.data()), text.size());
    return text::hex(digest, sizeof digest);
}

Result<bj::value> read(const fs::path& path) {
    auto bytes = files::read_file(path);
    if (!bytes) return fail(std::move(bytes.error()));
    return json::parse(*bytes);
}

std::string text(const bj::value& value, std::string_view key) {
    return std::string(json::lenient::text_of(json::lenient::member(value, key)));
}

Status write(const fs::path& path, const bj::value& value) {
    return files::write_atomic(path, json::write(value), files::AtomicWrite{.mode = 0600, .temp_extension = "tmp"});
}

Result<fs::path> file_path(const fs::path& root, std::string_view relative, bool create_parents) {
    struct stat st {};
    if (::lstat(root.c_str(), &st) != 0) return fail(os_error(errno, "reading the task's folder"));
    if (S_ISLNK(st.st_mode)) return fail("transfer root is a symbolic link");
    auto parts = split_transfer_path(relative);
    if (!parts) return fail(std::move(parts.error()));
    fs::path path = root;
    bool missing = false;
    for (const auto& part : *parts) {
        path /= part;
        if (missing) continue;
        if (::lstat(path.c_str(), &st) != 0) {
            if (errno == ENOENT) {
                missing = true;
                continue;
            }
            return fail(os_error(errno, "reading " + text::echo(relative)));
        }
        if (S_ISLNK(st.st_mode)) return fail(std::string(kLinked));
    }
    if (create_parents) {
        if (!path.has_parent_path()) return fail("no parent");
        if (auto made = open_folder_below(root, relative, true); !made) return fail(std::move(made.error()));
    }
    return path;
}

Result<Below> open_folder_below(const fs::path& root, std::string_view relative, bool create_folders) {
    auto parts = split_transfer_path(relative);
    if (!parts) return fail(std::move(parts.error()));
    const int top = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (top < 0) {
        const int errnum = errno;
        struct stat st {};
        if (::lstat(root.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return fail("transfer root is a symbolic link");
        return fail(os_error(errnum, "opening the transfer root"));
    }
    Below out{posix::UniqueFd(top), parts->back()};
    for (std::size_t i = 0; i + 1 < parts->size(); ++i) {
        const std::string& part = (*parts)[i];
        // Made, then opened like any other: a link put in its place meanwhile is refused.
        if (create_folders && ::mkdirat(out.folder.get(), part.c_str(), 0777) != 0 && errno != EEXIST)
            return fail(os_error(errno, "creating " + text::echo(relative)));
        const int next = ::openat(out.folder.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0) return fail(open_error(errno, out.folder.get(), part, relative));
        out.folder = posix::UniqueFd(next);
    }
    return out;
}

Result<posix::UniqueFd> open_below(const fs::path& root, std::string_view relative, int flags) {
    auto below = open_folder_below(root, relative, false);
    if (!below) return fail(std::move(below.error()));
    const int fd =
        ::openat(below->folder.get(), below->name.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
    if (fd < 0) return fail(open_error(errno, below->folder.get(), below->name, relative));
    return posix::UniqueFd(fd);
}

Result<std::shared_ptr<Remote>> Remote::create(asio::any_io_executor executor,
                                               std::shared_ptr<settings::Settings> settings,
                                               std::shared_ptr<store::Store> store, std::shared_ptr<jobs::Jobs> jobs,
                                               TellFn tell, asio::thread_pool& pool) {
    data_dir::Remote dir = data_dir::Layout{settings->data_dir()}.remote();
    if (auto s = files::create_dirs(dir.incoming(), 0777); !s) return fail(std::move(s.error()));
    if (auto s = files::create_dirs(dir.outgoing(), 0777); !s) return fail(std::move(s.error()));
    return std::shared_ptr<Remote>(new Remote(std::move(executor), std::move(settings), std::move(store),
                                              std::move(jobs), std::move(tell), pool, std::move(dir)));
}

Remote::Remote(asio::any_io_executor executor, std::shared_ptr<settings::Settings> settings,
               std::shared_ptr<store::Store> store, std::shared_ptr<jobs::Jobs> jobs, TellFn tell,
               asio::thread_pool& pool, data_dir::Remote dir)
    : settings_(std::move(settings)),
      store_(std::move(store)),
      jobs_(std::move(jobs)),
      tell_(std::move(tell)),
      pool_(pool),
      dir_(std::move(dir)),
      cloud_json_(data_dir::Layout{settings_->data_dir()}.cloud_json()),
      permit_(executor),
      deliveries_(executor, "remote deliveries") {}

std::vector<std::string> Remote::allow_list() const {
    // Read under the settings' lock: the list alone, not a copy of the whole configuration.
    return settings_->read([](const config::RawConfig& raw) {
        std::vector<std::string> out;
        const auto* tasks = raw.other_keys.if_contains("remoteTasks");
        const auto* tasks_object = tasks ? tasks->if_object() : nullptr;
        const auto* allow = tasks_object ? tasks_object->if_contains("allow") : nullptr;
        const auto* list = allow ? allow->if_array() : nullptr;
        if (!list) return out;
        for (const auto& v : *list)
            if (const auto* s = v.if_string()) out.emplace_back(*s);
        return out;
    });
}

bool Remote::allowed(std::string_view station) const { return holds(allow_list(), station); }

Result<std::string> Remote::workspace() const {
    auto record = read(cloud_json_);
    if (!record) return fail(std::move(record.error()));
    if (!member_or_null(*record, "removed_at").is_null()) return fail("station was removed from workspace");
    auto id = text(*record, "workspace");
    if (id.empty()) return fail("station has no workspace");
    return id;
}

void Remote::attach(Caller caller) {
    caller_ = std::make_shared<const Caller>(std::move(caller));
    // The tasks started from here are followed again through the new caller.
    asio::dispatch(deliveries_.executor(), [weak = weak_from_this()] {
        if (auto self = weak.lock()) self->deliveries_.spawn(self->resume());
    });
}

asio::awaitable<Result<bj::value>> Remote::call(std::string station, bj::value request) {
    const std::shared_ptr<const Caller> caller = caller_;
    if (!caller || !*caller) co_return fail("station mesh is not ready");
    // The copy keeps the caller (and what it holds) for the whole call, also when an attach
    // replaces it meanwhile.
    auto calling = (*caller)(std::move(station), std::move(request));
    co_return co_await std::move(calling);
}

asio::awaitable<Result<bj::value>> Remote::answer(bj::value request, std::string workspace, std::string station) {
    std::string method = text(request, "method");
    if (method == "describe") {
        bj::object out;
        out["protocol"] = kProtocol;
        out["os"] = build_target::kOs;
        out["arch"] = build_target::kArch;
        out["task"] = allowed(station);
        out["fileChunkBytes"] = static_cast<std::uint64_t>(kChunkBytes);
        out["maxFileBytes"] = kMaxFileBytes;
        co_return bj::value(std::move(out));
    }
    if (!allowed(station)) co_return fail(std::string(kNotAllowed));
    // Held to the end of the answer, released on every path by the guard.
    auto guard = co_await permit_.lock();
    auto answering = answer_held(std::move(method), std::move(request), std::move(workspace), std::move(station));
    co_return co_await std::move(answering);
}

asio::awaitable<Result<bj::value>> Remote::answer_held(std::string method, bj::value request, std::string workspace,
                                                        std::string station) {
    const std::string session = text(request, "session");
    if (method == "task.list") {
        if (session.empty() || session.size() > kMaxSession) co_return fail("session is required");
        auto listing = [dir = dir_, store = store_, workspace, station, session] {
            return list_tasks(dir, *store, workspace, station, session);
        };
        co_return co_await offload(pool_, std::move(listing));
    }

    const std::string key = text(request, "key");
    if (session.empty() || session.size() > kMaxSession || key.empty() || key.size() > kMaxKey)
        co_return fail("session and task key are required (at most 256 / 128 bytes)");
    bj::array named;
    named.emplace_back(workspace);
    named.emplace_back(station);
    named.emplace_back(session);
    named.emplace_back(key);
    const std::string id = hash(named);
    const fs::path record_path = dir_.task_json(id);
    const fs::path work = dir_.work(id);
    const std::string job_id = "remote_" + id;
    // Every task of the calling station carries this beginning, whichever session asked for it.
    const std::string station_label = "remote:" + workspace + ":" + station + ":";
    const std::string label = station_label + session;

    if (method == "task.prepare") {
        bj::value spec = member_or_null(request, "spec");
        if (text::trim(text(spec, "command")).empty()) co_return fail("command is required");
        bj::object record;
        record["spec"] = spec;
        record["workspace"] = workspace;
        record["station"] = station;
        record["session"] = session;
        record["key"] = key;
        auto preparing = [record_path, work, spec = std::move(spec), record = std::move(record), key]() mutable {
            return prepare_task(record_path, work, std::move(spec), std::move(record), key);
        };
        co_return co_await offload(pool_, std::move(preparing));
    }

    auto reading = [record_path] { return read(record_path); };
    auto record = co_await offload(pool_, std::move(reading));
    if (!record || !record->is_object()) co_return fail("unknown task");
    std::optional<store::JobRow> job = CO_TRY(store_->get_job(job_id));

    if (method == "task.get" || method == "task.log") {
        std::uint64_t lines = whole_number(request, "lines").value_or(kDefaultLines);
        lines = std::clamp<std::uint64_t>(lines, 1, kMaxLines);
        bj::value log;
        if (job) {
            auto tailing = [path = fs::path(job->log), lines] { return jobs::tail(path, lines); };
            std::string tailed = co_await offload(pool_, std::move(tailing));
            log = std::move(tailed);
        }
        auto notices = CO_TRY(store_->job_notices(job_id, kNoticeCount));
        bj::array listed;
        for (const auto& n : notices) listed.push_back(store::to_json(n));
        bj::object out = keyed(key);
        out["job"] = job_or_null(job);
        out["log"] = std::move(log);
        out["notices"] = std::move(listed);
        co_return bj::value(std::move(out));
    }

    if (method == "file.put") {
        if (job) co_return fail("inputs are immutable after a task starts");
        auto offset = whole_number(request, "offset");
        if (!offset) co_return fail("offset is required");
        // The chunk's text is taken out of the request, not copied, and decoded on the pool with
        // the write: a quarter of a megabyte a chunk that the loop need not touch.
        auto* object = request.if_object();
        auto* given = object ? object->if_contains("data") : nullptr;
        bj::string encoded = given && given->is_string() ? std::move(given->get_string()) : bj::string();
        const auto* last = object ? object->if_contains("final") : nullptr;
        Chunk chunk;
        chunk.record_path = record_path;
        chunk.work = work;
        chunk.record = std::move(*record);
        chunk.path = text(request, "path");
        chunk.offset = *offset;
        chunk.final = last && last->is_bool() && last->as_bool();
        auto putting = [chunk = std::move(chunk), encoded = std::move(encoded)]() mutable -> Result<bj::value> {
            auto data = base64::decode(encoded);
            if (!data) return fail("data is not valid base64");
            if (data->size() > kChunkBytes || chunk.offset > kMaxFileBytes - data->size())
                return fail("file limit exceeded");
            chunk.data = std::move(*data);
            return put_chunk(std::move(chunk));
        };
        co_return co_await offload(pool_, std::move(putting));
    }

    if (method == "file.get") {
        if (job && job->state == "running")
            co_return fail("wait for the task to finish before downloading artifacts");
        const std::uint64_t offset = whole_number(request, "offset").value_or(0);
        auto getting = [work, path = text(request, "path"), offset] { return get_chunk(work, path, offset); };
        co_return co_await offload(pool_, std::move(getting));
    }

    if (method == "task.stop") {
        if (!job) co_return fail("task has not started");
        auto stopping = jobs_->stop(job_id);
        auto done = co_await std::move(stopping);
        auto stopped = CO_TRY(std::move(done));
        bj::object out = keyed(key);
        out["job"] = store::to_json(stopped);
        co_return bj::value(std::move(out));
    }

    if (method == "task.start") {
        if (const auto* uploads = record->as_object().if_contains("uploads"); uploads && uploads->is_object()) {
            for (const auto& [name, done] : uploads->as_object())
                if (!(done.is_bool() && done.as_bool()))
                    co_return fail("input upload is incomplete; finish it before starting");
        }
        if (!job) {
            // The jobs service counts the running jobs of one label, and a calling station names
            // a new session at will: its tasks are counted together here.
            auto running = CO_TRY(store_->running_jobs_labelled(station_label));
            if (running >= static_cast<std::int64_t>(jobs::kMaxRunning))
                co_return fail("the calling station runs " + std::to_string(jobs::kMaxRunning) +
                               " tasks here already; stop some first");
        }
        const bj::value spec = member_or_null(*record, "spec");
        auto started = CO_TRY(
            jobs_->start_id(label, text(spec, "name"), text(spec, "command"), work, std::nullopt, false, job_id));
        bj::object out = keyed(key);
        out["job"] = store::to_json(started);
        co_return bj::value(std::move(out));
    }

    co_return fail("unsupported peer method: " + text::echo(method));
}

asio::awaitable<void> Remote::sweep(std::string workspace, std::vector<std::string> peers, bool current) {
    auto guard = co_await permit_.lock();
    auto finding = [dir = dir_, store = store_, allow = allow_list(), workspace = std::move(workspace),
                    peers = std::move(peers), current] {
        return revoked_running(dir, *store, allow, workspace, peers, current);
    };
    const auto revoked = co_await offload(pool_, std::move(finding));
    for (const auto& id : revoked) {
        // Looked at again on the loop: a job that ended since is left as it ended.
        auto job = store_->get_job(id);
        if (!job || !*job || (*job)->state != "running") continue;
        auto stopping = jobs_->stop(id);
        (void)co_await std::move(stopping);
    }
}

}  // namespace orvane::remote
