// New profiles that need no sign-in through the admin page: an access key (checked before
// anything is saved) or the agent tool's own environment, and this machine's own login.
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <filesystem>
#include <system_error>

#include "admin/admin.hpp"
#include "admin/checks.hpp"
#include "admin/edits.hpp"
#include "admin/events.hpp"
#include "base/blocking.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "config.hpp"
#include "data_dir.hpp"
#include "hub/hub.hpp"
#include "machine_logins.hpp"
#include "profiles.hpp"
#include "profile_check.hpp"
#include "runtime/kinds.hpp"
#include "store.hpp"

namespace orvane::admin {

namespace asio = boost::asio;
namespace bj = boost::json;
namespace fs = std::filesystem;

namespace {

Status make_dirs(const fs::path& dir) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return fail(Error::from(ec, "making " + dir.string()));
    return {};
}

std::string key_profile_name(AccessKind kind, RuntimeKind main) {
    switch (kind) {
        case AccessKind::opencode_go: return "OpenCode Go";
        case AccessKind::anthropic_api: return "Anthropic API";
        case AccessKind::subscription:
        case AccessKind::env: break;
    }
    return "环境变量（" + std::string(runtime::row(main).display) + "）";
}

bool needs_key(AccessKind kind) { return kind == AccessKind::opencode_go || kind == AccessKind::anthropic_api; }

// What a profile's home needs to run on the machine's login: Claude Code finds that login on the
// machine itself; Codex reads it from its home, so the machine's login file is linked there.
Status nothing_to_link(const fs::path&, const machine_logins::Env&) { return {}; }
const runtime::ByKind<Status (*)(const fs::path&, const machine_logins::Env&)> kMachineLogin(
    nothing_to_link, machine_logins::link_codex_auth);

}  // namespace

asio::awaitable<Result<std::string>> new_key_profile(Shown shown, ProfileChecks& checks, access::Viewer viewer,
                                                     Input body) {
    const AdminWiring& wiring = shown.wiring;
    const bj::object* access = nullptr;
    if (const auto* a = body.get("access")) access = a->if_object();
    const bj::value* kind_value = access ? access->if_contains("kind") : nullptr;
    const auto kind = kind_value ? from_value<AccessKind>(*kind_value) : std::nullopt;
    if (!kind) {
        std::string text;
        if (kind_value) text = json::write(*kind_value);
        co_return fail(http_error(400, "unknown access " + text));
    }
    if (*kind == AccessKind::subscription) co_return fail(http_error(400, "订阅账号用登录来添加"));
    // The kinds with a key imply their runtimes; the environment runs the one asked for.
    const auto runtimes = profiles::runtimes_of(*kind, edits::runtime_of(body.get("runtime")));
    if (runtimes.empty()) co_return fail(http_error(400, "unknown access " + std::string(name(*kind))));
    const RuntimeKind main = runtimes.front();
    std::string key;
    if (const auto* k = access->if_contains("key"); k && k->is_string()) key = std::string(text::trim(k->get_string()));
    if (key.empty() && needs_key(*kind)) co_return fail(http_error(400, "要填 key"));

    auto hex = edits::random_hex(4);
    if (!hex) co_return fail(std::move(hex.error()));
    auto now = wiring.config();
    const fs::path trial = data_dir::Layout{now->data_dir}.homes() / ("new-" + *hex);
    auto make = [trial] { return make_dirs(trial); };
    // Named: see base/gcc12_await.hpp.
    auto making = offload_or_here(wiring.pool, std::move(make));
    if (auto made = co_await std::move(making); !made) co_return fail(std::move(made.error()));

    if (!wiring.check) co_return fail("no profile check here");
    auto checking = wiring.check(edits::bare_profile("new", main, *kind, key, trial));
    profile_check::ProfileCheck c = co_await std::move(checking);
    // The environment's own variables cannot be tried: its profile is saved whatever the check says.
    if (c.state != "ok" && needs_key(*kind)) {
        auto remove = [trial] {
            std::error_code ec;
            fs::remove_all(trial, ec);
        };
        auto removing = offload_or_here(wiring.pool, std::move(remove));
        co_await std::move(removing);
        co_return fail(http_error(400, "验证没通过：" + c.detail));
    }

    const std::string base = *kind == AccessKind::env ? std::string(name(main)) + "-env" : std::string(name(*kind));
    auto place = [now, trial, base] {
        return edits::claim_home(data_dir::Layout{now->data_dir}.homes(), trial, base, edits::taken_ids(*now));
    };
    auto placing = offload_or_here(wiring.pool, std::move(place));
    auto placed = co_await std::move(placing);
    if (!placed) co_return fail(std::move(placed.error()));
    const std::string id = std::move(*placed);

    auto change = [&](config::RawConfig& raw) -> Status {
        edits::add_key_profile(raw, id, key_profile_name(*kind, main), *kind, main, key);
        return {};
    };
    auto saving = save(shown, std::move(viewer), "profile " + id, change);
    auto overview = co_await std::move(saving);
    // Replaced by the save: freed on the pool, as the save frees its own reference.
    free_off_loop(wiring.pool, std::move(now));
    if (!overview) co_return fail(std::move(overview.error()));

    // Named: see base/gcc12_await.hpp.
    auto recording = checks.record_check(id, c);
    if (auto s = co_await std::move(recording); !s) co_return fail(std::move(s.error()));
    checks.wiring.events->overview_changed();
    co_return object_with_text(bj::object{{"id", id}}, "overview", std::move(*overview));
}

