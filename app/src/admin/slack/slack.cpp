#include "admin/slack/slack.hpp"

#include <boost/json/basic_parser_impl.hpp>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include "base/json.hpp"
#include "base/text.hpp"
#include "chat/slack_apps.hpp"

#include "admin/edits.hpp"
#include "base/log.hpp"
#include "settings.hpp"

namespace orvane::admin::slack {

namespace bj = boost::json;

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

namespace {

// Room for a few hundred people: a block comes from the allocator's heap rather than a mapping of
// its own, and a full one is never copied.
constexpr std::size_t kBlock = 64 * 1024;

}  // namespace

Status PeopleList::keep_text(json::Reader& r, Field& into) {
    into.set = false;
    auto kind = r.peek();
    if (!kind) return fail(std::move(kind.error()));
    if (*kind != json::Kind::string) return r.skip();
    auto text = r.read_string();
    if (!text) return fail(std::move(text.error()));
    into.text.assign(*text);
    into.set = true;
    return {};
}

void PeopleList::keep(const Field& email, const Field* name, const Field& image, bool guest, std::size_t team) {
    const std::size_t name_size = name ? name->text.size() : 0;
    const std::size_t image_size = image.set ? image.text.size() : 0;
    const std::size_t need = email.text.size() + name_size + image_size;
    if (blocks_.empty() || blocks_.back().capacity() - blocks_.back().size() < need) {
        blocks_.emplace_back();
        blocks_.back().reserve(std::max(kBlock, need));
    }
    std::string& block = blocks_.back();
    Person p;
    p.block = static_cast<std::uint32_t>(blocks_.size() - 1);
    p.at = static_cast<std::uint32_t>(block.size());
    p.email = static_cast<std::uint32_t>(email.text.size());
    p.name = static_cast<std::uint32_t>(name_size);
    p.image = static_cast<std::uint32_t>(image_size);
    p.has_image = image.set;
    p.guest = guest;
    p.team = team;
    block.append(email.text);
    for (auto c = block.begin() + p.at; c != block.end(); ++c)
        if (*c >= 'A' && *c <= 'Z') *c = static_cast<char>(*c - 'A' + 'a');
    if (name) block.append(name->text);
    if (image.set) block.append(image.text);
    people_.push_back(p);
}

Status PeopleList::read_member(json::Reader& r, std::size_t team) {
    bool bot = false, deleted = false, slackbot = false, restricted = false, ultra = false;
    real_name_.set = name_.set = email_.set = profile_name_.set = image_.set = false;
    auto read = [&](std::string_view key) -> Status {
        auto flag = [&](bool& into) -> Status {
            auto v = read_true(r);
            if (!v) return fail(std::move(v.error()));
            into = *v;
            return {};
        };
        if (key == "is_bot") return flag(bot);
        if (key == "deleted") return flag(deleted);
        if (key == "is_restricted") return flag(restricted);
        if (key == "is_ultra_restricted") return flag(ultra);
        if (key == "real_name") return keep_text(r, real_name_);
        if (key == "name") return keep_text(r, name_);
        if (key == "id") {
            slackbot = false;
            auto kind = r.peek();
            if (!kind) return fail(std::move(kind.error()));
            if (*kind != json::Kind::string) return r.skip();
            auto id = r.read_string();
            if (!id) return fail(std::move(id.error()));
            slackbot = *id == "USLACKBOT";
            return {};
        }
        if (key == "profile") {
            email_.set = profile_name_.set = image_.set = false;
            return each_member(r, [&](std::string_view k) -> Status {
                if (k == "email") return keep_text(r, email_);
                if (k == "real_name") return keep_text(r, profile_name_);
                if (k == "image_72") return keep_text(r, image_);
                return r.skip();
            });
        }
        return r.skip();
    };
    if (auto s = each_member(r, read); !s) return s;
    keep_member(bot || deleted || slackbot, restricted || ultra, team);
    return {};
}

void PeopleList::keep_member(bool left_out, bool guest, std::size_t team) {
    // Bots, Slackbot, deactivated people and people without an address are no people to pick.
    if (left_out || !email_.set || email_.text.empty()) return;
    // The name: the first filled of the profile's real name, the real name and the user name;
    // else the address stands for it.
    auto filled = [](const Field& f) { return f.set && !f.text.empty(); };
    const Field* chosen = filled(profile_name_) ? &profile_name_
                          : filled(real_name_)  ? &real_name_
                          : filled(name_)       ? &name_
                                                : nullptr;
    keep(email_, chosen, image_, guest, team);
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

// ---- the quick pass over a page

namespace {

// What a value of a page stands for, told by where it lies.
enum class Role : std::uint8_t {
    other,  // read over
    page,
    ok,
    members,
    member,
    bot,
    deleted,
    restricted,
    ultra,
    real_name,
    name,
    id,
    profile,
    email,
    profile_name,
    image,
    metadata,
    next_cursor,
};

// Whether `text` is `word`: the sizes first, then the bytes, compared in place (keys are short
// and most differ in size).
template <std::size_t N>
bool is_word(std::string_view text, const char (&word)[N]) {
    return text.size() == N - 1 && std::memcmp(text.data(), word, N - 1) == 0;
}

}  // namespace

// The events of Boost.JSON's parser over one page, which checks the text as strictly as our
// reader does (UTF-8, escapes, nesting at most 127 levels): a value's role comes from the keys
// and containers around it, and only the values of a role are kept. The side effects of a key
// happen when the key is read, whatever its value, as in the strict reading. A number too large
// for the strict reading's taste, and anything the parser refuses, ends the pass, and the page
// is read again strictly.
class PeopleList::Page {
public:
    static constexpr std::size_t max_array_size = static_cast<std::size_t>(-1);
    static constexpr std::size_t max_object_size = static_cast<std::size_t>(-1);
    static constexpr std::size_t max_string_size = static_cast<std::size_t>(-1);
    static constexpr std::size_t max_key_size = static_cast<std::size_t>(-1);

    Page(PeopleList& list, std::size_t team, Mark before) : list_(list), team_(team), before_(before) {}

    bool ok() const { return ok_; }
    std::string& next() { return next_; }

    bool on_document_begin(bj::error_code&) { return true; }
    bool on_document_end(bj::error_code&) { return true; }

    bool on_object_begin(bj::error_code& ec) {
        const Role role = value_role();
        if (role == Role::member) {
            bot_ = deleted_ = slackbot_ = restricted_ = ultra_ = false;
            list_.real_name_.set = list_.name_.set = list_.email_.set = list_.profile_name_.set = list_.image_.set =
                false;
        }
        return open(role == Role::page || role == Role::member || role == Role::profile || role == Role::metadata
                        ? role
                        : Role::other,
                    true, ec);
    }
    bool on_object_end(std::size_t, bj::error_code&) {
        const Role role = roles_[--depth_];
        if (role == Role::member) list_.keep_member(bot_ || deleted_ || slackbot_, restricted_ || ultra_, team_);
        return true;
    }
    bool on_array_begin(bj::error_code& ec) {
        return open(value_role() == Role::members ? Role::members : Role::other, false, ec);
    }
    bool on_array_end(std::size_t, bj::error_code&) {
        --depth_;
        return true;
    }

    bool on_key_part(bj::string_view s, std::size_t, bj::error_code&) {
        part_.append(s.data(), s.size());
        pieces_ = true;
        return true;
    }
    bool on_key(bj::string_view s, std::size_t, bj::error_code&) {
        key_role_ = role_of_key(whole(s));
        return true;
    }

    bool on_string_part(bj::string_view s, std::size_t, bj::error_code&) {
        if (value_role() != Role::other) {
            part_.append(s.data(), s.size());
            pieces_ = true;
        }
        return true;
    }
    bool on_string(bj::string_view s, std::size_t, bj::error_code&) {
        const Role role = value_role();
        if (role == Role::other) return true;
        const std::string_view text = whole(s);
        switch (role) {
            case Role::real_name: set(list_.real_name_, text); break;
            case Role::name: set(list_.name_, text); break;
            case Role::email: set(list_.email_, text); break;
            case Role::profile_name: set(list_.profile_name_, text); break;
            case Role::image: set(list_.image_, text); break;
            case Role::id: slackbot_ = is_word(text, "USLACKBOT"); break;
            case Role::next_cursor: next_.assign(text); break;
            default: break;
        }
        return true;
    }
    bool on_bool(bool b, bj::error_code&) {
        switch (value_role()) {
            case Role::ok: ok_ = b; break;
            case Role::bot: bot_ = b; break;
            case Role::deleted: deleted_ = b; break;
            case Role::restricted: restricted_ = b; break;
            case Role::ultra: ultra_ = b; break;
            default: break;
        }
        return true;
    }
    bool on_number_part(bj::string_view, bj::error_code&) { return true; }
    bool on_int64(std::int64_t, bj::string_view, bj::error_code&) { return true; }
    bool on_uint64(std::uint64_t, bj::string_view, bj::error_code&) { return true; }
    bool on_double(double d, bj::string_view, bj::error_code& ec) {
        // The parser's rounding is not the strict reading's, which refuses numbers past the
        // largest double: such a page is left to that reading.
        if (std::fabs(d) < 1e308) return true;
        ec = bj::error::exponent_overflow;
        return false;
    }
    bool on_null(bj::error_code&) { return true; }
    bool on_comment_part(bj::string_view, bj::error_code&) { return true; }
    bool on_comment(bj::string_view, bj::error_code&) { return true; }

private:
    bool open(Role role, bool object, bj::error_code& ec) {
        // The parser keeps to the same depth; this only guards the array.
        if (depth_ == roles_.size()) {
            ec = bj::error::too_deep;
            return false;
        }
        roles_[depth_] = role;
        objects_[depth_] = object;
        ++depth_;
        return true;
    }
    // The role of the value that comes next: the page itself, an element of the array it is in,
    // or the member of the object whose key was just read.
    Role value_role() const {
        if (depth_ == 0) return Role::page;
        const Role in = roles_[depth_ - 1];
        if (!objects_[depth_ - 1]) return in == Role::members ? Role::member : Role::other;
        return key_role_;
    }
    Role role_of_key(std::string_view key) {
        const Role in = depth_ ? roles_[depth_ - 1] : Role::other;
        switch (in) {
            case Role::page:
                if (is_word(key, "ok")) {
                    ok_ = false;
                    return Role::ok;
                }
                if (is_word(key, "members")) {
                    // Of a repeated key the later value counts.
                    list_.back_to(before_);
                    return Role::members;
                }
                if (is_word(key, "response_metadata")) {
                    next_.clear();
                    return Role::metadata;
                }
                return Role::other;
            case Role::member:
                if (is_word(key, "is_bot")) return flag(bot_, Role::bot);
                if (is_word(key, "deleted")) return flag(deleted_, Role::deleted);
                if (is_word(key, "is_restricted")) return flag(restricted_, Role::restricted);
                if (is_word(key, "is_ultra_restricted")) return flag(ultra_, Role::ultra);
                if (is_word(key, "real_name")) return text(list_.real_name_, Role::real_name);
                if (is_word(key, "name")) return text(list_.name_, Role::name);
                if (is_word(key, "id")) return flag(slackbot_, Role::id);
                if (is_word(key, "profile")) {
                    list_.email_.set = list_.profile_name_.set = list_.image_.set = false;
                    return Role::profile;
                }
                return Role::other;
            case Role::profile:
                if (is_word(key, "email")) return text(list_.email_, Role::email);
                if (is_word(key, "real_name")) return text(list_.profile_name_, Role::profile_name);
                if (is_word(key, "image_72")) return text(list_.image_, Role::image);
                return Role::other;
            case Role::metadata:
                if (is_word(key, "next_cursor")) {
                    next_.clear();
                    return Role::next_cursor;
                }
                return Role::other;
            default: return Role::other;
        }
    }
    // A flag is true only when its value is: it starts false at its key.
    static Role flag(bool& into, Role role) {
        into = false;
        return role;
    }
    // A text field is set only when its value is a string.
    static Role text(Field& into, Role role) {
        into.set = false;
        return role;
    }
    static void set(Field& into, std::string_view text) {
        into.text.assign(text);
        into.set = true;
    }
    // A string or key whose last piece is `last`: the pieces before it (around escapes) joined.
    std::string_view whole(bj::string_view last) {
        if (!pieces_) return {last.data(), last.size()};
        part_.append(last.data(), last.size());
        pieces_ = false;
        joined_.swap(part_);
        part_.clear();
        return joined_;
    }

    PeopleList& list_;
    const std::size_t team_;
    const Mark before_;
    bool ok_ = false;
    std::string next_;
    // The containers open around the parser's place, outermost first.
    std::array<Role, json::Reader::kMaxDepth> roles_{};
    std::array<bool, json::Reader::kMaxDepth> objects_{};
    std::size_t depth_ = 0;
    Role key_role_ = Role::other;
    // The member being read.
    bool bot_ = false, deleted_ = false, slackbot_ = false, restricted_ = false, ultra_ = false;
    // Pieces of the string or key being read; the last whole one.
    std::string part_, joined_;
    bool pieces_ = false;
};

bool PeopleList::read_page_quickly(std::string_view body, std::size_t team, std::string& cursor) {
    const Mark before = mark();
    bj::parse_options options;
    options.max_depth = json::Reader::kMaxDepth;
    bj::basic_parser<Page> parser(options, *this, team, before);
    bj::error_code ec;
    const std::size_t used = parser.write_some(false, body.data(), body.size(), ec);
    if (ec || used != body.size() || !parser.done() || !parser.handler().ok()) {
        back_to(before);
        return false;
    }
    cursor = std::move(parser.handler().next());
    return true;
}

PeopleList::Mark PeopleList::mark() const {
    return {blocks_.size(), blocks_.empty() ? 0 : blocks_.back().size(), people_.size()};
}

void PeopleList::back_to(const Mark& m) {
    people_.resize(m.people);
    blocks_.resize(m.blocks);
    if (!blocks_.empty()) blocks_.back().resize(m.last);
}

bool PeopleList::read_page(std::string_view body, std::size_t team, std::string& cursor) {
    // Each kept text is part of the body: sizes below 4 GiB fit a person's fields.
    if (body.size() > std::numeric_limits<std::uint32_t>::max()) return false;
    return read_page_quickly(body, team, cursor) || read_page_strictly(body, team, cursor);
}

bool PeopleList::read_page_strictly(std::string_view body, std::size_t team, std::string& cursor) {
    const Mark before = mark();
    auto back_to_mark = [&] { back_to(before); };
    json::Reader r(body);
    auto kind = r.peek();
    if (!kind || *kind != json::Kind::object) return false;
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
            back_to_mark();
            return read_members(r, team);
        }
        if (key == "response_metadata") {
            next.clear();
            return each_member(r, [&](std::string_view k) -> Status {
                if (k != "next_cursor") return r.skip();
                next.clear();
                auto v = r.peek();
                if (!v) return fail(std::move(v.error()));
                if (*v != json::Kind::string) return r.skip();
                auto text = r.read_string();
                if (!text) return fail(std::move(text.error()));
                next.assign(*text);
                return {};
            });
        }
        return r.skip();
    };
    if (auto s = each_member(r, read); !s || !r.finish() || !ok) {
        back_to_mark();
        return false;
    }
    cursor = std::move(next);
    return true;
}

