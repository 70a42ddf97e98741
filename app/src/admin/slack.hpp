#pragma once
// Slack administration: configuration tokens kept in config.json.
#include <cstddef>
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
// Every byte but A-Z, a-z, 0-9, "-", ".", "_" and "~" as "%" and two upper-case hex digits.
std::string url_encode(std::string_view text);
// The base of a new connect's id from a bot name: lower-cased, ASCII letters and digits kept,
// every run of anything else one "-", no "-" at either end, at most 32 characters; "slack" when
// nothing is left.
std::string connect_slug(std::string_view text);
// The ids of the sixteen permission groups, in the order the admin page lists them.
std::vector<std::string> group_ids();

// The people of the connected workspaces as "users.list" pages give them, read page by page on
// the blocking pool: only the few fields a person needs are kept, their texts in one buffer, so
// that a page of 200 members makes neither a document nor an object per member.
class PeopleList {
public:
    // Reads one "users.list" answer. A JSON object whose "ok" is true: its members go in as people
    // of team `team` (an index into the teams given to `answer`), `cursor` becomes its
    // "response_metadata"."next_cursor" ("" when there is none), and it answers true. Bots,
    // Slackbot, deactivated people and people without an e-mail address are left out; a member
    // that is no object counts for nothing; of a repeated key the later value counts. Anything
    // else (not JSON, nested deeper than JSON reading allows, no object, "ok" not true) keeps
    // nothing, leaves `cursor` alone and answers false.
    bool read_page(std::string_view body, std::size_t team, std::string& cursor);

    // The answer of GET /slack/people as JSON text, {"people":[…],"errors":[…]}: each e-mail
    // address (lower-cased) once, as first read; members before guests, each in byte order of
    // their names; a person's "team" is `teams[team]`, null when that has no value.
    std::string answer(const std::vector<std::optional<std::string>>& teams,
                       const std::vector<std::string>& errors) const;

private:
    // A text in `text_`.
    struct Span {
        std::size_t at = 0;
        std::size_t size = 0;
    };
    struct Person {
        Span email;
        Span name;
        std::optional<Span> image;
        bool guest = false;
        std::size_t team = 0;
    };
    std::string_view view(Span s) const { return std::string_view(text_).substr(s.at, s.size); }
    // A string value copied to the end of `text_`; none for a value of another kind, passed over.
    Result<std::optional<Span>> keep_text(json::Reader& r);
    Status read_members(json::Reader& r, std::size_t team);
    Status read_member(json::Reader& r, std::size_t team);

    std::string text_;
    std::vector<Person> people_;
    // A kept person's texts while they are put together.
    std::string scratch_;
};

}  // namespace orvane::admin::slack
