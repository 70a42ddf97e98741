#include "admin/overview.hpp"

#include <sys/statvfs.h>
#include <sys/stat.h>

#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/json/parse.hpp>

#include <charconv>
#include <chrono>
#include <cmath>
#include <limits>
#include <type_traits>

#include "admin/admin.hpp"
#include "admin/checks.hpp"
#include "admin/login_email.hpp"
#include "admin/sign_in.hpp"
#include "base/blocking.hpp"
#include "base/pool_shares.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/spawn.hpp"
#include "base/utf8.hpp"
#include "chat/slack_apps.hpp"
#include "connections.hpp"
#include "hub/hub.hpp"
#include "login.hpp"
#include "machine_logins.hpp"
#include "profile_check.hpp"
#include "quota.hpp"
#include "runtime/kinds.hpp"
#include "settings.hpp"
#include "store.hpp"
#include "unicode.hpp"
#include "updates/updates.hpp"

namespace orvane::admin::overview {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

// `ps` lists the processes of the whole machine; it has this long before its groups go unsized.
constexpr std::chrono::seconds kPsLimit{10};
// About the size of a profile's entry without its "usedBy", and of a connect's entry, written.
constexpr std::size_t kProfileEntrySize = 768;
constexpr std::size_t kConnectEntrySize = 512;

boost::json::value text_or_null(const std::optional<std::string>& text) {
    if (text) return boost::json::value(*text);
    return nullptr;
}

boost::json::array texts(std::span<const std::string> list) {
    boost::json::array out;
    out.reserve(list.size());
    for (const auto& t : list) out.emplace_back(t);
    return out;
}

// `"key":"value"`; and the same with null for no value.
void text_member(json::Writer& w, std::string_view key, std::string_view value) {
    w.key(key);
    w.string(value);
}
void text_or_null_member(json::Writer& w, std::string_view key, const std::optional<std::string>& value) {
    w.key(key);
    if (value) w.string(*value);
    else w.null();
}

std::string_view runtime_text(RuntimeKind kind) { return name(kind); }

bool white(char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r'; }

// A decimal integer with an optional sign, the whole field; none when it is not one or does not fit.
std::optional<std::int64_t> decimal(std::string_view field) {
    if (!field.empty() && field.front() == '+') field.remove_prefix(1);
    if (field.empty() || field.front() == '+') return std::nullopt;
    std::int64_t value = 0;
    auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), value);
    if (ec != std::errc() || end != field.data() + field.size()) return std::nullopt;
    return value;
}

std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
    std::int64_t out = 0;
    if (!__builtin_add_overflow(a, b, &out)) return out;
    return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}

// A byte that a POSIX shell takes as itself in a word.
bool shell_plain(unsigned char c) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("_@%+=:,./-").find(static_cast<char>(c)) != std::string_view::npos;
}

std::string shell_word(std::string_view text) {
    bool plain = true;
    for (unsigned char c : text) plain = plain && shell_plain(c);
    if (plain) return std::string(text);
    std::string out = "'";
    for (char c : text) {
        if (c == '\'') out += "'\\''";
        else out += c;
    }
    out += '\'';
    return out;
}

// The KiB of each group, from one `ps`; nothing when it could not run. Blocking: on the pool.
std::optional<std::map<std::int64_t, std::int64_t>> measure(const std::set<std::int64_t>& groups) {
    spawn::SpawnRequest request;
    request.program = "ps";
    request.args = {"-axo", "pgid=,rss="};
    request.in = spawn::Stdio::null;
    request.err = spawn::Stdio::null;
    auto ran = spawn::run_blocking(request, kPsLimit);
    if (!ran) {
        log::warn("process sizes not read", {{"error", ran.error().full()}});
        return std::nullopt;
    }
    return group_sizes(utf8::lossy(ran->out), groups);
}

// What the overview reads on the blocking pool, besides its connect and profile lists.
struct Read {
    boost::json::value mesh;
    std::vector<std::string> sessions;
    std::vector<store::ProcessRow> processes;
    // Each listed group's KiB; none when `ps` did not run or there was nothing to measure.
    std::optional<std::map<std::int64_t, std::int64_t>> sizes;
    boost::json::value disk;
};

