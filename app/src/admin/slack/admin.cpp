// Slack administration from the admin page: members' configuration tokens, the apps made with
// them, their installation, the connects made of them, the people of the connected workspaces
// and checks of a connect's tokens.
#include "admin/slack/admin.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>
#include <fmt/format.h>

#include <algorithm>

#include "admin/edits.hpp"
#include "admin/events.hpp"
#include "admin/slack/slack.hpp"
#include "admin/slack/service.hpp"
#include "base/async_mutex.hpp"
#include "base/base64.hpp"
#include "base/blocking.hpp"
#include "base/json.hpp"
#include "base/json_lenient.hpp"
#include "base/log.hpp"
#include "base/percent.hpp"
#include "base/text.hpp"
#include "chat/slack.hpp"
#include "chat/slack_apps.hpp"
#include "config.hpp"
#include "connections.hpp"
#include "settings.hpp"
#include "store.hpp"

namespace orvane::admin {

namespace asio = boost::asio;
namespace bj = boost::json;
using chat::slack_app_calls::slack_error;

namespace {

constexpr std::string_view kBadColor = "背景色要写成 #RRGGBB";
constexpr std::string_view kNotInstalled = "app 还没装好：先在 Slack 里安装";
constexpr std::string_view kForeignInstall = "这个安装不是这台 station 发起的，或者这个 app 已经连上或移除了";
constexpr std::string_view kIconNotOwned =
    "Slack 只允许给用 API 创建的 app 换图标。这个 app 是在 Slack 网页上建的，请在 Slack 的 app 设置页上传图标。";
// Slack's OAuth v2 authorisation page.
constexpr std::string_view kAuthorize = "https://slack.com/oauth/v2/authorize";
// "users.list" pages read per connect at most: 200 people a page, far beyond any workspace.
constexpr std::size_t kMostPeoplePages = 2000;

// A string member with at least one character, copied.
std::optional<std::string> slack_filled(const bj::value* v) {
    if (v && v->is_string() && !v->get_string().empty()) return std::string(v->get_string());
    return std::nullopt;
}

std::string trimmed_text(const Input& input, std::string_view key) {
    return std::string(text::trim(input.str(key).value_or("")));
}

const config::Connect* connect_named(const config::Config& config, std::string_view id) {
    auto it = std::find_if(config.connects.begin(), config.connects.end(),
                           [&](const config::Connect& c) { return c.id == id; });
    return it == config.connects.end() ? nullptr : &*it;
}

Error unknown_connect(std::string_view id) { return http_error(404, fmt::format("unknown connect {}", id)); }

// The OAuth install link of a made app.
std::string install_link(std::string_view client_id, const bj::value& manifest, std::string_view redirect,
                         std::string_view state) {
    std::string scopes;
    if (const auto* bot = chat::slack_apps::at(manifest, {"oauth_config", "scopes", "bot"}); bot && bot->is_array())
        for (const auto& s : bot->get_array()) {
            if (!s.is_string()) continue;
            if (!scopes.empty()) scopes += ',';
            scopes += s.get_string();
        }
    return fmt::format("{}?client_id={}&scope={}&redirect_uri={}&state={}", kAuthorize,
                       percent::encode_unreserved(client_id), percent::encode_unreserved(scopes),
                       percent::encode_unreserved(redirect), percent::encode_unreserved(state));
}

// The owner facts of a configuration token from Slack's answers; `user` and `team` may have failed.
config::ConfigTokenOwner owner_from(const bj::value& auth, const bj::value* user, const bj::value* team) {
    using chat::slack_apps::at;
    using json::lenient::text_or_json;
    config::ConfigTokenOwner owner;
    const bj::value none;
    const bj::value& t = team ? *team : none;
    const bj::value& u = user ? *user : none;
    owner.team = slack_filled(at(t, {"team", "name"})).value_or(text_or_json(at(auth, {"team"})));
    owner.team_domain = slack_filled(at(t, {"team", "domain"}));
    owner.team_icon = slack_filled(at(t, {"team", "icon", "image_68"}));
    auto name = slack_filled(at(u, {"user", "profile", "display_name"}));
    if (!name) name = slack_filled(at(u, {"user", "real_name"}));
    owner.user = name ? std::move(*name) : text_or_json(at(auth, {"user"}));
    owner.email = slack_filled(at(u, {"user", "profile", "email"}));
    owner.image = slack_filled(at(u, {"user", "profile", "image_48"}));
    return owner;
}

// Waits `wait`, then refreshes the connect's identity when it runs; twice after a rename.
asio::awaitable<void> refresh_after_rename(std::weak_ptr<connections::Connections> weak, std::string id) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (auto wait : {std::chrono::seconds(0), std::chrono::seconds(8)}) {
        timer.expires_after(wait);
        co_await timer.async_wait(asio::use_awaitable);
        auto connections = weak.lock();
        if (!connections) co_return;
        auto refreshing = connections->refresh(id);
        if (auto s = co_await std::move(refreshing); !s)
            log::warn("slack identity refresh failed", {{"connect", id}, {"error", s.error().full()}});
    }
}

}  // namespace

