#include "runtime/process.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/json/value.hpp>
#include <spdlog/spdlog.h>

#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstring>

#include "base/async_mutex.hpp"
#include "base/base64.hpp"
#include "base/log.hpp"
#include "base/oneshot.hpp"
#include "base/posix.hpp"
#include "base/spawn.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "base/watch.hpp"
#include "store.hpp"

namespace orvane::runtime::process {

namespace asio = boost::asio;
namespace json = boost::json;
using asio::awaitable;
using asio::use_awaitable;
using boost::system::error_code;
using Stream = asio::posix::stream_descriptor;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr std::size_t kReadSize = 65536;
// Unfinished lines longer than this are kept in pieces of about this size and joined once
// their end arrives, each piece freed as it is copied: a huge line costs its size about once.
constexpr std::size_t kLongPiece = 1 << 20;
constexpr std::size_t kStderrLogBytes = 2000;
constexpr Millis kHandBackWait{2000};
// The grace of a child that started but could not be recorded, and of reaped groups.
constexpr Millis kEndGrace{2000};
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

// Turns true once the standard output reader reached the end of its stream. The exit is told
// only after that, so that nothing the child wrote follows its exit.
struct OutputEnd {
    watch::Sender<bool> sender{std::make_shared<const bool>(false)};
};

// The child's standard input behind the writer lock, held for a whole line so that the lines of
// concurrent writers never interleave.
struct Input {
    Input(const asio::any_io_executor& ex, std::optional<Stream> s) : lock(ex), stream(std::move(s)) {}
    AsyncMutex lock;
    std::optional<Stream> stream;
};

// A piece of a long unfinished line, in pages of its own: freeing it gives the memory back to
// the system at once, where a freed heap block could stay with the process.
class Piece {
public:
    explicit Piece(std::string_view bytes) : size_(bytes.size()) {
        void* p = ::mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) throw std::bad_alloc();
        data_ = static_cast<char*>(p);
        std::memcpy(data_, bytes.data(), size_);
    }
    Piece(Piece&& o) noexcept : data_(std::exchange(o.data_, nullptr)), size_(std::exchange(o.size_, 0)) {}
    Piece& operator=(Piece&&) = delete;
    ~Piece() { release(); }
    std::string_view view() const { return {data_, size_}; }
    void release() {
        if (data_) ::munmap(data_, size_);
        data_ = nullptr;
        size_ = 0;
    }

private:
    char* data_ = nullptr;
    std::size_t size_ = 0;
};

// What a reader gives back when asked to stop: its pipe, the bytes it read but did not
// deliver, and its line handler (kept so that a failed hand-over can serve the child again).
struct Handback {
    Stream stream;
    std::string pending;
    LineHandler handler;
};

// One reader task: cuts a pipe's bytes into lines and hands them to the handler (standard
// output) or to the log (standard error).
class Reader : public std::enable_shared_from_this<Reader> {
public:
    // With a handler the reader serves standard output, without one standard error.
    // `end` is told when the stream ends (standard output only).
    Reader(Stream stream, std::string pending, LineHandler handler, std::string runtime, std::string label,
           std::shared_ptr<OutputEnd> end = nullptr)
        : stream_(std::move(stream)),
          pending_(std::move(pending)),
          output_(static_cast<bool>(handler)),
          handler_(std::move(handler)),
          runtime_(std::move(runtime)),
          label_(std::move(label)),
          end_(std::move(end)) {}

    void start() {
        asio::co_spawn(stream_.get_executor(), [self = shared_from_this()] { return self->run(); }, asio::detached);
    }

    // Asks the reader to stop and give its pipe back; nothing when it was asked before or ended.
    // A reader that goes away without answering closes the reply.
    std::optional<oneshot::Receiver<Handback>> ask() {
        if (ended_ || asked_) return std::nullopt;
        asked_ = true;
        auto [tx, rx] = oneshot::channel<Handback>(stream_.get_executor());
        request_.emplace(std::move(tx));
        error_code ec;
        stream_.cancel(ec);
        return std::move(rx);
    }

private:
    awaitable<void> run() {
        auto self = shared_from_this();
        deliver_lines();
        while (true) {
            if (request_) co_return give_back();
            // Reads go straight behind the pending bytes (up to 64 KiB at a time), so that every
            // byte is copied once more only when its line is handed out.
            const std::size_t before = pending_.size();
            pending_.resize_and_overwrite(before + kReadSize, [](char*, std::size_t n) { return n; });
            error_code ec;
            std::size_t n = co_await stream_.async_read_some(asio::buffer(pending_.data() + before, kReadSize),
                                                              asio::redirect_error(use_awaitable, ec));
            pending_.resize(before + n);
            // A hand-back wins over a read that completed at the same time: the bytes are carried.
            if (request_) co_return give_back();
            if (n > 0) deliver_lines();
            if (ec) co_return finish();
        }
    }