// Reads the store, `ps`, statvfs and the membership record, and puts each connect's sessions and
// binding into its facts. Blocking.
Read read_blocking(const AdminWiring& wiring, const config::Config& config, std::vector<ConnectFacts>& connect_facts) {
    Read out;
    out.mesh = wiring.mesh ? boost::json::value(mesh_json(wiring.mesh->status())) : boost::json::value(nullptr);

    std::vector<store::SessionKey> sessions;
    if (wiring.store) {
        if (auto listed = wiring.store->session_keys()) sessions = std::move(*listed);
        if (auto rows = wiring.store->list_processes())
            for (auto& row : *rows)
                if (row.runtime != "job") out.processes.push_back(std::move(row));
    }
    if (!out.processes.empty()) {
        std::set<std::int64_t> groups;
        for (const auto& row : out.processes) groups.insert(row.pgid);
        out.sizes = measure(groups);
    }
    std::map<std::string_view, std::size_t> per_connect;
    for (const auto& s : sessions) ++per_connect[s.connect];
    for (std::size_t i = 0; i < config.connects.size(); ++i) {
        const auto& connect = config.connects[i];
        auto& facts = connect_facts[i];
        if (auto found = per_connect.find(connect.id); found != per_connect.end()) facts.sessions = found->second;
        if (connect.mode == ConnectMode::single_session && wiring.store)
            if (auto bound = wiring.store->binding(connect.id)) facts.session = std::move(*bound);
    }

    out.disk = disk_json(config.data_dir);
    out.sessions.reserve(sessions.size());
    for (auto& s : sessions) out.sessions.push_back(std::move(s.key));
    return out;
}

// The "connects" and "profiles" arrays, written where they go. Texts of some hundred kilobytes
// are written once, into a buffer reserved at about their size: grown by doubling, or written
// apart and copied in, they are copied into fresh pages several times.
class Lists {
public:
    explicit Lists(const config::Config& config) : config_(config), used_by_(config.connects) {
        lists_.reserve(config.profiles.size());
        profiles_size_ = 2;
        for (const auto& profile : config.profiles) {
            lists_.push_back(used_by_.of(profile));
            profiles_size_ += lists_.back().size() + kProfileEntrySize;
        }
    }
    // About the size of each array, written.
    std::size_t connects_size() const { return 2 + config_.connects.size() * kConnectEntrySize; }
    std::size_t profiles_size() const { return profiles_size_; }

    void append_connects(std::string& out, const std::vector<ConnectFacts>& facts) const {
        out += '[';
        for (std::size_t i = 0; i < config_.connects.size(); ++i) {
            if (i > 0) out += ',';
            write_connect_entry(out, config_.connects[i], facts[i]);
        }
        out += ']';
    }
    // Reads the profiles' files first (blocking).
    void append_profiles(std::string& out, std::vector<ProfileFacts>& facts) const {
        read_profile_files(config_.profiles, facts);
        out += '[';
        for (std::size_t i = 0; i < config_.profiles.size(); ++i) {
            if (i > 0) out += ',';
            write_profile_entry(out, config_.profiles[i], lists_[i], facts[i]);
        }
        out += ']';
    }

private:
    const config::Config& config_;
    UsedBy used_by_;
    std::vector<std::string_view> lists_;
    std::size_t profiles_size_ = 0;
};

// What the overview takes on the loop: the state only the loop touches.
struct Gathered {
    std::vector<ConnectFacts> connects;
    std::vector<ProfileFacts> profiles;
    boost::json::array logins;
    boost::json::array machine_logins;
    boost::json::array updates;
};

Gathered gather(const Shown& shown, const config::Config& config) {
    const AdminWiring& wiring = shown.wiring;
    Gathered out;
    out.connects.resize(config.connects.size());
    for (std::size_t i = 0; i < config.connects.size(); ++i)
        if (wiring.connections)
            out.connects[i].connection = json::write(connections::to_json(wiring.connections->state(config.connects[i])));
    out.profiles.resize(config.profiles.size());
    for (std::size_t i = 0; i < config.profiles.size(); ++i) {
        const auto& id = config.profiles[i].id;
        auto& facts = out.profiles[i];
        // Kept written until the profile's check or quota changes.
        const auto& checks = shown.checks;
        const auto& kept = checks.health_records->texts(*checks.checks, *checks.quotas, id);
        facts.check = kept.check;
        facts.quota = kept.quota;
        if (wiring.logins)
            if (auto job = wiring.logins->get(id)) facts.login = json::write(job->serialize());
    }
    out.logins.reserve(shown.sign_ins.new_logins.size());
    for (const auto& [id, login] : shown.sign_ins.new_logins) {
        boost::json::object o;
        o.emplace("id", id);
        o.emplace("runtime", runtime_text(login.runtime));
        std::optional<login::LoginJob> job;
        if (wiring.logins) job = wiring.logins->get(id);
        o.emplace("job", job ? job->serialize() : boost::json::value(nullptr));
        o.emplace("created", text_or_null(login.created));
        o.emplace("error", text_or_null(login.error));
        out.logins.emplace_back(std::move(o));
    }
    if (wiring.machine_logins)
        for (const auto& login : wiring.machine_logins->get()) out.machine_logins.emplace_back(login.serialize());
    if (wiring.updates) out.updates = wiring.updates->get_json_list();
    return out;
}

