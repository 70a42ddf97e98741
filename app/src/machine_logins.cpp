#include "machine_logins.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/json/value.hpp>

#include <algorithm>
#include <cerrno>

#include "base/base64.hpp"
#include "base/blocking.hpp"
#include "base/clock.hpp"
#include "base/files.hpp"
#include "base/spawn.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "base/json.hpp"
#include "base/json_lenient.hpp"
#include "former.hpp"
#include "unicode.hpp"

extern char** environ;

namespace orvane::machine_logins {

Env process_env() {
    Env env;
    for (char** e = environ; e && *e; ++e) {
        std::string_view kv(*e);
        auto eq = kv.find('=');
        if (eq == std::string_view::npos) continue;
        env.emplace(std::string(kv.substr(0, eq)), std::string(kv.substr(eq + 1)));
    }
    return env;
}

Env machine_env(const Env& env, std::span<const std::string_view> leave_out) {
    Env out = env;
    for (auto name : leave_out)
        if (auto it = out.find(name); it != out.end()) out.erase(it);
    return out;
}

std::string home_of(const Env& env) {
    auto it = env.find("HOME");
    return it == env.end() ? std::string(".") : it->second;
}

std::filesystem::path codex_home(const Env& env) {
    auto it = env.find("CODEX_HOME");
    if (it != env.end() && !it->second.empty()) return it->second;
    return std::filesystem::path(home_of(env)) / ".codex";
}

std::filesystem::path codex_auth_file(const Env& env) { return codex_home(env) / "auth.json"; }

std::filesystem::path claude_credentials_file(const Env& env) {
    return std::filesystem::path(home_of(env)) / ".claude" / ".credentials.json";
}

std::optional<std::pair<std::string, std::int64_t>> parse_claude_credentials(std::string_view text) {
    auto parsed = json::parse(text);
    if (!parsed) return std::nullopt;
    return claude_access(*parsed);
}

std::optional<std::pair<std::string, std::int64_t>> claude_access(const boost::json::value& doc) {
    auto* parsed = &doc;
    if (!parsed->is_object()) return std::nullopt;
    auto* oauth = parsed->get_object().if_contains("claudeAiOauth");
    if (!oauth || !oauth->is_object()) return std::nullopt;
    auto* token = oauth->get_object().if_contains("accessToken");
    if (!token || !token->is_string() || token->get_string().empty()) return std::nullopt;
    std::int64_t expiry = 0;
    // Only an integer that fits counts; a fraction, a larger number or another type states none.
    if (auto* at = oauth->get_object().if_contains("expiresAt"); at && at->is_int64()) expiry = at->get_int64();
    return std::pair{std::string(token->get_string()), expiry};
}

namespace {

// The namespaced claims of the identity provider in a Codex login's identity token.
constexpr std::string_view kProfileClaim = "https://api.openai.com/profile";
constexpr std::string_view kAuthClaim = "https://api.openai.com/auth";

std::optional<std::string> text_in(const boost::json::object* o, std::string_view key) {
    if (!o) return std::nullopt;
    auto found = json::lenient::string_at(*o, key);
    return found ? std::optional<std::string>(*found) : std::nullopt;
}

}  // namespace

std::optional<boost::json::object> codex_claims(const std::filesystem::path& codex_home) {
    auto text = files::read_outside_file(codex_home / "auth.json");
    if (!text) return std::nullopt;
    auto doc = json::parse(*text);
    if (!doc) return std::nullopt;
    std::string_view token = json::lenient::text_of(json::lenient::member(json::lenient::member(*doc, "tokens"), "id_token"));
    // A signed token: header, claims and signature.
    auto first = token.find('.');
    if (first == std::string_view::npos) return std::nullopt;
    auto second = token.find('.', first + 1);
    if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos) return std::nullopt;
    std::string_view payload = token.substr(first + 1, second - first - 1);
    while (!payload.empty() && payload.back() == '=') payload.remove_suffix(1);
    auto bytes = base64::decode_url(payload);
    if (!bytes) return std::nullopt;
    auto claims = json::parse(*bytes);
    if (!claims || !claims->is_object()) return std::nullopt;
    return std::move(claims->get_object());
}

const boost::json::object* codex_profile_claim(const boost::json::object& claims) {
    return json::lenient::object_at(claims, kProfileClaim);
}

CodexAccount codex_account(const std::filesystem::path& codex_home) {
    auto claims = codex_claims(codex_home);
    if (!claims) return {};
    const auto& o = *claims;
    CodexAccount account;
    if (o.contains("email")) account.email = text_in(&o, "email");
    else account.email = text_in(codex_profile_claim(o), "email");
    account.plan = text_in(json::lenient::object_at(o, kAuthClaim), "chatgpt_plan_type");
    return account;
}