SlackAdmin::SlackAdmin(asio::any_io_executor executor, Wiring wiring)
    : tasks(std::move(executor), "slack admin"), wiring_(std::move(wiring)) {}

std::shared_ptr<SlackAdmin> SlackAdmin::create(asio::any_io_executor executor, Wiring wiring) {
    return std::shared_ptr<SlackAdmin>(new SlackAdmin(std::move(executor), std::move(wiring)));
}

std::shared_ptr<const config::Config> SlackAdmin::config() const { return wiring_.settings->config(); }

asio::awaitable<Result<std::string>> SlackAdmin::save(access::Viewer viewer, std::string what,
                                                      std::function<Status(config::RawConfig&)> change) {
    // Named: see base/gcc12_await.hpp.
    auto saving = wiring_.save(std::move(viewer), std::move(what), std::move(change));
    co_return co_await std::move(saving);
}

asio::awaitable<void> SlackAdmin::shutdown(std::chrono::milliseconds limit) { co_await tasks.shutdown(limit); }

Result<std::shared_ptr<SlackService>> SlackAdmin::slack_service() const {
    if (!wiring_.slack) return fail(http_error(404, "这台 station 不能管理 Slack app"));
    return wiring_.slack;
}

// ---- configuration tokens

asio::awaitable<Result<std::string>> SlackAdmin::add_config_token(Input body, access::Viewer viewer) {
    auto* pool = wiring_.pool;
    using chat::slack_apps::at;
    using json::lenient::text_or_json;
    using chat::slack::kConfigRefreshPrefix;
    const std::string refresh(text::trim(body.text("refreshToken")));
    if (refresh.size() <= 4 || !refresh.starts_with(kConfigRefreshPrefix))
        co_return fail(http_error(400, fmt::format("Refresh token 应该以 {} 开头（不是 {}.{} 开头的那个）",
                                                   kConfigRefreshPrefix, kConfigRefreshPrefix.substr(0, 4),
                                                   chat::slack::kUserTokenPrefix)));
    if (!pool) co_return fail(http_error(404, "这台 station 不能管理 Slack app"));

    auto rotating = chat::slack_app_calls::call(*pool, "tooling.tokens.rotate", std::nullopt,
                                           chat::slack_app_calls::form({{"refresh_token", refresh}}));
    auto rotated = co_await std::move(rotating);
    if (!rotated) co_return fail(http_error(400, "Slack 没接受这个 token：" + rotated.error().full()));
    config::ConfigToken token;
    token.access_token = text_or_json(at(*rotated, {"token"}));
    token.refresh_token = text_or_json(at(*rotated, {"refresh_token"}));
    token.expires_at = chat::slack_app_calls::expiry_of(*rotated);
    token.team_id = text_or_json(at(*rotated, {"team_id"}));
    // A reply of success without a token, its refresh token or its workspace gives nothing to keep:
    // saved, it would be a record with a blank team that no call can use or rotate.
    std::vector<std::string> lacking;
    if (token.access_token.empty()) lacking.emplace_back("token");
    if (token.refresh_token.empty()) lacking.emplace_back("refresh_token");
    if (token.team_id.empty()) lacking.emplace_back("team_id");
    if (!lacking.empty())
        co_return fail(http_error(400, "Slack 没接受这个 token：tooling.tokens.rotate: the reply has no " +
                                           text::join(lacking, ", ")));
    token.by = viewer.id();

    auto authing = chat::slack_app_calls::call(*pool, "auth.test", token.access_token, chat::slack_app_calls::form({}));
    if (auto auth = co_await std::move(authing)) {
        using namespace asio::experimental::awaitable_operators;
        auto user = chat::slack_app_calls::call(*pool, "users.info", token.access_token,
                                           chat::slack_app_calls::form({{"user", text_or_json(at(*auth, {"user_id"}))}}));
        auto team = chat::slack_app_calls::call(*pool, "team.info", token.access_token, chat::slack_app_calls::form({}));
        auto both = std::move(user) && std::move(team);
        auto [u, t] = co_await std::move(both);
        token.owner = owner_from(*auth, u ? &*u : nullptr, t ? &*t : nullptr);
    }

    const std::string team_id = token.team_id;
    auto saved = wiring_.settings->edit([&token](config::RawConfig& raw) -> Status {
        edits::put_config_token(raw, std::move(token));
        return {};
    });
    if (!saved) co_return fail(std::move(saved.error()));
    log::info("slack configuration token added", {{"team", team_id}, {"by", viewer.id()}});
    auto answering = wiring_.overview(std::move(viewer));
    auto overview_now = co_await std::move(answering);
    co_return object_with_text(bj::object{{"teamId", team_id}}, "overview", std::move(overview_now));
}