boost::json::array processes_json(const Read& read) {
    boost::json::array out;
    out.reserve(read.processes.size());
    for (const auto& row : read.processes) {
        auto entry = store::to_json(row);
        boost::json::value mib = nullptr;
        if (read.sizes)
            if (auto found = read.sizes->find(row.pgid); found != read.sizes->end()) mib = whole_mib(found->second);
        entry.as_object().emplace("rssMb", std::move(mib));
        out.emplace_back(std::move(entry));
    }
    return out;
}

// The process state of each session not cold, as the hub answers it on the loop.
using LiveStates = std::map<std::string, std::string, std::less<>>;

// {"sessions", "running", "warm"}: the sessions counted by the states in `live`.
boost::json::object counts_json(const std::vector<std::string>& sessions, const LiveStates& live) {
    std::uint64_t running = 0;
    std::uint64_t warm = 0;
    for (const auto& key : sessions) {
        const auto found = live.find(key);
        if (found == live.end()) continue;
        running += found->second == "running" ? 1 : 0;
        warm += found->second == "warm" ? 1 : 0;
    }
    boost::json::object out;
    out.emplace("sessions", sessions.size());
    out.emplace("running", running);
    out.emplace("warm", warm);
    return out;
}

}  // namespace

boost::json::object mesh_json(const membership::MeshStatus& status) {
    boost::json::object o;
    o.emplace("state", status.state);
    o.emplace("origin", text_or_null(status.origin));
    o.emplace("station", text_or_null(status.station));
    o.emplace("workspace", text_or_null(status.workspace));
    o.emplace("workspaceId", text_or_null(status.workspaceId));
    o.emplace("name", text_or_null(status.name));
    if (status.removedAt) o.emplace("removedAt", *status.removedAt);
    return o;
}

std::map<std::int64_t, std::int64_t> group_sizes(std::string_view ps_output, const std::set<std::int64_t>& groups) {
    std::map<std::int64_t, std::int64_t> sums;
    while (!ps_output.empty()) {
        auto end = ps_output.find('\n');
        std::string_view line = ps_output.substr(0, end);
        ps_output = end == std::string_view::npos ? std::string_view() : ps_output.substr(end + 1);
        std::string_view fields[2];
        std::size_t count = 0;
        std::size_t i = 0;
        while (count < 2) {
            while (i < line.size() && white(line[i])) ++i;
            if (i == line.size()) break;
            std::size_t start = i;
            while (i < line.size() && !white(line[i])) ++i;
            fields[count++] = line.substr(start, i - start);
        }
        if (count < 2) continue;
        auto group = decimal(fields[0]);
        auto kib = decimal(fields[1]);
        if (!group || !kib || !groups.contains(*group)) continue;
        auto& sum = sums[*group];
        sum = saturating_add(sum, *kib);
    }
    return sums;
}

std::int64_t whole_mib(std::int64_t kib) { return static_cast<std::int64_t>(std::round(static_cast<double>(kib) / 1024.0)); }

boost::json::value disk_json(const fs::path& dir) {
    struct statvfs st {};
    if (::statvfs(utf8::lossy(dir.native()).c_str(), &st) != 0) return nullptr;
    boost::json::object o;
    o.emplace("freeBytes", static_cast<std::uint64_t>(st.f_bavail) * static_cast<std::uint64_t>(st.f_frsize));
    o.emplace("totalBytes", static_cast<std::uint64_t>(st.f_blocks) * static_cast<std::uint64_t>(st.f_frsize));
    return o;
}

