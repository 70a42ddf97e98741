#include "chat/slack_apps.hpp"

#include <boost/json.hpp>

#include <algorithm>
#include <vector>

#include "base/json.hpp"
#include "base/json_lenient.hpp"
#include "base/json_read.hpp"
#include "base/percent.hpp"
#include "base/text.hpp"

namespace orvane::chat::slack_apps {

namespace bj = boost::json;

namespace {

// The scopes and events of each group, in the order Slack lists them in a manifest.
constexpr std::string_view kBaseScopes[] = {"app_mentions:read", "chat:write",   "channels:history", "groups:history",
                                            "im:history",        "mpim:history", "channels:read",    "groups:read",
                                            "im:read",           "mpim:read",    "users:read",       "assistant:write"};
constexpr std::string_view kBaseEvents[] = {"app_mention", "message.channels", "message.groups", "message.im",
                                            "message.mpim"};
constexpr std::string_view kPublicScopes[] = {"chat:write.public", "channels:join"};
constexpr std::string_view kDmScopes[] = {"im:write", "mpim:write"};
constexpr std::string_view kCustomizeScopes[] = {"chat:write.customize"};
constexpr std::string_view kFilesScopes[] = {"files:read", "files:write", "remote_files:read", "remote_files:write",
                                             "remote_files:share"};
constexpr std::string_view kFilesEvents[] = {"file_shared"};
constexpr std::string_view kReactionsScopes[] = {"reactions:read", "reactions:write", "pins:read",
                                                 "pins:write",     "bookmarks:read",  "bookmarks:write"};
constexpr std::string_view kReactionsEvents[] = {"reaction_added", "reaction_removed"};
constexpr std::string_view kChannelsScopes[] = {"channels:manage", "groups:write"};
constexpr std::string_view kChannelsEvents[] = {"member_joined_channel", "channel_created"};
constexpr std::string_view kPeopleScopes[] = {"users:read.email", "users.profile:read", "usergroups:read", "team:read",
                                              "emoji:read"};
constexpr std::string_view kExtrasScopes[] = {"links:read",      "links:write", "reminders:read",
                                              "reminders:write", "dnd:read",    "calls:read"};
constexpr std::string_view kCanvasesScopes[] = {"canvases:read", "canvases:write"};
constexpr std::string_view kListsScopes[] = {"lists:read", "lists:write"};
constexpr std::string_view kTopicsScopes[] = {"channels:write.invites", "channels:write.topic", "groups:write.invites",
                                              "groups:write.topic",     "im:write.topic",       "mpim:write.topic"};
constexpr std::string_view kUsergroupsScopes[] = {"usergroups:write", "calls:write"};
constexpr std::string_view kSearchScopes[] = {"search:read.public", "search:read.files", "search:read.users"};
constexpr std::string_view kConnectScopes[] = {"conversations.connect:read", "conversations.connect:write",
                                               "conversations.connect:manage"};
constexpr std::string_view kMoreScopes[] = {"users:write", "metadata.message:read", "team.preferences:read",
                                            "links.embed:write", "commands"};

}  // namespace

const std::array<PermissionGroup, 16> GROUPS{{
    {"base", "读取和回复消息", "被 @ 时收到消息，读取所在频道、私信和群聊的消息并回复，干活时在 thread 里显示进度。",
     kBaseScopes, kBaseEvents},
    {"public", "在没加入的公开频道发言", "不用先邀请，也能在公开频道回复。", kPublicScopes, {}},
    {"dm", "主动发私信", "给人或多人开启私信对话。", kDmScopes, {}},
    {"customize", "用别的名字和头像发消息", "每条消息可以换显示名和头像。", kCustomizeScopes, {}},
    {"files", "读写文件", "读取消息里的附件，上传截图、日志等文件。", kFilesScopes, kFilesEvents},
    {"reactions", "表情回应、置顶和书签", "用表情标记进度，置顶消息，管理频道书签。", kReactionsScopes,
     kReactionsEvents},
    {"channels", "创建和管理频道", "建频道、邀请成员，知道有人加入或新建频道。", kChannelsScopes, kChannelsEvents},
    {"people", "查看成员资料", "读取邮箱、个人资料、用户组、工作区信息和自定义表情。", kPeopleScopes, {}},
    {"extras", "链接预览、提醒和状态", "展开链接、设置提醒、读取勿扰和通话状态。", kExtrasScopes, {}},
    {"canvases",
     "读写 canvas",
     "新建、编辑和读取 canvas 文档，比如把方案、报告写成频道里的 canvas。",
     kCanvasesScopes,
     {}},
    {"lists", "读写列表", "新建、编辑和读取 Slack 列表（Lists），比如维护任务清单。", kListsScopes, {}},
    {"topics", "改频道话题和邀请成员", "设置频道和私信的话题、用途，把人邀请进频道。", kTopicsScopes, {}},
    {"usergroups", "管理用户组和发起通话", "建用户组、改成员，发起和更新 Slack 通话。", kUsergroupsScopes, {}},
    {"search",
     "搜索消息、文件和成员",
     "在公开频道里搜消息和文件、按名字找人，回答问题时自己找上下文。",
     kSearchScopes,
     {}},
    {"connect", "Slack Connect 跨组织频道", "查看、发出和接受和别的公司共享频道的邀请。", kConnectScopes, {}},
    {"more",
     "状态、元数据和斜杠命令",
     "设置自己的在线状态，读取消息元数据和工作区设置，嵌入视频链接，响应斜杠命令。",
     kMoreScopes,
     {}},
}};

namespace {

constexpr std::string_view kDefaultDescription = "Coding agent in your threads (orvane)";
constexpr std::string_view kBackground = "#7a2e0e";
// Slack's app management site (its /apps page lists a person's apps and opens the new-app
// dialog) and the base of its app settings pages.
constexpr std::string_view kAppsPage = "https://api.slack.com/apps";
constexpr std::string_view kAppSettings = "https://app.slack.com/app-settings/";

using Names = std::vector<std::string_view>;

// Every group's scopes (or events) in table order.
template <class Part>
Names managed(Part part) {
    Names out;
    for (const auto& g : GROUPS)
        for (auto n : part(g)) out.push_back(n);
    return out;
}
const Names& managed_scopes() {
    static const Names all = managed([](const PermissionGroup& g) { return g.scopes; });
    return all;
}
const Names& managed_events() {
    static const Names all = managed([](const PermissionGroup& g) { return g.events; });
    return all;
}

template <class List>
bool has(const List& list, std::string_view name) {
    return std::find(list.begin(), list.end(), name) != list.end();
}

bj::array array_of(const auto& names) {
    bj::array out;
    out.reserve(names.size());
    for (std::string_view n : names) out.emplace_back(n);
    return out;
}

// The value made an object first when it is none.
bj::object& as_object(bj::value& v) {
    if (!v.is_object()) v = bj::object{};
    return v.get_object();
}

// The value under `key` of the holder (made an object first), a missing or null one replaced by
// an empty object; a value of another kind stays as it is.
bj::value& object_at(bj::value& holder, std::string_view key) {
    bj::value& v = as_object(holder)[key];
    if (v.is_null()) v = bj::object{};
    return v;
}

// The string elements of a list, in order; none for anything else.
std::vector<std::string> strings_of(const bj::value* list) {
    std::vector<std::string> out;
    if (const auto* a = list ? list->if_array() : nullptr)
        for (const auto& e : *a)
            if (e.is_string()) out.emplace_back(e.get_string());
    return out;
}

void add_once(std::vector<std::string>& out, std::string_view name) {
    if (!has(out, name)) out.emplace_back(name);
}

// The names of the groups that `on` picks, in table order, without repeats.
template <class On, class Part>
std::vector<std::string> chosen(On on, Part part) {
    std::vector<std::string> out;
    for (const auto& g : GROUPS)
        if (on(g))
            for (auto n : part(g)) add_once(out, n);
    return out;
}

// The current list without the managed names that are not chosen (all managed ones when `keep_chosen`
// is false), then the chosen ones; repeats removed, the first kept.
std::vector<std::string> merged(const std::vector<std::string>& current, const Names& managed,
                                const std::vector<std::string>& selected, bool keep_chosen) {
    std::vector<std::string> out;
    for (const auto& n : current)
        if (!has(managed, n) || (keep_chosen && has(selected, n))) add_once(out, n);
    for (const auto& n : selected) add_once(out, n);
    return out;
}

const bj::value* bot_events_of(const bj::value& manifest) {
    return at(manifest, {"settings", "event_subscriptions", "bot_events"});
}

void set_bot_events(bj::value& root, const std::vector<std::string>& events) {
    as_object(object_at(object_at(root, "settings"), "event_subscriptions"))["bot_events"] = array_of(events);
}

Result<std::map<std::string, bool>> read_groups(json::Reader& r) {
    std::map<std::string, bool> out;
    if (auto s = r.begin_object(); !s) return fail(std::move(s.error()));
    for (;;) {
        auto more = r.next_member();
        if (!more) return fail(std::move(more.error()));
        if (!*more) return out;
        std::string id(r.key());
        auto on = r.read_bool();
        if (!on) return fail(std::move(on.error()));
        out.insert_or_assign(std::move(id), *on);
    }
}

}  // namespace

bj::object SlackAppSettings::serialize() const {
    bj::object on;
    for (const auto& [id, value] : groups) on[id] = value;
    return {{"name", name},
            {"displayName", display_name},
            {"description", description},
            {"longDescription", long_description},
            {"backgroundColor", background_color},
            {"groups", std::move(on)}};
}

bj::object SlackAppLinks::serialize() const {
    return {{"settings", settings}, {"install", install}, {"appToken", app_token}, {"oauth", oauth}};
}

Result<SlackAppEdit> read_edit(std::string_view text) {
    return json::by_hand::whole(text, [](json::Reader& r) -> Result<SlackAppEdit> {
        static constexpr std::array<json::Field, 6> keys{
            {{"name"}, {"displayName"}, {"description"}, {"longDescription"}, {"backgroundColor"}, {"groups"}}};
        SlackAppEdit out;
        auto s = json::by_hand::object_or_array(r, "struct SlackAppEdit", keys, keys.size(), [&](std::size_t i) -> Status {
            switch (i) {
                case 0: return json::by_hand::opt(r, out.name, json::by_hand::string);
                case 1: return json::by_hand::opt(r, out.display_name, json::by_hand::string);
                case 2: return json::by_hand::opt(r, out.description, json::by_hand::string);
                case 3: return json::by_hand::opt(r, out.long_description, json::by_hand::string);
                case 4: return json::by_hand::opt(r, out.background_color, json::by_hand::string);
                default: return json::by_hand::opt(r, out.groups, read_groups);
            }
        });
        if (!s) return fail(std::move(s.error()));
        return out;
    });
}

bj::object slack_manifest(std::string_view name, std::optional<std::string_view> description,
                          std::optional<std::string_view> redirect_url) {
    bj::object oauth{{"scopes", bj::object{{"bot", array_of(managed_scopes())}}}};
    if (redirect_url) oauth["redirect_urls"] = bj::array{bj::string_view(*redirect_url)};
    return {
        {"display_information", bj::object{{"name", name},
                                           {"description", description.value_or(kDefaultDescription)},
                                           {"background_color", kBackground}}},
        {"features", bj::object{{"bot_user", bj::object{{"display_name", name}, {"always_online", true}}},
                                {"app_home", bj::object{{"home_tab_enabled", false},
                                                        {"messages_tab_enabled", true},
                                                        {"messages_tab_read_only_enabled", false}}}}},
        {"oauth_config", std::move(oauth)},
        {"settings", bj::object{{"event_subscriptions", bj::object{{"bot_events", array_of(managed_events())}}},
                                {"interactivity", bj::object{{"is_enabled", false}}},
                                {"org_deploy_enabled", false},
                                {"socket_mode_enabled", true},
                                {"token_rotation_enabled", false}}},
    };
}

SlackAppSettings settings_of(const bj::value& manifest) {
    SlackAppSettings out;
    out.name = json::lenient::text_or_json(at(manifest, {"display_information", "name"}));
    out.display_name = json::lenient::text_or_json(at(manifest, {"features", "bot_user", "display_name"}));
    out.description = json::lenient::text_or_json(at(manifest, {"display_information", "description"}));
    out.long_description = json::lenient::text_or_json(at(manifest, {"display_information", "long_description"}));
    out.background_color = json::lenient::text_or_json(at(manifest, {"display_information", "background_color"}));
    const auto present = strings_of(at(manifest, {"oauth_config", "scopes", "bot"}));
    for (const auto& g : GROUPS)
        out.groups.emplace(std::string(g.id), std::all_of(g.scopes.begin(), g.scopes.end(),
                                                          [&](std::string_view s) { return has(present, s); }));
    return out;
}

bj::value apply_settings(const bj::value& manifest, const SlackAppEdit& edit) {
    const SlackAppSettings current = settings_of(manifest);
    bj::value root = manifest;
    object_at(root, "display_information");
    bj::object& features = as_object(object_at(root, "features"));
    if (const auto* bot = features.if_contains("bot_user"); !bot || bot->is_null()) {
        const std::string_view shown = edit.display_name ? *edit.display_name
                                       : edit.name       ? *edit.name
                                                         : std::string_view("orvane");
        features["bot_user"] = bj::object{{"display_name", shown}, {"always_online", true}};
    }
    bj::object& home = as_object(object_at(root.at("features"), "app_home"));
    home["messages_tab_enabled"] = true;
    home["messages_tab_read_only_enabled"] = false;

    auto display = [&]() -> bj::object& { return as_object(root.get_object()["display_information"]); };
    if (edit.name) display()["name"] = text::trim(*edit.name);
    if (edit.display_name)
        as_object(object_at(root.at("features"), "bot_user"))["display_name"] = text::trim(*edit.display_name);
    const std::pair<const std::optional<std::string>*, std::string_view> texts[] = {
        {&edit.description, "description"},
        {&edit.long_description, "long_description"},
        {&edit.background_color, "background_color"}};
    for (const auto& [given, key] : texts) {
        if (!*given) continue;
        auto value = text::trim(**given);
        if (value.empty())
            display().stable_erase(key);
        else
            display()[key] = value;
    }

    auto selected = [&](const PermissionGroup& g) {
        if (g.id == "base") return true;
        if (edit.groups)
            if (auto it = edit.groups->find(std::string(g.id)); it != edit.groups->end()) return it->second;
        return current.groups.at(std::string(g.id));
    };
    auto scopes = merged(strings_of(at(root, {"oauth_config", "scopes", "bot"})), managed_scopes(),
                         chosen(selected, [](const PermissionGroup& g) { return g.scopes; }), true);
    auto events = merged(strings_of(bot_events_of(root)), managed_events(),
                         chosen(selected, [](const PermissionGroup& g) { return g.events; }), true);
    as_object(object_at(object_at(root, "oauth_config"), "scopes"))["bot"] = array_of(scopes);
    set_bot_events(root, events);
    return root;
}

bj::value with_socket_mode(const bj::value& manifest, bool on) {
    bj::value root = manifest;
    bj::object& settings = as_object(object_at(root, "settings"));
    settings["socket_mode_enabled"] = on;
    if (!on) {
        settings.stable_erase("event_subscriptions");
        return root;
    }
    const SlackAppSettings current = settings_of(manifest);
    auto is_on = [&](const PermissionGroup& g) { return g.id == "base" || current.groups.at(std::string(g.id)); };
    set_bot_events(root, merged(strings_of(bot_events_of(root)), managed_events(),
                                chosen(is_on, [](const PermissionGroup& g) { return g.events; }), false));
    return root;
}

std::string create_app_url(std::string_view name) {
    std::string out(kAppsPage);
    out += "?new_app=1&manifest_json=";
    out += percent::encode_component(json::write(slack_manifest(name)));
    return out;
}

SlackAppLinks slack_app_links(std::string_view app_id, std::optional<std::string_view> team_id) {
    if (!team_id)
        return {std::string(kAppsPage), std::string(kAppsPage), std::string(kAppsPage), std::string(kAppsPage)};
    std::string settings = std::string(kAppSettings) + std::string(*team_id) + "/" + std::string(app_id);
    return {settings, settings + "/install-on-team", settings + "/socket-mode", settings + "/oauth"};
}


const bj::value* at(const bj::value& value, std::initializer_list<std::string_view> path) {
    const bj::value* v = &value;
    for (auto key : path)
        if (!(v = json::lenient::member(v, key))) return nullptr;
    return v;
}

}  // namespace orvane::chat::slack_apps