// ---- apps

Result<std::string> SlackAdmin::team_for(const Input& body, const access::Viewer& viewer) const {
    std::vector<std::string> teams;
    for (const auto& t : config()->slack_config_tokens)
        if (t.by == viewer.id()) teams.push_back(t.team_id);
    if (teams.empty()) return fail(http_error(400, "你还没有加 Slack 的 App 配置 token"));
    if (auto team = body.str("team")) {
        if (std::find(teams.begin(), teams.end(), *team) != teams.end()) return *team;
        return fail(http_error(400, "选一个 Slack 工作区"));
    }
    if (teams.size() == 1) return teams.front();
    return fail(http_error(400, "选一个 Slack 工作区"));
}

std::optional<std::string> SlackAdmin::team_of(std::string_view id) const {
    auto now = config();
    const auto* connect = connect_named(*now, id);
    if (!connect || !connect->team || connect->team->id.empty()) return std::nullopt;
    return connect->team->id;
}

asio::awaitable<Result<std::optional<std::string>>> SlackAdmin::slack_app_of(std::string id) {
    auto* pool = wiring_.pool;
    using chat::slack_apps::at;
    using json::lenient::text_or_json;
    std::string bot_token;
    {
        auto now = config();
        const auto* connect = connect_named(*now, id);
        if (!connect) co_return fail(unknown_connect(id));
        if (connect->app_id && !connect->app_id->empty()) co_return *connect->app_id;
        bot_token = connect->bot_token;
    }
    if (auto found = app_ids.find(id); found != app_ids.end()) co_return found->second;
    if (bot_token.empty() || !pool) co_return std::nullopt;
    auto authing = chat::slack_app_calls::call(*pool, "auth.test", bot_token, chat::slack_app_calls::form({}));
    auto auth = co_await std::move(authing);
    if (!auth) co_return std::nullopt;
    auto asking = chat::slack_app_calls::call(*pool, "bots.info", bot_token,
                                         chat::slack_app_calls::form({{"bot", text_or_json(at(*auth, {"bot_id"}))}}));
    auto bot = co_await std::move(asking);
    if (!bot) co_return std::nullopt;
    auto app_id = text_or_json(at(*bot, {"bot", "app_id"}));
    if (app_id.empty()) co_return std::nullopt;
    app_ids.insert_or_assign(id, app_id);
    co_return app_id;
}

asio::awaitable<std::optional<std::string>> SlackAdmin::set_app_icon(std::string by, std::string app_id,
                                                                   std::string icon) {
    std::string type = "image/png";
    std::string bytes;
    if (auto cut = icon.find(";base64,"); cut != std::string::npos) {
        std::string_view head(icon.data(), cut);
        if (head.starts_with("data:image/")) type = std::string(head.substr(5));
        bytes = base64::decode(std::string_view(icon).substr(cut + 8)).value_or("");
    }
    auto service = slack_service();
    if (!service) co_return service.error().message();
    auto setting = (*service)->set_icon(std::move(by), std::move(app_id), std::move(bytes), std::move(type));
    auto set = co_await std::move(setting);
    if (set) co_return std::nullopt;
    const auto* refusal = set.error().detail_as<chat::slack_app_calls::SlackApiError>();
    if (refusal && refusal->error == "app_not_owned_by_manager_app") co_return std::string(kIconNotOwned);
    co_return slack_error(set.error());
}