bool secret_name(std::string_view name) {
    const std::string upper = unicode::upper(name);
    for (std::string_view word : {"KEY", "TOKEN", "SECRET", "PASSWORD", "AUTH"})
        if (upper.find(word) != std::string::npos) return true;
    return false;
}

std::string login_command(RuntimeKind runtime, const fs::path& home) {
    const auto& row = runtime::row(runtime);
    return std::string(row.home_variable) + "=" + shell_word(utf8::lossy(home.native())) + " " + std::string(row.program) +
           " " + std::string(row.login_typed);
}

UsedBy::UsedBy(std::span<const config::Connect> connects) : connects_(connects) {
    bind_of_.reserve(connects.size());
    for (const auto& c : connects) {
        auto same = [&c](const auto& b) { return b.first == c.bind.runtime && b.second == c.bind.model; };
        auto found = std::find_if(binds_.begin(), binds_.end(), same);
        if (found == binds_.end()) found = binds_.emplace(binds_.end(), c.bind.runtime, c.bind.model);
        bind_of_.push_back(static_cast<std::size_t>(found - binds_.begin()));
    }
}

const std::string& UsedBy::of(const config::Profile& profile) {
    std::vector<bool> serves;
    serves.reserve(binds_.size());
    for (const auto& [runtime, model] : binds_) {
        bool runs = std::find(profile.runtimes.begin(), profile.runtimes.end(), runtime) != profile.runtimes.end();
        serves.push_back(runs && (!model || profile.runs(*model)));
    }
    auto [at, added] = texts_.try_emplace(std::move(serves));
    if (!added) return at->second;
    json::Writer w(at->second);
    w.begin_array();
    for (std::size_t i = 0; i < connects_.size(); ++i)
        if (at->first[bind_of_[i]]) w.string(connects_[i].id);
    w.end_array();
    return at->second;
}

boost::json::array slack_teams(const config::Config& config, std::string_view email) {
    boost::json::array out;
    for (const auto& token : config.slack_config_tokens) {
        if (token.by != email) continue;
        boost::json::object o;
        o.emplace("teamId", token.team_id);
        o.emplace("name", token.owner && !token.owner->team.empty() ? token.owner->team : token.team_id);
        if (token.owner) o.emplace("owner", token.owner->serialize());
        else o.emplace("owner", nullptr);
        out.emplace_back(std::move(o));
    }
    return out;
}

boost::json::array slack_apps(const config::Config& config, std::string_view email) {
    boost::json::array out;
    for (const auto& app : config.slack_apps) {
        if (app.by != email) continue;
        boost::json::object o;
        o.emplace("appId", app.app_id);
        o.emplace("name", app.name);
        o.emplace("teamId", app.team_id);
        boost::json::value team = nullptr;
        for (const auto& token : config.slack_config_tokens) {
            if (token.team_id != app.team_id) continue;
            if (token.owner) team = boost::json::value(token.owner->team);
            break;
        }
        o.emplace("team", std::move(team));
        o.emplace("created", app.created);
        o.emplace("links", chat::slack_apps::slack_app_links(app.app_id, app.team_id).serialize());
        const auto& oauth = app.oauth;
        o.emplace("install", oauth ? boost::json::value(oauth->install) : boost::json::value(nullptr));
        o.emplace("state", oauth ? boost::json::value(oauth->state) : boost::json::value(nullptr));
        o.emplace("installed", oauth && oauth->bot_token.has_value());
        o.emplace("installedTeam", oauth ? text_or_null(oauth->installed_team) : boost::json::value(nullptr));
        out.emplace_back(std::move(o));
    }
    return out;
}

void write_connect_entry(std::string& out, const config::Connect& connect, const ConnectFacts& facts) {
    json::Writer w(out);
    w.begin_object();
    text_member(w, "id", connect.id);
    text_member(w, "name", connect.name());
    w.key("team");
    if (connect.team) w.string(connect.team->name);
    else w.null();
    text_or_null_member(w, "botImage", connect.bot_image);
    w.key("enabled");
    w.boolean(connect.enabled);
    text_member(w, "kind", connect.kind);
    text_member(w, "mode", orvane::name(connect.mode));
    w.key("requireMention");
    w.boolean(connect.require_mention);
    w.key("bind");
    w.begin_object();
    text_member(w, "runtime", runtime_text(connect.bind.runtime));
    text_or_null_member(w, "model", connect.bind.model);
    text_or_null_member(w, "effort", connect.bind.effort);
    text_or_null_member(w, "profile", connect.bind.profile);
    w.end_object();
    w.key("slack");
    w.begin_object();
    text_member(w, "appToken", mask(connect.app_token));
    text_member(w, "botToken", mask(connect.bot_token));
    w.end_object();
    w.key("connection");
    w.raw(facts.connection);
    w.key("createdBy");
    if (connect.created_by) connect.created_by->write(w);
    else w.null();
    w.key("sessions");
    w.integer(static_cast<std::uint64_t>(facts.sessions));
    // Only a single-session connect is bound to one session; a stray binding row of another is not shown.
    text_or_null_member(w, "session", connect.mode == ConnectMode::single_session ? facts.session : std::nullopt);
    w.end_object();
}