    void give_back() {
        ended_ = true;
        auto reply = std::move(*request_);
        request_.reset();
        // When the asker has gone, the pipe closes with the unsent reply.
        reply.send(Handback{std::move(stream_), take_long_line(pending_.size()), std::move(handler_)});
    }

    void finish() {
        // The rest after the last line end is the last line, with no byte removed.
        if (!pending_.empty() || !pieces_.empty()) emit(take_long_line(pending_.size()));
        // The buffer goes with the stream: owners keep ended children's records for a long time.
        std::string().swap(pending_);
        pieces_.clear();
        handler_ = nullptr;
        error_code ec;
        stream_.close(ec);
        ended_ = true;
        if (end_) end_->sender.send(std::make_shared<const bool>(true));
    }

    // `ascii`: the line is known to be ASCII, so it needs no check.
    void emit(std::string_view line, bool ascii = false) {
        if (!output_) log_line(line);
        else if (ascii) handler_(std::string(line));
        else handler_(utf8::lossy(line));
    }
    void emit(std::string&& line) {
        if (!output_) return log_line(line);
        if (utf8::valid(line)) handler_(std::move(line));
        else handler_(utf8::lossy(line));
    }

    void log_line(std::string_view line) {
        if (!spdlog::default_logger_raw()->should_log(spdlog::level::debug)) return;
        // Enough raw bytes to decide every character that can land in the first 2,000 bytes.
        std::string text = utf8::lossy(line.substr(0, kStderrLogBytes + 4));
        if (text.size() > kStderrLogBytes) {
            std::size_t cut = kStderrLogBytes;
            while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
            text.resize(cut);
        }
        log::debug("runtime stderr", {{"runtime", runtime_}, {"label", label_}, {"line", text}});
    }

    // Delivers every complete line in the pending bytes; the rest moves to the front.
    void deliver_lines() {
        // How far the pending bytes are known to be ASCII, checked in long runs rather than
        // line by line.
        ascii_end_ += utf8::ascii_prefix(std::string_view(pending_).substr(ascii_end_));
        std::size_t start = 0;
        std::size_t from = scanned_;
        while (from < pending_.size()) {
            const char* data = pending_.data();
            auto* nl = static_cast<const char*>(std::memchr(data + from, '\n', pending_.size() - from));
            if (!nl) break;
            std::size_t at = static_cast<std::size_t>(nl - data);
            if (!pieces_.empty()) {
                // The end of a long line: its pieces, then what stands before this line end.
                std::string line = take_long_line(at);
                if (!line.empty() && line.back() == '\r') line.pop_back();
                emit(std::move(line));
            } else {
                std::size_t end = at;
                if (end > start && data[end - 1] == '\r') --end;
                emit(std::string_view(data + start, end - start), at <= ascii_end_);
            }
            start = from = at + 1;
        }
        if (start > 0) pending_.erase(0, start);
        ascii_end_ = ascii_end_ > start ? ascii_end_ - start : 0;
        if (pending_.size() >= kLongPiece) {
            // No line end in it: the unfinished line grows by pieces, not by copying itself.
            pieces_.emplace_back(pending_);
            pending_.clear();
            ascii_end_ = 0;
        }
        scanned_ = pending_.size();
    }

    // The long line's pieces and the first `n` pending bytes joined; each piece is freed once
    // copied, so the line and its pieces are never both whole in memory.
    std::string take_long_line(std::size_t n) {
        if (pieces_.empty()) return n == pending_.size() ? std::move(pending_) : pending_.substr(0, n);
        std::size_t total = n;
        for (const auto& p : pieces_) total += p.view().size();
        std::string line;
        line.reserve(total);
        for (auto& p : pieces_) {
            line += p.view();
            p.release();
        }
        pieces_.clear();
        line.append(pending_, 0, n);
        return line;
    }