asio::awaitable<Result<bj::object>> SlackAdmin::create_slack_app(Input body, access::Viewer viewer) {
    auto service = slack_service();
    if (!service) co_return fail(std::move(service.error()));
    const std::string by = viewer.id();
    auto team = team_for(body, viewer);
    if (!team) co_return fail(std::move(team.error()));

    chat::slack_apps::SlackAppEdit edit;
    if (const auto* settings_value = body.get("settings"); settings_value && settings_value->is_object())
        if (auto read = chat::slack_apps::read_edit(json::write(*settings_value))) edit = std::move(*read);
    std::string name(text::trim(edit.name.value_or("")));
    if (name.empty()) name = "orvane";
    edit.name = name;
    if (edit.background_color && !edit.background_color->empty() && !slack::color_ok(*edit.background_color))
        co_return fail(http_error(400, std::string(kBadColor)));

    // The OAuth road exists only in a workspace: the cloud relays the installation back.
    std::optional<std::string> redirect;
    std::string state_head;
    if (wiring_.mesh) {
        auto status = wiring_.mesh->status();
        if (status.origin && status.station && status.workspaceId) {
            redirect = *status.origin + "/slack/installed";
            state_head = *status.workspaceId + "/" + *status.station + "~";
        }
    }
    // The state guards the installation road: its random part is drawn before anything is made,
    // so that a failing random source makes nothing at Slack.
    std::string state;
    if (redirect) {
        auto random = edits::random_hex(16);
        if (!random) co_return fail(std::move(random.error()).context("making the OAuth state"));
        state = state_head + *random;
    }

    bj::value manifest = chat::slack_apps::slack_manifest(name, std::nullopt, redirect);
    manifest = chat::slack_apps::apply_settings(manifest, edit);
    manifest = chat::slack_apps::with_socket_mode(manifest, false);
    auto creating = (*service)->create_app(by, *team, manifest);
    auto made = co_await std::move(creating);
    if (!made) co_return fail(http_error(400, "Slack 没能创建 app：" + slack_error(made.error())));

    bj::value icon_error = nullptr;
    if (auto icon = body.nonempty("icon")) {
        auto setting = set_app_icon(by, made->app_id, std::move(*icon));
        if (auto failed = co_await std::move(setting)) icon_error = bj::value(std::move(*failed));
    }

    config::SlackAppMade record;
    record.app_id = made->app_id;
    record.name = json::lenient::owned_text(chat::slack_apps::at(manifest, {"display_information", "name"}))
                      .value_or(name);
    record.team_id = *team;
    record.by = by;
    record.created = store::now_ms();
    if (redirect && !made->client_id.empty() && !made->client_secret.empty()) {
        config::SlackAppOauth oauth;
        oauth.install = install_link(made->client_id, manifest, *redirect, state);
        oauth.state = std::move(state);
        oauth.client_id = made->client_id;
        oauth.client_secret = made->client_secret;
        oauth.redirect_uri = *redirect;
        record.oauth = std::move(oauth);
    }
    auto change = [&record](config::RawConfig& raw) -> Status {
        edits::add_made_app(raw, std::move(record));
        return {};
    };
    auto saving = save(viewer, "slack app " + made->app_id, change);
    if (auto saved = co_await std::move(saving); !saved) co_return fail(std::move(saved.error()));
    bj::object out{{"appId", made->app_id}, {"iconError", std::move(icon_error)}};
    co_return out;
}

