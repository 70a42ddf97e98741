#include "base/log.hpp"

#include "base/json.hpp"
#include "base/log_output.hpp"

#include <fmt/chrono.h>
#include <poll.h>
#include <spdlog/cfg/env.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <thread>

namespace orvane::log {

namespace {

bool needs_quotes(std::string_view v) {
    if (v.empty()) return true;
    for (char c : v)
        if (c == ' ' || c == '"' || c == '=' || static_cast<unsigned char>(c) < 0x20) return true;
    return false;
}

// Set once, never freed: the hook may be read from any thread until the process ends.
std::atomic<const ErrorHook*> error_hook{nullptr};
// Set while this thread runs the hook: an error in reporting must not report itself.
thread_local bool in_error_hook = false;
// Set once, never freed, as the error hook; run at most once.
std::atomic<const ExitHook*> exit_hook{nullptr};
std::atomic<bool> exit_hook_ran{false};

constexpr const char* kPattern = "%Y-%m-%dT%H:%M:%S.%fZ %^%5l%$ %n: %v";

// Colour codes are for a person at a terminal: a file or a pipe gets plain lines, and so does
// anyone who set NO_COLOR.
bool colour_wanted() {
    const char* no_color = std::getenv("NO_COLOR");
    return ::isatty(STDOUT_FILENO) == 1 && !(no_color && *no_color);
}

void hand_to_hook(std::string_view message, FieldSpan fields) {
    const ErrorHook* hook = error_hook.load(std::memory_order_acquire);
    if (!hook || in_error_hook) return;
    in_error_hook = true;
    try {
        (*hook)(error_text(message, fields));
    } catch (...) {
        // A report never takes the logging call down with it.
    }
    in_error_hook = false;
}

}  // namespace

ErrorText error_text(std::string_view message, Fields fields) {
    return error_text(message, FieldSpan(fields.begin(), fields.size()));
}

ErrorText error_text(std::string_view message, FieldSpan fields) {
    ErrorText out{std::string(message), std::nullopt};
    bool first = true;
    for (const auto& f : fields) {
        if (f.name == "error") {
            if (!out.error) out.error = std::string(f.value);
            continue;
        }
        out.text += first ? " (" : ", ";
        first = false;
        out.text += f.name;
        out.text += '=';
        out.text += f.value;
    }
    if (!first) out.text += ')';
    return out;
}

namespace {

// The first hook given stays for the process.
template <class Hook>
bool set_once(std::atomic<const Hook*>& slot, Hook hook) {
    auto* made = new Hook(std::move(hook));
    const Hook* none = nullptr;
    if (slot.compare_exchange_strong(none, made, std::memory_order_acq_rel)) return true;
    delete made;
    return false;
}

}  // namespace

bool set_error_hook(ErrorHook hook) { return set_once(error_hook, std::move(hook)); }

bool set_exit_hook(ExitHook hook) { return set_once(exit_hook, std::move(hook)); }

void run_exit_hook() {
    const ExitHook* hook = exit_hook.load(std::memory_order_acquire);
    if (!hook || exit_hook_ran.exchange(true)) return;
    try {
        (*hook)();
    } catch (...) {
        // The process ends whatever the hook met.
    }
}

std::string format_fields(Fields fields) { return format_fields(FieldSpan(fields.begin(), fields.size())); }

std::string format_fields(FieldSpan fields) {
    std::string out;
    for (const auto& f : fields) {
        out += ' ';
        out += f.name;
        out += '=';
        if (needs_quotes(f.value)) json::append_string(out, f.value);
        else out += f.value;
    }
    return out;
}

void setup() {
    auto mode = colour_wanted() ? spdlog::color_mode::always : spdlog::color_mode::never;
    auto sink = std::make_shared<spdlog::sinks::stdout_color_sink_mt>(mode);
    auto logger = std::make_shared<spdlog::logger>("orvane", sink);
    logger->set_pattern(kPattern, spdlog::pattern_time_type::utc);
    spdlog::set_default_logger(logger);
    spdlog::set_level(spdlog::level::info);
    // Mesh libraries are chatty at info; they log under these names.
    for (const char* quiet : {"mesh", "mesh.mdns", "mesh.dht"}) {
        auto l = std::make_shared<spdlog::logger>(quiet, sink);
        l->set_pattern(kPattern, spdlog::pattern_time_type::utc);
        l->set_level(spdlog::level::warn);
        spdlog::register_logger(l);
    }
    if (auto l = spdlog::get("mesh.dht")) l->set_level(spdlog::level::off);
    spdlog::cfg::load_env_levels();
    spdlog::flush_on(spdlog::level::info);
}

void event(spdlog::level::level_enum level, std::string_view message, Fields fields, std::string_view target) {
    event(level, message, FieldSpan(fields.begin(), fields.size()), target);
}

void event(spdlog::level::level_enum level, std::string_view message, FieldSpan fields, std::string_view target) {
    auto logger = target.empty() ? spdlog::default_logger_raw() : spdlog::get(std::string(target)).get();
    if (!logger) logger = spdlog::default_logger_raw();
    if (logger->should_log(level)) {
        std::string line(message);
        line += format_fields(fields);
        logger->log(level, spdlog::string_view_t(line.data(), line.size()));
    }
    // An error is reported whatever the output's filter lets through.
    if (level == spdlog::level::err) hand_to_hook(message, fields);
}

// ---- Standard output written by a thread of its own

struct BackgroundOutput::State {
    State(int f, std::size_t b) : fd(f), backlog(b) {}

