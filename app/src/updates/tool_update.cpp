// Installing and updating the agent tools: the run of a tool's command with its output turned
// into progress, the outcome read back from the tool, and the two downloads that show a
// percentage (Codex's build put into npm's cache first, the Claude Code installer's download
// watched in its directory).
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/value.hpp>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include "base/blocking.hpp"
#include "base/build_target.hpp"
#include "base/files.hpp"
#include "base/http_client.hpp"
#include "base/json_lenient.hpp"
#include "base/log.hpp"
#include "base/posix.hpp"
#include "base/spawn.hpp"
#include "base/text.hpp"
#include "base/try.hpp"
#include "base/utf8.hpp"
#include "updates/updates.hpp"

namespace orvane::updates {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace bj = boost::json;
using asio::awaitable;
using boost::system::error_code;

namespace {

constexpr std::size_t kReadBuffer = 8192;
// A line longer than this is taken in parts, so that a command without newlines cannot grow one
// line without end.
constexpr std::size_t kLongestLine = 64 * 1024;
// Reads of what is left in a pipe once the command has ended (a megabyte at most).
constexpr int kReadsAfterEnd = 128;
// Only the output's end becomes a failure text: past this much, its older half is dropped.
constexpr std::size_t kOutputKept = 1024 * 1024;
constexpr std::size_t kTailLines = 4;
constexpr std::size_t kTailChars = 600;
constexpr std::chrono::seconds kConnectLimit{15};
constexpr std::chrono::seconds kLatestLimit{15};
constexpr std::chrono::milliseconds kWatchEvery{500};
constexpr std::string_view kCodexPackage = "@openai/codex";
constexpr std::string_view kInstalling = "正在安装…";

std::string with_text(std::string_view pattern, std::string_view value) {
    std::string out(pattern);
    if (auto at = out.find("{}"); at != std::string::npos) out.replace(at, 2, value);
    return out;
}

// A version that is only a version: it names files and registry paths, so nothing that could
// leave a directory or a URL path passes.
bool plain_version(std::string_view v) {
    if (v.empty() || v.size() > 64) return false;
    return std::ranges::all_of(v, [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '.' || c == '+' ||
               c == '-';
    });
}

std::string joined_args(const std::vector<std::string>& args) {
    std::string out;
    for (const auto& a : args) {
        if (!out.empty()) out += ' ';
        out += a;
    }
    return out;
}

// One run of a tool's command: its process group, its two pipes and how it ended.
struct ToolChild {
    ToolChild(const asio::any_io_executor& ex, pid_t pid) : pid(pid), out(ex), err(ex) {}
    pid_t pid;
    bool timed_out = false;
    bool ended = false;
    asio::posix::stream_descriptor out, err;
    void give_up() {
        ::kill(-pid, SIGKILL);
        error_code ignored;
        out.close(ignored);
        err.close(ignored);
    }
};

// What the reading of both streams shares: the collected output and the download watch's signal.
struct Lines {
    Updates& updates;
    std::size_t index;
    std::shared_ptr<std::atomic<bool>> stop;
    std::string output;
    int ended = 0;
    // Set once the command itself has ended: what it wrote is in the pipes by then, so the reads
    // take what is there and stop, rather than wait for an end that a process it left running
    // (an installer's background helper, say) may hold off for as long as it runs.
    bool command_ended = false;