asio::awaitable<Result<std::string>> new_machine_profile(Shown shown, ProfileChecks& checks, access::Viewer viewer,
                                                         Input body) {
    const AdminWiring& wiring = shown.wiring;
    const auto runtime = edits::runtime_of(body.get("runtime"));
    if (!runtime) co_return fail(http_error(400, "unknown runtime " + body.text("runtime")));
    const std::string id = "machine-" + std::string(name(*runtime));
    const auto now = wiring.config();
    for (const auto& p : now->profiles)
        if (p.id == id) co_return fail(http_error(409, "已经在用这台机器的登录了"));
    if (!wiring.machine_logins) co_return fail(http_error(400, "这台机器的登录读不到"));

    // A pass already running is not waited for: its list is the one read.
    co_await wiring.machine_logins->probe_machine_logins();
    std::optional<machine_logins::MachineLogin> login;
    for (auto& l : wiring.machine_logins->get())
        if (l.runtime == *runtime) login = std::move(l);
    const std::string runtime_name(runtime::row(*runtime).display);
    if (!login || !login->logged_in) co_return fail(http_error(400, "这台机器上的 " + runtime_name + " 没有登录"));
    if (!login->usable)
        co_return fail(http_error(400, "这台机器的登录在 station 读不到的钥匙串里，不能直接用，要单独登录一次"));

    const fs::path home = data_dir::Layout{now->data_dir}.homes() / id;
    auto make = [home, link = kMachineLogin[*runtime], env = wiring.machine_logins->env()]() -> Status {
        if (auto made = make_dirs(home); !made) return made;
        return link(home, env);
    };
    auto making = offload_or_here(wiring.pool, std::move(make));
    if (auto made = co_await std::move(making); !made) co_return fail(std::move(made.error()));

    std::string named = login->email ? *login->email + "（本机）" : "本机 " + runtime_name;
    log::info("profile on the machine's login made",
              {{"profile", id}, {"runtime", std::string(name(*runtime))}, {"by", viewer.id()}});
    auto change = [&](config::RawConfig& raw) -> Status {
        edits::add_machine_profile(raw, id, std::move(named), *runtime);
        return {};
    };
    auto saving = save(shown, std::move(viewer), "profile " + id + " on the machine's login", change);
    auto overview = co_await std::move(saving);
    if (!overview) co_return fail(std::move(overview.error()));
    checks.after_sign_in(id);
    co_return object_with_text(bj::object{{"id", id}}, "overview", std::move(*overview));
}

}  // namespace orvane::admin
