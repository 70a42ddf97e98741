#include "runtime/process.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/json/value.hpp>

#include <cerrno>
#include <charconv>
#include <csignal>

#include "base/async_mutex.hpp"
#include "base/base64.hpp"
#include "base/log.hpp"
#include "base/oneshot.hpp"
#include "base/posix.hpp"
#include "base/spawn.hpp"
#include "base/task_group.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "base/watch.hpp"
#include "runtime/line_reader.hpp"
#include "store.hpp"

namespace orvane::runtime::process {

namespace asio = boost::asio;
namespace json = boost::json;
using asio::awaitable;
using asio::use_awaitable;
using boost::system::error_code;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr Millis kHandBackWait{2000};
// The grace of a child that started but could not be recorded, and of reaped groups.
constexpr Millis kEndGrace{2000};
// Why a start is refused once the owner's group has stopped.
constexpr const char* kStopped = "the runtime is shutting down";
// How long after the exit its report waits for the output's end, when children of the child
// keep the output open.
constexpr Millis kOutputAfterExit{2000};

awaitable<void> sleep_for(Millis d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    error_code ec;
    co_await t.async_wait(asio::redirect_error(use_awaitable, ec));
}

std::string errno_text(const Error& e) { return e.chain().empty() ? std::string() : e.chain().back(); }

}  // namespace

// The exit description: none while the child runs, then its text. The exit task sends it once
// and closes the watch.
struct ExitWatch {
    watch::Receiver<std::optional<std::string>> receiver;
};

// The child's standard input behind the writer lock, held for a whole line so that the lines of
// concurrent writers never interleave.
struct Input {
    Input(const asio::any_io_executor& ex, std::optional<Stream> s) : lock(ex), stream(std::move(s)) {}
    AsyncMutex lock;
    std::optional<Stream> stream;
};

// Builds a GroupProcess around its streams and starts its readers.
struct Assembly {
    static std::shared_ptr<GroupProcess> assemble(asio::any_io_executor ex, std::int32_t pgid,
                                                  std::optional<Stream> in, Stream out, std::optional<Stream> err,
                                                  std::string carry, std::shared_ptr<ExitWatch> exit,
                                                  std::shared_ptr<OutputEnd> output_end, std::string runtime,
                                                  std::string label, std::shared_ptr<store::Store> store,
                                                  LineHandler on_line, std::shared_ptr<TaskGroup> tasks) {
        std::shared_ptr<GroupProcess> p(new GroupProcess());
        p->pgid_ = pgid;
        p->tasks_ = std::move(tasks);
        p->output_end_ = std::move(output_end);
        p->runtime_ = std::move(runtime);
        p->label_ = std::move(label);
        p->store_ = std::move(store);
        p->exit_ = std::move(exit);
        p->stdin_ = std::make_shared<Input>(ex, std::move(in));
        if (!on_line) on_line = [](std::string) {};
        start_readers(*p, Handback{std::move(out), std::move(carry), std::move(on_line)},
                      err ? std::optional<Handback>(Handback{std::move(*err), {}, {}}) : std::nullopt);
        return p;
    }

    static void start_readers(GroupProcess& p, Handback out, std::optional<Handback> err) {
        p.out_ = std::make_shared<Reader>(std::move(out.stream), std::move(out.pending), std::move(out.handler),
                                          p.runtime_, p.label_, p.output_end_);
        p.out_->start(p.tasks_.get());
        if (err) {
            p.err_ = std::make_shared<Reader>(std::move(err->stream), std::string(), nullptr, p.runtime_, p.label_);
            p.err_->start(p.tasks_.get());
        } else {
            p.err_ = nullptr;
        }
    }
};