asio::awaitable<Result<bj::object>> SlackAdmin::make_connect_app(std::string id, Input body, access::Viewer viewer) {
    std::string connect_name;
    {
        auto now = config();
        const auto* connect = connect_named(*now, id);
        if (!connect) co_return fail(unknown_connect(id));
        connect_name = connect->name();
    }
    auto looking = slack_app_of(id);
    auto existing = co_await std::move(looking);
    if (!existing) co_return fail(std::move(existing.error()));
    if (*existing) co_return fail(http_error(400, "这个连接已经有 Slack app 了"));
    auto service = slack_service();
    if (!service) co_return fail(std::move(service.error()));
    std::string name = trimmed_text(body, "name");
    if (name.empty()) name = connect_name;
    auto team = team_for(body, viewer);
    if (!team) co_return fail(std::move(team.error()));
    bj::value manifest = chat::slack_apps::slack_manifest(name);
    auto creating = (*service)->create_app(viewer.id(), *team, std::move(manifest));
    auto made = co_await std::move(creating);
    if (!made) co_return fail(http_error(400, "Slack 没能创建 app：" + slack_error(made.error())));
    auto change = [&](config::RawConfig& raw) -> Status {
        edits::set_connect_app(raw, id, made->app_id);
        return {};
    };
    auto saving = save(viewer, "create slack app for " + id, change);
    if (auto saved = co_await std::move(saving); !saved) co_return fail(std::move(saved.error()));
    bj::object out{{"appId", made->app_id},
                   {"links", chat::slack_apps::slack_app_links(made->app_id, *team).serialize()}};
    co_return out;
}

asio::awaitable<Result<bj::object>> SlackAdmin::put_slack_app(std::string id, Input body, access::Viewer viewer) {
    auto looking = slack_app_of(id);
    auto found = co_await std::move(looking);
    if (!found) co_return fail(std::move(found.error()));
    if (!*found) co_return fail(http_error(400, "这个连接还没有 Slack app"));
    const std::string app_id = **found;

    chat::slack_apps::SlackAppEdit edit;
    edit.name = body.str("name");
    edit.display_name = body.str("displayName");
    edit.description = body.str("description");
    edit.long_description = body.str("longDescription");
    edit.background_color = body.str("backgroundColor");
    if (const auto* groups = body.get("groups"); groups && groups->is_object()) {
        std::map<std::string, bool> chosen;
        bool all_flags = true;
        for (const auto& [key, value] : groups->get_object()) {
            if (!value.is_bool()) {
                all_flags = false;
                break;
            }
            chosen.emplace(std::string(key), value.get_bool());
        }
        if (all_flags) edit.groups = std::move(chosen);
    }
    if (edit.name && text::trim(*edit.name).empty()) co_return fail(http_error(400, "名字不能为空"));
    if (edit.background_color && !edit.background_color->empty() && !slack::color_ok(*edit.background_color))
        co_return fail(http_error(400, std::string(kBadColor)));

    auto service = slack_service();
    if (!service) co_return fail(std::move(service.error()));
    const std::string by = viewer.id();
    auto exporting = (*service)->export_manifest(by, app_id);
    auto manifest = co_await std::move(exporting);
    if (!manifest) co_return fail(http_error(400, "Slack 没接受这次修改：" + slack_error(manifest.error())));
    auto updating = (*service)->update_manifest(by, app_id, chat::slack_apps::apply_settings(*manifest, edit));
    auto updated = co_await std::move(updating);
    if (!updated) co_return fail(http_error(400, "Slack 没接受这次修改：" + slack_error(updated.error())));

    bj::value icon_error = nullptr;
    if (auto icon = body.nonempty("icon")) {
        auto setting = set_app_icon(by, app_id, std::move(*icon));
        if (auto failed = co_await std::move(setting)) icon_error = bj::value(std::move(*failed));
    }
    if (edit.name || edit.display_name) tasks.spawn(refresh_after_rename(wiring_.connections, id));
    log::info("slack app updated from the admin page", {{"connect", id},
                                                        {"app", app_id},
                                                        {"permissions_updated", *updated ? "true" : "false"},
                                                        {"by", by}});
    bj::object out{{"permissionsUpdated", *updated},
                   {"iconError", std::move(icon_error)},
                   {"links", chat::slack_apps::slack_app_links(app_id, team_of(id)).serialize()}};
    co_return out;
}

