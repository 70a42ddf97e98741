// The station's self-update: the install script fetched from the workspace's cloud and run in the
// background, detached from the station, and the follower that shows its progress through the
// files it leaves in run/ until its exit status appears (across a hand-over or restart, too).
#include <boost/asio/this_coro.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <boost/url/parse.hpp>
#include <sys/wait.h>

#include <charconv>
#include <cmath>

#include "base/blocking.hpp"
#include "base/clock.hpp"
#include "base/files.hpp"
#include "base/http_client.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/spawn.hpp"
#include "base/text.hpp"
#include "base/try.hpp"
#include "base/utf8.hpp"
#include "data_dir.hpp"
#include "updates/updates.hpp"

namespace orvane::updates {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace bj = boost::json;
using asio::awaitable;

namespace {

// An update older than this is over: the follower gives up, and a new process does not take it up.
constexpr std::int64_t kUpdateLimitMs = 1'200'000;
constexpr std::chrono::seconds kFollowEvery{1};
constexpr std::chrono::seconds kDoneShownFor{600};
// The script is a page of shell; a longer answer is not the script.
constexpr std::size_t kScriptLimit = 1024 * 1024;
constexpr std::chrono::seconds kScriptFetchLimit{60};
// How much of the log end the failure text and the percentage are read from: a log of any size
// costs the same.
constexpr std::size_t kPercentWindow = 4096;
constexpr std::size_t kFailureWindow = 64 * 1024;
constexpr std::size_t kSmallRunFile = 4096;

// The script runs from the file it was written to, never from a pipe; its exit status and all
// its output land in run/ beside it. $1 is the origin, $2 the run/ directory.
constexpr std::string_view kLaunch =
    R"(( sh "$2/update-install.sh"; echo $? > "$2/update.exit" ) > "$2/update.log" 2>&1 < /dev/null &)";

std::string with_value(std::string_view pattern, std::string_view value) {
    std::string out(pattern);
    if (auto at = out.find("{}"); at != std::string::npos) out.replace(at, 2, value);
    return out;
}

}  // namespace

std::string Started::to_json() const {
    bj::object o;
    o.emplace("at", at);
    if (from) o.emplace("from", *from);
    else o.emplace("from", nullptr);
    return bj::serialize(o);
}

std::optional<Started> Started::parse(std::string_view text) {
    auto v = json::parse(text);
    if (!v || !v->is_object()) return std::nullopt;
    const auto& o = v->as_object();
    const auto* at = o.if_contains("at");
    if (!at) return std::nullopt;
    Started s;
    if (at->is_int64()) s.at = at->as_int64();
    else if (at->is_uint64() && at->as_uint64() <= static_cast<std::uint64_t>(INT64_MAX)) s.at = static_cast<std::int64_t>(at->as_uint64());
    else return std::nullopt;
    if (const auto* from = o.if_contains("from"); from && !from->is_null()) {
        if (!from->is_string()) return std::nullopt;
        s.from = std::string(from->get_string());
    }
    return s;
}

std::optional<std::string> station_step_text(std::string_view step, std::uint64_t running) {
    if (step == "download") return "正在下载新版本…";
    if (step == "handoff") return "正在交接给新版本（agent 不中断）…";
    if (step == "restart") return "正在重启…";
    if (step == "drain") {
        if (running == 0) return "正在重启…";
        return with_value("等 {} 个 agent 跑完这一轮再重启（新消息先排队）…", std::to_string(running));
    }
    return std::nullopt;
}

std::string station_done_text(const fs::path& app, const std::optional<std::string>& from, std::string_view step) {
    const auto now = station_version(app);
    if (from && now && *from == *now) return "已经是最新版";
    const std::string v = now ? "到 " + *now : "";
    if (step == "drain" || step == "restart") return with_value("已更新{}（重启了一次 station）", v);
    if (step == "handoff") return with_value("已更新{}，agent 没有中断", v);
    return with_value("已更新{}", v);
}

std::optional<std::uint64_t> download_percent(const fs::path& log) {
    auto bytes = files::read_file_tail(log, kPercentWindow);
    if (!bytes) return std::nullopt;
    const std::string text = utf8::lossy(*bytes);
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= text.size(); ++i) {
        if (i == text.size() || text[i] == '\r' || text[i] == '\n') {
            pieces.emplace_back(std::string_view(text).substr(start, i - start));
            start = i + 1;
        }
    }
    if (!pieces.empty() && pieces.back().empty()) pieces.pop_back();
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
    for (auto it = pieces.rbegin(); it != pieces.rend(); ++it) {
        std::string_view piece = text::trim(*it);
        if (piece.empty() || piece.back() != '%') continue;
        std::size_t word_at = piece.size();
        while (word_at > 0 && !blank(piece[word_at - 1])) --word_at;
        const auto before = piece.substr(0, word_at);
        if (!std::ranges::all_of(before, [&](char c) { return blank(c) || c == '#'; })) continue;
        const auto number = piece.substr(word_at, piece.size() - word_at - 1);
        double value = 0;
        auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value, std::chars_format::fixed);
        if (number.empty() || ec != std::errc() || end != number.data() + number.size() || !std::isfinite(value) ||
            value < 0 || value > 100)
            continue;
        return static_cast<std::uint64_t>(value);
    }
    return std::nullopt;
}

