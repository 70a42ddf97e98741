#include "login.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/json/value.hpp>

#include "base/async_mutex.hpp"
#include "base/blocking.hpp"
#include "base/clock.hpp"
#include "base/files.hpp"
#include "base/log.hpp"
#include "base/spawn.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "config.hpp"
#include "data_dir.hpp"
#include "runtime/process.hpp"
#include "runtime/runtime.hpp"
#include "unicode.hpp"

namespace orvane::login {

namespace asio = boost::asio;
namespace bj = boost::json;
namespace fs = std::filesystem;
using asio::awaitable;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr std::string_view kOpener = "#!/bin/sh\nexit 0\n";
constexpr std::size_t kFailureChars = 600;
constexpr std::size_t kFailureLines = 4;
constexpr std::size_t kReadChunk = 4096;
constexpr std::string_view kLimitText = "15 分钟内没有完成登录，已取消。";
constexpr std::string_view kNoRun = "无法运行登录命令：";
constexpr std::string_view kControlInCode = "授权码里有换行或其他控制字符，请只粘贴授权码本身";

bool space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }
bool token_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}
bool upper_or_digit(char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

// The system's own text of a failure to start, without our prefix.
std::string system_text(const Error& e) {
    if (e.errnum() != 0 && e.chain().size() > 1) return e.chain().back();
    return e.full();
}

bj::value optional_text(const std::optional<std::string>& s) { return s ? bj::value(*s) : bj::value(nullptr); }

}  // namespace

std::string_view state_name(LoginState state) {
    switch (state) {
        case LoginState::starting: return "starting";
        case LoginState::needs_code: return "needs_code";
        case LoginState::needs_approval: return "needs_approval";
        case LoginState::verifying: return "verifying";
        case LoginState::done: return "done";
        case LoginState::failed: return "failed";
        case LoginState::cancelled: return "cancelled";
    }
    return "failed";
}

bj::value LoginJob::serialize() const {
    bj::object o;
    o["profile"] = profile;
    o["runtime"] = name(runtime);
    o["state"] = state_name(state);
    o["url"] = optional_text(url);
    o["userCode"] = optional_text(user_code);
    o["error"] = optional_text(error);
    o["startedAt"] = started_at;
    o["expiresAt"] = expires_at;
    return o;
}

const std::string& LoginCommands::of(RuntimeKind runtime) const {
    return *runtime::ByKind<const std::string*>(&claude, &codex)[runtime];
}

// ---- The output scan ----

OutputScan::OutputScan(RuntimeKind runtime) : reader_(runtime::row(runtime).login_output) {}

void OutputScan::append(std::string_view text) {
    for (char c : text) take(c);
    // Keep the last characters only; each byte leaves once, so trimming is linear too.
    while (chars_ > kOutputChars) {
        ++front_;
        while (front_ < text_.size() && (static_cast<unsigned char>(text_[front_]) & 0xC0) == 0x80) ++front_;
        --chars_;
    }
    if (front_ > 2 * kOutputChars * 4) {
        text_.erase(0, front_);
        front_ = 0;
    }
    const std::uint64_t start = window_start();
    while (!addresses_.empty() && addresses_.front().from < start) addresses_.pop_front();
    while (!codes_.empty() && codes_.front().from < start) codes_.pop_front();
}

bool OutputScan::ends_with(std::string_view s) const {
    return text_.size() >= s.size() && std::string_view(text_).substr(text_.size() - s.size()) == s;
}

std::string_view OutputScan::slice(std::uint64_t from, std::uint64_t to) const {
    const std::uint64_t base = total_ - text_.size();
    if (from < base || to < from || to > total_) return {};
    return std::string_view(text_).substr(static_cast<std::size_t>(from - base), static_cast<std::size_t>(to - from));
}