void read_profile_files(const config::Profile& profile, ProfileFacts& facts) {
    read_profile_files(std::span(&profile, 1), std::span(&facts, 1));
}

void read_profile_files(std::span<const config::Profile> profiles, std::span<ProfileFacts> facts) {
    std::vector<fs::path> homes;
    homes.reserve(profiles.size());
    for (const auto& p : profiles) homes.push_back(p.home);
    const auto there = orvane::files::exist(homes);
    for (std::size_t i = 0; i < profiles.size(); ++i) {
        const auto& profile = profiles[i];
        if (profile.access == AccessKind::subscription && !profile.machine)
            facts[i].email = login_email(profile.runtime, profile.home);
        facts[i].home_exists = there[i];
    }
}

void write_profile_entry(std::string& out, const config::Profile& profile, std::string_view used_by,
                         const ProfileFacts& facts) {
    json::Writer w(out);
    w.begin_object();
    text_member(w, "id", profile.id);
    text_member(w, "name", profile.name);
    text_member(w, "runtime", runtime_text(profile.runtime));
    w.key("runtimes");
    w.begin_array();
    for (auto r : profile.runtimes) w.string(runtime_text(r));
    w.end_array();
    text_or_null_member(w, "email", facts.email);
    w.key("access");
    w.begin_object();
    text_member(w, "kind", orvane::name(profile.access));
    text_member(w, "key", mask(profile.key));
    w.end_object();
    text_member(w, "home", utf8::lossy(profile.home.native()));
    w.key("homeExists");
    w.boolean(facts.home_exists);
    text_or_null_member(w, "model", profile.model);
    w.key("models");
    w.begin_array();
    for (const auto& m : profile.models) w.string(m);
    w.end_array();
    w.key("env");
    w.begin_array();
    // The map keeps its names in byte order.
    for (const auto& [key, value] : profile.own_env) {
        const bool secret = secret_name(key);
        w.begin_object();
        text_member(w, "key", key);
        w.key("secret");
        w.boolean(secret);
        text_member(w, "value", secret ? mask(value) : value);
        w.end_object();
    }
    w.end_array();
    w.key("usedBy");
    w.raw(used_by);
    text_member(w, "loginCommand", login_command(profile.runtime, profile.home));
    w.key("machine");
    w.boolean(profile.machine);
    w.key("backgroundOnMessage");
    w.boolean(profile.background_on_message);
    w.key("check");
    w.raw(facts.check);
    w.key("login");
    w.raw(facts.login);
    w.key("quota");
    w.raw(facts.quota);
    w.end_object();
}

asio::awaitable<Common> common(Shown shown) {
    const AdminWiring& wiring = shown.wiring;
    Common out;
    out.config = wiring.settings ? wiring.config() : std::make_shared<const config::Config>();
    const config::Config& config = *out.config;
    Gathered gathered = gather(shown, config);
    out.logins = std::move(gathered.logins);
    out.machine_logins = std::move(gathered.machine_logins);
    out.updates = std::move(gathered.updates);

    LiveStates live;
    if (wiring.hub) live = wiring.hub->live_states();

    // Store, files, statvfs and the membership record: blocking reads, and what is made of them
    // there too, so that the read's rows are freed where they were made.
    struct Got {
        boost::json::value mesh;
        boost::json::value disk;
        boost::json::array processes;
        boost::json::object counts;
        std::string connects;
        std::string profiles;
    };
    auto read = [&wiring, &config, &gathered, &live] {
        Read read = read_blocking(wiring, config, gathered.connects);
        Got got{.mesh = std::move(read.mesh),
                .disk = std::move(read.disk),
                .processes = processes_json(read),
                .counts = counts_json(read.sessions, live)};
        const Lists lists(config);
        got.connects.reserve(lists.connects_size());
        lists.append_connects(got.connects, gathered.connects);
        got.profiles.reserve(lists.profiles_size());
        lists.append_profiles(got.profiles, gathered.profiles);
        return got;
    };
    Got got;
    if (wiring.pool) {
        // Named: see base/gcc12_await.hpp.
        auto op = offload_share(wiring.pool_shares.get(), PoolShares::Kind::views, *wiring.pool, std::move(read));
        got = co_await std::move(op);
    } else {
        got = read();
    }
    out.mesh = std::move(got.mesh);
    out.connects = std::move(got.connects);
    out.profiles = std::move(got.profiles);
    out.disk = std::move(got.disk);
    out.processes = std::move(got.processes);
    out.counts = std::move(got.counts);
    co_return out;
}