asio::awaitable<Result<std::string>> SlackAdmin::drop_made_app(std::string id, access::Viewer viewer) {
    {
        auto now = config();
        bool mine = std::any_of(now->slack_apps.begin(), now->slack_apps.end(), [&](const config::SlackAppMade& a) {
            return a.app_id == id && a.by == viewer.id();
        });
        if (!mine) co_return fail(http_error(404, "没有这个 app"));
    }
    auto change = [&id](config::RawConfig& raw) -> Status {
        edits::drop_made_app(raw, id);
        return {};
    };
    auto saving = save(viewer, fmt::format("slack app {} dropped", id), change);
    co_return co_await std::move(saving);
}

// ---- installation and connects

std::optional<config::SlackAppMade> SlackAdmin::made_app(std::string_view key) const {
    auto now = config();
    for (const auto& app : now->slack_apps)
        if (app.app_id == key || (app.oauth && app.oauth->state == key)) return app;
    return std::nullopt;
}

asio::awaitable<Result<bj::object>> SlackAdmin::installed(Input body) {
    const std::string state = body.text("state");
    const std::string code = body.text("code");
    auto made = state.empty() ? std::nullopt : made_app(state);
    if (!made || !made->oauth || made->oauth->state != state)
        co_return fail(http_error(400, std::string(kForeignInstall)));
    auto service = slack_service();
    if (!service) co_return fail(std::move(service.error()));
    const auto& oauth = *made->oauth;
    auto exchanging = (*service)->exchange_install_code(oauth.client_id, oauth.client_secret, code, oauth.redirect_uri);
    auto bot = co_await std::move(exchanging);
    if (!bot) co_return fail(http_error(400, "Slack 没能完成安装：" + slack_error(bot.error())));
    auto saved = wiring_.settings->edit([&](config::RawConfig& raw) -> Status {
        edits::app_installed(raw, state, bot->bot_token, bot->team_name);
        return {};
    });
    if (!saved) co_return fail(std::move(saved.error()));
    log::info("slack app installed", {{"state", state}, {"team", bot->team_name.value_or("")}});
    if (wiring_.events) wiring_.events->overview_changed();
    bj::object out;
    if (bot->team_name) out.emplace("team", *bot->team_name);
    else out.emplace("team", nullptr);
    co_return out;
}

