#include "admin/slack.hpp"

#include <algorithm>
#include <unordered_set>

#include "base/json.hpp"
#include "base/text.hpp"
#include "chat/slack_apps.hpp"

#include "admin/edits.hpp"
#include "base/log.hpp"
#include "settings.hpp"

namespace orvane::admin::slack {

std::vector<config::ConfigToken> upsert_token(std::vector<config::ConfigToken> tokens, config::ConfigToken token) {
    auto same = std::find_if(tokens.begin(), tokens.end(), [&](const config::ConfigToken& t) {
        return t.by == token.by && t.team_id == token.team_id;
    });
    if (same == tokens.end()) {
        tokens.push_back(std::move(token));
        return tokens;
    }
    if (!token.owner) token.owner = std::move(same->owner);
    *same = std::move(token);
    return tokens;
}

std::function<std::vector<config::ConfigToken>()> slack_token_lookup(std::shared_ptr<settings::Settings> settings) {
    return [settings = std::move(settings)] { return settings->config()->slack_config_tokens; };
}

std::function<void(config::ConfigToken)> slack_token_saver(std::shared_ptr<settings::Settings> settings) {
    return [settings = std::move(settings)](config::ConfigToken token) {
        auto saved = settings->edit([&](config::RawConfig& raw) -> Status {
            edits::put_config_token(raw, std::move(token));
            return {};
        });
        if (!saved) log::warn("slack configuration token not saved", {{"error", saved.error().full()}});
    };
}

bool color_ok(std::string_view text) {
    auto t = text::trim(text);
    return t.size() == 7 && t[0] == '#' &&
           std::all_of(t.begin() + 1, t.end(), [](char c) { return text::hex_digit(c) >= 0; });
}

std::string url_encode(std::string_view text) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                          c == '.' || c == '_' || c == '~';
        if (keep) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kDigits[c >> 4];
            out += kDigits[c & 15];
        }
    }
    return out;
}

std::string connect_slug(std::string_view text) {
    auto slug = edits::id_slug(text, 32);
    return slug.empty() ? std::string("slack") : slug;
}

std::vector<std::string> group_ids() {
    std::vector<std::string> out;
    for (const auto& g : chat::slack_apps::GROUPS) out.emplace_back(g.id);
    return out;
}

// ---- people of "users.list" pages

namespace {

// The value is JSON true; any other value is read over.
Result<bool> read_true(json::Reader& r) {
    auto kind = r.peek();
    if (!kind) return fail(std::move(kind.error()));
    if (*kind == json::Kind::boolean) return r.read_bool();
    if (auto s = r.skip(); !s) return fail(std::move(s.error()));
    return false;
}

// Each member of an object, `on(key)` reading or skipping its value; a value of another kind
// is read over.
template <class On>
Status each_member(json::Reader& r, On on) {
    auto kind = r.peek();
    if (!kind) return fail(std::move(kind.error()));
    if (*kind != json::Kind::object) return r.skip();
    if (auto s = r.begin_object(); !s) return s;
    for (;;) {
        auto more = r.next_member();
        if (!more) return fail(std::move(more.error()));
        if (!*more) return {};
        if (auto s = on(r.key()); !s) return s;
    }
}

}  // namespace

Result<std::optional<PeopleList::Span>> PeopleList::keep_text(json::Reader& r) {
    auto kind = r.peek();
    if (!kind) return fail(std::move(kind.error()));
    if (*kind != json::Kind::string) {
        if (auto s = r.skip(); !s) return fail(std::move(s.error()));
        return std::optional<Span>();
    }
    auto text = r.read_string();
    if (!text) return fail(std::move(text.error()));
    Span span{text_.size(), text->size()};
    text_.append(*text);
    return std::optional<Span>(span);
}