    const int fd;
    const std::size_t backlog;
    std::mutex mutex;
    std::condition_variable more;
    std::condition_variable written;
    // Guarded by `mutex`: the lines not taken by the writer yet, the lines left out since the
    // last one taken, the writer at work, and the end asked.
    std::string pending;
    std::size_t left_out = 0;
    bool writing = false;
    bool ending = false;

    // Shaped like a logged line; never longer than kLeftOutRoom.
    static std::string left_out_line(std::size_t count) {
        const auto now = std::chrono::system_clock::now();
        const auto micros =
            std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() % 1'000'000;
        return fmt::format("{:%Y-%m-%dT%H:%M:%S}.{:06}Z warning orvane: {} log lines left out while the output was not read\n",
                           fmt::gmtime(std::chrono::system_clock::to_time_t(now)), micros, count);
    }
    static constexpr std::size_t kLeftOutRoom = 128;

    // Every byte, or none once the reader refuses them: a failed output is not worth a retry loop.
    void write_all(std::string_view text) const {
        while (!text.empty()) {
            const ssize_t n = ::write(fd, text.data(), text.size());
            if (n > 0) {
                text.remove_prefix(static_cast<std::size_t>(n));
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                // An output someone else left non-blocking: wait until it takes more.
                pollfd p{.fd = fd, .events = POLLOUT, .revents = 0};
                if (::poll(&p, 1, -1) >= 0 || errno == EINTR) continue;
            }
            return;
        }
    }