namespace {

using ExitSender = watch::Sender<std::optional<std::string>>;

// Waits until the output reader reached the end of its stream (or went away).
awaitable<void> output_ended(watch::Receiver<bool> end) {
    for (;;) {
        const bool ended = *end.borrow_and_update();
        if (ended) co_return;
        const bool open = co_await end.changed();
        if (!open) co_return;
    }
}

// Tells the exit once the child's output was read to its end, so that a turn's last lines come
// before the exit; children of the child that keep the output open delay it by a bounded time.
awaitable<void> publish_exit(ExitSender& exit, watch::Receiver<bool> output_end, std::string text) {
    co_await (output_ended(std::move(output_end)) || sleep_for(kOutputAfterExit));
    exit.send(std::make_shared<const std::optional<std::string>>(std::move(text)));
}

// The exit task of a child this process started; the watch closes when it ends.
awaitable<void> watch_child(pid_t pid, ExitSender exit, watch::Receiver<bool> output_end) {
    auto status = co_await spawn::wait_pid(co_await asio::this_coro::executor, pid);
    std::string text;
    if (!status) text = "wait error: " + errno_text(status.error());
    else text = *status ? describe(**status) : "unknown";
    co_await publish_exit(exit, std::move(output_end), std::move(text));
}

// The exit task of a child taken up from a hand-over.
awaitable<void> watch_adopted(pid_t pid, ExitSender exit, watch::Receiver<bool> output_end) {
    auto status = co_await wait_exit(pid);
    // Named: see base/gcc12_await.hpp.
    std::string text = status ? describe(*status) : "unknown";
    co_await publish_exit(exit, std::move(output_end), std::move(text));
}

// A new exit watch whose sender goes to the exit task, and the output's end that it waits for.
struct ExitWiring {
    ExitSender sender;
    std::shared_ptr<ExitWatch> watch;
    std::shared_ptr<OutputEnd> output_end;
};
ExitWiring exit_watch() {
    ExitSender tx(std::make_shared<const std::optional<std::string>>());
    auto watch = std::make_shared<ExitWatch>(ExitWatch{tx.subscribe()});
    return {std::move(tx), std::move(watch), std::make_shared<OutputEnd>()};
}

// SIGTERM, checks every 100 ms within the grace, SIGKILL. With `reap_leader` the leader is
// also collected when it is this process's own child (a child the binary before an exec left
// behind), so that its zombie neither lingers nor keeps the group looking alive.
// Without `terminate` the group was sent SIGTERM already.
awaitable<void> end_group_checked(pid_t pgid, Millis grace, bool reap_leader, bool terminate = true) {
    auto gone = [&] {
        if (reap_leader) ::waitpid(pgid, nullptr, WNOHANG);
        return !group_alive(pgid);
    };
    if (terminate) signal_group(pgid, SIGTERM);
    auto checks = std::max<std::int64_t>(1, grace.count() / 100);
    for (std::int64_t i = 0; i < checks; ++i) {
        co_await sleep_for(Millis(100));
        if (gone()) co_return;
    }
    signal_group(pgid, SIGKILL);
    if (!reap_leader) co_return;
    for (int i = 0; i < 100 && !gone(); ++i) co_await sleep_for(Millis(10));
}

// The reader's answer to a hand-back request: the pipe, Closed when the reader went away
// without one, nothing when the limit passed first.
awaitable<std::optional<std::expected<Handback, oneshot::Closed>>> hand_back_within(
    oneshot::Receiver<Handback>& reply, Millis limit) {
    auto r = co_await (reply.recv() || sleep_for(limit));
    if (r.index() == 0) co_return std::get<0>(std::move(r));
    co_return std::nullopt;
}

bool parse_int(std::string_view s, std::int64_t& out) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty() || s.front() == '+') return false;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return ec == std::errc() && p == s.data() + s.size();
}

}  // namespace

// ---- GroupProcess ----

GroupProcess::~GroupProcess() = default;

