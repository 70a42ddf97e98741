#include "handover.hpp"

#include <unistd.h>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>

#include "base/log.hpp"
#include "base/log_output.hpp"
#include "base/posix.hpp"
#include "base/spawn.hpp"
#include "base/text.hpp"
#include "base/try.hpp"
#include "base/utf8.hpp"
#include "handoff.hpp"
#include "handoff_file.hpp"
#include "server.hpp"
#include "stop_signals.hpp"

extern char** environ;

namespace orvane::station {

namespace asio = boost::asio;
namespace fs = std::filesystem;

std::vector<std::string> next_arguments(std::vector<std::string> args, const fs::path& file) {
    if (auto it = std::find(args.begin(), args.end(), "--handoff"); it != args.end()) {
        auto end = std::next(it);
        if (end != args.end()) ++end;
        args.erase(it, end);
    }
    args.push_back("--handoff");
    args.push_back(file.string());
    return args;
}

namespace {

// A decimal that fits 32 bits, with an optional leading plus sign, after trimming.
std::optional<std::uint32_t> version_read(std::string_view out) {
    while (!out.empty() && std::isspace(static_cast<unsigned char>(out.front()))) out.remove_prefix(1);
    while (!out.empty() && std::isspace(static_cast<unsigned char>(out.back()))) out.remove_suffix(1);
    if (out.starts_with('+')) out.remove_prefix(1);
    if (out.empty() || out.front() < '0' || out.front() > '9') return std::nullopt;
    std::uint32_t n = 0;
    auto [end, ec] = std::from_chars(out.data(), out.data() + out.size(), n);
    if (ec != std::errc() || end != out.data() + out.size()) return std::nullopt;
    return n;
}

constexpr std::chrono::seconds kLastLinesLimit{1};

}  // namespace

namespace {

// `<next> <command>`'s run, its output kept; the error says which command failed how.
asio::awaitable<Result<spawn::Ran>> ask_next(asio::any_io_executor ex, const fs::path& next, std::string command,
                                             std::chrono::milliseconds limit) {
    spawn::SpawnRequest request;
    request.program = next.string();
    request.args = {command};
    request.in = spawn::Stdio::null;
    request.err = spawn::Stdio::inherit;
    auto ran = co_await spawn::run(ex, std::move(request), limit);
    if (ran) co_return std::move(*ran);
    if (ran.error().is("timeout"))
        co_return fail(fmt::format("{} {} did not end within {} s", next.string(), command,
                                   std::chrono::duration_cast<std::chrono::seconds>(limit).count()));
    co_return fail(std::move(ran.error()).context(fmt::format("{} did not run", next.string())));
}

// Whether `<next> <command>` succeeds printing `word`. Builds that do not know the question end
// with a usage error: they answer no.
asio::awaitable<Result<bool>> next_says(asio::any_io_executor ex, const fs::path& next, std::string command,
                                        std::string_view word, std::chrono::milliseconds limit) {
    auto asked = co_await ask_next(ex, next, std::move(command), limit);
    auto ran = CO_TRY(std::move(asked));
    co_return ran.exited() && ran.code() == 0 && text::trim(utf8::lossy(ran.out)) == word;
}

}  // namespace

asio::awaitable<Result<NextTakes>> check_next(asio::any_io_executor ex, fs::path next, std::chrono::milliseconds limit) {
    auto asked = co_await ask_next(ex, next, "handoff-version", limit);
    auto ran = CO_TRY(std::move(asked));
    auto n = version_read(utf8::lossy(ran.out));
    if (!ran.exited() || ran.code() != 0 || n != handoff_file::kVersion)
        co_return fail(fmt::format("{} does not take this binary's handoff (it reads {}, this writes {})",
                                   next.string(), n ? fmt::format("Some({})", *n) : std::string("None"),
                                   handoff_file::kVersion));
    // Builds that lock afresh do not know the question: the lock is closed at the exec for them,
    // as they expect.
    NextTakes takes;
    auto locked = co_await next_says(ex, next, "handoff-lock", kKeepsLock, limit);
    takes.kept_lock = CO_TRY(std::move(locked));
    auto stops = co_await next_says(ex, next, "handoff-stops", kReadsPendingStops, limit);
    takes.pending_stops = CO_TRY(std::move(stops));
    co_return takes;
}

asio::awaitable<Error> hand_over(HandOver h) {
    auto ex = co_await asio::this_coro::executor;
    if (h.next.empty()) co_return Error("the path of this binary is not known");
    auto takes = co_await check_next(ex, h.next, h.version_limit);
    if (!takes) co_return std::move(takes.error());
    log::info("handing over to the next binary", {{"to", h.next.string()}});
    posix::begin_handing();

    if (auto s = co_await h.loopback->pause(h.loopback_limit); !s) co_return std::move(s.error());
    auto app = co_await h.app->hand_off(h.app_limit, h.settle_limit);
    if (!app) {
        h.loopback->resume();
        co_return std::move(app.error());
    }
    // Past the point of no return: from here the process execs or ends.
    h.up_flag->send(std::make_shared<const bool>(false));
    handoff_file::Handoff record;
    record.app = std::move(*app);
    if (auto kept = h.loopback->keep(); kept) record.admin = *kept;
    else log::warn("the loopback port's socket is not handed over", {{"error", kept.error().full()}});

    auto file = handoff_file::write_handoff(h.data, record);
    if (!file)
        log::end_process("handoff not written; exiting (the next start resumes what was cut off)", file.error().full());

    // A next binary that locks afresh could not take a lock this same process still held through
    // a descriptor kept open: it is closed at the exec for it.
    if (h.lock_fd >= 0 && takes->kept_lock) {
        if (auto s = posix::set_cloexec(h.lock_fd, false); !s)
            log::warn("the run lock is not kept across the exec", {{"error", s.error().full()}});
    } else if (h.lock_fd >= 0) {
        log::info("the next binary takes the run lock afresh");
    }
    // Sockets and files this process or its libraries opened without the close-on-exec mark
    // would otherwise pile up in every next image (a dead listener among them).
    const int kept_lock = takes->kept_lock ? h.lock_fd : -1;
    if (const auto marked = posix::close_unhanded_at_exec({kept_lock}); marked > 0)
        log::debug("descriptors closed at the exec", {{"count", std::to_string(marked)}});
    auto args = next_arguments(h.args, *file);
    std::vector<std::string> all{h.next.string()};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    // What the log holds so far must reach its file before the image is replaced (unless the
    // output stays stuck: the agents wait meanwhile).
    // The next binary raises the open files limit itself and keeps what it found for its
    // children: it must find the one this process found, not the raised one.
    if (int e = posix::restore_open_files_limit(); e != 0)
        log::warn("the open files limit is not set back for the next binary", {{"error", std::strerror(e)}});
    // The stop signals stayed blocked in every thread: a stop asked for since the hand-over began
    // is pending, and both cross the exec to a next binary that reads them so.
    if (!takes->pending_stops && stop_pending())
        log::warn("a stop asked for during the hand-over does not reach a next binary of an earlier build");
    log::drain(kLastLinesLimit);
    spdlog::default_logger()->flush();
    std::fflush(stdout);
    std::fflush(stderr);
    // Last: from here a stop ends this image by its default action, as it would the next one until
    // it installs its handlers.
    if (!takes->pending_stops) release_stop_signals();
    ::execve(all.front().c_str(), argv.data(), environ);
    log::end_process("exec of the next binary failed; exiting (the next start resumes what was cut off)",
                     Error::os(errno, "execve " + h.next.string()).full());
}

}  // namespace orvane::station