Status link_codex_auth(const std::filesystem::path& dir, const Env& env) {
    const std::filesystem::path target = codex_auth_file(env);
    const std::filesystem::path link = dir / "auth.json";
    if (auto made = files::create_dirs(dir, 0777); !made) return made;
    struct stat st {};
    if (::lstat(link.c_str(), &st) == 0) {
        if (former::links_to(link, target)) return {};
        // Never follows a link, and a directory is refused rather than removed with its contents.
        if (::unlink(link.c_str()) != 0) return fail_os(errno, "removing " + link.string());
    } else if (errno != ENOENT) {
        return fail_os(errno, "looking at " + link.string());
    }
    if (::symlink(target.c_str(), link.c_str()) != 0)
        return fail_os(errno, "linking " + link.string() + " to " + target.string());
    return {};
}

std::string capitalized(std::string_view text) {
    if (text.empty()) return {};
    std::size_t i = 0;
    char32_t first = unicode::next(text, i);
    std::string out;
    if (unicode::valid_length(text, 0) == 0) out += text[0];
    else unicode::append_upper(out, first);
    out += text.substr(i);
    return out;
}

std::string said(std::string_view name, const std::optional<std::string>& email, const std::optional<std::string>& plan) {
    std::string out(name);
    out += " 已登录";
    if (email) out += " " + *email;
    if (plan) out += "（" + capitalized(*plan) + "）";
    return out;
}

// ---- The machine's own logins ----

namespace {

namespace asio = boost::asio;
namespace bj = boost::json;

// `shown`: the tool's name for people.
MachineLogin not_installed(RuntimeKind runtime, std::string_view shown) {
    return MachineLogin{.runtime = runtime, .text = "没有装 " + std::string(shown)};
}
MachineLogin not_logged_in(RuntimeKind runtime, std::string_view shown) {
    return MachineLogin{.runtime = runtime, .installed = true, .text = std::string(shown) + " 没有登录"};
}

bj::value optional_text(const std::optional<std::string>& s) { return s ? bj::value(*s) : bj::value(nullptr); }

}  // namespace

bj::value MachineLogin::serialize() const {
    bj::object o;
    o["runtime"] = name(runtime);
    o["installed"] = installed;
    o["loggedIn"] = logged_in;
    o["email"] = optional_text(email);
    o["plan"] = optional_text(plan);
    o["usable"] = usable;
    o["quota"] = quota ? *quota : bj::value(nullptr);
    o["text"] = text;
    return o;
}

bool same_logins(const std::vector<MachineLogin>& a, const std::vector<MachineLogin>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const auto &x = a[i], &y = b[i];
        const bool same_quota = (!x.quota && !y.quota) || (x.quota && y.quota && *x.quota == *y.quota);
        if (x.installed != y.installed || x.logged_in != y.logged_in || x.usable != y.usable ||
            x.runtime != y.runtime || x.email != y.email || x.plan != y.plan || !same_quota || x.text != y.text)
            return false;
    }
    return true;
}

asio::awaitable<Result<StatusRun>> run(std::string program, std::vector<std::string> args, Env env,
                                       std::optional<std::filesystem::path> cwd, std::chrono::milliseconds limit) {
    spawn::SpawnRequest request;
    request.program = program;
    request.args = std::move(args);
    request.env = std::move(env);
    request.cwd = std::move(cwd);
    request.in = spawn::Stdio::null;
    auto ran = co_await spawn::run(co_await asio::this_coro::executor, std::move(request), limit);
    if (!ran) {
        // Not found on the PATH given (no working directory is ever missing here).
        if (ran.error().errnum() == ENOENT) co_return StatusRun{.installed = false};
        if (ran.error().is("timeout")) co_return fail(program + " took too long");
        co_return fail(std::move(ran.error()));
    }
    co_return StatusRun{.installed = true,
                        .out = utf8::lossy(ran->out),
                        .err = utf8::lossy(ran->err),
                        .success = ran->exited() && ran->code() == 0};
}

std::shared_ptr<MachineLogins> MachineLogins::create(asio::any_io_executor executor, asio::thread_pool& pool, Env env,
                                                     QuotaReader quota, MachineOptions options) {
    return std::shared_ptr<MachineLogins>(
        new MachineLogins(std::move(executor), pool, std::move(env), std::move(quota), std::move(options)));
}

MachineLogins::MachineLogins(asio::any_io_executor executor, asio::thread_pool& pool, Env env, QuotaReader quota,
                             MachineOptions options)
    : pool_(pool),
      env_(std::move(env)),
      quota_(std::move(quota)),
      options_(std::move(options)),
      tasks_(std::move(executor), "machine logins") {}

std::int64_t MachineLogins::now_ms() const { return options_.now ? options_.now() : clock::now_ms(); }

std::vector<MachineLogin> MachineLogins::get() {
    std::vector<MachineLogin> list = list_;
    if (now_ms() - last_ > kStaleMs && !probing_) {
        auto pass = [](std::weak_ptr<MachineLogins> weak) -> asio::awaitable<void> {
            if (auto self = weak.lock()) co_await self->probe_machine_logins();
        };
        tasks_.spawn(pass(weak_from_this()));
    }
    return list;
}