namespace {

// Closes the child's input after a failed write: the child's exit is what the owner then sees,
// and later writes write nothing.
void close_input(Input& input) {
    error_code ignored;
    input.stream->close(ignored);
    input.stream.reset();
}

// Writes the rest of a line whose writer stopped waiting, then lets the next writer in.
awaitable<void> finish_line(std::shared_ptr<Input> input, std::string rest, AsyncMutex::Guard guard) {
    error_code ec;
    co_await asio::async_write(*input->stream, asio::buffer(rest), asio::redirect_error(use_awaitable, ec));
    if (ec) close_input(*input);
    guard.unlock();
}

}  // namespace

awaitable<void> GroupProcess::write_line(std::string_view text) {
    auto self = shared_from_this();
    std::string buf(text);
    if (buf.empty() || buf.back() != '\n') buf.push_back('\n');
    auto input = stdin_;
    auto guard = co_await input->lock.lock();
    if (!input->stream) co_return;
    error_code ec;
    std::size_t n =
        co_await asio::async_write(*input->stream, asio::buffer(buf), asio::redirect_error(use_awaitable, ec));
    if (ec == asio::error::operation_aborted) {
        // The caller stopped waiting (its wait was cancelled). Half a line would leave the
        // child's input unusable for good, so a begun line is finished by a task of its own,
        // which keeps the writer lock until then; a line not begun is simply not written.
        if (n > 0 && n < buf.size()) {
            buf.erase(0, n);
            auto ex = input->stream->get_executor();
            // Refused once the owner stopped: the child is being ended, its input no longer matters.
            (void)spawn_in(tasks_.get(), ex, finish_line(std::move(input), std::move(buf), std::move(guard)));
        }
        co_return;
    }
    if (ec) close_input(*input);
}

bool GroupProcess::has_exited() const { return exit_->receiver.borrow()->has_value(); }

std::optional<std::string> GroupProcess::exit_description() const { return *exit_->receiver.borrow(); }

awaitable<std::string> GroupProcess::exited() {
    auto receiver = exit_->receiver;
    while (true) {
        if (auto value = receiver.borrow_and_update(); *value) co_return **value;
        // The watch closed without a text.
        if (!co_await receiver.changed()) co_return "unknown";
    }
}

awaitable<std::optional<std::string>> GroupProcess::exited_within(Millis limit) {
    auto self = shared_from_this();
    auto r = co_await (exited() || sleep_for(limit));
    if (r.index() == 0) co_return std::get<0>(std::move(r));
    co_return std::nullopt;
}

awaitable<void> GroupProcess::stop(Millis grace) {
    auto self = shared_from_this();
    if (handed_) co_return;
    if (stopping_) {
        co_await exited();
        co_return;
    }
    stopping_ = true;
    if (has_exited()) {
        // The leader was already collected. Its id is signalled only while the group still has
        // members: an empty group's id may belong to an unrelated process by now.
        if (group_alive(pgid_)) co_await end_group(pgid_, grace);
    } else {
        signal_group(pgid_, SIGTERM);
        co_await exited_within(grace);
        // Members of the group may outlive the leader, or the leader ignored SIGTERM.
        if (group_alive(pgid_)) {
            signal_group(pgid_, SIGKILL);
            for (int i = 0; i < 100 && group_alive(pgid_); ++i) co_await sleep_for(Millis(10));
        }
    }
    if (store_) (void)store_->forget_process(pgid_);
}

