// The connect edit: an admin request merged into the stored connect field by field, with the
// checks that the configuration's own do not make (the bound profile, model and effort, and who
// may change the owner).
#include <boost/json.hpp>

#include <algorithm>

#include "admin/edits.hpp"
#include "base/json.hpp"
#include "base/json_lenient.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "model.hpp"
#include "unicode.hpp"

namespace orvane::admin::edits {

namespace bj = boost::json;
using config::RawConfig;
using config::RawConnect;

namespace {

constexpr std::size_t kOwnerNameChars = 120;

using json::lenient::object_at;
using json::lenient::string_at;

// A text field of a request's object: the stored value when the object or its key is missing;
// else the trimmed text of a string that has any, and none (the stored value goes) for anything
// else.
std::optional<std::string> merged_text(const bj::object* o, std::string_view key,
                                       const std::optional<std::string>& stored) {
    const bj::value* v = o ? o->if_contains(key) : nullptr;
    if (!v) return stored;
    if (const auto* s = v->if_string())
        if (auto t = text::trim(*s); !t.empty()) return std::string(t);
    return std::nullopt;
}

// A place given in the request; none when the value does not read as one.
std::optional<config::RawPlace> place_of(const bj::value* v) {
    if (!v) return std::nullopt;
    auto place = config::read_place(*v);
    if (!place) return std::nullopt;
    return std::move(*place);
}

// Exactly one "@", neither first nor last, and no white space; or the word "local".
bool owner_id_ok(std::string_view id) {
    if (id == "local") return true;
    const auto at = id.find('@');
    if (at == std::string_view::npos || at == 0 || at + 1 == id.size()) return false;
    if (id.find('@', at + 1) != std::string_view::npos) return false;
    for (std::size_t i = 0; i < id.size();)
        if (unicode::white_space(unicode::next(id, i))) return false;
    return true;
}

Result<config::Owner> owner_of(const bj::object& request, const std::optional<config::Owner>& existing,
                               const access::Viewer& requester) {
    const bj::value* given = request.if_contains("owner");
    if (!given) {
        if (existing) return *existing;
        return config::Owner{requester.id(), requester.name.empty() ? requester.id() : requester.name};
    }
    const bj::object* o = given->if_object();
    std::string id;
    if (auto s = o ? string_at(*o, "id") : std::nullopt) id = unicode::lower(text::trim(*s));
    if (!owner_id_ok(id)) return fail("所属用户要写成邮箱");
    const bool may =
        is_owner_or_admin(requester.role) || (existing && existing->id == requester.email);
    if (!may) return fail("只有 workspace 的 owner、管理员或者当前所属用户能改所属用户");
    std::string name = id;
    if (auto s = o ? string_at(*o, "name") : std::nullopt) name = utf8::first_chars(*s, kOwnerNameChars);
    return config::Owner{std::move(id), std::move(name)};
}

// A boolean of the request, else the stored one, else true.
bool flag_of(const bj::object& request, std::string_view key, std::optional<bool> stored) {
    const bj::value* v = request.if_contains(key);
    if (v && v->is_bool()) return v->get_bool();
    return stored.value_or(true);
}

const config::RawProfile* profile_named(const RawConfig& raw, std::string_view id) {
    if (!raw.profiles) return nullptr;
    auto it = std::find_if(raw.profiles->begin(), raw.profiles->end(),
                           [&](const config::RawProfile& p) { return p.id == id; });
    return it == raw.profiles->end() ? nullptr : &*it;
}

// The bound profile runs the runtime and offers the bound model.
Status check_bound_profile(const RawConfig& raw, const config::RawBind& bind) {
    if (!bind.profile) return {};
    const config::RawProfile* p = profile_named(raw, *bind.profile);
    const auto runs = p ? profiles::runtimes_of(p->access ? p->access->kind : AccessKind::env, p->runtime)
                        : std::vector<RuntimeKind>{};
    if (std::find(runs.begin(), runs.end(), bind.runtime) == runs.end())
        return fail("「" + *bind.profile + "」不能跑 " + std::string(name(bind.runtime)));
    if (!bind.model) return {};
    const auto& models = p->models;
    if (models && std::any_of(models->begin(), models->end(),
                              [&](const std::string& entry) { return model::same(entry, *bind.model); }))
        return {};
    const std::string& shown = p->name && !p->name->empty() ? *p->name : p->id;
    return fail("「" + shown + "」没有启用 " + *bind.model);
}

}  // namespace

std::optional<RuntimeKind> runtime_of(const bj::value* value) {
    if (!value) return std::nullopt;
    return from_value<RuntimeKind>(*value);
}

Status put_connect(RawConfig& raw, std::string_view id, const bj::object& request, const access::Viewer& requester,
                   const EffortLevels& efforts) {
    RawConnect* existing = nullptr;
    if (raw.connects)
        for (auto& c : *raw.connects)
            if (c.id == id) {
                existing = &c;
                break;
            }
    if (!existing)
        if (auto s = config::new_id_length("connect", id); !s) return s;
    const config::RawSlack* stored_slack = existing && existing->slack ? &*existing->slack : nullptr;
    const bj::object* slack = object_at(request, "slack");
    const bj::object* bind = object_at(request, "bind");

    RawConnect next;
    next.id = std::string(id);

    config::RawSlack s;
    s.app_token = merged_text(slack, "appToken", stored_slack ? stored_slack->app_token : std::nullopt);
    s.bot_token = merged_text(slack, "botToken", stored_slack ? stored_slack->bot_token : std::nullopt);

    // A connect's runtime is fixed once it is bound.
    if (existing) {
        next.bind.runtime = existing->bind.runtime;
    } else {
        const bj::value* runtime = bind ? bind->if_contains("runtime") : nullptr;
        if (!runtime) return fail("runtime is required");
        auto kind = runtime_of(runtime);
        if (!kind)
            return fail("unknown runtime " +
                        (runtime->is_string() ? std::string(runtime->get_string()) : json::write(*runtime)));
        next.bind.runtime = *kind;
    }
    const config::RawBind* stored_bind = existing ? &existing->bind : nullptr;
    next.bind.model = merged_text(bind, "model", stored_bind ? stored_bind->model : std::nullopt);
    next.bind.effort = merged_text(bind, "effort", stored_bind ? stored_bind->effort : std::nullopt);
    next.bind.profile = merged_text(bind, "profile", stored_bind ? stored_bind->profile : std::nullopt);

    if (auto checked = check_bound_profile(raw, next.bind); !checked) return checked;

    // The effort is judged only when the request touches the bind's choice: a stored effort that
    // is no longer offered does not block other changes.
    const bool touched = bind && (bind->contains("model") || bind->contains("effort") || bind->contains("profile"));
    if (touched && next.bind.effort) {
        std::optional<std::string_view> model, profile;
        if (next.bind.model) model = *next.bind.model;
        if (next.bind.profile) profile = *next.bind.profile;
        auto levels = efforts(next.bind.runtime, model, profile);
        if (std::find(levels.begin(), levels.end(), *next.bind.effort) == levels.end())
            return fail(std::string(name(next.bind.runtime)) + " 的思考深度只有 " + text::join(levels, "、"));
    }

    if (auto team = place_of(slack ? slack->if_contains("team") : nullptr)) {
        s.team = std::move(*team);
        if (auto n = string_at(*slack, "botName")) s.bot_name = std::string(*n);
        if (auto image = string_at(*slack, "botImage"); image && !image->empty()) s.bot_image = std::string(*image);
    } else if (stored_slack && stored_slack->team) {
        s.team = stored_slack->team;
        s.bot_name = stored_slack->bot_name;
        s.bot_image = stored_slack->bot_image;
    }
    // Set by the Slack routes only.
    if (stored_slack) s.app_id = stored_slack->app_id;
    if (s.app_token || s.bot_token || s.app_id || s.team) next.slack = std::move(s);

    auto owner = owner_of(request, existing ? existing->created_by : std::nullopt, requester);
    if (!owner) return fail(std::move(owner.error()));
    next.created_by = std::move(*owner);

    next.enabled = flag_of(request, "enabled", existing ? existing->enabled : std::nullopt);
    if (auto kind = string_at(request, "kind"))
        next.kind = std::string(*kind);
    else
        next.kind = existing && existing->kind ? *existing->kind : std::string("slack");
    next.mode = existing && existing->mode ? *existing->mode : ConnectMode::multi_session;
    if (const bj::value* mode = request.if_contains("mode"))
        if (auto given = from_value<ConnectMode>(*mode)) next.mode = *given;
    next.require_mention = flag_of(request, "requireMention", existing ? existing->require_mention : std::nullopt);
    if (existing) next.other_keys = existing->other_keys;

    if (existing) {
        *existing = std::move(next);
    } else {
        if (!raw.connects) raw.connects.emplace();
        raw.connects->push_back(std::move(next));
    }
    return {};
}

}  // namespace orvane::admin::edits
