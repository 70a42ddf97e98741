#pragma once
// Slack administration: configuration tokens kept in config.json.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

#include "config.hpp"

namespace orvane::settings {
class Settings;
}
namespace orvane::json {
class Reader;
}

namespace orvane::admin::slack {

// The list with the token put in: the entry of the same person (`by`) and team is replaced in
// place, keeping its owner when the new token has none; otherwise the token is appended.
std::vector<config::ConfigToken> upsert_token(std::vector<config::ConfigToken> tokens, config::ConfigToken token);

// The configuration tokens of the configuration the holder publishes now, in order.
std::function<std::vector<config::ConfigToken>()> slack_token_lookup(std::shared_ptr<settings::Settings> settings);
// Keeps a rotated token through a configuration edit (blocking: it writes config.json). A failure
// is logged as a warning and not reported back.
std::function<void(config::ConfigToken)> slack_token_saver(std::shared_ptr<settings::Settings> settings);

// After trimming: "#" and six hexadecimal digits, either case.
bool color_ok(std::string_view text);
// The base of a new connect's id from a bot name: lower-cased, ASCII letters and digits kept,
// every run of anything else one "-", no "-" at either end, at most 32 characters; "slack" when
// nothing is left.
std::string connect_slug(std::string_view text);
// The ids of the sixteen permission groups, in the order the admin page lists them.
std::vector<std::string> group_ids();

// The people of the connected workspaces as "users.list" pages give them, read page by page on
// the blocking pool: only the few fields a person needs are kept, a person's texts side by side in
// blocks of text that are never copied to grow, so that a page of 200 members makes neither a
// document nor an object per member.
class PeopleList {
public:
    // Reads one "users.list" answer. A JSON object whose "ok" is true: its members go in as people
    // of team `team` (an index into the teams given to `answer`), `cursor` becomes its
    // "response_metadata"."next_cursor" ("" when there is none), and it answers true. Bots,
    // Slackbot, deactivated people and people without an e-mail address are left out; a member
    // that is no object counts for nothing; of a repeated key the later value counts. Anything
    // else (not JSON, nested deeper than JSON reading allows, no object, "ok" not true, a body of
    // 4 GiB or more) keeps nothing, leaves `cursor` alone and answers false.
    bool read_page(std::string_view body, std::size_t team, std::string& cursor);

    // The answer of GET /slack/people as JSON text, {"people":[…],"errors":[…]}: each e-mail
    // address (lower-cased) once, as first read; members before guests, each in byte order of
    // their names; a person's "team" is `teams[team]`, null when that has no value.
    std::string answer(const std::vector<std::optional<std::string>>& teams,
                       const std::vector<std::string>& errors) const;

private:
    // A kept person: in block `block` from `at` on lie the lower-cased address, the name (none
    // when the address stands for it) and the image, one after the other. Each text is part of
    // one page's body, which is below 4 GiB.
    struct Person {
        std::uint32_t block = 0;
        std::uint32_t at = 0;
        std::uint32_t email = 0;
        std::uint32_t name = 0;
        std::uint32_t image = 0;
        bool has_image = false;
        bool guest = false;
        std::size_t team = 0;
    };
    // A string member of the member being read, copied: the reader's view of a decoded string
    // lasts only until the next string.
    struct Field {
        std::string text;
        bool set = false;
    };
    std::string_view email_of(const Person& p) const {
        return std::string_view(blocks_[p.block]).substr(p.at, p.email);
    }
    std::string_view name_of(const Person& p) const {
        return p.name ? std::string_view(blocks_[p.block]).substr(p.at + p.email, p.name) : email_of(p);
    }
    std::string_view image_of(const Person& p) const {
        return std::string_view(blocks_[p.block]).substr(std::size_t{p.at} + p.email + p.name, p.image);
    }
    // Where the list stood before a page, to go back to when the page is not kept.
    struct Mark {
        std::size_t blocks = 0;
        std::size_t last = 0;
        std::size_t people = 0;
    };
    Mark mark() const;
    void back_to(const Mark& m);
    // The quick pass over a page: a single scan of the text that keeps only the fields a person
    // needs. It takes a page only when the strict reading would take it the same way; anything
    // it does not take is read again strictly.
    class Page;
    bool read_page_quickly(std::string_view body, std::size_t team, std::string& cursor);
    bool read_page_strictly(std::string_view body, std::size_t team, std::string& cursor);
    // A member's fields as they stand when its object closes.
    void keep_member(bool left_out, bool guest, std::size_t team);

    static Status keep_text(json::Reader& r, Field& into);
    Status read_members(json::Reader& r, std::size_t team);
    Status read_member(json::Reader& r, std::size_t team);
    // Appends a person's texts, starting a block when the last one has no room for them.
    void keep(const Field& email, const Field* name, const Field& image, bool guest, std::size_t team);

    // Blocks are filled in order; a full one is left as it is.
    std::vector<std::string> blocks_;
    std::vector<Person> people_;
    // The member being read.
    Field real_name_, name_, email_, profile_name_, image_;
};

}  // namespace orvane::admin::slack