asio::awaitable<Result<std::string>> SlackAdmin::connect_slack_app(Input body, access::Viewer viewer) {
    auto service = slack_service();
    if (!service) co_return fail(std::move(service.error()));
    const bj::object none;
    const bj::object* slack_in = json::lenient::object_at(body.object(), "slack");
    const Input slack(slack_in ? *slack_in : none);
    const std::string app_token = trimmed_text(slack, "appToken");
    const auto install = slack.str("install");
    // A made app serves only the member who made it: another member's app counts as none, so
    // nobody acts with another member's bot token or configuration tokens.
    auto mine = [&](std::optional<config::SlackAppMade> app) {
        return app && app->by == viewer.id() ? app : std::nullopt;
    };
    const auto app_id = slack.nonempty("appId");

    // Requests for one made app run one after the other: each switches the app on and saves a
    // connect of it, and the app leaves the made apps with the first connect. One that waited
    // finds it gone and is refused, rather than making a second connect of the same app.
    std::shared_ptr<AsyncMutex> app_lock;
    AsyncMutex::Guard app_held;
    const auto asked = install ? mine(made_app(*install)) : app_id ? mine(made_app(*app_id)) : std::nullopt;
    if (asked) {
        std::erase_if(app_connects, [](const auto& entry) { return entry.second.expired(); });
        auto& slot = app_connects[asked->app_id];
        app_lock = slot.lock();
        if (!app_lock) {
            app_lock = std::make_shared<AsyncMutex>(co_await asio::this_coro::executor);
            slot = app_lock;
        }
        app_held = co_await app_lock->lock();
        if (!mine(made_app(asked->app_id))) co_return fail(http_error(400, std::string(kForeignInstall)));
    }

    std::string bot_token;
    if (install) {
        auto app = mine(made_app(*install));
        if (!app || !app->oauth || !app->oauth->bot_token) co_return fail(http_error(400, std::string(kNotInstalled)));
        bot_token = *app->oauth->bot_token;
    } else {
        bot_token = trimmed_text(slack, "botToken");
    }
    auto verifying = (*service)->verify_tokens(app_token, bot_token);
    auto report = co_await std::move(verifying);
    if (!report.problems.empty()) co_return fail(http_error(400, text::join(report.problems, "；")));
    if (!report.identity) co_return fail(http_error(400, "token 不对"));
    const auto& identity = *report.identity;

    std::optional<config::SlackAppMade> made;
    if (install) made = mine(made_app(*install));
    else if (app_id) made = mine(made_app(*app_id));
    if (made) {
        auto exporting = (*service)->export_manifest(made->by, made->app_id);
        auto manifest = co_await std::move(exporting);
        if (!manifest)
            co_return fail(http_error(400, "Slack 没能打开 app 的 Socket Mode 和事件：" + slack_error(manifest.error())));
        auto updating =
            (*service)->update_manifest(made->by, made->app_id, chat::slack_apps::with_socket_mode(*manifest, true));
        if (auto updated = co_await std::move(updating); !updated)
            co_return fail(http_error(400, "Slack 没能打开 app 的 Socket Mode 和事件：" + slack_error(updated.error())));
    }

    const std::string slug = slack::connect_slug(identity.bot_name.empty() ? "orvane" : identity.bot_name);
    std::string id = slug;
    {
        auto now = config();
        for (int n = 2; connect_named(*now, id); ++n) id = slug + "-" + std::to_string(n);
    }
    bj::object connect = body.object();
    connect["kind"] = "slack";
    bj::object slack_out;
    slack_out.emplace("appToken", app_token);
    slack_out.emplace("botToken", bot_token);
    slack_out.emplace("team", bj::object{{"id", identity.team_id}, {"name", identity.team}});
    slack_out.emplace("botName", identity.bot_name);
    if (identity.bot_image) slack_out.emplace("botImage", *identity.bot_image);
    connect["slack"] = std::move(slack_out);

    auto putting = wiring_.put_connect(id, std::move(connect), viewer);
    auto answer = co_await std::move(putting);
    if (!answer) co_return fail(std::move(answer.error()));
    if (made) {
        auto dropped = wiring_.settings->edit([&](config::RawConfig& raw) -> Status {
            edits::drop_made_app(raw, made->app_id);
            return {};
        });
        if (!dropped) co_return fail(std::move(dropped.error()));
    }
    std::optional<std::string> record = made ? std::optional(made->app_id) : app_id;
    if (record) {
        auto change = [&](config::RawConfig& raw) -> Status {
            edits::set_connect_app(raw, id, *record);
            return {};
        };
        auto saving = save(viewer, "slack app of " + id, change);
        answer = co_await std::move(saving);
        if (!answer) co_return fail(std::move(answer.error()));
    }
    co_return object_with_text(bj::object{{"id", id}}, "overview", std::move(*answer));
}

void SlackAdmin::keep_slack_identities() {
    if (!wiring_.connections || !wiring_.settings) return;
    std::vector<edits::SlackIdentity> changed;
    auto now = config();
    for (const auto& c : now->connects) {
        auto state = wiring_.connections->state(c);
        using Kind = connections::ConnectState::Kind;
        if (state.kind != Kind::connected && state.kind != Kind::reconnecting) continue;
        if (!state.workspace || state.workspace->team_id.empty()) continue;
        const auto& id = *state.workspace;
        // Compared as the configuration reads them back, where an empty name or image is none:
        // otherwise a bot without a name differs at every look, and each write of the
        // configuration, re-applied to the connects, brought the next look and the next write.
        const bool same = c.team && c.team->id == id.team_id && c.team->name == id.team &&
                          c.bot_name.value_or("") == id.bot_name &&
                          c.bot_image.value_or("") == id.bot_image.value_or("");
        if (!same) changed.push_back({c.id, id.team_id, id.team, id.bot_name, id.bot_image});
    }
    if (changed.empty()) return;
    auto kept = wiring_.settings->edit([&](config::RawConfig& raw) -> Status {
        edits::keep_slack_identities(raw, changed);
        return {};
    });
    if (!kept) log::warn("slack identities not kept", {{"error", kept.error().full()}});
}

// ---- people, token checks and a connect's app