    // One line, or the end of a stream (nothing).
    void take_line(std::optional<std::string_view> line) {
        if (!line) {
            ++ended;
            return;
        }
        std::string text = utf8::lossy(*line);
        if (auto step = step_of(text)) {
            if (*step == kInstalling) stop->store(true);
            updates.say(index, std::move(*step), std::nullopt);
        }
        if (output.size() > kOutputKept) output.erase(0, output.size() / 2);
        output += text;
        output += '\n';
    }
};

awaitable<Status> read_lines(asio::posix::stream_descriptor& from, Lines& lines) {
    std::string pending;
    char buf[kReadBuffer];
    auto take = [&](std::string_view got) {
        while (!got.empty()) {
            auto nl = got.find('\n');
            if (nl == std::string_view::npos) {
                pending.append(got);
                if (pending.size() >= kLongestLine) {
                    lines.take_line(pending);
                    pending.clear();
                }
                return;
            }
            pending.append(got.substr(0, nl));
            lines.take_line(pending);
            pending.clear();
            got.remove_prefix(nl + 1);
        }
    };
    auto finish = [&] {
        if (!pending.empty()) lines.take_line(pending);
        lines.take_line(std::nullopt);
    };
    for (;;) {
        error_code ec;
        if (lines.command_ended) {
            // What is in the pipe now, without waiting; bounded, since a process left behind may
            // keep writing.
            from.non_blocking(true, ec);
            for (int i = 0; !ec && i < kReadsAfterEnd; ++i) {
                const std::size_t n = from.read_some(asio::buffer(buf), ec);
                take(std::string_view(buf, n));
            }
            if (ec && ec != asio::error::eof && ec != asio::error::would_block && ec != asio::error::try_again)
                co_return fail(Error::from(ec, "reading the command's output"));
            finish();
            co_return Status{};
        }
        std::size_t n = co_await from.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
        take(std::string_view(buf, n));
        if (ec == asio::error::eof) {
            finish();
            co_return Status{};
        }
        // The command's end cancels the wait for more.
        if (ec == asio::error::operation_aborted && lines.command_ended) continue;
        if (ec) co_return fail(Error::from(ec, "reading the command's output"));
    }
}

}  // namespace

std::optional<std::string> step_of(std::string_view line) {
    static constexpr std::pair<std::string_view, std::string_view> kSteps[] = {
        {"==> Fetching", "正在下载…"},   {"==> Downloading", "正在下载…"}, {"==> Installing", kInstalling},
        {"==> Pouring", kInstalling},    {"==> Upgrading", kInstalling},   {"==> Moving", kInstalling},
        {"==> Linking", kInstalling},    {"Setting up Claude Code", kInstalling},
    };
    const auto t = text::trim(line);
    for (const auto& [start, text] : kSteps)
        if (t.starts_with(start)) return std::string(text);
    return std::nullopt;
}

std::string tail(std::string_view output) {
    std::vector<std::string_view> kept;
    std::string_view rest = text::trim(output);
    while (!rest.empty()) {
        auto nl = rest.find('\n');
        auto line = rest.substr(0, nl);
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (!text::trim(line).empty()) kept.push_back(line);
        if (nl == std::string_view::npos) break;
        rest.remove_prefix(nl + 1);
    }
    if (kept.empty()) return "更新失败，没有输出";
    std::string joined;
    for (std::size_t i = kept.size() > kTailLines ? kept.size() - kTailLines : 0; i < kept.size(); ++i) {
        if (!joined.empty()) joined += '\n';
        joined += kept[i];
    }
    joined = utf8::lossy(joined);
    const std::size_t chars = utf8::count_chars(joined);
    if (chars <= kTailChars) return joined;
    return joined.substr(utf8::first_chars(joined, chars - kTailChars).size());
}

std::string_view platform() {
    static const std::string text = std::string(build_target::kNpmOs) + "-" + std::string(build_target::kNpmArch);
    return text;
}

std::optional<std::uint64_t> platform_size(const bj::value& manifest, std::string_view platform) {
    error_code ec;
    const auto* v = manifest.find_pointer("/platforms/" + std::string(platform) + "/size", ec);
    if (!v || ec) return std::nullopt;
    if (v->is_uint64()) return v->as_uint64();
    if (v->is_int64() && v->as_int64() >= 0) return static_cast<std::uint64_t>(v->as_int64());
    return std::nullopt;
}

std::uint64_t megabytes(std::uint64_t bytes) { return bytes / 1'000'000 + (bytes % 1'000'000 >= 500'000 ? 1 : 0); }

void Updates::say_downloading(std::size_t index, std::string_view label, std::uint64_t done,
                              std::optional<std::uint64_t> total) {
    if (total && *total != 0) {
        // A stated length too large to multiply by 100 is divided first instead.
        const std::uint64_t part = std::min(done, *total);
        const std::uint64_t share = *total <= UINT64_MAX / 100 ? part * 100 / *total : part / (*total / 100);
        say(index, "正在下载 " + std::string(label) + "（" + std::to_string(megabytes(*total)) + " MB）", share);
        return;
    }
    say(index, "正在下载 " + std::string(label) + "：已下 " + std::to_string(megabytes(done)) + " MB", std::nullopt);
}

awaitable<std::optional<std::string>> Updates::fetch_codex(fs::path npm) {
    auto& pool = *reach_.pool;
    const std::string& registry = reach_.origins.npm_registry;
    auto latest = co_await get_json(pool, registry + "/" + std::string(kCodexPackage) + "/latest");
    auto version = latest ? json::lenient::owned_text_at(*latest, "version") : std::nullopt;
    if (!version || !plain_version(*version)) co_return std::nullopt;
    const std::string v = *version;
    auto doc = co_await get_json(pool, registry + "/" + std::string(kCodexPackage) + "/" + v + "-" + std::string(platform()));
    if (!doc) co_return std::nullopt;
    error_code ec;
    const auto* tarball = doc->find_pointer("/dist/tarball", ec);
    if (!tarball || ec || !tarball->is_string()) co_return std::nullopt;
    const std::string url(tarball->get_string());

    struct Downloaded {
        fs::path dir;  // empty when none was made
        fs::path archive;
        Status status;
    };
    // The archive goes into a private directory of its own, created exclusively, so that no other
    // user's link or file stands where it is written (on the pool); the body is streamed piece by
    // piece from the loop, which the transfer holds no thread of.
    struct Made {
        Downloaded d;
        posix::UniqueFd fd;
    };
    auto make = [v]() -> Made {
        Made m;
        std::error_code tec;
        const fs::path temp = fs::temp_directory_path(tec);
        if (tec) {
            m.d.status = fail("the temporary directory: " + tec.message());
            return m;
        }
        std::string templ = (temp / "orvane-codex-XXXXXX").string();
        if (::mkdtemp(templ.data()) == nullptr) {
            m.d.status = fail_os(errno, "making a directory in " + temp.string());
            return m;
        }
        m.d.dir = templ;
        m.d.archive = m.d.dir / ("orvane-codex-" + v + "-" + std::string(platform()) + ".tgz");
        auto fd = posix::open(m.d.archive, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
        if (!fd) {
            m.d.status = fail(std::move(fd.error()));
            return m;
        }
        m.fd = std::move(*fd);
        return m;
    };
    Made made = co_await offload(pool, std::move(make));
    Downloaded got = std::move(made.d);
    if (got.status) {
        auto self = shared_from_this();
        std::optional<std::string> own_error;
        std::optional<std::uint64_t> total;
        std::uint64_t done = 0;
        http_client::Request request;
        request.url = url;
        request.headers = {{"user-agent", "orvane-station"}};
        request.timeout = std::chrono::milliseconds(0);
        request.connect_timeout = kConnectLimit;
        request.stall = reach_.stall;
        request.on_head = [&](unsigned status, std::optional<std::uint64_t> length) {
            if (status < 200 || status > 299) {
                http_client::Response r;
                r.status = status;
                own_error = url + ": " + r.status_text();
                return false;
            }
            total = length;
            self->say_downloading(kCodex, v, 0, total);
            return true;
        };
        const int fd = made.fd.get();
        request.on_piece = [&](std::string_view piece) {
            if (piece.empty()) return true;
            if (auto w = posix::write_all(fd, piece.data(), piece.size()); !w) {
                own_error = w.error().full();
                return false;
            }
            done += piece.size();
            self->say_downloading(kCodex, v, done, total);
            return true;
        };
        auto sending = http_client::send(std::move(request));
        auto answer = co_await std::move(sending);
        if (own_error) got.status = fail(*own_error);
        else if (!answer && answer.error().is("stalled")) got.status = fail("下载一分钟没有动静");
        else if (!answer) got.status = fail(std::move(answer.error()));
        else if (!answer->ok()) got.status = fail(url + ": " + answer->status_text());
        if (got.status && ::close(made.fd.release()) != 0) got.status = fail_os(errno, "writing " + got.archive.string());
    }
    auto remove = [dir = got.dir] {
        std::error_code ignored;
        if (!dir.empty()) fs::remove_all(dir, ignored);
    };
    if (!got.status) {
        co_await offload(pool, std::move(remove));
        log::warn("Codex's build not fetched; npm downloads it", {{"error", got.status.error().full()}});
        co_return std::nullopt;
    }
    say(kCodex, std::string(kInstalling), std::nullopt);
    std::error_code tec;
    auto cwd = fs::temp_directory_path(tec);
    spawn::SpawnRequest request{.program = npm.string(),
                                .args = {"cache", "add", utf8::lossy(got.archive.string())},
                                .env = std::map<std::string, std::string, std::less<>>(env_.begin(), env_.end()),
                                .in = spawn::Stdio::null};
    if (!tec) request.cwd = cwd;
    auto ex = co_await asio::this_coro::executor;
    auto ran = co_await spawn::run(ex, std::move(request), reach_.cache_limit);
    co_await offload(pool, std::move(remove));
    if (!ran) {
        const std::string why = ran.error().is("timeout") ? with_text("{} 没有及时结束", npm.string()) : ran.error().full();
        log::warn("Codex's build not fetched; npm downloads it", {{"error", why}});
        co_return std::nullopt;
    }
    if (!ran->exited() || ran->code() != 0) {
        log::warn("Codex's build not put in npm's cache; npm downloads it", {{"said", tail(ran->out + ran->err)}});
        co_return std::nullopt;
    }
    co_return v;
}

awaitable<void> Updates::watch_claude_download(std::shared_ptr<Updates> self, std::shared_ptr<std::atomic<bool>> stop) {
    auto home = self->env_.find("HOME");
    if (home == self->env_.end()) co_return;
    const std::string base = self->reach_.origins.claude_releases;
    auto& pool = *self->reach_.pool;
    http_client::Request latest;
    latest.url = base + "/latest";
    latest.headers = {{"user-agent", "orvane-station"}};
    latest.timeout = kLatestLimit;
    latest.answer_limit = 4096;
    auto asking = http_client::send(std::move(latest));
    auto answer = co_await std::move(asking);
    std::optional<std::string> v;
    if (answer && answer->ok()) v = std::string(text::trim(utf8::lossy(answer->body)));
    if (!v || !plain_version(*v)) co_return;
    using namespace asio::experimental::awaitable_operators;
    auto [plain_doc, zst_doc] =
        co_await (get_json(pool, base + "/" + *v + "/manifest.json") && get_json(pool, base + "/" + *v + "/manifest.zst.json"));
    const auto plain_size = plain_doc ? platform_size(*plain_doc, platform()) : std::nullopt;
    const auto zst_size = zst_doc ? platform_size(*zst_doc, platform()) : std::nullopt;
    const fs::path dir = fs::path(home->second) / ".claude/downloads";
    const fs::path plain = dir / ("claude-" + *v + "-" + std::string(platform()));
    const fs::path zst = dir / ("claude-" + *v + "-" + std::string(platform()) + ".zst");
    auto length = [](const fs::path& p) -> std::optional<std::uint64_t> {
        struct stat st {};
        if (::stat(p.c_str(), &st) != 0) return std::nullopt;
        return static_cast<std::uint64_t>(std::max<off_t>(st.st_size, 0));
    };
    const SteadyTime time = self->reach_.time;
    for (;;) {
        if (stop->load()) co_return;
        const auto z = length(zst), p = length(plain);
        if (p && !z) {
            if (plain_size) self->say_downloading(kClaude, *v, *p, plain_size);
        } else if (z && zst_size) {
            self->say_downloading(kClaude, *v, *z, zst_size);
        }
        co_await time.sleep(kWatchEvery);
        auto state = co_await asio::this_coro::cancellation_state;
        if (state.cancelled() != asio::cancellation_type::none) co_return;
    }
}

awaitable<Result<RunOutcome>> Updates::run_how(How how, std::size_t index, std::shared_ptr<Updates> self) {
    if (index == kCodex && how.program.filename() == "npm" && !how.args.empty() && how.args[0] == "install") {
        if (auto v = co_await self->fetch_codex(how.program)) how.pin_npm_version(kCodexPackage, *v);
    }
    auto ex = co_await asio::this_coro::executor;
    auto stop = std::make_shared<std::atomic<bool>>(false);
    // The watch ends at its next round once the run has ended, whichever way.
    struct StopWatch {
        std::shared_ptr<std::atomic<bool>> stop;
        ~StopWatch() { stop->store(true); }
    } stop_watch{stop};
    if (index == kClaude && std::ranges::equal(how.program, fs::path("/bin/sh")))
        spawn_in(self->tasks_, ex, watch_claude_download(self, stop));

    std::error_code tec;
    auto cwd = fs::temp_directory_path(tec);
    spawn::SpawnRequest request{.program = how.program.string(),
                                .args = how.args,
                                .env = std::map<std::string, std::string, std::less<>>(self->env_.begin(), self->env_.end()),
                                .new_group = true,
                                .in = spawn::Stdio::null};
    if (!tec) request.cwd = cwd;
    auto child = CO_TRY(spawn::spawn(request));
    auto run = std::make_shared<ToolChild>(ex, child.pid);
    run->out.assign(child.out.release());
    run->err.assign(child.err.release());
    // A run given up (its limit, or the caller's) leaves no process of its group behind.
    struct KillUnlessEnded {
        std::shared_ptr<ToolChild> run;
        ~KillUnlessEnded() {
            if (!run->ended) run->give_up();
        }
    } guard{run};
    asio::steady_timer timer(ex, self->reach_.command_limit);
    timer.async_wait([weak = std::weak_ptr<ToolChild>(run)](error_code ec) {
        auto r = weak.lock();
        if (ec || !r || r->ended) return;
        r->timed_out = true;
        r->give_up();
    });
    // The child is reaped also when the caller gives up: the waits below must not throw then.
    const bool throws = co_await asio::this_coro::throw_if_cancelled();
    co_await asio::this_coro::throw_if_cancelled(false);
    Lines lines{.updates = *self, .index = index, .stop = stop};
    // The command's end, awaited beside its output: the run ends with the command, not with the
    // last holder of its pipes.
    std::optional<Result<std::optional<int>>> reaped;
    auto watch_end = [&]() -> awaitable<bool> {
        auto status = co_await spawn::wait_pid(ex, run->pid);
        // Given up, or failed: the wait after the reads kills or reports.
        if (!status) co_return false;
        reaped = std::move(status);
        lines.command_ended = true;
        error_code ignored;
        run->out.cancel(ignored);
        run->err.cancel(ignored);
        co_return true;
    };
    using namespace asio::experimental::awaitable_operators;
    auto [read_out, read_err, ended] = co_await (read_lines(run->out, lines) && read_lines(run->err, lines) && watch_end());
    (void)ended;
    const bool abandoned = (co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none;
    if (abandoned) run->give_up();
    auto status = reaped ? std::move(*reaped) : co_await spawn::wait_pid(ex, run->pid);
    run->ended = true;
    timer.cancel();
    co_await asio::this_coro::throw_if_cancelled(throws);
    if (abandoned) co_return fail(Error("cancelled").tag("cancelled"));
    if (run->timed_out) co_return fail(with_text("{} 没有及时结束", how.program.string()));
    CO_TRY(std::move(read_out));
    CO_TRY(std::move(read_err));
    const auto waited = CO_TRY(std::move(status));
    if (!waited) co_return fail("the command was reaped elsewhere");
    co_return RunOutcome{.success = WIFEXITED(*waited) && WEXITSTATUS(*waited) == 0, .output = std::move(lines.output)};
}

awaitable<void> Updates::update_runtime(How how, std::size_t index, std::shared_ptr<Updates> self) {
    const auto& facts = item_facts(index);
    log::info("updating or installing a runtime",
              {{"runtime", facts.id}, {"program", how.program.string()}, {"args", joined_args(how.args)}});
    const SteadyTime time = self->reach_.time;
    std::optional<std::string> failed;
    {
        using namespace asio::experimental::awaitable_operators;
        auto raced = co_await (run_how(how, index, self) || time.sleep(self->reach_.tool_limit));
        // A stop ends the race too, the limit's wait first: that is no time-out, and the item
        // is read again by the next start.
        if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) {
            log::info("the runtime update was cut off by the station's stop", {{"runtime", facts.id}});
            co_return;
        }
        if (raced.index() == 1) {
            failed = "超过 10 分钟还没有完成";
        } else {
            auto& ran = std::get<0>(raced);
            if (!ran) failed = ran.error().full();
            else if (!ran->success) failed = tail(ran->output);
        }
    }
    if (failed) log::warn("the runtime not updated", {{"runtime", facts.id}, {"failed", *failed}});
    UpdateItem fresh = co_await self->read_runtime(index);
    std::optional<std::string> message = failed;
    const std::string program = how.program.string();
    if (!message) {
        if (!fresh.installed)
            message = program + " 跑完了，但 station 的 PATH 上还是找不到 " + std::string(facts.command) + "：可能装到了别处";
        else if (fresh.version && fresh.latest && newer(*fresh.version, *fresh.latest))
            message = program + " 跑完了，但 " + std::string(facts.command) + " 还是 " + *fresh.version + "（最新 " +
                      *fresh.latest + "）：可能装到了别处，PATH 上的不是它";
    }
    fresh.busy.reset();
    fresh.percent.reset();
    fresh.progress.reset();
    fresh.done.reset();
    fresh.message = std::move(message);
    self->put_item(index, std::move(fresh));
    if (self->login_refresh_) self->login_refresh_();
    if (auto to = self->to_update_to()) {
        log::info("a newer release out, waited for a runtime: the station updates itself", {{"to", *to}});
        if (auto launched = co_await self->update_station(); !launched)
            log::warn("the station not updated by itself", {{"error", launched.error().full()}});
    }
}

}  // namespace orvane::updates