awaitable<Result<HandedProcess>> GroupProcess::hand_off() {
    auto self = shared_from_this();
    const std::string name = "process " + std::to_string(pgid_);
    if (has_exited()) co_return fail(name + " has exited");
    auto out_reply = out_ ? out_->ask() : std::nullopt;
    if (!out_reply) co_return fail(name + "'s output is no longer read");
    auto err_reply = err_ ? err_->ask() : std::nullopt;

    auto out_answer = co_await hand_back_within(*out_reply, kHandBackWait);
    std::optional<Handback> err;
    if (err_reply) {
        auto err_answer = co_await hand_back_within(*err_reply, kHandBackWait);
        if (err_answer && *err_answer) err = std::move(**err_answer);
    }
    if (!out_answer || !*out_answer) {
        // The child stays ours: its error output is read again.
        if (err) {
            err_ = std::make_shared<Reader>(std::move(err->stream), std::string(), nullptr, runtime_, label_);
            err_->start(tasks_.get());
        }
        co_return fail(name + (out_answer ? "'s output ended" : "'s reader did not stop"));
    }
    std::optional<Handback> out = std::move(**out_answer);

    auto input = stdin_;
    std::optional<Stream> in;
    {
        auto guard = co_await input->lock.lock();
        in = std::move(input->stream);
        input->stream.reset();
    }

    // Duplicate everything first; the child counts as handed only once all duplicates exist.
    std::vector<posix::UniqueFd> dups;
    HandedProcess record;
    record.pgid = pgid_;
    Status duplicated;
    auto dup_into = [&](Stream& s, auto& slot) {
        if (!duplicated) return;
        auto d = posix::dup_for_exec(s.native_handle());
        if (!d) {
            duplicated = fail(std::move(d.error()));
            return;
        }
        dups.emplace_back(*d);
        slot = *d;
    };
    if (in) dup_into(*in, record.stdin_fd);
    dup_into(out->stream, record.stdout_fd);
    if (err) dup_into(err->stream, record.stderr_fd);
    if (!duplicated) {
        // Nothing was given away: close the duplicates and serve the child again.
        dups.clear();
        if (in) {
            auto guard = co_await input->lock.lock();
            input->stream = std::move(in);
        }
        Assembly::start_readers(*this, std::move(*out), std::move(err));
        co_return fail(std::move(duplicated.error()));
    }
    handed_ = true;
    for (auto& d : dups) d.release();
    record.carry = std::move(out->pending);
    // Our own ends close here; the duplicates stay open for the next binary.
    co_return record;
}

// ---- starting and taking up ----

awaitable<Result<std::shared_ptr<GroupProcess>>> spawn(asio::any_io_executor ex, Launch launch,
                                                       std::shared_ptr<store::Store> store, LineHandler on_line) {
    spawn::SpawnRequest request;
    request.program = launch.program;
    request.args = std::move(launch.args);
    if (!launch.cwd.empty()) request.cwd = launch.cwd;
    request.env = std::move(launch.env);
    // From the check to the exit task's start nothing waits, so the group cannot stop between.
    if (launch.tasks && launch.tasks->stopped()) co_return fail(kStopped);
    auto child = spawn::spawn(request);
    if (!child) co_return fail(std::move(child.error()));

    const pid_t pid = child->pid;
    auto exit = exit_watch();
    (void)spawn_in(launch.tasks.get(), ex,
                   watch_child(pid, std::move(exit.sender), exit.output_end->sender.subscribe()));
    auto recorded = store->record_process(pid, store::now_ms(), launch.runtime, launch.label, start_of(pid));
    auto proc = Assembly::assemble(ex, pid, Stream(ex, child->in.release()), Stream(ex, child->out.release()),
                                   Stream(ex, child->err.release()), {}, exit.watch, exit.output_end,
                                   std::move(launch.runtime), std::move(launch.label), store,
                                   recorded ? std::move(on_line) : LineHandler{}, std::move(launch.tasks));
    if (!recorded) {
        // A child without a record could never be found after a restart: end it now.
        co_await proc->stop(kEndGrace);
        co_return fail(std::move(recorded.error()));
    }
    co_return proc;
}

