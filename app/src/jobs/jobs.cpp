// The jobs service itself: its directories and helper script, the notices jobs post, the labels
// and the reading of logs and exit files.
#include "jobs/jobs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <deque>
#include <iterator>
#include <vector>

#include <fmt/format.h>

#include "base/blocking.hpp"
#include "base/files.hpp"
#include "base/log.hpp"
#include "base/oneshot.hpp"
#include "base/posix.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "store.hpp"
#include "unicode.hpp"

namespace orvane::jobs {

namespace fs = std::filesystem;

// The token travels to curl as a header file on descriptor 3, not on its command line, where
// every user of the machine could read it.
const std::string_view kHelperScript =
    "#!/bin/sh\n"
    "# orvane-job notify <words>: tells the agent that started this job (the words, or stdin's).\n"
    "token=${ORVANE_JOB_TOKEN:-${TOVIK_JOB_TOKEN:-}}\n"
    "# The address the station serves now, first: a job's own variable may name an earlier station's.\n"
    "notify=$(cat \"${0%/*}/../notify\" 2>/dev/null)\n"
    "[ -n \"$notify\" ] || notify=${ORVANE_JOB_NOTIFY:-${TOVIK_JOB_NOTIFY:-}}\n"
    "case \"$1\" in\n"
    "  notify)\n"
    "    shift\n"
    "    if [ \"$#\" -gt 0 ]; then printf '%s' \"$*\"; else cat; fi |\n"
    "      curl -fsS -X POST -H @/dev/fd/3 -H \"content-type: text/plain; charset=utf-8\" --data-binary @- "
    "\"$notify\" >/dev/null 3<<EOF\n"
    "Authorization: Bearer $token\n"
    "EOF\n"
    "    ;;\n"
    "  *) echo \"usage: orvane-job notify <words>\" >&2; exit 2 ;;\n"
    "esac\n";

namespace {

constexpr std::string_view kScriptName = "orvane-job";
// The most notices one transaction writes: a long queue is written in several, so that the
// store's lock is never held for long.
constexpr std::size_t kNoticeBatch = 256;
constexpr std::string_view kAliasName = "tovik-job";
// A notice's refusals.
constexpr const char kUnknownToken[] = "unknown job token";
constexpr const char kShuttingDown[] = "the station is shutting down";

std::string ended_text(const store::JobRow& job) {
    return fmt::format("{} has ended: notices are taken only while it runs", Jobs::named(job));
}

// Opens a file the station reads but a job may have replaced (by a FIFO, say): never waits on
// the open, and only a regular file is read.
std::optional<posix::UniqueFd> open_regular(const fs::path& path, std::size_t& size) {
    auto fd = posix::open(path, O_RDONLY | O_NONBLOCK);
    if (!fd) return std::nullopt;
    struct stat st {};
    if (::fstat(fd->get(), &st) < 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    size = static_cast<std::size_t>(st.st_size);
    return std::move(*fd);
}

// Points bin/tovik-job at the script, unless it already does: the new link is made under a name
// of its own and renamed over, so the alias never goes missing.
Status link_alias(const fs::path& bin) {
    const fs::path alias = bin / kAliasName;
    std::error_code ec;
    if (auto target = fs::read_symlink(alias, ec); !ec && target == fs::path(kScriptName)) return {};
    const fs::path temp = bin / fmt::format(".{}.{}", kAliasName, ::getpid());
    fs::remove(temp, ec);
    fs::create_symlink(kScriptName, temp, ec);
    if (ec) return fail(Error::from(ec, "linking " + temp.string()));
    fs::rename(temp, alias, ec);
    if (ec) {
        fs::remove(temp, ec);
        return fail(Error::from(ec, "moving " + temp.string() + " to " + alias.string()));
    }
    return {};
}

// Whether the script is the one this binary writes, executable as it makes it: most starts find
// it so, and then write and sync nothing.
bool script_current(const fs::path& script) {
    struct stat st {};
    if (::lstat(script.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 07777) != 0755) return false;
    // Read as one checks a file anyone may have replaced: never waiting on it, a longer one refused.
    auto now = files::read_outside_file(script, kHelperScript.size());
    return now && *now == kHelperScript;
}

Status prepare(const data_dir::Jobs& dir) {
    for (const auto& d : {dir.logs(), dir.bin(), dir.exits()}) TRY(files::create_dirs(d, 0777));
    // The pipes carry what jobs print, which may hold secrets: the owner's alone.
    TRY(files::create_dirs(dir.pipes(), 0700));
    const fs::path script = dir.bin() / kScriptName;
    if (!script_current(script)) {
        TRY(files::write_atomic(script, kHelperScript, files::AtomicWrite{.mode = 0755}));
        if (::chmod(script.c_str(), 0755) < 0) return fail_os(errno, "making " + script.string() + " executable");
    }
    return link_alias(dir.bin());
}

}  // namespace

Result<std::shared_ptr<Jobs>> Jobs::create(boost::asio::any_io_executor executor, std::shared_ptr<store::Store> store,
                                           boost::asio::thread_pool& pool, const fs::path& data, TellFn tell,
                                           LinkFn link, SteadyTime time, OutputRules output) {
    auto dir = data_dir::Layout{data}.jobs();
    TRY(prepare(dir));
    return std::shared_ptr<Jobs>(new Jobs(std::move(executor), std::move(store), pool, std::move(dir),
                                          std::move(tell), std::move(link), std::move(time), std::move(output)));
}

Jobs::Jobs(boost::asio::any_io_executor executor, std::shared_ptr<store::Store> store, boost::asio::thread_pool& pool,
           data_dir::Jobs dir, TellFn tell, LinkFn link, SteadyTime time, OutputRules output)
    : store_(std::move(store)),
      pool_(pool),
      dir_(std::move(dir)),
      tell_(std::move(tell)),
      link_(std::move(link)),
      time_(std::move(time)),
      output_(std::move(output)),
      tasks_(std::move(executor), "jobs"),
      posted_(std::make_shared<Posted>()) {}

Jobs::~Jobs() = default;

void Jobs::tell(const store::JobRow& job, std::string_view text) const {
    if (job.session.starts_with("remote:") || !tell_) return;
    tell_(job.session, text);
}

std::string Jobs::named(const store::JobRow& job) {
    if (job.port) return fmt::format("Service \"{}\" ({}, port {})", job.name, job.id, *job.port);
    return fmt::format("Job \"{}\" ({})", job.name, job.id);
}

bool Jobs::awake(std::string_view session, std::int64_t now) const {
    auto row = store_->get_session(session);
    if (!row || !*row) return false;
    return (*row)->running || now - (*row)->last_active_at < kAwakeMs;
}

// Waiting notices and their posters' answers; shared with the writer task, which may outlive
// the service by a moment.
struct Jobs::Posted {
    struct Waiting {
        store::PostedNotice notice;
        oneshot::Sender<Status> answer;
    };
    std::deque<Waiting> waiting;
    bool writing = false;
};

boost::asio::awaitable<Status> Jobs::notified(std::string_view token, std::string_view text) {
    // A character takes at most 4 bytes and an invalid sequence at most 3 (it becomes one U+FFFD),
    // so the notice's characters lie within its first 4 × kNoticeChars bytes once it is trimmed.
    const std::string bounded = utf8::lossy(text::trim(text).substr(0, 4 * kNoticeChars));
    return post_notice(std::string(token), std::string(utf8::first_chars(bounded, kNoticeChars)));
}

Status Jobs::takes_notice(std::string_view token) const {
    if (token.empty()) return fail(kUnknownToken);
    if (closing()) return fail(kShuttingDown);
    auto job = store_->job_by_token(token);
    if (!job) return fail(std::move(job.error()));
    if (!*job) return fail(kUnknownToken);
    if ((*job)->state != "running") return fail(ended_text(**job));
    return Status{};
}

boost::asio::awaitable<Status> Jobs::post_notice(std::string token, std::string text) {
    // The empty token is what the door gives for a missing or malformed header: it names no job.
    if (token.empty()) co_return fail(kUnknownToken);
    if (closing()) co_return fail(kShuttingDown);
    auto self = shared_from_this();
    auto channel = oneshot::channel<Status>(tasks_.executor());
    Posted::Waiting waiting{store::PostedNotice{std::move(token), std::move(text)}, std::move(channel.first)};
    posted_->waiting.push_back(std::move(waiting));
    if (!posted_->writing) {
        posted_->writing = true;
        if (!tasks_.spawn(write_notices(weak_from_this()))) {
            posted_->writing = false;
            posted_->waiting.clear();
        }
    }
    auto answer = co_await channel.second.recv();
    // The writer ended without answering: the service closed.
    if (!answer) co_return fail(kShuttingDown);
    co_return std::move(*answer);
}

boost::asio::awaitable<void> Jobs::write_notices(std::weak_ptr<Jobs> weak) {
    std::shared_ptr<Posted> posted;
    if (auto self = weak.lock()) posted = self->posted_;
    if (!posted) co_return;
    // However the writer ends (its queue empty, the service closing, a stop), the next notice
    // starts another, and the notices still queued are answered (as not stored).
    struct Ended {
        Posted& posted;
        ~Ended() {
            posted.writing = false;
            posted.waiting.clear();
        }
    };
    const Ended ended{*posted};
    for (;;) {
        auto self = weak.lock();
        if (!self || self->closing() || posted->waiting.empty()) co_return;
        const auto end = posted->waiting.begin() + static_cast<std::ptrdiff_t>(
                                                       std::min(posted->waiting.size(), kNoticeBatch));
        std::vector<Posted::Waiting> batch(std::make_move_iterator(posted->waiting.begin()),
                                           std::make_move_iterator(end));
        posted->waiting.erase(posted->waiting.begin(), end);
        std::vector<store::PostedNotice> notices;
        notices.reserve(batch.size());
        for (auto& w : batch) notices.push_back(std::move(w.notice));
        auto write = [store = self->store_, notices = std::move(notices)]() mutable {
            auto found = store->add_posted_notices(notices);
            return std::pair(std::move(notices), std::move(found));
        };
        // The pool outlives the service; the service is not held while the batch is written.
        auto& pool = self->pool_;
        self.reset();
        // Named: see base/gcc12_await.hpp.
        auto op = offload(pool, std::move(write));
        auto written = co_await std::move(op);
        const auto& notices_written = written.first;
        const auto& found = written.second;
        self = weak.lock();
        if (!found) log::warn("job notices not stored", {{"error", found.error().full()}});
        for (std::size_t i = 0; i < batch.size(); ++i) {
            auto& answer = batch[i].answer;
            if (!found) {
                answer.send(std::unexpected(found.error()));
            } else if (const auto& job = (*found)[i]; !job) {
                answer.send(fail(kUnknownToken));
            } else if (job->state != "running") {
                answer.send(fail(ended_text(*job)));
            } else if (const auto& said = notices_written[i].text; said.empty()) {
                answer.send(fail("nothing to say"));
            } else {
                if (self) self->tell(*job, fmt::format("{} says: {}", named(*job), said));
                answer.send(Status{});
            }
        }
    }
}

boost::asio::awaitable<Status> Jobs::set_notify_url(std::string url) {
    auto write = [file = dir_.notify(), url] {
        return files::write_atomic(file, url + "\n", files::AtomicWrite{.mode = 0600});
    };
    // Named: see base/gcc12_await.hpp.
    auto op = offload(pool_, std::move(write));
    auto written = co_await std::move(op);
    if (!written) co_return fail(std::move(written.error()).context("keeping the jobs' notice address"));
    notify_url_ = std::move(url);
    co_return Status{};
}

void Jobs::close() {
    if (closing_.exchange(true)) return;
    tasks_.stop();
}

boost::asio::awaitable<std::size_t> Jobs::settle(std::chrono::milliseconds limit) {
    auto self = shared_from_this();
    co_return co_await tasks_.wait(limit);
}

void Jobs::start_task(boost::asio::awaitable<void> task) { (void)tasks_.spawn(std::move(task)); }

// ---- Logs, exit files, names

bool plain_id(std::string_view id) {
    return !id.empty() && id.size() <= 200 && std::ranges::all_of(id, [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    });
}

std::string tail(const fs::path& log, std::size_t n) {
    std::size_t size = 0;
    auto fd = open_regular(log, size);
    if (!fd || n == 0) return {};
    const std::size_t from = size > kTailBytes ? size - kTailBytes : 0;
    std::string bytes(size - from, '\0');
    auto got = posix::read_at(fd->get(), bytes.data(), bytes.size(), static_cast<off_t>(from));
    if (!got) return {};
    bytes.resize(*got);
    const std::string text = utf8::lossy(bytes);

    // Lines end at line feeds, a carriage return before one dropped; a last line without one counts.
    std::vector<std::string_view> lines;
    for (std::string_view rest = text; !rest.empty();) {
        const auto nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        if (nl == std::string_view::npos) {
            lines.push_back(line);
            break;
        }
        if (line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        rest.remove_prefix(nl + 1);
    }
    const std::size_t first = lines.size() > n ? lines.size() - n : 0;
    std::string out;
    for (std::size_t i = first; i < lines.size(); ++i) {
        if (i != first) out += '\n';
        out += lines[i];
    }
    return out;
}

std::optional<std::int32_t> exit_code_of(const fs::path& file) {
    std::size_t size = 0;
    auto fd = open_regular(file, size);
    if (!fd) return std::nullopt;
    char buf[64];
    auto got = posix::read_at(fd->get(), buf, sizeof buf, 0);
    if (!got || *got == sizeof buf) return std::nullopt;
    std::string_view digits = text::trim(std::string_view(buf, *got));
    std::int32_t code = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), code);
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return code;
}

std::optional<std::chrono::seconds> restart_delay(std::int64_t restarts, std::chrono::milliseconds ran_for) {
    if (ran_for >= kShortRun) return std::nullopt;
    const auto doubling = std::clamp<std::int64_t>(restarts, 0, 6);
    return std::chrono::seconds(std::min<std::int64_t>(std::int64_t{1} << doubling, 60));
}

std::optional<std::string> refused_name(std::string_view name) {
    const std::string_view given = text::trim(name);
    if (utf8::first_chars(given, kLongestName).size() < given.size())
        return fmt::format("name is longer than {} characters: give a short name", kLongestName);
    for (std::size_t at = 0; at < given.size();)
        if (unicode::control(unicode::next(given, at))) return std::string("name holds a control character");
    return std::nullopt;
}

std::string job_name(std::string_view name, std::string_view command) {
    std::string_view cut = utf8::first_chars(text::trim(name), kNameChars);
    if (!cut.empty()) return std::string(cut);
    const std::string_view words = text::trim(command);
    std::size_t end = 0;
    for (std::size_t chars = 0; end < words.size() && chars < kNameChars; ++chars) {
        std::size_t at = end;
        const char32_t cp = unicode::next(words, at);
        if (unicode::white_space(cp) || unicode::control(cp)) break;
        end = at;
    }
    if (end == 0) return "job";
    return std::string(words.substr(0, end));
}

}  // namespace orvane::jobs