asio::awaitable<std::string> SlackAdmin::slack_people() {
    auto now = config();
    // Each page is taken apart on the blocking pool where it arrives; the list keeps only what
    // a person needs.
    slack::PeopleList list;
    std::vector<std::optional<std::string>> teams;
    std::vector<std::string> errors;
    for (const auto& c : now->connects) {
        auto surface = wiring_.connections ? wiring_.connections->chat(c.id) : nullptr;
        if (!surface) continue;
        const std::size_t team = teams.size();
        teams.push_back(c.team ? std::optional<std::string>(c.team->name) : std::nullopt);
        std::string cursor;
        for (std::size_t page = 0; page < kMostPeoplePages; ++page) {
            bj::object args{{"limit", 200}};
            if (page > 0) args.emplace("cursor", cursor);
            std::string next;
            std::function<bool(std::string_view)> read = [&list, &team, &next](std::string_view body) {
                return list.read_page(body, team, next);
            };
            auto listing = surface->api_read("users.list", std::move(args), std::move(read));
            if (auto read_ok = co_await std::move(listing); !read_ok) {
                errors.push_back(c.name() + "：" + read_ok.error().message());
                break;
            }
            cursor = std::move(next);
            if (cursor.empty()) break;
        }
    }
    // Sorting and writing thousands of people is work for the pool too.
    auto answering = offload_or_here(wiring_.pool, [&list, &teams, &errors] { return list.answer(teams, errors); });
    co_return co_await std::move(answering);
}

asio::awaitable<bj::object> SlackAdmin::check_slack_tokens(Input body, access::Viewer viewer) {
    std::string stored_app;
    std::string stored_bot;
    if (auto name = body.str("connect")) {
        auto now = config();
        if (const auto* c = connect_named(*now, *name)) {
            stored_app = c->app_token;
            stored_bot = c->bot_token;
        }
    }
    std::string app_token = trimmed_text(body, "appToken");
    if (app_token.empty()) app_token = stored_app;
    std::string bot_token;
    // Only the viewer's own made app lends its installed bot token.
    if (auto install = body.str("install"))
        if (auto app = made_app(*install); app && app->by == viewer.id() && app->oauth && app->oauth->bot_token)
            bot_token = *app->oauth->bot_token;
    if (bot_token.empty()) bot_token = trimmed_text(body, "botToken");
    if (bot_token.empty()) bot_token = stored_bot;
    TokenReport report;
    if (const auto& slack = wiring_.slack) {
        auto verifying = slack->verify_tokens(std::move(app_token), std::move(bot_token));
        report = co_await std::move(verifying);
    }
    bj::array problems;
    for (auto& p : report.problems) problems.emplace_back(std::move(p));
    bj::object out;
    if (report.identity) out.emplace("identity", chat::to_json(*report.identity));
    else out.emplace("identity", nullptr);
    out.emplace("errors", std::move(problems));
    co_return out;
}

asio::awaitable<Result<bj::object>> SlackAdmin::slack_app_state(std::string id, access::Viewer viewer) {
    bj::array groups;
    for (auto& g : slack::group_ids()) groups.emplace_back(std::move(g));
    auto answer = [&](std::string_view state, bj::value app_id, bj::value links, bj::value settings_value) {
        return bj::object{{"state", state},
                          {"appId", std::move(app_id)},
                          {"links", std::move(links)},
                          {"settings", std::move(settings_value)},
                          {"groups", groups}};
    };
    auto looking = slack_app_of(id);
    auto found = co_await std::move(looking);
    if (!found) {
        if (found.error().detail_as<HttpError>()) co_return fail(std::move(found.error()));
        auto out = answer("no_app", nullptr, nullptr, nullptr);
        out.emplace("error", slack_error(found.error()));
        co_return out;
    }
    if (!*found) co_return answer("no_app", nullptr, nullptr, nullptr);
    const std::string app_id = **found;
    const bj::value app = bj::string(app_id);
    bj::value links = chat::slack_apps::slack_app_links(app_id, team_of(id)).serialize();
    const auto& slack = wiring_.slack;
    if (!slack || !slack->configured(viewer.id())) co_return answer("no_config_token", app, links, nullptr);
    auto exporting = slack->export_manifest(viewer.id(), app_id);
    auto manifest = co_await std::move(exporting);
    if (!manifest) {
        auto out = answer("error", app, links, nullptr);
        out.emplace("error", slack_error(manifest.error()));
        co_return out;
    }
    co_return answer("ok", app, links, chat::slack_apps::settings_of(*manifest).serialize());
}

}  // namespace orvane::admin