Result<std::shared_ptr<GroupProcess>> take_up(asio::any_io_executor ex, const HandedProcess& handed,
                                              std::string runtime, std::string label,
                                              std::shared_ptr<store::Store> store, LineHandler on_line,
                                              std::shared_ptr<TaskGroup> tasks) {
    if (tasks && tasks->stopped()) return fail(kStopped);
    // Checked in the order stdout, stderr, stdin; a failure closes what was taken so far.
    auto out_fd = posix::claim_handed(handed.stdout_fd);
    if (!out_fd) return fail(std::move(out_fd.error()));
    posix::UniqueFd out(*out_fd);
    posix::UniqueFd err, in;
    if (handed.stderr_fd) {
        auto fd = posix::claim_handed(*handed.stderr_fd);
        if (!fd) return fail(std::move(fd.error()));
        err.reset(*fd);
    }
    if (handed.stdin_fd) {
        auto fd = posix::claim_handed(*handed.stdin_fd);
        if (!fd) return fail(std::move(fd.error()));
        in.reset(*fd);
    }
    auto exit = exit_watch();
    (void)spawn_in(tasks.get(), ex,
                   watch_adopted(handed.pgid, std::move(exit.sender), exit.output_end->sender.subscribe()));
    std::optional<Stream> in_stream, err_stream;
    if (in) in_stream.emplace(ex, in.release());
    if (err) err_stream.emplace(ex, err.release());
    return Assembly::assemble(ex, handed.pgid, std::move(in_stream), Stream(ex, out.release()), std::move(err_stream),
                              handed.carry, exit.watch, exit.output_end, std::move(runtime), std::move(label),
                              std::move(store), std::move(on_line), std::move(tasks));
}

// ---- process groups ----

std::string describe(int status) {
    int low = status & 0x7f;
    if (low == 0) return std::to_string((status >> 8) & 0xff);
    switch (low) {
        case SIGHUP: return "SIGHUP";
        case SIGINT: return "SIGINT";
        case SIGKILL: return "SIGKILL";
        case SIGTERM: return "SIGTERM";
        case 0x7f: return "unknown";
        default: return "signal " + std::to_string(low);
    }
}

namespace {
// Ids that must never be signalled as a group: 0 and 1 would reach the station's own group or
// every process it may signal, and the station's own group would end the station.
bool signallable(pid_t pgid) { return pgid > 1 && pgid != ::getpgrp(); }
}  // namespace

bool group_alive(pid_t pgid) { return signallable(pgid) && (::kill(-pgid, 0) == 0 || errno == EPERM); }

int signal_group(pid_t pgid, int signal) {
    if (!signallable(pgid)) {
        errno = EINVAL;
        return -1;
    }
    return ::kill(-pgid, signal);
}

awaitable<void> end_group(pid_t pgid, Millis grace) { co_await end_group_checked(pgid, grace, false); }

awaitable<void> kill_group_after(pid_t pgid, Millis grace) { co_await end_group_checked(pgid, grace, false, false); }

awaitable<std::optional<int>> wait_exit(pid_t pid) {
    auto ex = co_await asio::this_coro::executor;
    while (true) {
        auto status = co_await spawn::wait_pid(ex, pid);
        if (status) co_return *status;
        co_await sleep_for(Millis(500));
    }
}

