#include "profile_check.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/json/value.hpp>

#include <algorithm>
#include <array>

#include "base/blocking.hpp"
#include "base/commands.hpp"
#include "base/clock.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "base/json_fields.hpp"
#include "base/json_lenient.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "claude_oauth.hpp"
#include "config.hpp"
#include "machine_logins.hpp"
#include "runtime/kinds.hpp"
#include "unicode.hpp"

namespace orvane::profile_check {

namespace asio = boost::asio;
namespace bj = boost::json;
namespace fs = std::filesystem;
using asio::awaitable;
using profiles::Env;

namespace {

constexpr std::chrono::seconds kRequestLimit{15};
constexpr std::string_view kAnthropicVersion = "2023-06-01";
constexpr std::string_view kNoLogin = "还没登录";

std::string with_count(std::size_t n) { return "可用，" + std::to_string(n) + " 个模型"; }

bool succeeded(const spawn::Ran& ran) { return ran.exited() && ran.code() == 0; }

// A request of the profile check, on the loop: the whole of it limited to 15 s.
awaitable<Result<http_client::Response>> send_checked(http_client::Request request) {
    request.timeout = kRequestLimit;
    // Named: see base/gcc12_await.hpp.
    auto sending = http_client::send(std::move(request));
    co_return co_await std::move(sending);
}

// A status command, with standard input closed, in `cwd` when given.
spawn::SpawnRequest status_request(std::string program, std::vector<std::string> args, Env env,
                                   std::optional<fs::path> cwd = std::nullopt) {
    spawn::SpawnRequest request;
    request.program = std::move(program);
    request.args = std::move(args);
    request.env = std::move(env);
    request.cwd = std::move(cwd);
    request.in = spawn::Stdio::null;
    return request;
}

// A model list's answer, read on the thread that fetched it: the status, and the models of an
// answer that succeeded.
struct Listed {
    unsigned status = 0;
    bool ok = false;
    Result<std::vector<std::string>> models;
};

// Fetches a model list on the loop and reads it on the pool: the loop never parses a vendor's
// answer.
awaitable<Result<Listed>> list_models(asio::thread_pool& pool, http_client::Request request) {
    auto response = co_await send_checked(std::move(request));
    if (!response) co_return fail(std::move(response.error()));
    auto read = [response = std::move(*response)]() -> Result<Listed> {
        Listed listed{.status = response.status, .ok = response.ok(), .models = std::vector<std::string>{}};
        if (listed.ok) listed.models = model_ids(response.body);
        return listed;
    };
    co_return co_await offload(pool, std::move(read));
}

awaitable<Result<ProfileCheck>> check_anthropic_key(const Checker& checker, const CheckInput& in) {
    http_client::Request request;
    request.url = checker.origins.anthropic_api + "/v1/models?limit=100";
    request.headers = {{"x-api-key", in.key}, {"anthropic-version", std::string(kAnthropicVersion)}};
    auto listed = co_await list_models(checker.pool, std::move(request));
    if (!listed) co_return fail(std::move(listed.error()));
    if (!listed->ok)
        co_return ProfileCheck::make("failed", "Anthropic 拒绝了这个 key（" + std::to_string(listed->status) + "）", {});
    if (!listed->models) co_return fail(std::move(listed->models.error()));
    std::string detail = with_count(listed->models->size());
    co_return ProfileCheck::make("ok", std::move(detail), std::move(*listed->models));
}

awaitable<Result<ProfileCheck>> check_opencode_key(const Checker& checker, const CheckInput& in) {
    const std::string base = checker.origins.opencode_go;
    auto get = [&](std::string path) {
        http_client::Request request;
        request.url = base + path;
        request.headers = {{"Authorization", "Bearer " + in.key}};
        return request;
    };
    auto usage = co_await http(get("/v1/usage"));
    if (!usage) co_return fail(std::move(usage.error()));
    if (!usage->ok())
        co_return ProfileCheck::make("failed", "OpenCode Go 拒绝了这个 key（" + std::to_string(usage->status) + "）", {});
    auto listed = co_await list_models(checker.pool, get("/v1/models"));
    if (!listed) co_return fail(std::move(listed.error()));
    if (!listed->ok)
        co_return ProfileCheck::make("failed", "读不到 OpenCode Go 的模型（" + std::to_string(listed->status) + "）", {});
    auto& models = listed->models;
    if (!models) co_return fail(std::move(models.error()));
    std::sort(models->begin(), models->end());
    std::string detail = with_count(models->size());
    co_return ProfileCheck::make("ok", std::move(detail), std::move(*models));
}

// What `codex login status` says of the login: its output without the warnings the tool prints
// before it (about its home's place, say), which tell nothing of the login.
std::string codex_status_text(std::string_view said) {
    std::string kept;
    while (!said.empty()) {
        auto end = said.find('\n');
        std::string_view line = said.substr(0, end);
        said = end == std::string_view::npos ? std::string_view() : said.substr(end + 1);
        if (text::trim(line).starts_with("WARNING:")) continue;
        kept.append(line).push_back('\n');
    }
    return std::string(text::trim(kept));
}

awaitable<Result<ProfileCheck>> check_codex_login(const Checker& checker, const CheckInput& in) {
    if (in.machine) {
        auto link = [home = in.home, env = in.environment] { return machine_logins::link_codex_auth(home, env); };
        if (auto linked = co_await offload(checker.pool, std::move(link)); !linked)
            co_return fail(std::move(linked.error()));
    }
    Env env = in.environment;
    env.insert_or_assign("CODEX_HOME", in.home.string());
    std::vector<std::string> args{"login", "status"};
    auto ran = co_await run_status(checker.commands, "codex", std::move(args), std::move(env), checker.status_limit);
    if (!ran) co_return fail(std::move(ran.error()));
    const std::string said = utf8::lossy(ran->out) + utf8::lossy(ran->err);
    const std::string text(text::trim(said));
    const std::string status = codex_status_text(said);
    if (unicode::lower(status).find("not logged in") != std::string::npos)
        co_return ProfileCheck::make("login", std::string(kNoLogin), {});
    if (!succeeded(*ran)) co_return fail("Command failed: codex login status\n" + text);
    std::string detail = status.empty() ? "已登录" : status.substr(0, status.find('\n'));
    co_return ProfileCheck::make("ok", std::move(detail), {});
}

// The models a Claude login may use; none when they cannot be had.
awaitable<std::vector<std::string>> claude_models(const Checker& checker, const std::string& token) {
    http_client::Request request;
    request.url = checker.origins.anthropic_api + "/v1/models?limit=100";
    request.headers = {{"Authorization", "Bearer " + token},
                       {"anthropic-version", std::string(kAnthropicVersion)},
                       {"anthropic-beta", "oauth-2025-04-20"}};
    auto listed = co_await list_models(checker.pool, std::move(request));
    if (!listed || !listed->ok || !listed->models) co_return std::vector<std::string>{};
    co_return std::move(*listed->models);
}

// What `claude auth status` told.
struct ClaudeStatus {
    bool logged_in = false;
    // "已登录" with the account's email and plan where the status names them.
    std::string detail;
    // The token of the profile's own login file.
    std::optional<std::string> token;
};

// What `claude auth status` answered, read on the pool: its JSON, and when `own_file` is given (a
// profile's own login), the token of that file.
Result<ClaudeStatus> claude_status(const spawn::Ran& ran, const std::optional<fs::path>& own_file) {
    // A missing login is told with exit code 1 and the status JSON.
    const bool reported = succeeded(ran) || (ran.exited() && ran.code() == 1 && text::trim_start(ran.out).starts_with("{"));
    if (!reported) return fail("Command failed: claude auth status\n" + utf8::lossy(ran.err));
    auto told = json::parse(ran.out);
    if (!told) return fail(std::move(told.error()));
    const auto* logged_in = json::lenient::member(*told, "loggedIn");
    if (!logged_in || !logged_in->is_bool() || !logged_in->get_bool()) return ClaudeStatus{};

    ClaudeStatus out{.logged_in = true, .detail = "已登录", .token = std::nullopt};
    for (const char* key : {"email", "subscriptionType"}) {
        std::string_view part = json::lenient::text_of(json::lenient::member(*told, key));
        if (!part.empty()) out.detail += "，" + std::string(part);
    }
    if (own_file) {
        auto text = files::read_outside_file(*own_file);
        auto found = text ? machine_logins::parse_claude_credentials(*text) : std::nullopt;
        if (found) out.token = std::move(found->first);
    }
    return out;
}

awaitable<Result<ProfileCheck>> check_claude_login(const Checker& checker, const CheckInput& in) {
    Env env = in.environment;
    env.insert_or_assign("CLAUDE_CONFIG_DIR", in.home.string());
    std::optional<std::string> token;
    std::optional<fs::path> own_file;
    if (in.machine) {
        auto access = co_await claude_oauth::access_token(checker.renewals, std::nullopt, std::nullopt,
                                                          checker.origins.claude_token, in.environment);
        if (!access) co_return fail(std::move(access.error()));
        token = access->token;
        env.insert_or_assign("CLAUDE_CODE_OAUTH_TOKEN", *token);
    } else {
        own_file = in.home / ".credentials.json";
        auto has_file = [file = *own_file] {
            std::error_code ec;
            return fs::exists(file, ec);
        };
        if (!co_await offload(checker.pool, std::move(has_file))) {
            auto ex = co_await asio::this_coro::executor;
            co_await no_keychain::take_back(ex, checker.keychain, in.home);
        }
    }
    // The keychain-free wrapper for a profile's own login may write the wrapper, a file synced to
    // disk: on the pool. The status command runs among the station's outside commands; its JSON
    // and the login file's token are read on the pool again.
    if (own_file) {
        auto wrap = [keychain = checker.keychain, env = std::move(env)]() mutable {
            no_keychain::file_credentials(keychain, env);
            return env;
        };
        env = co_await offload(checker.pool, std::move(wrap));
    }
    std::vector<std::string> args{"auth", "status"};
    auto ran = co_await run_status(checker.commands, "claude", std::move(args), std::move(env), checker.status_limit);
    if (!ran) co_return fail(std::move(ran.error()));
    auto read = [said = std::move(*ran), own_file] { return claude_status(said, own_file); };
    auto told = co_await offload(checker.pool, std::move(read));
    if (!told) co_return fail(std::move(told.error()));
    if (!told->logged_in) co_return ProfileCheck::make("login", std::string(kNoLogin), {});
    if (own_file) token = std::move(told->token);

    std::optional<std::vector<std::string>> models;
    if (token)
        if (auto listed = co_await claude_models(checker, *token); !listed.empty()) models = std::move(listed);
    co_return ProfileCheck::make("ok", std::move(told->detail), std::move(models));
}

}  // namespace

ProfileCheck ProfileCheck::make(std::string state, std::string detail, std::optional<std::vector<std::string>> models) {
    return ProfileCheck{.model_efforts = std::nullopt,
                        .state = std::move(state),
                        .detail = std::move(detail),
                        .models = std::move(models),
                        .checked_at = clock::now_ms()};
}

bj::value ProfileCheck::serialize() const {
    auto texts = [](const std::vector<std::string>& list) {
        bj::array a;
        a.reserve(list.size());
        for (const auto& s : list) a.emplace_back(s);
        return a;
    };
    bj::object o;
    o.reserve(5);
    if (model_efforts) {
        bj::object runtimes;
        for (const auto& [runtime, table] : *model_efforts) {
            bj::object efforts;
            for (const auto& [model, levels] : table) efforts[model] = texts(levels);
            runtimes[runtime] = std::move(efforts);
        }
        o["modelEfforts"] = std::move(runtimes);
    }
    o["state"] = state;
    o["detail"] = detail;
    o["models"] = models ? bj::value(texts(*models)) : bj::value(nullptr);
    o["checkedAt"] = checked_at;
    return o;
}

namespace {

// A list of texts; none when it is no array or holds anything else.
std::optional<std::vector<std::string>> stored_texts(const bj::value& v) {
    const auto* a = v.if_array();
    if (!a) return std::nullopt;
    std::vector<std::string> out;
    out.reserve(a->size());
    for (const auto& e : *a) {
        if (!e.is_string()) return std::nullopt;
        out.emplace_back(e.get_string());
    }
    return out;
}

std::optional<ModelEfforts> stored_efforts(const bj::value& v) {
    const auto* runtimes = v.if_object();
    if (!runtimes) return std::nullopt;
    ModelEfforts out;
    for (const auto& [runtime, table] : *runtimes) {
        const auto* models = table.if_object();
        if (!models) return std::nullopt;
        auto& into = out[std::string(runtime)];
        for (const auto& [model, levels] : *models) {
            auto list = stored_texts(levels);
            if (!list) return std::nullopt;
            into[std::string(model)] = std::move(*list);
        }
    }
    return out;
}

}  // namespace

std::optional<ProfileCheck> ProfileCheck::read(const bj::value& value) {
    static constexpr std::array<std::string_view, 5> kKeys{"modelEfforts", "state", "detail", "models", "checkedAt"};
    auto fields = json::record_fields(value, kKeys);
    if (!fields) return std::nullopt;
    const auto [efforts, state, detail, models, at] = *fields;
    if (!state || !state->is_string() || !detail || !detail->is_string() || !at) return std::nullopt;
    ProfileCheck c;
    c.state = std::string(state->get_string());
    c.detail = std::string(detail->get_string());
    auto checked_at = json::whole_number(*at);
    if (!checked_at) return std::nullopt;
    c.checked_at = *checked_at;
    if (efforts && !efforts->is_null()) {
        c.model_efforts = stored_efforts(*efforts);
        if (!c.model_efforts) return std::nullopt;
    }
    if (models && !models->is_null()) {
        c.models = stored_texts(*models);
        if (!c.models) return std::nullopt;
    }
    return c;
}

namespace {

// Each runtime's check of a subscription login.
const runtime::ByKind<awaitable<Result<ProfileCheck>> (*)(const Checker&, const CheckInput&)> kLoginCheck(
    check_claude_login, check_codex_login);

}  // namespace

awaitable<Result<ProfileCheck>> check(const Checker& checker, CheckInput input) {
    switch (input.access) {
        case AccessKind::env:
            co_return ProfileCheck::make("unknown", "自定义环境变量，orvane 无法自动检查", {});
        case AccessKind::anthropic_api: co_return co_await check_anthropic_key(checker, input);
        case AccessKind::opencode_go: co_return co_await check_opencode_key(checker, input);
        case AccessKind::subscription: break;
    }
    const auto check_login = kLoginCheck[input.runtime];
    co_return co_await check_login(checker, input);
}

awaitable<ProfileCheck> check_profile(const Checker& checker, const config::Profile& profile, fs::path home) {
    CheckInput input{.key = profile.key,
                     .home = std::move(home),
                     .environment = machine_logins::process_env(),
                     .access = profile.access,
                     .runtime = profile.runtime,
                     .machine = profile.machine};
    auto checked = co_await check(checker, std::move(input));
    if (checked) co_return std::move(*checked);
    co_return ProfileCheck::make("failed", "检查失败：" + checked.error().full(), {});
}

awaitable<Result<spawn::Ran>> run_status(Commands* commands, std::string program, std::vector<std::string> args,
                                         Env env, std::chrono::milliseconds limit, std::optional<fs::path> cwd) {
    auto request = status_request(std::move(program), std::move(args), std::move(env), std::move(cwd));
    // Named: see base/gcc12_await.hpp.
    auto running = run_command(commands, std::move(request), limit);
    co_return co_await std::move(running);
}

awaitable<Result<http_client::Response>> http(http_client::Request request) {
    co_return co_await send_checked(std::move(request));
}

Result<std::vector<std::string>> model_ids(std::string_view body) {
    auto doc = json::parse(body);
    if (!doc) return fail(std::move(doc.error()));
    std::vector<std::string> ids;
    const auto* data = json::lenient::member(*doc, "data");
    if (!data || !data->is_array()) return ids;
    for (const auto& model : data->get_array()) {
        const auto* id = json::lenient::member(model, "id");
        if (id && id->is_string()) ids.emplace_back(id->get_string());
    }
    return ids;
}

}  // namespace orvane::profile_check