Status install_script_origin_allowed(std::string_view origin) {
    auto url = boost::urls::parse_absolute_uri(origin);
    const std::string refused = "the install script is fetched over HTTPS only, not from " + std::string(origin);
    if (!url) return fail(refused);
    if (url->scheme_id() == boost::urls::scheme::https) return {};
    if (url->scheme_id() != boost::urls::scheme::http) return fail(refused);
    // Plain HTTP only where nobody else is on the path: a loopback address.
    if (url->host_type() == boost::urls::host_type::ipv4 && url->host_ipv4_address().to_bytes()[0] == 127) return {};
    if (url->host_type() == boost::urls::host_type::ipv6 && url->host_ipv6_address().is_loopback()) return {};
    return fail(refused);
}

std::optional<std::string> Updates::station_step_text(std::string_view step) const {
    return updates::station_step_text(step, running_count_ ? running_count_() : 0);
}

awaitable<Status> Updates::launch_station() {
    // The launching mark goes with every failure; a launch that started hands it to `follow`.
    struct DropUnlessFollowed {
        Updates& u;
        bool armed = true;
        ~DropUnlessFollowed() {
            if (armed) u.drop_launch();
        }
    } drop{*this};
    const data_dir::Run run = data_dir::Layout{data_dir_}.run();
    const Channel ch = channel();
    struct Launched {
        std::string origin;
        pid_t pid = -1;
    };
    // The origin read and the old marks removed on the pool; the script fetched on the loop,
    // holding no thread; written and started on the pool.
    auto prepare = [this, run]() -> Result<std::string> {
        auto origin = origin_ ? origin_() : std::nullopt;
        if (!origin) return fail("还没加入 workspace，无从更新");
        if (auto made = files::create_dirs(run.dir, 0700); !made) return fail(std::move(made.error()));
        std::error_code ignored;
        fs::remove(run.update_exit(), ignored);
        fs::remove(run.update_step(), ignored);
        return *origin;
    };
    auto prepared = co_await offload(*reach_.pool, std::move(prepare));
    auto origin = CO_TRY(std::move(prepared));
    // The script is fetched whole over a checked connection and written to a file first:
    // nothing runs unless all of it arrived from the workspace's own cloud.
    auto fetch = [](std::string origin) -> awaitable<Result<std::string>> {
        CO_TRY(install_script_origin_allowed(origin));
        http_client::Request request;
        request.url = origin + "/install.sh";
        request.headers = {{"user-agent", "orvane-station"}};
        request.timeout = kScriptFetchLimit;
        request.answer_limit = kScriptLimit;
        const std::string url = request.url;
        auto sending = http_client::send(std::move(request));
        auto sent = co_await std::move(sending);
        auto answer = CO_TRY(std::move(sent));
        if (answer.status != 200) co_return fail(url + ": " + answer.status_text());
        // A script cut short may still be a valid script that does something else.
        if (!answer.end_marked)
            co_return fail(url + ": the answer has no length and no chunked end, so a cut cannot be told");
        co_return std::move(answer.body);
    };
    auto fetching = fetch(origin);
    auto script = co_await std::move(fetching);
    if (!script) {
        log::warn("the install script not run", {{"error", script.error().full()}});
        co_return fail("没能开始更新");
    }
    auto start = [this, run, ch, origin, script = std::move(*script)]() -> Result<Launched> {
        if (auto written = files::write_private_file(run.update_install(), script); !written) {
            log::warn("the install script not run", {{"error", written.error().full()}});
            return fail("没能开始更新");
        }
        spawn::SpawnRequest request{.program = "/bin/sh",
                                    .args = {"-c", std::string(kLaunch), "sh", origin, utf8::lossy(run.dir.string())},
                                    .env = std::map<std::string, std::string, std::less<>>(env_.begin(), env_.end()),
                                    .new_group = true,
                                    .in = spawn::Stdio::null,
                                    .out = spawn::Stdio::null,
                                    .err = spawn::Stdio::null};
        (*request.env)["ORVANE_DATA"] = data_dir_.string();
        (*request.env)["TOVIK_DATA"] = data_dir_.string();
        (*request.env)["ORVANE_CHANNEL"] = std::string(channel_name(ch));
        auto child = spawn::spawn(request);
        if (!child) return fail(std::move(child.error()));
        return Launched{origin, child->pid};
    };
    auto started = co_await offload(*reach_.pool, std::move(start));
    auto launched = CO_TRY(std::move(started));
    auto executor = co_await asio::this_coro::executor;
    // The shell puts the work in the background and returns at once.
    auto waited = co_await spawn::wait_pid(executor, launched.pid);
    auto status = CO_TRY(std::move(waited));
    if (!status || !WIFEXITED(*status) || WEXITSTATUS(*status) != 0) co_return fail("没能开始更新");
    log::info("updating the station", {{"origin", launched.origin}, {"channel", channel_name(ch)}});
    {
        std::lock_guard lock(items_mutex_);
        attempted_ = items_[kStation].latest;
    }
    const Started record{.at = now_ms(), .from = station_version(app_)};
    auto write = [path = run.update_started(), text = record.to_json()] { return files::write_atomic(path, text); };
    if (auto written = co_await offload(*reach_.pool, std::move(write)); !written)
        log::warn("update.started not written; a handover or restart will not say how the update went",
                  {{"error", written.error().full()}});
    drop.armed = false;
    follow(record, executor);
    co_return Status{};
}