std::string PeopleList::answer(const std::vector<std::optional<std::string>>& teams,
                               const std::vector<std::string>& errors) const {
    // Each address once, the first read winning: an open-addressing table of people's places,
    // at most half full, instead of a node per address.
    const std::size_t n = people_.size();
    constexpr std::size_t kEmpty = std::numeric_limits<std::size_t>::max();
    std::vector<std::size_t> table(std::bit_ceil(std::max<std::size_t>(2 * n, 16)), kEmpty);
    const std::size_t mask = table.size() - 1;
    const std::hash<std::string_view> hash;
    std::vector<std::size_t> listed;
    listed.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        const auto email = email_of(people_[i]);
        std::size_t slot = hash(email) & mask;
        while (table[slot] != kEmpty && email_of(people_[table[slot]]) != email) slot = (slot + 1) & mask;
        if (table[slot] != kEmpty) continue;
        table[slot] = i;
        listed.push_back(i);
    }
    table = {};
    // Members before guests, each by name; people of the same name in the order read.
    std::sort(listed.begin(), listed.end(), [this](std::size_t a, std::size_t b) {
        const Person& x = people_[a];
        const Person& y = people_[b];
        if (x.guest != y.guest) return y.guest;
        if (auto order = name_of(x).compare(name_of(y)); order != 0) return order < 0;
        return a < b;
    });
    // Sized once: the texts, the fixed parts and a little for escapes, which are rare.
    static constexpr std::string_view kEmail = "{\"email\":", kName = ",\"name\":", kImage = ",\"image\":",
                                      kMember = ",\"guest\":false,\"team\":", kGuest = ",\"guest\":true,\"team\":";
    std::size_t size = 64;
    for (const auto& e : errors) size += e.size() + 3;
    for (std::size_t i : listed) {
        const Person& p = people_[i];
        const std::optional<std::string>* team = p.team < teams.size() ? &teams[p.team] : nullptr;
        size += kEmail.size() + kName.size() + kImage.size() + kMember.size() + 8 + p.email + (p.name ? p.name : p.email) +
                (p.has_image ? p.image + 2 : 4) + (team && *team ? (*team)->size() + 2 : 4);
    }
    std::string out;
    out.reserve(size + size / 32);
    out += "{\"people\":[";
    bool first = true;
    for (std::size_t i : listed) {
        const Person& p = people_[i];
        if (!first) out += ',';
        first = false;
        out += kEmail;
        json::append_string(out, email_of(p));
        out += kName;
        json::append_string(out, name_of(p));
        out += kImage;
        if (p.has_image) json::append_string(out, image_of(p));
        else out += "null";
        out += p.guest ? kGuest : kMember;
        const std::optional<std::string>* team = p.team < teams.size() ? &teams[p.team] : nullptr;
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