namespace {

bool plausible_pgid(std::int64_t pgid) { return pgid > 1 && pgid <= INT32_MAX; }

// A `ps` run that has not ended by then is killed and counts as one that could not be run.
constexpr Millis kPsLimit{10'000};

// The seconds of `ps -o etime=` output ([[DD-]HH:]MM:SS), nothing when it is not that form.
std::optional<std::int64_t> parse_elapsed(std::string_view text) {
    text = text::trim(text);
    std::int64_t days = 0;
    if (auto dash = text.find('-'); dash != std::string_view::npos) {
        if (!parse_int(text.substr(0, dash), days)) return std::nullopt;
        text.remove_prefix(dash + 1);
    }
    std::int64_t parts[3];
    std::size_t count = 0;
    while (true) {
        auto colon = text.find(':');
        if (count == 3 || !parse_int(text.substr(0, colon), parts[count])) return std::nullopt;
        ++count;
        if (colon == std::string_view::npos) break;
        text.remove_prefix(colon + 1);
    }
    if (count < 2) return std::nullopt;
    std::int64_t h = count == 3 ? parts[0] : 0, m = parts[count - 2], s = parts[count - 1];
    std::int64_t total = 0, t = 0;
    if (__builtin_mul_overflow(days, 86400, &total) || __builtin_mul_overflow(h, 3600, &t) ||
        __builtin_add_overflow(total, t, &total) || __builtin_mul_overflow(m, 60, &t) ||
        __builtin_add_overflow(total, t, &total) || __builtin_add_overflow(total, s, &total))
        return std::nullopt;
    return total;
}

}  // namespace

std::optional<store::ProcessStart> start_of(pid_t pid) {
    auto boot = proc::boot_id();
    auto stat = proc::read_stat(pid);
    if (!boot || !stat || stat->start_ticks > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return store::ProcessStart{std::move(*boot), static_cast<std::int64_t>(stat->start_ticks)};
}

Seen seen_now(pid_t pgid) {
    return Seen{.boot_id = proc::boot_id(), .leader = proc::read_stat(pgid), .group_alive = group_alive(pgid)};
}

bool ours_by_start(const store::ProcessStart& start, const Seen& seen) {
    if (seen.boot_id && *seen.boot_id != start.boot_id) return false;
    // The id names another process now: the group that was started has no member left, or the id
    // could not have been given anew.
    if (seen.boot_id && seen.leader && static_cast<std::int64_t>(seen.leader->start_ticks) != start.ticks)
        return false;
    return seen.group_alive;
}

std::optional<bool> start_agrees(std::string_view etime_output, std::int64_t started_at, std::int64_t now) {
    auto age = parse_elapsed(etime_output);
    if (!age) return std::nullopt;
    std::int64_t derived = now - *age * 1000;
    std::int64_t diff = derived > started_at ? derived - started_at : started_at - derived;
    return diff <= 4999;
}

namespace {

// The verdict on a plausible group from its leader's `ps -o etime=` text (none when ps could not
// be run).
bool ours_by_age(std::optional<std::string_view> etime, const store::ProcessRow& row, std::int64_t now) {
    if (etime && start_agrees(*etime, row.started_at, now) == false) return false;
    return group_alive(static_cast<pid_t>(row.pgid));
}

// The leaders one `ps` run of still_ours_now asks about at most.
constexpr std::size_t kLeadersPerPs = 256;

}  // namespace

awaitable<bool> still_ours(const store::ProcessRow& row) {
    if (!plausible_pgid(row.pgid)) co_return false;
    if (row.start) co_return ours_by_start(*row.start, seen_now(static_cast<pid_t>(row.pgid)));
    std::vector<std::string> args{"-o", "etime=", "-p", std::to_string(row.pgid)};
    auto out = co_await spawn::capture_output(co_await asio::this_coro::executor, "ps", std::move(args));
    const std::optional<std::string> etime = out ? std::optional(utf8::lossy(*out)) : std::nullopt;
    co_return ours_by_age(etime, row, store::now_ms());
}

std::vector<bool> still_ours_now(std::span<const store::ProcessRow> rows) {
    std::vector<bool> ours(rows.size(), false);
    std::vector<std::size_t> asked;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (!plausible_pgid(rows[i].pgid)) continue;
        if (rows[i].start) ours[i] = ours_by_start(*rows[i].start, seen_now(static_cast<pid_t>(rows[i].pgid)));
        else asked.push_back(i);
    }
    for (std::size_t from = 0; from < asked.size(); from += kLeadersPerPs) {
        const auto part = std::span(asked).subspan(from, std::min(kLeadersPerPs, asked.size() - from));
        std::string pids;
        for (std::size_t i : part) pids += (pids.empty() ? "" : ",") + std::to_string(rows[i].pgid);
        spawn::SpawnRequest request;
        request.program = "ps";
        request.args = {"-o", "pid=,etime=", "-p", pids};
        request.new_group = false;
        request.in = spawn::Stdio::null;
        request.err = spawn::Stdio::null;
        // ps exits with 1 when a leader is gone; the ones it lists are listed all the same.
        auto ran = spawn::run_blocking(request, kPsLimit);
        // Each listed leader's age by its pid; a leader not listed has the empty text, as a run
        // for it alone would give.
        std::map<std::int64_t, std::string, std::less<>> ages;
        if (ran) {
            const std::string text = utf8::lossy(ran->out);
            for (std::string_view rest = text; !rest.empty();) {
                const auto nl = rest.find('\n');
                std::string_view line = text::trim(rest.substr(0, nl));
                rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
                const auto blank = line.find(' ');
                std::int64_t pid = 0;
                if (blank == std::string_view::npos || !parse_int(line.substr(0, blank), pid)) continue;
                ages.insert_or_assign(pid, std::string(line.substr(blank + 1)));
            }
        }
        const std::int64_t now = store::now_ms();
        for (std::size_t i : part) {
            std::optional<std::string_view> etime;
            if (ran) {
                auto it = ages.find(rows[i].pgid);
                etime = it == ages.end() ? std::string_view() : std::string_view(it->second);
            }
            ours[i] = ours_by_age(etime, rows[i], now);
        }
    }
    return ours;
}

awaitable<Result<std::size_t>> reap_stale_groups(store::Store& store, const std::set<std::int32_t>& handed) {
    auto rows = store.list_processes();
    if (!rows) co_return fail(std::move(rows.error()));
    std::size_t count = 0;
    for (const auto& row : *rows) {
        if (row.runtime == "job" || (plausible_pgid(row.pgid) && handed.contains(static_cast<std::int32_t>(row.pgid))))
            continue;
        if (co_await still_ours(row)) {
            log::warn("reaping process group left by a previous run",
                      {{"pgid", std::to_string(row.pgid)}, {"label", row.label}});
            co_await end_group_checked(static_cast<pid_t>(row.pgid), kEndGrace, true);
            ++count;
        }
        if (auto s = store.forget_process(row.pgid); !s) co_return fail(std::move(s.error()));
    }
    co_return count;
}

// ---- the hand-over record ----

json::value HandedProcess::to_json() const {
    json::object o;
    o["pgid"] = pgid;
    o["stdin"] = stdin_fd ? json::value(*stdin_fd) : json::value(nullptr);
    o["stdout"] = stdout_fd;
    o["stderr"] = stderr_fd ? json::value(*stderr_fd) : json::value(nullptr);
    o["carry"] = base64::encode(carry);
    return o;
}

Result<HandedProcess> HandedProcess::from_json(const json::value& v) {
    const auto* o = v.if_object();
    if (!o) return fail("invalid type: expected struct HandedProcess");
    auto int32 = [](const json::value* x) -> std::optional<std::int32_t> {
        if (!x) return std::nullopt;
        if (auto i = x->if_int64(); i && *i >= INT32_MIN && *i <= INT32_MAX) return static_cast<std::int32_t>(*i);
        if (auto u = x->if_uint64(); u && *u <= INT32_MAX) return static_cast<std::int32_t>(*u);
        return std::nullopt;
    };
    HandedProcess h;
    auto pgid = int32(o->if_contains("pgid"));
    if (!pgid) return fail("HandedProcess: pgid must be a 32-bit integer");
    h.pgid = *pgid;
    auto out = int32(o->if_contains("stdout"));
    if (!out) return fail("HandedProcess: stdout must be a descriptor");
    h.stdout_fd = *out;
    for (auto [key, slot] : {std::pair{std::string_view("stdin"), &h.stdin_fd}, std::pair{std::string_view("stderr"), &h.stderr_fd}}) {
        const auto* x = o->if_contains(key);
        if (!x || x->is_null()) continue;
        auto fd = int32(x);
        if (!fd) return fail("HandedProcess: " + std::string(key) + " must be a descriptor or null");
        *slot = *fd;
    }
    if (const auto* c = o->if_contains("carry"); c && c->is_string()) {
        h.carry = base64::decode(c->get_string()).value_or("");
    }
    return h;
}

}  // namespace orvane::runtime::process