asio::awaitable<void> MachineLogins::shutdown(std::chrono::milliseconds limit) { co_await tasks_.shutdown(limit); }

asio::awaitable<void> MachineLogins::probe_machine_logins() {
    if (probing_) co_return;
    probing_ = true;
    // The flag comes down however the pass ends (a stop may end it between its waits).
    struct Lower {
        MachineLogins& self;
        ~Lower() { self.probing_ = false; }
    } lower{*this};
    using namespace asio::experimental::awaitable_operators;
    auto [claude, codex] = co_await (claude_machine_login() && codex_machine_login());
    std::vector<MachineLogin> list{std::move(claude), std::move(codex)};
    if (quota_) {
        for (auto& login : list) {
            if (!login.logged_in || !login.usable) continue;
            auto read = co_await quota_(login.runtime, env_);
            if (read) login.quota = std::make_shared<const bj::value>(std::move(*read));
        }
    }
    const bool changed = !same_logins(list_, list);
    list_ = std::move(list);
    last_ = now_ms();
    if (changed) changes_.send(std::make_shared<const std::uint64_t>(++counter_));
}

asio::awaitable<MachineLogin> MachineLogins::claude_machine_login() {
    static constexpr std::string_view kLeaveOut[] = {"CLAUDE_CONFIG_DIR", "ANTHROPIC_API_KEY", "ANTHROPIC_AUTH_TOKEN",
                                                     "CLAUDE_CODE_OAUTH_TOKEN"};
    std::vector<std::string> args{"auth", "status"};
    auto ran = co_await run("claude", std::move(args), machine_env(env_, kLeaveOut), std::nullopt,
                            options_.status_limit);
    constexpr RuntimeKind kind = RuntimeKind::claude;
    constexpr std::string_view shown = "Claude Code";
    if (ran && !ran->installed) co_return not_installed(kind, shown);
    auto status = ran ? json::parse(ran->out) : Result<bj::value>(fail("no status"));
    if (!status)
        co_return MachineLogin{.runtime = kind, .installed = true, .text = "读不到 Claude Code 的登录"};
    const auto* logged_in = json::lenient::member(*status, "loggedIn");
    if (!logged_in || !logged_in->is_bool() || !logged_in->get_bool()) co_return not_logged_in(kind, shown);

    MachineLogin login{.runtime = kind, .installed = true, .logged_in = true};
    login.email = json::lenient::owned_text(json::lenient::member(*status, "email"));
    login.plan = json::lenient::owned_text(json::lenient::member(*status, "subscriptionType"));
    // The keychain first (the whole environment's PATH finds the tool), then the file.
    bool found = false;
    std::vector<std::string> find{"find-generic-password", "-w", "-s", "Claude Code-credentials"};
    auto item = co_await run("security", std::move(find), env_, std::nullopt, options_.keychain_limit);
    if (item && item->installed && item->success) found = parse_claude_credentials(text::trim(item->out)).has_value();
    if (!found) {
        auto read = [file = claude_credentials_file(env_)] {
            auto text = files::read_outside_file(file);
            return text && parse_claude_credentials(*text).has_value();
        };
        found = co_await offload(pool_, std::move(read));
    }
    login.usable = found;
    login.text = said(shown, login.email, login.plan);
    if (!found) login.text += "，登录在钥匙串里，station 读不到";
    co_return login;
}

asio::awaitable<MachineLogin> MachineLogins::codex_machine_login() {
    static constexpr std::string_view kLeaveOut[] = {"OPENAI_API_KEY", "CODEX_API_KEY"};
    const std::filesystem::path home = codex_home(env_);
    Env env = machine_env(env_, kLeaveOut);
    env.insert_or_assign("CODEX_HOME", home.string());
    std::vector<std::string> args{"login", "status"};
    auto ran = co_await run("codex", std::move(args), std::move(env), std::nullopt, options_.status_limit);
    constexpr RuntimeKind kind = RuntimeKind::codex;
    constexpr std::string_view shown = "Codex";
    if (ran && !ran->installed) co_return not_installed(kind, shown);
    const std::string said_text = ran ? unicode::lower(ran->out + ran->err) : std::string();
    if (said_text.find("logged in") == std::string::npos || said_text.find("not logged in") != std::string::npos)
        co_return not_logged_in(kind, shown);
    auto read = [home] {
        std::error_code ec;
        return std::pair{codex_account(home), std::filesystem::exists(home / "auth.json", ec)};
    };
    auto [account, has_file] = co_await offload(pool_, std::move(read));
    MachineLogin login{.runtime = kind,
                       .installed = true,
                       .logged_in = true,
                       .email = std::move(account.email),
                       .plan = std::move(account.plan),
                       .usable = has_file};
    login.text = said(shown, login.email, login.plan);
    if (!has_file) login.text += "，登录存在钥匙串里";
    co_return login;
}

}  // namespace orvane::machine_logins