    Stream stream_;
    std::string pending_;
    std::vector<Piece> pieces_;        // the start of a long unfinished line
    std::size_t scanned_ = 0;          // no line end before this offset of pending_
    std::size_t ascii_end_ = 0;        // the pending bytes before this offset are ASCII
    bool output_;
    LineHandler handler_;
    std::string runtime_, label_;
    std::optional<oneshot::Sender<Handback>> request_;
    bool asked_ = false;
    bool ended_ = false;
    std::shared_ptr<OutputEnd> end_;
};

// Builds a GroupProcess around its streams and starts its readers.
struct Assembly {
    static std::shared_ptr<GroupProcess> assemble(asio::any_io_executor ex, std::int32_t pgid,
                                                  std::optional<Stream> in, Stream out, std::optional<Stream> err,
                                                  std::string carry, std::shared_ptr<ExitWatch> exit,
                                                  std::shared_ptr<OutputEnd> output_end, std::string runtime,
                                                  std::string label, std::shared_ptr<store::Store> store,
                                                  LineHandler on_line) {
        std::shared_ptr<GroupProcess> p(new GroupProcess());
        p->pgid_ = pgid;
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
        p.out_->start();
        if (err) {
            p.err_ = std::make_shared<Reader>(std::move(err->stream), std::string(), nullptr, p.runtime_, p.label_);
            p.err_->start();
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
    // Named: GCC 12 may destroy a temporary made inside a co_await expression twice.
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
awaitable<void> end_group_checked(pid_t pgid, Millis grace, bool reap_leader) {
    auto gone = [&] {
        if (reap_leader) ::waitpid(pgid, nullptr, WNOHANG);
        return !group_alive(pgid);
    };
    signal_group(pgid, SIGTERM);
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
            asio::co_spawn(ex, finish_line(std::move(input), std::move(buf), std::move(guard)), asio::detached);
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
            err_->start();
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
    auto child = spawn::spawn(request);
    if (!child) co_return fail(std::move(child.error()));

    const pid_t pid = child->pid;
    auto exit = exit_watch();
    asio::co_spawn(ex, watch_child(pid, std::move(exit.sender), exit.output_end->sender.subscribe()), asio::detached);
    auto recorded = store->record_process(pid, store::now_ms(), launch.runtime, launch.label);
    auto proc = Assembly::assemble(ex, pid, Stream(ex, child->in.release()), Stream(ex, child->out.release()),
                                   Stream(ex, child->err.release()), {}, exit.watch, exit.output_end,
                                   std::move(launch.runtime), std::move(launch.label), store,
                                   recorded ? std::move(on_line) : LineHandler{});
    if (!recorded) {
        // A child without a record could never be found after a restart: end it now.
        co_await proc->stop(kEndGrace);
        co_return fail(std::move(recorded.error()));
    }
    co_return proc;
}

Result<std::shared_ptr<GroupProcess>> take_up(asio::any_io_executor ex, const HandedProcess& handed,
                                              std::string runtime, std::string label,
                                              std::shared_ptr<store::Store> store, LineHandler on_line) {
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
    asio::co_spawn(ex, watch_adopted(handed.pgid, std::move(exit.sender), exit.output_end->sender.subscribe()),
                   asio::detached);
    std::optional<Stream> in_stream, err_stream;
    if (in) in_stream.emplace(ex, in.release());
    if (err) err_stream.emplace(ex, err.release());
    return Assembly::assemble(ex, handed.pgid, std::move(in_stream), Stream(ex, out.release()), std::move(err_stream),
                              handed.carry, exit.watch, exit.output_end, std::move(runtime), std::move(label),
                              std::move(store), std::move(on_line));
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

std::optional<bool> start_agrees(std::string_view etime_output, std::int64_t started_at, std::int64_t now) {
    auto age = parse_elapsed(etime_output);
    if (!age) return std::nullopt;
    std::int64_t derived = now - *age * 1000;
    std::int64_t diff = derived > started_at ? derived - started_at : started_at - derived;
    return diff <= 4999;
}

awaitable<bool> still_ours(const store::ProcessRow& row) {
    if (!plausible_pgid(row.pgid)) co_return false;
    const auto pgid = static_cast<pid_t>(row.pgid);
    const std::int64_t started_at = row.started_at;
    std::vector<std::string> args{"-o", "etime=", "-p", std::to_string(pgid)};
    auto out = co_await spawn::capture_output(co_await asio::this_coro::executor, "ps", std::move(args));
    if (out && start_agrees(utf8::lossy(*out), started_at, store::now_ms()) == false) co_return false;
    co_return group_alive(pgid);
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
