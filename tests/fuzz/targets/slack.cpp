// Slack as the surface reads it: Socket Mode envelopes (the frame, its event, the acknowledgement
// of its id) and Web API answers (the answer's verdict, a retry-after header, and the pages of the
// people list, read without decoding them whole).
#include <boost/json/value.hpp>

#include <optional>
#include <string>
#include <vector>

#include "admin/slack/slack.hpp"
#include "base/json.hpp"
#include "base/json_lenient.hpp"
#include "chat/slack.hpp"
#include "chat/web_api.hpp"
#include "targets.hpp"

namespace orvane::fuzz {

int fuzz_slack_socket(const std::uint8_t* data, std::size_t size) {
    using json::lenient::member;
    auto frame = json::parse(as_text(data, size));
    if (!frame) return 0;
    (void)json::lenient::owned_text(member(*frame, "type"));
    const auto* payload = member(*frame, "payload");
    const auto* event = payload ? member(*payload, "event") : nullptr;
    const auto* id = member(*frame, "envelope_id");
    (void)chat::slack::to_event(event ? *event : boost::json::value(), "UBOT", "BBOT");
    (void)chat::slack::to_event(event ? *event : boost::json::value(), "", "");
    auto ack = chat::slack::acknowledgement(id ? *id : boost::json::value());
    fuzz_check(json::parse(ack).has_value(), "acknowledgement is no JSON");
    return 0;
}

int fuzz_slack_web(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = as_text(data, size);
    // The first line stands for a retry-after header, the whole for an answer's body.
    const auto first = text.substr(0, text.find('\n'));
    (void)chat::web_api::retry_after_seconds(first);
    if (auto document = json::parse(text)) (void)chat::web_api::answer_of("users.info", std::move(*document));
    admin::slack::PeopleList people;
    std::string cursor = "start";
    const bool read = people.read_page(text, 0, cursor);
    if (!read) fuzz_check(cursor == "start", "a refused page moved the cursor");
    // A second page of the same team, as the next cursor brings.
    (void)people.read_page(text, 1, cursor);
    auto answer = people.answer({std::string("T1"), std::nullopt}, {"e"});
    fuzz_check(json::parse(answer).has_value(), "people answer is no JSON");
    return 0;
}

}  // namespace orvane::fuzz
