#include "updates/updates.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <sys/stat.h>

#include <algorithm>
#include <charconv>

#include "base/blocking.hpp"
#include "base/clock.hpp"
#include "base/files.hpp"
#include "base/http_client.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "base/try.hpp"
#include "base/utf8.hpp"
#include "profile_check.hpp"
#include "settings.hpp"
#include "unicode.hpp"

namespace orvane::updates {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace bj = boost::json;
using asio::awaitable;

namespace {

constexpr ItemFacts kItems[3] = {
    {"station", "orvane station", "", "", ""},
    {"claude", "Claude Code", "claude", "@anthropic-ai/claude-code", "claude-code"},
    {"codex", "Codex", "codex", "@openai/codex", "codex"},
};

constexpr std::chrono::seconds kFeedLimit{15};
// A release feed or a registry document is a few hundred bytes; anything past this is not one.
constexpr std::size_t kDocumentLimit = 1024 * 1024;
constexpr std::chrono::seconds kCheckEvery{600};
constexpr std::chrono::hours kQuietCheckEvery{6};
// A channel switched back and forth while the station is read again cannot hold a check forever.
constexpr int kStationRereads = 8;
// Whether the two paths name the same place: both canonicalise and their components are equal.
bool same_place(const fs::path& a, const fs::path& b) {
    std::error_code ec;
    auto ca = fs::canonical(a, ec);
    if (ec) return false;
    auto cb = fs::canonical(b, ec);
    if (ec) return false;
    return std::ranges::equal(ca, cb);
}

// Whether `inner` lies in `outer` (or is it), by components.
bool lies_in(const fs::path& inner, const fs::path& outer) {
    auto i = inner.lexically_normal();
    auto o = outer.lexically_normal();
    auto ii = i.begin();
    for (auto oi = o.begin(); oi != o.end(); ++oi, ++ii) {
        if (oi->empty()) continue;  // a trailing separator
        if (ii == i.end() || *ii != *oi) return false;
    }
    return true;
}

// A text the shell reads as one word, whatever it holds.
std::string sh_word(std::string_view text) {
    std::string out = "'";
    for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

std::string fill(std::string_view pattern, std::string_view value) {
    std::string out(pattern);
    if (auto at = out.find("{}"); at != std::string::npos) out.replace(at, 2, value);
    return out;
}

}  // namespace

const ItemFacts& item_facts(std::size_t index) { return kItems[std::min<std::size_t>(index, 2)]; }

std::optional<Channel> channel_from(std::string_view text) {
    auto t = text::trim(text);
    if (t == "stable") return Channel::stable;
    if (t == "beta") return Channel::beta;
    return std::nullopt;
}

std::string_view channel_name(Channel c) { return c == Channel::beta ? "beta" : "stable"; }

std::optional<Channel> release_channel(const fs::path& app) {
    auto text = files::read_file(app / "CHANNEL");
    if (!text) return std::nullopt;
    return channel_from(*text);
}

Channel channel_of(const std::optional<std::string>& update_channel, std::optional<Channel> release) {
    if (update_channel)
        if (auto c = channel_from(*update_channel)) return *c;
    return release.value_or(Channel::stable);
}

Channel channel_of(const std::optional<std::string>& update_channel, const fs::path& app) {
    return channel_of(update_channel, release_channel(app));
}

Channel channel_of(const config::RawConfig& raw, const fs::path& app) { return channel_of(raw.update_channel, app); }

void set_channel(config::RawConfig& raw, Channel channel) { raw.update_channel = std::string(channel_name(channel)); }

void set_auto(config::RawConfig& raw, bool on) { raw.auto_update = on; }

Status set_channel_in(const fs::path& config_path, const fs::path& data_dir, Channel channel) {
    auto holder = settings::Settings::open(config_path, data_dir);
    if (!holder) return fail(std::move(holder.error()));
    auto saved = (*holder)->edit([channel](config::RawConfig& raw) -> Status {
        set_channel(raw, channel);
        return {};
    });
    if (!saved) return fail(std::move(saved.error()));
    return {};
}

std::optional<std::string> station_version(const fs::path& dir) {
    auto text = files::read_file(dir / "BUILD");
    if (!text) return std::nullopt;
    auto digits = text::trim(*text);
    if (digits.empty()) return std::nullopt;
    for (char c : digits)
        if (c < '0' || c > '9') return std::nullopt;
    return "0.1." + std::string(digits);
}

fs::path app_of(const fs::path& path) {
    fs::path parent = path.parent_path();
    if (parent.empty() || parent == path) return path;
    fs::path grand = parent.parent_path();
    if (grand.empty() || grand == parent) return path;
    return grand;
}

std::string feed(Channel channel, std::string_view origin) {
    return std::string(origin) + (channel == Channel::beta ? "/releases/station-beta.json" : "/releases/station.json");
}

std::vector<std::uint64_t> version_parts(std::string_view text) {
    std::vector<std::uint64_t> parts;
    std::size_t i = 0;
    while (i < text.size()) {
        if (text[i] < '0' || text[i] > '9') {
            ++i;
            continue;
        }
        std::size_t end = i;
        while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
        std::uint64_t n = 0;
        auto [ptr, ec] = std::from_chars(text.data() + i, text.data() + end, n);
        (void)ptr;
        parts.push_back(ec == std::errc() ? n : 0);
        i = end;
    }
    return parts;
}

bool newer(std::string_view a, std::string_view b) {
    auto pa = version_parts(a);
    auto pb = version_parts(b);
    for (std::size_t i = 0; i < pa.size() && i < pb.size(); ++i)
        if (pa[i] != pb[i]) return pb[i] > pa[i];
    return pb.size() > pa.size();
}

std::optional<std::string> version_in(std::string_view text) {
    auto qualifies = [](std::string_view word) {
        if (word.find('.') == std::string_view::npos) return false;
        std::size_t start = 0;
        for (;;) {
            auto dot = word.find('.', start);
            auto part = word.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
            if (part.empty() || part[0] < '0' || part[0] > '9') return false;
            if (dot == std::string_view::npos) return true;
            start = dot + 1;
        }
    };
    std::size_t i = 0;
    std::size_t word_start = 0;
    auto take = [&](std::size_t end) -> std::optional<std::string> {
        auto word = text.substr(word_start, end - word_start);
        while (!word.empty() && word.front() == 'v') word.remove_prefix(1);
        if (qualifies(word)) return std::string(word);
        return std::nullopt;
    };
    while (i < text.size()) {
        const std::size_t at = i;
        const char32_t cp = unicode::next(text, i);
        if (unicode::white_space(cp) || cp == U',' || cp == U'(' || cp == U')') {
            if (auto v = take(at)) return v;
            word_start = i;
        }
    }
    return take(text.size());
}

awaitable<Result<bj::value>> get_json(asio::thread_pool& pool, std::string url) {
    http_client::Request request;
    request.url = url;
    request.headers = {{"user-agent", "orvane-station"}};
    request.timeout = kFeedLimit;
    request.answer_limit = kDocumentLimit;
    // The transfer waits on the loop, holding no thread: a feed that accepts and never answers
    // costs its deadline and nothing of the pool. Only the answer is decoded there.
    auto sending = http_client::send(std::move(request));
    auto got = co_await std::move(sending);
    auto response = CO_TRY(std::move(got));
    if (!response.ok()) co_return fail(url + ": " + response.status_text());
    auto decode = [body = std::move(response.body)] { return json::parse(body); };
    co_return co_await offload(pool, std::move(decode));
}

How How::shell(std::vector<std::string> args) { return How{.program = "/bin/sh", .args = std::move(args)}; }

void How::pin_npm_version(std::string_view package, std::string_view version) {
    const std::string latest = std::string(package) + "@latest";
    if (auto it = std::ranges::find(args, latest); it != args.end()) *it = std::string(package) + "@" + std::string(version);
    args.emplace_back("--prefer-offline");
}

std::optional<FoundCommand> find_command(std::string_view name, const Env& env) {
    auto path = env.find("PATH");
    if (path == env.end()) return std::nullopt;
    std::string_view rest = path->second;
    for (;;) {
        auto colon = rest.find(':');
        auto dir = rest.substr(0, colon);
        fs::path candidate = dir.empty() ? fs::path(name) : fs::path(dir) / name;
        struct stat st {};
        if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0) {
            std::error_code ec;
            auto real = fs::canonical(candidate, ec);
            return FoundCommand{.path = candidate, .real = ec ? candidate : real};
        }
        if (colon == std::string_view::npos) return std::nullopt;
        rest.remove_prefix(colon + 1);
    }
}

HowOrNote how_for_standalone(const FoundCommand& found, const origins::Origins& origins) {
    constexpr std::string_view kMarker = "/packages/standalone/releases/";
    const std::string note = fill("无法确定 {} 的 standalone 安装入口，要在那台机器上自己更新", utf8::lossy(found.path.string()));
    const std::string& real = found.real.native();
    if (!utf8::valid(real)) return note;
    auto at = real.find(kMarker);
    if (at == std::string::npos) return note;
    const std::string root = real.substr(0, at);
    std::string_view after = std::string_view(real).substr(at + kMarker.size());
    auto slash = after.find('/');
    if (slash == 0 || slash == std::string_view::npos) return note;
    auto tail = after.substr(slash + 1);
    if (tail != "codex" && tail != "bin/codex") return note;
    if (!found.path.has_parent_path()) return note;
    const fs::path dir = found.path.parent_path();
    if (lies_in(dir, fs::path(root) / "packages/standalone")) return note;
    std::string script = "set -eu\ninstaller=\"$(curl -fsSL " + sh_word(origins.codex_installer) +
                         ")\"\nCODEX_HOME=\"$1\" CODEX_INSTALL_DIR=\"$2\" CODEX_NON_INTERACTIVE=1 sh -c \"$installer\" -- "
                         "--release latest";
    return How::shell({"-c", std::move(script), "orvane-codex-update", root, utf8::lossy(dir.string())});
}

HowOrNote how_to_update(std::size_t index, const FoundCommand& found, const Env& env, const origins::Origins& origins) {
    if (index == Updates::kStation || index > Updates::kCodex) return std::string();
    const auto& item = kItems[index];
    const std::string resolved = utf8::lossy(found.real.string());
    const std::string spec = std::string(item.package) + "@latest";
    if (found.real.filename() == "vp") {
        auto beside = found.path.parent_path() / "vp";
        if (same_place(beside, found.real)) return How{beside, {"install", "-g", spec}};
        if (auto vp = find_command("vp", env); vp && std::ranges::equal(vp->real, found.real))
            return How{vp->path, {"install", "-g", spec}};
        return fill("{} 是用 Vite+ 装的，但 station 找不到对应的 vp", item.name);
    }
    const bool cask = resolved.contains("/Caskroom/");
    if (cask || resolved.contains("/Cellar/")) {
        auto brew = find_command("brew", env);
        if (!brew) return fill("{} 是用 Homebrew 装的，但 station 找不到 brew", item.name);
        if (cask) return How{brew->path, {"upgrade", "--cask", std::string(item.brew)}};
        return How{brew->path, {"upgrade", std::string(item.brew)}};
    }
    if (resolved.contains("/node_modules/")) {
        auto at = resolved.find("/lib/node_modules/");
        if (at == std::string::npos) return fill("无法确定 {} 的 npm 全局安装目录，要在那台机器上自己更新", resolved);
        const std::string prefix = resolved.substr(0, at);
        std::error_code ec;
        std::optional<fs::path> npm;
        if (fs::exists(fs::path(prefix) / "bin/npm", ec)) npm = fs::path(prefix) / "bin/npm";
        else if (fs::exists(found.path.parent_path() / "npm", ec)) npm = found.path.parent_path() / "npm";
        else if (auto on_path = find_command("npm", env)) npm = on_path->path;
        if (!npm) return fill("{} 是用 npm 装的，但 station 找不到 npm", item.name);
        return How{*npm, {"install", "-g", spec, "--prefix", prefix}};
    }
    if (index == Updates::kClaude) return How{found.path, {"update"}};
    if (resolved.contains("/packages/standalone/releases/")) return how_for_standalone(found, origins);
    return fill("装在 {}，不是 npm 或 Homebrew 装的，要在那台机器上自己更新", resolved);
}

HowOrNote how_to_install(std::size_t index, const Env& env, const origins::Origins& origins) {
    if (index == Updates::kClaude) return How::shell({"-c", "curl -fsSL " + sh_word(origins.claude_installer) + " | bash"});
    if (index != Updates::kCodex) return std::string();
    if (auto npm = find_command("npm", env)) return How{npm->path, {"install", "-g", "@openai/codex@latest"}};
    if (auto brew = find_command("brew", env)) return How{brew->path, {"install", "--cask", "codex"}};
    return std::string("这台机器上没有 npm 也没有 Homebrew：先装 Node（带 npm），再回来安装 Codex");
}

// The service.

std::shared_ptr<Updates> Updates::create(fs::path app, fs::path data_dir, Env env,
                                         std::shared_ptr<settings::Settings> settings, Origin origin, Reach reach) {
    return std::shared_ptr<Updates>(new Updates(std::move(app), std::move(data_dir), std::move(env),
                                                std::move(settings), std::move(origin), std::move(reach)));
}

Updates::Updates(fs::path app, fs::path data_dir, Env env, std::shared_ptr<settings::Settings> settings,
                 Origin origin, Reach reach)
    : app_(std::move(app)),
      data_dir_(std::move(data_dir)),
      env_(std::move(env)),
      settings_(std::move(settings)),
      origin_(std::move(origin)),
      reach_(std::move(reach)) {
    // The build's own channel decides; a configured one only when the release names none.
    release_channel_ = release_channel(app_);
    auto built = release_channel_;
    if (!built) {
        const auto configured = settings_->read([](const config::RawConfig& raw) { return raw.update_channel; });
        if (configured) built = channel_from(*configured);
    }
    beta_build_ = built == Channel::beta;
}

void Updates::set_running_count(std::function<std::uint64_t()> count) {
    if (!running_count_) running_count_ = std::move(count);
}

void Updates::set_login_refresh(std::function<void()> refresh) {
    if (!login_refresh_) login_refresh_ = std::move(refresh);
}


void Updates::changed() {
    const std::uint64_t n = ++bumps_;
    changes_.send(std::make_shared<const std::uint64_t>(n));
}

Channel Updates::channel() const {
    return channel_of(settings_->read([](const config::RawConfig& raw) { return raw.update_channel; }),
                      release_channel_);
}

Status Updates::keep_channel(Channel wanted) {
    if (wanted == channel()) return {};
    auto saved = settings_->edit([wanted](config::RawConfig& raw) -> Status {
        updates::set_channel(raw, wanted);
        return {};
    });
    if (!saved) return fail(std::move(saved.error()));
    log::info("the station's update channel set", {{"channel", channel_name(wanted)}});
    changed();
    return {};
}

bool Updates::auto_update() const {
    return settings_->read([](const config::RawConfig& raw) { return raw.auto_update.value_or(false); });
}

std::optional<std::int64_t> Updates::checked_at() const {
    return checks_.checked_at;
}

void Updates::set_attempted(std::optional<std::string> version) {
    attempted_ = std::move(version);
}

std::vector<SoftwareVersion> Updates::get() const {
    const auto checked = checked_at();
    std::array<UpdateItem, 3> items;
    {
        std::lock_guard lock(items_mutex_);
        items = items_;
    }
    // Both settings in one read, without a copy of the rest of the configuration.
    const auto [configured, on] = settings_->read([](const config::RawConfig& raw) {
        return std::pair{raw.update_channel, raw.auto_update.value_or(false)};
    });
    const Channel current = channel_of(configured, release_channel_);
    std::vector<SoftwareVersion> out;
    out.reserve(3);
    for (std::size_t i = 0; i < 3; ++i) {
        const auto& it = items[i];
        const bool station = i == kStation;
        SoftwareVersion v{.id = std::string(kItems[i].id), .name = std::string(kItems[i].name), .installed = it.installed};
        v.version = it.version;
        if (!station || it.latest_channel == current) v.latest = it.latest;
        v.newer = v.version && v.latest && newer(*v.version, *v.latest);
        v.downgrade = station && current == Channel::stable && beta_build_ && v.version && v.latest &&
                      !newer(*v.version, *v.latest) && newer(*v.latest, *v.version);
        const bool own = station && !it.note && it.version;
        if (own) {
            v.channel = current;
            v.auto_update = on;
        }
        v.updatable = it.how.has_value() || own;
        v.note = it.note;
        v.state = it.busy ? "updating" : it.message ? "failed" : "idle";
        if (it.busy) {
            v.progress = it.progress;
            if (it.percent) v.percent = static_cast<std::int64_t>(std::min<std::uint64_t>(*it.percent, 100));
        }
        v.done = it.done;
        v.message = it.message;
        v.checked_at = checked;
        out.push_back(std::move(v));
    }
    return out;
}

bj::array Updates::get_json_list() const {
    bj::array list;
    for (const auto& v : get()) list.emplace_back(v.serialize());
    return list;
}

std::optional<std::string> Updates::note_refusal() const {
    std::lock_guard lock(items_mutex_);
    if (const auto& note = items_[kStation].note) return std::string(kItems[kStation].name) + "：" + *note;
    return std::nullopt;
}

awaitable<Status> Updates::set_auto(bool on) {
    if (auto refused = note_refusal()) co_return fail(std::move(*refused));
    if (auto_update() != on) {
        auto saved = settings_->edit([on](config::RawConfig& raw) -> Status {
            updates::set_auto(raw, on);
            return {};
        });
        CO_TRY(std::move(saved));
        log::info("the station's updating by itself set", {{"on", on ? "true" : "false"}});
        changed();
    }
    if (!on) co_return Status{};
    co_await check();
    co_return Status{};
}

awaitable<Status> Updates::set_channel(Channel wanted) {
    if (auto refused = note_refusal()) co_return fail(std::move(*refused));
    if (auto kept = keep_channel(wanted); !kept) co_return kept;
    co_await check();
    co_return Status{};
}

std::optional<std::size_t> Updates::runtime_busy() const {
    std::lock_guard lock(items_mutex_);
    if (items_[kClaude].busy) return kClaude;
    if (items_[kCodex].busy) return kCodex;
    return std::nullopt;
}

awaitable<Status> Updates::update(std::string_view id) {
    std::size_t index = 3;
    for (std::size_t i = 0; i < 3; ++i)
        if (kItems[i].id == id) index = i;
    if (index == 3) co_return fail(fill("没有 {} 这一项", id));
    const std::string_view name = kItems[index].name;
    // The refusals and the busy mark in one hold: two requests at once cannot both pass.
    std::optional<How> how;
    {
        std::lock_guard lock(items_mutex_);
        auto& item = items_[index];
        if (item.busy || (index == kStation && launching_)) co_return fail(fill("{} 正在更新", name));
        if (item.note) co_return fail(std::string(name) + "：" + *item.note);
        if (index == kStation) {
            if (items_[kClaude].busy || items_[kCodex].busy)
                co_return fail(fill("{} 正在安装或更新，等它完成再更新 station",
                                    kItems[items_[kClaude].busy ? kClaude : kCodex].name));
            launching_ = true;
        } else {
            if (items_[kStation].busy || launching_)
                co_return fail("station 正在更新，等它完成再" + std::string(item.installed ? "更新" : "安装") +
                               std::string(name));
            if (!item.how) co_return fail(fill("{} 没法在这里更新", name));
            how = item.how;
            item.busy = now_ms();
            item.progress.reset();
            item.percent.reset();
            item.message.reset();
            item.done.reset();
        }
    }
    if (index == kStation) co_return co_await launch_station();
    changed();
    auto executor = co_await asio::this_coro::executor;
    spawn_in(tasks_, executor, update_runtime(std::move(*how), index, shared_from_this()));
    co_return Status{};
}

std::optional<std::string> Updates::claim_station_locked() {
    if (items_[kStation].busy || launching_) return fill("{} 正在更新", kItems[kStation].name);
    launching_ = true;
    return std::nullopt;
}

void Updates::drop_launch() {
    std::lock_guard lock(items_mutex_);
    launching_ = false;
}

awaitable<Status> Updates::update_station() {
    {
        std::lock_guard lock(items_mutex_);
        if (auto refused = claim_station_locked()) co_return fail(std::move(*refused));
    }
    co_return co_await launch_station();
}

std::int64_t Updates::now_ms() const { return reach_.now_ms ? reach_.now_ms() : clock::now_ms(); }

void Updates::put_item(std::size_t index, UpdateItem item) {
    {
        std::lock_guard lock(items_mutex_);
        items_.at(index) = std::move(item);
    }
    changed();
}

std::optional<std::string> Updates::to_update_to() const {
    if (!auto_update()) return std::nullopt;
    UpdateItem station;
    bool launching = false;
    {
        std::lock_guard lock(items_mutex_);
        station = items_[kStation];
        launching = launching_;
    }
    if (launching || station.note || station.busy || station.latest_channel != channel() || runtime_busy()) return std::nullopt;
    if (!station.latest || !station.version || !newer(*station.version, *station.latest)) return std::nullopt;
    if (attempted_ == station.latest) return std::nullopt;
    return station.latest;
}

void Updates::begin(std::size_t index) {
    {
        std::lock_guard lock(items_mutex_);
        auto& it = items_.at(index);
        it.busy = now_ms();
        it.progress.reset();
        it.percent.reset();
        it.message.reset();
        it.done.reset();
    }
    changed();
}

void Updates::finish(std::size_t index, std::optional<std::string> message, std::optional<std::string> done) {
    {
        std::lock_guard lock(items_mutex_);
        auto& it = items_.at(index);
        it.busy.reset();
        it.progress.reset();
        it.percent.reset();
        it.message = std::move(message);
        it.done = std::move(done);
    }
    changed();
}

void Updates::progress(std::size_t index, std::optional<std::string> text, std::optional<std::uint64_t> percent) {
    {
        std::lock_guard lock(items_mutex_);
        auto& it = items_.at(index);
        it.progress = std::move(text);
        it.percent = percent;
    }
    changed();
}

void Updates::say(std::size_t index, std::string text, std::optional<std::uint64_t> percent) {
    {
        std::lock_guard lock(items_mutex_);
        auto& it = items_.at(index);
        if (!it.busy || (it.progress == text && it.percent == percent)) return;
        it.progress = std::move(text);
        it.percent = percent;
    }
    changed();
}

void Updates::clear_done(std::size_t index) {
    {
        std::lock_guard lock(items_mutex_);
        items_.at(index).done.reset();
    }
    changed();
}

awaitable<UpdateItem> Updates::read_station(Channel channel) {
    struct Local {
        std::optional<std::string> version;
        bool own = false;
        bool desktop = false;
        std::optional<std::string> origin;
    };
    auto look = [app = app_, data = data_dir_, origin = origin_] {
        Local l;
        l.version = station_version(app);
        l.own = same_place(app, data / "app");
        l.desktop = utf8::lossy(app.string()).contains(".app/Contents");
        if (origin) l.origin = origin();
        return l;
    };
    Local local = co_await offload(*reach_.pool, std::move(look));
    UpdateItem item{.version = std::move(local.version), .installed = true, .latest_channel = channel};
    if (!local.own) item.note = local.desktop ? "随 orvane 桌面端一起更新" : "不是用安装脚本装的，没法在这里更新";
    if (!local.origin) {
        if (local.own) item.note = "还没加入 workspace，无从更新";
        co_return item;
    }
    auto doc = co_await get_json(*reach_.pool, feed(channel, *local.origin));
    if (!doc) {
        log::warn("the station's latest release not read", {{"error", doc.error().full()}});
    } else if (const auto* o = doc->if_object()) {
        if (const auto* v = o->if_contains("version"); v && v->is_string()) item.latest = std::string(v->get_string());
    }
    co_return item;
}

awaitable<UpdateItem> Updates::read_runtime(std::size_t index) {
    const auto& facts = kItems[index];
    auto find = [name = std::string(facts.command), env = env_] { return find_command(name, env); };
    auto found = co_await offload(*reach_.pool, std::move(find));
    UpdateItem item{.installed = found.has_value()};
    if (found) {
        std::error_code ec;
        auto temp = fs::temp_directory_path(ec);
        std::vector<std::string> args{"--version"};
        std::optional<fs::path> cwd;
        if (!ec) cwd = std::move(temp);
        // Named: see base/gcc12_await.hpp.
        auto run = profile_check::run_status(reach_.commands, found->path.string(), std::move(args), env_, reach_.version_limit,
                                        std::move(cwd));
        auto ran = co_await std::move(run);
        if (ran && ran->exited() && ran->code() == 0) item.version = version_in(utf8::lossy(ran->out) + utf8::lossy(ran->err));
    }
    auto doc = co_await get_json(*reach_.pool, reach_.origins.npm_registry + "/" + std::string(facts.package) + "/latest");
    if (!doc) {
        log::warn("the runtime's latest version not read", {{"runtime", facts.id}, {"error", doc.error().full()}});
    } else if (const auto* o = doc->if_object()) {
        if (const auto* v = o->if_contains("version"); v && v->is_string()) item.latest = std::string(v->get_string());
    }
    auto decide = [index, found, env = env_, origins = reach_.origins] {
        return found ? how_to_update(index, *found, env, origins) : how_to_install(index, env, origins);
    };
    auto how = co_await offload(*reach_.pool, std::move(decide));
    if (auto* h = std::get_if<How>(&how)) item.how = std::move(*h);
    else item.note = std::move(std::get<std::string>(how));
    co_return item;
}

awaitable<void> Updates::check() {
    if (checks_.checking) co_return;
    checks_.checking = true;
    // The flag goes down however this ends, also when the check is cancelled on the way (before
    // its body first runs too).
    struct Clear {
        Updates& u;
        bool armed = true;
        ~Clear() {
            if (armed) u.checks_.checking = false;
        }
    } clear{*this};
    co_await run_check(clear.armed);
}

awaitable<void> Updates::run_check(bool& armed) {
    using namespace asio::experimental::awaitable_operators;
    const Channel first = channel();
    auto [station, claude, codex] = co_await (read_station(first) && read_runtime(kClaude) && read_runtime(kCodex));
    for (int i = 0; i < kStationRereads; ++i) {
        const Channel now = channel();
        if (station.latest_channel == now) break;
        station = co_await read_station(now);
    }
    {
        std::lock_guard lock(items_mutex_);
        std::array<UpdateItem*, 3> fresh{&station, &claude, &codex};
        for (std::size_t i = 0; i < 3; ++i) {
            auto& stored = items_[i];
            auto& got = *fresh[i];
            if (stored.busy && stored.installed) continue;
            if (stored.busy) {
                got.busy = stored.busy;
                got.percent = stored.percent;
                got.progress = stored.progress;
            } else {
                got.done = stored.done;
                got.message = stored.message;
            }
            stored = std::move(got);
        }
    }
    checks_.checked_at = now_ms();
    checks_.checking = false;
    armed = false;
    changed();
    if (auto to = to_update_to()) {
        log::info("a newer release out: the station updates itself", {{"to", *to}});
        if (auto launched = co_await update_station(); !launched)
            log::warn("the station not updated by itself", {{"error", launched.error().full()}});
    }
}

awaitable<void> Updates::check_loop(std::weak_ptr<Updates> weak, SteadyTime time) {
    std::optional<SteadyTime::Point> last;
    for (;;) {
        {
            auto self = weak.lock();
            if (!self) co_return;
            const bool quiet = last && !self->auto_update() && time.now() - *last < kQuietCheckEvery;
            if (!quiet) {
                co_await self->check();
                last = time.now();
            }
        }
        co_await time.sleep(kCheckEvery);
        auto state = co_await asio::this_coro::cancellation_state;
        if (state.cancelled() != asio::cancellation_type::none) co_return;
    }
}

boost::json::object SoftwareVersion::serialize() const {
    boost::json::object o;
    auto put = [&o](std::string_view key, const auto& value) {
        if (value) o.emplace(key, *value);
    };
    o.emplace("id", id);
    o.emplace("name", name);
    o.emplace("installed", installed);
    put("version", version);
    put("latest", latest);
    o.emplace("newer", newer);
    o.emplace("downgrade", downgrade);
    if (channel) o.emplace("channel", channel_name(*channel));
    put("auto", auto_update);
    o.emplace("updatable", updatable);
    put("note", note);
    o.emplace("state", state);
    put("progress", progress);
    // Clamped: whatever fills it, the page shows a share of 0 to 100.
    if (percent) o.emplace("percent", std::clamp<std::int64_t>(*percent, 0, 100));
    put("done", done);
    put("message", message);
    put("checkedAt", checked_at);
    return o;
}

}  // namespace orvane::updates