Status PeopleList::read_member(json::Reader& r, std::size_t team) {
    const std::size_t mark = text_.size();
    bool bot = false, deleted = false, slackbot = false, restricted = false, ultra = false;
    std::optional<Span> real_name, name, email, profile_name, image;
    // A text with at least one character.
    auto filled = [](std::optional<Span> s) { return s && s->size > 0 ? s : std::nullopt; };
    auto read = [&](std::string_view key) -> Status {
        auto flag = [&](bool& into) -> Status {
            auto v = read_true(r);
            if (!v) return fail(std::move(v.error()));
            into = *v;
            return {};
        };
        auto text = [&](std::optional<Span>& into) -> Status {
            auto v = keep_text(r);
            if (!v) return fail(std::move(v.error()));
            into = *v;
            return {};
        };
        if (key == "is_bot") return flag(bot);
        if (key == "deleted") return flag(deleted);
        if (key == "is_restricted") return flag(restricted);
        if (key == "is_ultra_restricted") return flag(ultra);
        if (key == "real_name") return text(real_name);
        if (key == "name") return text(name);
        if (key == "id") {
            std::optional<Span> id;
            if (auto s = text(id); !s) return s;
            slackbot = id && view(*id) == "USLACKBOT";
            if (id) text_.resize(id->at);
            return {};
        }
        if (key == "profile") {
            email.reset();
            profile_name.reset();
            image.reset();
            return each_member(r, [&](std::string_view k) -> Status {
                if (k == "email") return text(email);
                if (k == "real_name") return text(profile_name);
                if (k == "image_72") return text(image);
                return r.skip();
            });
        }
        return r.skip();
    };
    if (auto s = each_member(r, read); !s) return s;
    // Bots, Slackbot, deactivated people and people without an address are no people to pick.
    if (bot || deleted || slackbot || !email || email->size == 0) {
        text_.resize(mark);
        return {};
    }
    // The name: the first filled of the profile's real name, the real name and the user name.
    std::optional<Span> chosen = filled(profile_name);
    if (!chosen) chosen = filled(real_name);
    if (!chosen) chosen = filled(name);
    // Only the address, the name and the image stay in the buffer, one after the other.
    scratch_.assign(view(*email));
    for (char& c : scratch_)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    const bool named = chosen.has_value();
    if (named) scratch_.append(view(*chosen));
    if (image) scratch_.append(view(*image));
    text_.resize(mark);
    text_.append(scratch_);
    Person p;
    p.email = Span{mark, email->size};
    p.name = named ? Span{mark + email->size, chosen->size} : p.email;
    if (image) p.image = Span{mark + email->size + (named ? chosen->size : 0), image->size};
    p.guest = restricted || ultra;
    p.team = team;
    people_.push_back(p);
    return {};
}

Status PeopleList::read_members(json::Reader& r, std::size_t team) {
    auto kind = r.peek();
    if (!kind) return fail(std::move(kind.error()));
    if (*kind != json::Kind::array) return r.skip();
    if (auto s = r.begin_array(); !s) return s;
    for (;;) {
        auto more = r.next_element();
        if (!more) return fail(std::move(more.error()));
        if (!*more) return {};
        if (auto s = read_member(r, team); !s) return s;
    }
}

bool PeopleList::read_page(std::string_view body, std::size_t team, std::string& cursor) {
    const std::size_t text_mark = text_.size();
    const std::size_t people_mark = people_.size();
    auto keep_none = [&] {
        text_.resize(text_mark);
        people_.resize(people_mark);
        return false;
    };
    json::Reader r(body);
    auto kind = r.peek();
    if (!kind || *kind != json::Kind::object) return keep_none();
    bool ok = false;
    std::string next;
    auto read = [&](std::string_view key) -> Status {
        if (key == "ok") {
            auto v = read_true(r);
            if (!v) return fail(std::move(v.error()));
            ok = *v;
            return {};
        }
        if (key == "members") {
            // Of a repeated key the later value counts.
            text_.resize(text_mark);
            people_.resize(people_mark);
            return read_members(r, team);
        }
        if (key == "response_metadata") {
            next.clear();
            return each_member(r, [&](std::string_view k) -> Status {
                if (k != "next_cursor") return r.skip();
                auto v = keep_text(r);
                if (!v) return fail(std::move(v.error()));
                next = *v ? std::string(view(**v)) : std::string();
                // The cursor is no person's text.
                if (*v) text_.resize((*v)->at);
                return {};
            });
        }
        return r.skip();
    };
    if (auto s = each_member(r, read); !s || !r.finish() || !ok) return keep_none();
    cursor = std::move(next);
    return true;
}

std::string PeopleList::answer(const std::vector<std::optional<std::string>>& teams,
                               const std::vector<std::string>& errors) const {
    // Each address once, the first read winning; then members before guests, each by name.
    std::vector<const Person*> listed;
    listed.reserve(people_.size());
    std::unordered_set<std::string_view> seen;
    seen.reserve(people_.size());
    for (const auto& p : people_)
        if (seen.insert(view(p.email)).second) listed.push_back(&p);
    std::stable_sort(listed.begin(), listed.end(), [this](const Person* a, const Person* b) {
        if (a->guest != b->guest) return b->guest;
        return view(a->name) < view(b->name);
    });
    std::string out;
    out.reserve(64 + listed.size() * 128);
    out += "{\"people\":[";
    bool first = true;
    for (const Person* p : listed) {
        if (!first) out += ',';
        first = false;
        out += "{\"email\":";
        json::append_string(out, view(p->email));
        out += ",\"name\":";
        json::append_string(out, view(p->name));
        out += ",\"image\":";
        if (p->image) json::append_string(out, view(*p->image));
        else out += "null";
        out += p->guest ? ",\"guest\":true,\"team\":" : ",\"guest\":false,\"team\":";
        const std::optional<std::string>* team = p->team < teams.size() ? &teams[p->team] : nullptr;
        if (team && *team) json::append_string(out, **team);
        else out += "null";
        out += '}';
    }
    out += "],\"errors\":[";
    first = true;
    for (const auto& e : errors) {
        if (!first) out += ',';
        first = false;
        json::append_string(out, e);
    }
    out += "]}";
    return out;
}


}  // namespace orvane::admin::slack