void OutputScan::take(char c) {
    if (space(c)) close_word();
    if (reader_ == runtime::LoginOutput::device_code) {
        if (!token_char(c)) {
            if (token_) close_piece();
            token_.reset();
        } else if (!token_) {
            token_ = Token{.piece_start = total_};
        }
    }
    text_.push_back(c);
    ++total_;
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++chars_;

    if (reader_ == runtime::LoginOutput::paste_code && (c == 'e' || c == 'E')) {
        constexpr std::string_view kPaste = "paste code";
        if (text_.size() >= kPaste.size()) {
            bool same = true;
            for (std::size_t i = 0; i < kPaste.size() && same; ++i)
                same = ascii_lower(text_[text_.size() - kPaste.size() + i]) == kPaste[i];
            if (same) paste_ = total_ - kPaste.size();
        }
    }
    if (token_) {
        if (c == '-') {
            close_piece();
            token_->piece_start = total_;
            token_->piece_len = 0;
            token_->piece_upper = true;
        } else {
            ++token_->piece_len;
            token_->piece_upper = token_->piece_upper && upper_or_digit(c);
        }
    }
    if (space(c)) return;

    if (!word_) word_ = Word{.start = total_ - 1};
    Word& w = *word_;
    w.last = c;
    if (!w.https) {
        if (c == '/' && ends_with("https://") && total_ - 8 >= w.start) w.https = total_ - 8;
        return;
    }
    const std::uint64_t from = *w.https;
    if (reader_ == runtime::LoginOutput::paste_code) {
        constexpr std::string_view kAuthorize = "/oauth/authorize?";
        if (!w.authorize && c == '?' && ends_with(kAuthorize) && total_ - kAuthorize.size() >= from + 8)
            w.authorize = true;
        return;
    }
    if (total_ - from == kCodexDeviceOrigin.size()) w.origin = slice(from, total_) == kCodexDeviceOrigin;
    constexpr std::string_view kDevice = "device";
    if (!w.device && c == 'e' && ends_with(kDevice) && total_ - kDevice.size() >= from + 8) w.device = true;
}

void OutputScan::close_word() {
    if (!word_) return;
    if (auto a = address_of(*word_, total_)) addresses_.push_back(*a);
    word_.reset();
}

void OutputScan::close_piece() {
    Token& t = *token_;
    if (!t.found && t.prev_len == 4 && t.prev_upper && t.piece_len >= 4 && t.piece_len <= 6 && t.piece_upper) {
        codes_.push_back(Code{t.prev_start, t.prev_len, t.piece_len});
        t.found = true;
    }
    t.prev_len = t.piece_len;
    t.prev_upper = t.piece_upper;
    t.prev_start = t.piece_start;
}

std::optional<OutputScan::Address> OutputScan::address_of(const Word& w, std::uint64_t end) const {
    if (!w.https) return std::nullopt;
    if (reader_ == runtime::LoginOutput::paste_code) {
        if (!w.authorize || w.last == '?') return std::nullopt;
    } else if (!w.origin || !w.device || end - *w.https < kCodexDeviceOrigin.size()) {
        return std::nullopt;
    }
    return Address{*w.https, end};
}

std::optional<OutputScan::Code> OutputScan::code_of_open() const {
    if (!token_ || token_->found) return std::nullopt;
    const Token& t = *token_;
    if (t.prev_len == 4 && t.prev_upper && t.piece_len >= 4 && t.piece_len <= 6 && t.piece_upper)
        return Code{t.prev_start, t.prev_len, t.piece_len};
    return std::nullopt;
}

std::optional<OutputScan::Found> OutputScan::found() const {
    const std::uint64_t start = window_start();
    std::optional<Address> address;
    if (!addresses_.empty()) {
        address = addresses_.front();
    } else if (word_) {
        if (auto open = address_of(*word_, total_); open && open->from >= start) address = open;
    }
    if (!address) return std::nullopt;
    Found found{.url = std::string(slice(address->from, address->to)), .user_code = std::nullopt};
    if (reader_ == runtime::LoginOutput::paste_code) {
        if (!paste_ || *paste_ < start) return std::nullopt;
        return found;
    }
    std::optional<Code> code;
    if (!codes_.empty()) code = codes_.front();
    else if (auto open = code_of_open(); open && open->from >= start) code = open;
    if (!code) return std::nullopt;
    found.user_code = std::string(slice(code->from, code->from + code->a)) + "-" +
                      std::string(slice(code->from + code->a + 1, code->from + code->a + 1 + code->b));
    return found;
}