namespace {

// What only the viewer sees: their own record, Slack identities, configuration tokens and apps.
struct ViewerOwn {
    boost::json::value viewer;
    boost::json::array users;
    boost::json::array teams;
    boost::json::array apps;
};

ViewerOwn viewer_own(const AdminWiring& wiring, const config::Config& config, const access::Viewer& viewer) {
    ViewerOwn out;
    out.viewer = access::to_json(viewer);
    if (wiring.store)
        if (auto ids = wiring.store->slack_identities(viewer.email)) out.users = texts(*ids);
    out.teams = slack_teams(config, viewer.email);
    out.apps = slack_apps(config, viewer.email);
    return out;
}

// `"key":value`, after a comma unless it is the first member written. Arrays and objects are
// written in place: taken as a value, they would be copied first. A string is a value already
// written.
template <class Json>
void member(std::string& out, std::string_view key, const Json& value, bool first = false) {
    if (!first) out += ',';
    json::append_string(out, key);
    out += ':';
    json::Writer w(out);
    if constexpr (std::is_same_v<Json, boost::json::array>) {
        w.begin_array();
        for (const auto& e : value) w.value(e);
        w.end_array();
    } else if constexpr (std::is_same_v<Json, boost::json::object>) {
        w.begin_object();
        for (const auto& m : value) {
            w.key(m.key());
            w.value(m.value());
        }
        w.end_object();
    } else if constexpr (std::is_same_v<Json, std::string>) {
        w.raw(value);
    } else {
        static_assert(std::is_same_v<Json, boost::json::value>);
        w.value(value);
    }
}

}  // namespace

boost::json::object for_viewer(const AdminWiring& wiring, const Common& common, const access::Viewer& viewer) {
    Common copy = common;
    return for_viewer(wiring, std::move(copy), viewer);
}

boost::json::object for_viewer(const AdminWiring& wiring, Common&& common, const access::Viewer& viewer) {
    auto own = viewer_own(wiring, *common.config, viewer);
    boost::json::object o;
    o.reserve(14);
    o.emplace("viewer", std::move(own.viewer));
    o.emplace("mesh", std::move(common.mesh));
    o.emplace("connects", boost::json::parse(common.connects));
    o.emplace("profiles", boost::json::parse(common.profiles));
    // The disk-footprint report is retired.
    o.emplace("footprint", nullptr);
    o.emplace("processes", std::move(common.processes));
    o.emplace("counts", std::move(common.counts));
    o.emplace("slackUsers", std::move(own.users));
    o.emplace("slackTeams", std::move(own.teams));
    o.emplace("disk", std::move(common.disk));
    o.emplace("logins", std::move(common.logins));
    o.emplace("machineLogins", std::move(common.machine_logins));
    o.emplace("updates", std::move(common.updates));
    o.emplace("slackApps", std::move(own.apps));
    return o;
}