void Updates::follow(const Started& record, const asio::any_io_executor& executor) {
    {
        std::lock_guard lock(items_mutex_);
        auto& it = items_[kStation];
        it.busy = record.at;
        it.percent.reset();
        it.progress.reset();
        it.message.reset();
        it.done.reset();
        launching_ = false;
    }
    changed();
    spawn_in(tasks_, executor, follow_station_update(weak_from_this(), record));
}

void Updates::start(TaskGroup& tasks) {
    tasks_ = &tasks;
    const data_dir::Run run = data_dir::Layout{data_dir_}.run();
    // A malformed record is left where it is; only a readable one is followed or cleared.
    if (auto text = files::read_file(run.update_started(), kSmallRunFile)) {
        if (auto record = Started::parse(*text)) {
            if (now_ms() - record->at <= kUpdateLimitMs) {
                log::info("following the station's update started before this process");
                follow(*record, tasks.executor());
            } else {
                std::error_code ignored;
                fs::remove(run.update_started(), ignored);
                fs::remove(run.update_step(), ignored);
            }
        }
    }
    tasks.spawn(check_loop(weak_from_this(), reach_.time));
}

awaitable<void> Updates::follow_station_update(std::weak_ptr<Updates> weak, Started record) {
    std::optional<std::string> message, done;
    std::string step;
    SteadyTime time;
    data_dir::Run run;
    for (;;) {
        auto self = weak.lock();
        if (!self) co_return;
        time = self->reach_.time;
        run = data_dir::Layout{self->data_dir_}.run();
        struct Round {
            std::string step;
            std::optional<std::string> exit;
            std::optional<std::uint64_t> percent;
        };
        auto look = [run] {
            Round r;
            if (auto s = files::read_file(run.update_step(), kSmallRunFile)) r.step = std::string(text::trim(*s));
            // The launch's shell creates the file before it writes the code into it: an empty one
            // is not the end yet.
            if (auto e = files::read_file(run.update_exit(), kSmallRunFile); e && !e->empty()) r.exit = std::move(*e);
            if (!r.exit && r.step == "download") r.percent = download_percent(run.update_log());
            return r;
        };
        Round round = co_await offload(*self->reach_.pool, std::move(look));
        step = round.step;
        if (round.exit) {
            const std::string code(text::trim(*round.exit));
            if (code == "0") {
                done = station_done_text(self->app_, record.from, step);
            } else {
                auto read_log = [log = run.update_log(), code]() -> std::string {
                    auto bytes = files::read_file_tail(log, kFailureWindow);
                    if (!bytes) return with_value("安装脚本退出码 {}", code);
                    return utf8::lossy(*bytes);
                };
                message = tail(co_await offload(*self->reach_.pool, std::move(read_log)));
            }
            break;
        }
        if (self->now_ms() - record.at > kUpdateLimitMs) {
            message = "安装脚本 20 分钟没有结束，看 " + run.update_log().string();
            break;
        }
        auto text = self->station_step_text(step);
        bool differs = false;
        {
            std::lock_guard lock(self->items_mutex_);
            const auto& it = self->items_[kStation];
            differs = it.progress != text || it.percent != round.percent;
        }
        if (differs) self->progress(kStation, std::move(text), round.percent);
        self.reset();
        co_await time.sleep(kFollowEvery);
        auto state = co_await asio::this_coro::cancellation_state;
        if (state.cancelled() != asio::cancellation_type::none) co_return;
    }
    {
        auto self = weak.lock();
        if (!self) co_return;
        std::error_code ignored;
        fs::remove(run.update_started(), ignored);
        fs::remove(run.update_step(), ignored);
        fs::remove(run.update_install(), ignored);
        log::info("the station's update ended", {{"failed", message ? "true" : "false"}});
        self->finish(kStation, message, done);
        co_await self->check();
    }
    if (!done) co_return;
    co_await time.sleep(kDoneShownFor);
    if (auto state = co_await asio::this_coro::cancellation_state; state.cancelled() != asio::cancellation_type::none)
        co_return;
    auto self = weak.lock();
    if (!self) co_return;
    bool same = false;
    {
        std::lock_guard lock(self->items_mutex_);
        same = self->items_[kStation].done == done;
    }
    if (same) self->clear_done(kStation);
}

}  // namespace orvane::updates