    void run() {
        std::string batch;
        std::unique_lock lock(mutex);
        for (;;) {
            more.wait(lock, [&] { return ending || !pending.empty() || left_out > 0; });
            if (pending.empty() && left_out == 0) return;
            // Lines left out after the last one taken: nothing followed them, so their count
            // goes last.
            batch.swap(pending);
            if (left_out > 0) batch += left_out_line(std::exchange(left_out, 0));
            writing = true;
            lock.unlock();
            write_all(batch);
            // A burst's large buffer is not kept for the quiet that follows.
            if (batch.capacity() > 64 * 1024) std::string().swap(batch);
            else batch.clear();
            lock.lock();
            writing = false;
            written.notify_all();
        }
    }
};

BackgroundOutput::BackgroundOutput(int fd, std::size_t backlog) : state_(std::make_shared<State>(fd, backlog)) {
    std::thread([state = state_] { state->run(); }).detach();
}

BackgroundOutput::~BackgroundOutput() {
    {
        std::lock_guard lock(state_->mutex);
        state_->ending = true;
    }
    state_->more.notify_one();
}

void BackgroundOutput::put(std::string_view line) {
    {
        std::lock_guard lock(state_->mutex);
        auto& s = *state_;
        // Room is kept for the count of the lines left out, which stands where they were left
        // out: before the next line that fits.
        if (s.pending.size() + line.size() + State::kLeftOutRoom > s.backlog) {
            ++s.left_out;
            return;
        }
        if (s.left_out > 0) s.pending += State::left_out_line(std::exchange(s.left_out, 0));
        s.pending += line;
    }
    state_->more.notify_one();
}

bool BackgroundOutput::drain(std::chrono::milliseconds limit) {
    auto& s = *state_;
    std::unique_lock lock(s.mutex);
    return s.written.wait_for(lock, limit, [&] { return s.pending.empty() && s.left_out == 0 && !s.writing; });
}

namespace {

// The colour codes of spdlog's terminal sink, around the level.
std::string_view colour_of(spdlog::level::level_enum level) {
    switch (level) {
    case spdlog::level::trace: return "\033[37m";
    case spdlog::level::debug: return "\033[36m";
    case spdlog::level::info: return "\033[32m";
    case spdlog::level::warn: return "\033[33m\033[1m";
    case spdlog::level::err: return "\033[31m\033[1m";
    case spdlog::level::critical: return "\033[1m\033[41m";
    default: return {};
    }
}

class BackgroundSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    BackgroundSink(std::shared_ptr<BackgroundOutput> out, bool colour) : out_(std::move(out)), colour_(colour) {}

private:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        spdlog::memory_buf_t text;
        formatter_->format(msg, text);
        const std::string_view whole(text.data(), text.size());
        const auto colour = colour_of(msg.level);
        if (!colour_ || colour.empty() || msg.color_range_end <= msg.color_range_start || msg.color_range_end > whole.size()) {
            out_->put(whole);
            return;
        }
        std::string line;
        line.reserve(whole.size() + colour.size() + 3);
        line.append(whole.substr(0, msg.color_range_start));
        line.append(colour);
        line.append(whole.substr(msg.color_range_start, msg.color_range_end - msg.color_range_start));
        line.append("\033[m");
        line.append(whole.substr(msg.color_range_end));
        out_->put(line);
    }
    void flush_() override {}

    const std::shared_ptr<BackgroundOutput> out_;
    const bool colour_;
};

// Set once by write_in_background and kept to the end of the process: the writing thread may
// still be blocked on a reader when the program returns.
std::atomic<BackgroundOutput*> background{nullptr};

}  // namespace

void write_in_background() {
    if (background.load()) return;
    constexpr std::size_t kBacklog = 256 * 1024;
    auto* out = new BackgroundOutput(STDOUT_FILENO, kBacklog);
    background.store(out);
    // Shared with the sink, never freed by it: the program's end does not wait for the thread.
    auto sink = std::make_shared<BackgroundSink>(std::shared_ptr<BackgroundOutput>(out, [](BackgroundOutput*) {}),
                                                 colour_wanted());
    spdlog::apply_all([&](const std::shared_ptr<spdlog::logger>& l) {
        l->sinks() = {sink};
        l->set_pattern(kPattern, spdlog::pattern_time_type::utc);
    });
}

bool drain(std::chrono::milliseconds limit) {
    auto* out = background.load();
    return !out || out->drain(limit);
}

void end_process(std::string_view message, std::string_view error) {
    log::error(message, {{"error", error}});
    // Reports of the error (and of those before it) go out before the process does, within the
    // hook's own bound.
    run_exit_hook();
    // The line goes out through the output's own thread: without the wait, the exit below can
    // come first and the reason the process ended is never written.
    drain(std::chrono::seconds(1));
    spdlog::shutdown();
    std::fflush(stdout);
    ::_exit(1);
}

}  // namespace orvane::log