// ---- Texts ----

std::string strip_escapes(std::string_view chunk) {
    std::string out;
    out.reserve(chunk.size());
    for (std::size_t i = 0; i < chunk.size();) {
        if (chunk[i] != '\x1b') {
            out.push_back(chunk[i++]);
            continue;
        }
        if (i + 1 >= chunk.size()) break;
        if (chunk[i + 1] != '[') {
            out.push_back(chunk[i++]);
            continue;
        }
        std::size_t j = i + 2;
        while (j < chunk.size() && ((chunk[j] >= '0' && chunk[j] <= '9') || chunk[j] == ';' || chunk[j] == '?')) ++j;
        // The final character goes too, whatever it is.
        i = j + 1;
    }
    return out;
}

std::string failure_text(std::string_view output) {
    std::string_view rest = text::trim(output);
    std::vector<std::string_view> lines;
    while (!rest.empty()) {
        auto nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (!text::trim(line).empty()) lines.push_back(line);
    }
    std::string joined;
    const std::size_t first = lines.size() > kFailureLines ? lines.size() - kFailureLines : 0;
    for (std::size_t i = first; i < lines.size(); ++i) {
        if (i > first) joined += '\n';
        joined += lines[i];
    }
    return std::string(utf8::first_chars(joined, kFailureChars));
}

std::string exit_text(std::string_view x) { return "登录命令退出（" + std::string(x) + "）"; }

// ---- The manager ----

struct LoginManager::CodeEntry {
    explicit CodeEntry(const asio::any_io_executor& ex) : mutex(ex) {}
    AsyncMutex mutex;
    std::optional<asio::posix::stream_descriptor> in;
};

// Ends a job's time limit early: the limit waits on this timer beside its sleep.
struct Abort {
    explicit Abort(const asio::any_io_executor& ex) : timer(ex, asio::steady_timer::time_point::max()) {}
    asio::steady_timer timer;
};

struct LoginManager::Running {
    explicit Running(RuntimeKind runtime) : scan(runtime) {}
    LoginJob job;
    OutputScan scan;
    std::optional<pid_t> pid;
    std::shared_ptr<CodeEntry> code;
    std::shared_ptr<Abort> abort;
    std::uint64_t serial = 0;
    // Set when the command was seen to exit (the waiter decided), and as soon as it was reaped:
    // a reaped process id may name another process by now, which must get no signal.
    bool exited = false;
    std::shared_ptr<std::atomic<bool>> reaped = std::make_shared<std::atomic<bool>>(false);
};

