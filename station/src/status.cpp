#include "status.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <thread>

#include "base/clock.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/posix.hpp"
#include "base/text.hpp"
#include "cloud.hpp"
#include "config.hpp"
#include "data_dir.hpp"
#include "former.hpp"
#include "run_dir.hpp"

extern char** environ;

namespace orvane::station {

namespace fs = std::filesystem;
namespace bj = boost::json;

namespace {

constexpr std::string_view kEnrolHint = "orvane station enroll <cloud> <token>（token 在 orvane 的「添加 station」里生成）";

std::string time_of(std::uint64_t secs) { return clock::iso(static_cast<std::int64_t>(secs) * 1000); }

std::optional<std::uint64_t> non_negative(const bj::value* v) {
    if (!v) return std::nullopt;
    if (v->is_uint64()) return v->as_uint64();
    if (v->is_int64() && v->as_int64() >= 0) return static_cast<std::uint64_t>(v->as_int64());
    return std::nullopt;
}

// The running station's record, when a station runs (its pid is alive).
std::optional<bj::object> running_station(const fs::path& data_dir) {
    auto doc = read_json_file(data_dir::Layout{data_dir}.run().station_json());
    if (!doc || !doc->is_object()) return std::nullopt;
    auto pid = non_negative(doc->as_object().if_contains("pid"));
    if (!pid || *pid == 0 || *pid > 2147483647 || !posix::process_alive(static_cast<pid_t>(*pid))) return std::nullopt;
    return doc->as_object();
}

// The command line of a process as `ps` shows it; nothing when ps cannot run.
std::optional<std::string> ps_command(pid_t pid) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    std::string p = std::to_string(pid);
    const char* argv[] = {"ps", "-p", p.c_str(), "-o", "command=", nullptr};
    pid_t child = -1;
    int rc = ::posix_spawnp(&child, "ps", &fa, nullptr, const_cast<char* const*>(argv), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    if (rc != 0) {
        ::close(out[0]);
        return std::nullopt;
    }
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(out[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
        if (n > 0) text.append(buf, static_cast<std::size_t>(n));
    ::close(out[0]);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return text;
}

}  // namespace

fs::path config_path(const fs::path& data_dir) {
    if (auto c = former::var("CONFIG")) return *c;
    return data_dir::Layout{data_dir}.config_json();
}

std::optional<bj::value> read_json_file(const fs::path& path) {
    auto text = files::read_file(path);
    if (!text) return std::nullopt;
    auto v = json::parse(*text);
    if (!v) return std::nullopt;
    return std::move(*v);
}

std::string status_report(const fs::path& data_dir) {
    std::vector<std::string> lines;
    lines.push_back("数据目录：" + data_dir.string());
    auto running = running_station(data_dir);
    if (!running) {
        lines.push_back("station：没有在运行");
    } else {
        auto* version = running->if_contains("version");
        lines.push_back("station：在运行（pid " + json::write(running->at("pid")) + "，版本 " +
                        (version && version->is_string() ? std::string(version->as_string()) : "?") + "）");
    }
    auto cloud = read_cloud_json(data_dir);
    if (!cloud) {
        lines.push_back("workspace：没有加入");
        lines.push_back("工作：停着。不在 workspace 里的 station 不接 Slack、不跑 agent 和任务。加入：" + std::string(kEnrolHint));
        return text::join(lines, "\n");
    }
    lines.push_back("workspace：" + cloud->workspace_name + "（" + cloud->workspace + "）");
    lines.push_back("station 名字：" + cloud->name + "（" + cloud->station.substr(0, 12) + "）");
    lines.push_back("cloud：" + cloud->origin);
    if (cloud->removed_at) {
        std::string why;
        if (cloud->removed_code == 404) why = "连接时 cloud 说这台 station 已不在 workspace 里（404）";
        else if (cloud->removed_code == 4004) why = "cloud 断开连接时说的（4004）";
        else if (cloud->removed_code) why = "代码 " + std::to_string(*cloud->removed_code);
        lines.push_back("已被移出：workspace「" + cloud->workspace_name + "」，" + time_of(*cloud->removed_at) + "，" + why);
        lines.push_back(
            "工作：停着。被移出时停下了 Slack 连接、正在跑的 agent 和任务（任务日志末尾写了原因）；每 10 分钟问一次 cloud，"
            "重新被接纳就自动恢复。重新加入：" +
            std::string(kEnrolHint));
    }
    if (!running) {
        lines.push_back("在线：否（station 没有在运行）");
    } else {
        auto presence = read_json_file(data_dir::Layout{data_dir}.run().presence_json());
        if (!presence) {
            lines.push_back("在线：否");
        } else {
            const bj::object* o = presence->if_object();
            auto* online = o ? o->if_contains("online") : nullptr;
            if (online && online->is_bool() && online->as_bool()) {
                auto at = non_negative(o->if_contains("at"));
                lines.push_back("在线：是（从 " + (at ? time_of(*at) : std::string()) + " 起）");
            } else {
                auto* error = o ? o->if_contains("error") : nullptr;
                lines.push_back("在线：否（" + (error && error->is_string() ? std::string(error->as_string()) : "还没连上") +
                                "）");
            }
        }
    }
    if (!cloud->removed_at) lines.push_back("工作：正常（连接 Slack、跑 agent 和任务）");
    return text::join(lines, "\n");
}

Status write_via_temp(const fs::path& path, std::string_view text) {
    return files::write_atomic(path, text, files::AtomicWrite{.mode = 0666, .temp_extension = "tmp"});
}

Status ask_channel_change(const fs::path& data_dir, const fs::path& config, updates::Channel channel,
                          std::chrono::milliseconds limit) {
    const auto run = data_dir::Layout{data_dir}.run();
    if (auto s = files::create_dirs(run.dir, 0700); !s) return s;
    {
        auto lock = lock_data_dir(run.lock());
        if (lock) return updates::set_channel_in(config, data_dir, channel);
        if (!lock.error().is(kDataDirLocked)) return fail(std::move(lock.error()));
    }
    auto direct = [&] { return updates::set_channel_in(config, data_dir, channel); };
    auto doc = read_json_file(run.station_json()).value_or(bj::value());
    const bj::object* o = doc.if_object();
    auto pid = o ? non_negative(o->if_contains("pid")) : std::nullopt;
    auto* speaks = o ? o->if_contains("channel") : nullptr;
    bool speaks_channel = speaks && ((speaks->is_int64() && speaks->as_int64() == 1) ||
                                     (speaks->is_uint64() && speaks->as_uint64() == 1));
    if (!pid || *pid < 1 || *pid > 2147483647 || !speaks_channel) return direct();
    auto command = ps_command(static_cast<pid_t>(*pid));
    if (!command || (command->find("orvane-station") == std::string::npos &&
                     command->find("tovik-station") == std::string::npos))
        return direct();

    std::error_code ignored;
    fs::remove(run.channel_answer(), ignored);
    if (auto s = write_via_temp(run.channel_ask(), updates::channel_name(channel)); !s) return s;
    if (::kill(static_cast<pid_t>(*pid), SIGHUP) != 0) {
        int err = errno;
        fs::remove(run.channel_ask(), ignored);
        return fail("没能通知运行中的 station（pid " + std::to_string(*pid) + "）：" + std::strerror(err));
    }
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        auto answer = files::read_file(run.channel_answer());
        if (!answer) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            continue;
        }
        fs::remove(run.channel_answer(), ignored);
        auto t = text::trim(*answer);
        if (t.size() >= 2 && t.starts_with("ok")) return {};
        if (t.size() >= 6 && t.starts_with("error ")) t.remove_prefix(6);
        return fail(std::string(t));
    }
    fs::remove(run.channel_ask(), ignored);
    return fail("运行中的 station 没有回应（它可能还在启动），过一会儿再试");
}

void answer_channel_ask(const fs::path& run_dir, server::App& app) {
    const data_dir::Run run{run_dir};
    auto ask = files::read_file(run.channel_ask());
    if (!ask) return;
    std::error_code ignored;
    fs::remove(run.channel_ask(), ignored);
    std::string answer;
    auto trimmed = text::trim(*ask);
    if (auto channel = updates::channel_from(trimmed)) {
        auto s = app.set_update_channel(*channel);
        answer = s ? "ok " + std::string(updates::channel_name(*channel)) : "error " + s.error().full();
    } else {
        answer = "error 不认识的渠道 " + std::string(trimmed);
    }
    if (auto s = write_via_temp(run.channel_answer(), answer + "\n"); !s)
        log::warn("the update channel's answer not written", {{"error", s.error().full()}});
}

Status channel_command(const fs::path& data_dir, const std::optional<std::string>& wanted, const fs::path& app) {
    fs::path config = config_path(data_dir);
    if (wanted) {
        auto channel = updates::channel_from(*wanted);
        if (!channel) return fail("channel 必须是 stable 或 beta，不是 " + *wanted);
        if (auto s = ask_channel_change(data_dir, config, *channel); !s) return s;
    }
    auto raw = config::read_raw(config);
    if (!raw) return fail(std::move(raw.error()));
    std::cout << updates::channel_name(updates::channel_of(*raw, app)) << '\n';
    return {};
}

}  // namespace orvane::station
