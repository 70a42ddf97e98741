// The jobs service itself: its directories and helper script, the notices jobs post, the labels
// and the reading of logs and exit files.
#include "jobs/jobs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <vector>

#include <fmt/format.h>

#include "base/files.hpp"
#include "base/log.hpp"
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
    "notify=${ORVANE_JOB_NOTIFY:-${TOVIK_JOB_NOTIFY:-}}\n"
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
constexpr std::string_view kAliasName = "tovik-job";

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

Status prepare(const data_dir::Jobs& dir) {
    for (const auto& d : {dir.logs(), dir.bin(), dir.exits()}) TRY(files::create_dirs(d, 0777));
    const fs::path script = dir.bin() / kScriptName;
    TRY(files::write_atomic(script, kHelperScript, files::AtomicWrite{.mode = 0755}));
    if (::chmod(script.c_str(), 0755) < 0) return fail_os(errno, "making " + script.string() + " executable");
    return link_alias(dir.bin());
}

}  // namespace

Result<std::shared_ptr<Jobs>> Jobs::create(boost::asio::any_io_executor executor, std::shared_ptr<store::Store> store,
                                           boost::asio::thread_pool& pool, const fs::path& data, TellFn tell,
                                           LinkFn link, SteadyTime time) {
    auto dir = data_dir::Layout{data}.jobs();
    TRY(prepare(dir));
    return std::shared_ptr<Jobs>(new Jobs(std::move(executor), std::move(store), pool, std::move(dir),
                                          std::move(tell), std::move(link), std::move(time)));
}

Jobs::Jobs(boost::asio::any_io_executor executor, std::shared_ptr<store::Store> store, boost::asio::thread_pool& pool,
           data_dir::Jobs dir, TellFn tell, LinkFn link, SteadyTime time)
    : store_(std::move(store)),
      pool_(pool),
      dir_(std::move(dir)),
      tell_(std::move(tell)),
      link_(std::move(link)),
      time_(std::move(time)),
      tasks_(std::move(executor), "jobs") {}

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

Status Jobs::notified(std::string_view token, std::string_view text) {
    // The empty token is what the door gives for a missing or malformed header: it names no job.
    if (token.empty()) return fail("unknown job token");
    auto job = store_->job_by_token(token);
    if (!job) return fail(std::move(job.error()));
    if (!*job) return fail("unknown job token");
    // A character takes at most 4 bytes and an invalid sequence at most 3 (it becomes one U+FFFD),
    // so the notice's characters lie within its first 4 × kNoticeChars bytes once it is trimmed.
    const std::string bounded = utf8::lossy(text::trim(text).substr(0, 4 * kNoticeChars));
    const std::string said(utf8::first_chars(bounded, kNoticeChars));
    if (said.empty()) return fail("nothing to say");
    TRY(store_->add_job_notice((*job)->id, said));
    tell(**job, fmt::format("{} says: {}", named(**job), said));
    return {};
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

std::string job_name(std::string_view name, std::string_view command) {
    std::string_view cut = utf8::first_chars(text::trim(name), 60);
    if (!cut.empty()) return std::string(cut);
    const std::string_view words = text::trim(command);
    std::size_t end = 0;
    while (end < words.size()) {
        std::size_t at = end;
        if (unicode::white_space(unicode::next(words, at))) break;
        end = at;
    }
    if (end == 0) return "job";
    return std::string(words.substr(0, end));
}

}  // namespace orvane::jobs