namespace {

// The members "mesh" to "counts", and "disk" to "updates", without braces.
// `connects` and `profiles` append their arrays.
template <class Connects, class Profiles>
void write_head(std::string& out, const boost::json::value& mesh, Connects&& connects, Profiles&& profiles,
                const boost::json::array& processes, const boost::json::object& counts) {
    member(out, "mesh", mesh, true);
    out += ',';
    json::append_string(out, "connects");
    out += ':';
    connects(out);
    out += ',';
    json::append_string(out, "profiles");
    out += ':';
    profiles(out);
    member(out, "footprint", boost::json::value(nullptr));
    member(out, "processes", processes);
    member(out, "counts", counts);
}

void write_head(std::string& out, const Common& c) {
    write_head(
        out, c.mesh, [&](std::string& o) { o += c.connects; }, [&](std::string& o) { o += c.profiles; }, c.processes,
        c.counts);
}

void write_tail(std::string& out, const boost::json::value& disk, const boost::json::array& logins,
                const boost::json::array& machine_logins, const boost::json::array& updates) {
    member(out, "disk", disk, true);
    member(out, "logins", logins);
    member(out, "machineLogins", machine_logins);
    member(out, "updates", updates);
}

void write_tail(std::string& out, const Common& c) { write_tail(out, c.disk, c.logins, c.machine_logins, c.updates); }

// The viewer's overview with the common members put in by `head` and `tail`: the same members in
// the same order as `for_viewer`.
template <class Head, class Tail>
std::string viewer_text(const AdminWiring& wiring, const config::Config& config, const access::Viewer& viewer,
                        std::size_t common_size, Head&& head, Tail&& tail) {
    const auto own = viewer_own(wiring, config, viewer);
    std::string out;
    out.reserve(common_size + 1024);
    out += '{';
    member(out, "viewer", own.viewer, true);
    out += ',';
    head(out);
    member(out, "slackUsers", own.users);
    member(out, "slackTeams", own.teams);
    out += ',';
    tail(out);
    member(out, "slackApps", own.apps);
    out += '}';
    return out;
}

}  // namespace

CommonText write_common(Common&& common) {
    // Taken here, so that the trees are freed where this runs.
    const Common c = std::move(common);
    CommonText out;
    out.config = c.config;
    write_head(out.head, c);
    write_tail(out.tail, c);
    return out;
}

std::string text_for_viewer(const AdminWiring& wiring, const CommonText& common, const access::Viewer& viewer) {
    return viewer_text(
        wiring, *common.config, viewer, common.head.size() + common.tail.size(),
        [&](std::string& out) { out += common.head; }, [&](std::string& out) { out += common.tail; });
}

namespace {

// One viewer's overview read and written in one step on the pool, from what the loop gathered
// and the process states of its live sessions: its lists are written straight into the answer.
// Blocking.
std::string text_alone(const AdminWiring& wiring, const config::Config& config, Gathered& gathered, const LiveStates& live,
                       const access::Viewer& viewer) {
    const Read read = read_blocking(wiring, config, gathered.connects);
    const Lists lists(config);
    const auto processes = processes_json(read);
    const auto counts = counts_json(read.sessions, live);
    return viewer_text(
        wiring, config, viewer, lists.connects_size() + lists.profiles_size() + 4096,
        [&](std::string& out) {
            write_head(
                out, read.mesh, [&](std::string& o) { lists.append_connects(o, gathered.connects); },
                [&](std::string& o) { lists.append_profiles(o, gathered.profiles); }, processes, counts);
        },
        [&](std::string& out) {
            write_tail(out, read.disk, gathered.logins, gathered.machine_logins, gathered.updates);
        });
}

}  // namespace

boost::asio::awaitable<std::string> text(Shown shown, access::Viewer viewer) {
    const AdminWiring& wiring = shown.wiring;
    auto config = wiring.settings ? wiring.config() : std::make_shared<const config::Config>();
    auto gathered = gather(shown, *config);
    LiveStates live;
    if (wiring.hub) live = wiring.hub->live_states();
    // Read, written, and its trees freed, on the pool: the loop only hands the text on.
    auto write = [wiring = &wiring, config = std::move(config), gathered = std::move(gathered), live = std::move(live),
                  viewer = std::move(viewer)]() mutable {
        return text_alone(*wiring, *config, gathered, live, viewer);
    };
    // Named: see base/gcc12_await.hpp.
    auto op = offload_share_or_here(wiring.pool_shares.get(), PoolShares::Kind::views, wiring.pool, std::move(write));
    co_return co_await std::move(op);
}

boost::asio::awaitable<boost::json::object> build(Shown shown, access::Viewer viewer) {
    const AdminWiring& wiring = shown.wiring;
    auto made = co_await common(shown);
    auto make = [&wiring, &made, &viewer] { return for_viewer(wiring, std::move(made), viewer); };
    // Named: see base/gcc12_await.hpp.
    auto op = offload_share_or_here(wiring.pool_shares.get(), PoolShares::Kind::views, wiring.pool, std::move(make));
    co_return co_await std::move(op);
}

}  // namespace orvane::admin::overview