namespace {

awaitable<void> read_stream(std::weak_ptr<LoginManager> weak, std::string profile, std::uint64_t serial,
                            asio::posix::stream_descriptor& from) {
    co_await asio::this_coro::throw_if_cancelled(false);
    char buf[kReadChunk];
    for (;;) {
        boost::system::error_code ec;
        std::size_t n = co_await from.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
        if (n > 0) {
            auto manager = weak.lock();
            if (!manager) co_return;
            manager->read_output(profile, serial, std::string_view(buf, n));
        }
        if (ec) co_return;
    }
}

awaitable<Result<std::optional<int>>> reap(pid_t pid, std::shared_ptr<std::atomic<bool>> reaped) {
    auto status = co_await spawn::wait_pid(co_await asio::this_coro::executor, pid);
    reaped->store(true);
    co_return status;
}

awaitable<void> wait_abort(std::shared_ptr<Abort> abort) {
    boost::system::error_code ec;
    co_await abort->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

}  // namespace

std::shared_ptr<LoginManager> LoginManager::create(asio::any_io_executor executor, asio::thread_pool& pool,
                                                   fs::path data_dir, LoginCommands commands, Options options) {
    return std::shared_ptr<LoginManager>(
        new LoginManager(std::move(executor), pool, std::move(data_dir), std::move(commands), std::move(options)));
}

LoginManager::LoginManager(asio::any_io_executor executor, asio::thread_pool& pool, fs::path data_dir,
                           LoginCommands commands, Options options)
    : executor_(executor),
      pool_(pool),
      no_browser_(data_dir::Layout{std::move(data_dir)}.run().no_browser()),
      commands_(std::move(commands)),
      options_(std::move(options)),
      tasks_(executor, "logins"),
      ends_(executor, "login ends") {}

LoginManager::~LoginManager() = default;

std::int64_t LoginManager::now_ms() const { return options_.now ? options_.now() : clock::now_ms(); }

std::optional<LoginJob> LoginManager::get(std::string_view profile) const {
    if (auto it = running_.find(profile); it != running_.end()) return it->second->job;
    if (auto it = ended_.find(profile); it != ended_.end()) return it->second;
    return std::nullopt;
}

void LoginManager::emit(std::string_view profile) { changes_.send(std::string(profile)); }

std::unique_ptr<broadcast::Broadcast<std::string>::Receiver> LoginManager::subscribe(const asio::any_io_executor& executor) {
    return changes_.subscribe(executor);
}

void LoginManager::ended(LoginJob job) {
    std::string profile = job.profile;
    ended_.insert_or_assign(std::move(profile), std::move(job));
}

void LoginManager::finish(std::string_view profile, LoginState state, std::optional<std::string> error) {
    auto it = running_.find(profile);
    if (it == running_.end()) return;
    std::unique_ptr<Running> running = std::move(it->second);
    running_.erase(it);
    if (running->abort) asio::post(executor_, [abort = running->abort] { abort->timer.cancel(); });
    // The command leads a group of its own: what it started ends with it, SIGKILL after the grace
    // for whatever ignores SIGTERM.
    // SIGTERM at once, before the command's input closes below: a command that sees its input end
    // first would take that for an answer.
    if (!running->exited && !running->reaped->load() && running->pid) {
        runtime::process::signal_group(*running->pid, SIGTERM);
        ends_.spawn(runtime::process::kill_group_after(*running->pid, options_.end_grace));
    }
    LoginJob job = running->job;
    job.state = state;
    job.error = std::move(error);
    ended(job);
    log::info("login ended",
              {{"profile", job.profile}, {"state", state_name(state)}, {"error", job.error.value_or("")}});
    emit(job.profile);
}

void LoginManager::cancel(std::string_view profile) { finish(profile, LoginState::cancelled, std::nullopt); }

awaitable<void> LoginManager::command_ended(std::string profile, std::chrono::milliseconds limit) {
    auto it = exits_.find(profile);
    if (it == exits_.end()) co_return;
    auto ended = [](watch::Receiver<bool> rx) -> awaitable<void> {
        while (!*rx.borrow_and_update())
            if (!co_await rx.changed()) co_return;
    };
    co_await (ended(it->second->subscribe()) || options_.time.sleep(limit));
}

void LoginManager::stop_all() {
    std::vector<std::string> ids;
    for (const auto& [id, running] : running_) ids.push_back(id);
    for (const auto& id : ids) cancel(id);
}

void LoginManager::fail_if_current(std::string_view profile, std::uint64_t serial, std::string error) {
    auto it = running_.find(profile);
    if (it == running_.end() || it->second->serial != serial) return;
    finish(profile, LoginState::failed, std::move(error));
}

void LoginManager::read_output(std::string_view profile, std::uint64_t serial, std::string_view chunk) {
    auto it = running_.find(profile);
    if (it == running_.end() || it->second->serial != serial) return;
    Running& r = *it->second;
    r.scan.append(strip_escapes(utf8::lossy(chunk)));
    if (r.job.state != LoginState::starting) return;
    auto found = r.scan.found();
    if (!found) return;
    r.job.url = std::move(found->url);
    if (found->user_code) r.job.user_code = std::move(found->user_code);
    r.job.state = found->user_code ? LoginState::needs_approval : LoginState::needs_code;
    emit(profile);
}

awaitable<Result<LoginJob>> LoginManager::start(config::Profile profile) {
    cancel(profile.id);
    if (auto it = ended_.find(profile.id); it != ended_.end()) ended_.erase(it);
    const RuntimeKind runtime = profile.runtime;
    auto prepare = [home = profile.home, dir = no_browser_, runtime, keychain = options_.keychain]() -> Result<profiles::Env> {
        if (auto made = files::create_dirs(home, 0777); !made) return fail(std::move(made.error()));
        if (auto made = files::create_dirs(dir, 0777); !made) return fail(std::move(made.error()));
        for (const char* name : {"open", "xdg-open"}) {
            // Replaced whole: a login command of another profile may be running the old one.
            const fs::path opener = dir / name;
            if (auto written = files::write_atomic(opener, kOpener, {.mode = 0755}); !written)
                return fail(std::move(written.error()));
            if (::chmod(opener.c_str(), 0755) != 0) return fail_os(errno, "making " + opener.string() + " runnable");
        }
        static constexpr std::string_view kReserved[] = {"ANTHROPIC_API_KEY", "ANTHROPIC_AUTH_TOKEN",
                                                         "ANTHROPIC_BASE_URL", "CLAUDE_CONFIG_DIR",
                                                         "CLAUDECODE",        "CLAUDE_CODE_ENTRYPOINT",
                                                         "CODEX_HOME",        "OPENAI_API_KEY"};
        profiles::Env env = runtime::clean_env(kReserved);
        std::string path = env.contains("PATH") ? env.find("PATH")->second : std::string();
        env.insert_or_assign("PATH", dir.string() + ":" + path);
        env.insert_or_assign("BROWSER", (dir / "open").string());
        const auto& row = runtime::row(runtime);
        env.insert_or_assign(std::string(row.home_variable), home.string());
        if (row.keychain_login) no_keychain::file_credentials(keychain, env);
        return env;
    };
    auto env = co_await offload(pool_, std::move(prepare));
    if (!env) co_return fail(std::move(env.error()));

    LoginJob job;
    job.profile = profile.id;
    job.runtime = runtime;
    job.started_at = now_ms();
    job.expires_at = job.started_at + 900'000;
    const std::uint64_t serial = ++serials_;

    spawn::SpawnRequest request;
    request.program = commands_.of(runtime);
    request.args.assign(runtime::row(runtime).login_args.begin(), runtime::row(runtime).login_args.end());
    request.cwd = profile.home;
    request.env = std::move(*env);
    // Its own group, so that an end reaches whatever the command started.
    request.new_group = true;
    auto child = spawn::spawn(request);
    if (!child) {
        job.state = LoginState::failed;
        job.error = std::string(kNoRun) + system_text(child.error());
        ended(job);
        emit(job.profile);
        co_return job;
    }

    auto running = std::make_unique<Running>(runtime);
    running->job = job;
    running->pid = child->pid;
    running->serial = serial;
    running->code = std::make_shared<CodeEntry>(executor_);
    running->code->in.emplace(executor_, child->in.release());
    running->abort = std::make_shared<Abort>(executor_);
    auto reaped = running->reaped;
    auto abort = running->abort;
    running_.insert_or_assign(profile.id, std::move(running));
    auto gone = std::make_shared<watch::Sender<bool>>(std::make_shared<const bool>(false));
    exits_.insert_or_assign(profile.id, gone);

    std::weak_ptr<LoginManager> weak = weak_from_this();
    auto limit = [](std::weak_ptr<LoginManager> weak, std::string profile, std::uint64_t serial,
                    std::shared_ptr<Abort> abort, SteadyTime time, std::chrono::milliseconds limit) -> awaitable<void> {
        auto first = co_await (time.sleep(limit) || wait_abort(abort));
        // A stop of the group ends the sleep too: that is no time limit passing.
        if (first.index() != 0 || (co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none)
            co_return;
        if (auto manager = weak.lock()) manager->fail_if_current(profile, serial, std::string(kLimitText));
    };
    tasks_.spawn(limit(weak, profile.id, serial, abort, options_.time, options_.limit));

    auto follow = [](std::weak_ptr<LoginManager> weak, std::string profile, std::uint64_t serial, pid_t pid,
                     int out_fd, int err_fd, std::shared_ptr<std::atomic<bool>> reaped,
                     std::shared_ptr<watch::Sender<bool>> gone) -> awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        asio::posix::stream_descriptor out(ex, out_fd), err(ex, err_fd);
        // The exit, then the end of both outputs, so that all output has been read.
        auto status = co_await (reap(pid, reaped) && (read_stream(weak, profile, serial, out) &&
                                                      read_stream(weak, profile, serial, err)));
        gone->send(std::make_shared<const bool>(true));
        auto manager = weak.lock();
        if (!manager) co_return;
        manager->exited(profile, serial, std::move(status));
    };
    tasks_.spawn(follow(weak, profile.id, serial, child->pid, child->out.release(), child->err.release(), reaped,
                        std::move(gone)));

    log::info("login started", {{"profile", job.profile}, {"runtime", name(runtime)}});
    emit(job.profile);
    co_return job;
}

void LoginManager::exited(std::string_view profile, std::uint64_t serial, Result<std::optional<int>> status) {
    std::string output;
    {
        auto it = running_.find(profile);
        if (it == running_.end() || it->second->serial != serial) return;
        it->second->exited = true;
        output = it->second->scan.output();
    }
    if (!status || !*status) {
        std::string why = status ? std::string("the command was reaped elsewhere") : system_text(status.error());
        finish(profile, LoginState::failed, std::string(kNoRun) + why);
        return;
    }
    const int ws = **status;
    if (WIFEXITED(ws) && WEXITSTATUS(ws) == 0) {
        finish(profile, LoginState::done, std::nullopt);
        return;
    }
    std::string error = failure_text(output);
    if (error.empty()) error = exit_text(WIFEXITED(ws) ? std::to_string(WEXITSTATUS(ws)) : std::string("signal"));
    finish(profile, LoginState::failed, std::move(error));
}

awaitable<Result<LoginJob>> LoginManager::send_code(std::string profile, std::string code) {
    std::shared_ptr<CodeEntry> entry;
    LoginJob job;
    std::string trimmed;
    {
        auto it = running_.find(profile);
        if (it == running_.end() || it->second->job.state != LoginState::needs_code)
            co_return fail("这个账号没有在等授权码");
        trimmed = std::string(text::trim(code));
        if (trimmed.empty()) co_return fail("授权码是空的");
        for (std::size_t at = 0; at < trimmed.size();)
            if (unicode::control(unicode::next(trimmed, at))) co_return fail(std::string(kControlInCode));
        it->second->job.state = LoginState::verifying;
        job = it->second->job;
        entry = it->second->code;
    }
    {
        auto guard = co_await entry->mutex.lock();
        if (entry->in && entry->in->is_open()) {
            trimmed.push_back('\n');
            boost::system::error_code ec;
            co_await asio::async_write(*entry->in, asio::buffer(trimmed), asio::redirect_error(asio::use_awaitable, ec));
            if (ec) co_return fail(Error::from(ec, "writing the code to the login command"));
        }
    }
    emit(profile);
    co_return job;
}

awaitable<void> LoginManager::shutdown(std::chrono::milliseconds limit) {
    co_await ends_.wait(limit);
    co_await ends_.shutdown(limit);
    co_await tasks_.shutdown(limit);
}

}  // namespace orvane::login
