// The station's own records read back from files and the store, fed hostile texts: the hand-over
// file (with the hub's and sessions' records in it), config.json, the store's columns, the names
// book and a Slack app edit. What reads is written again, and must read back as the same.
#include <boost/json/value.hpp>

#include <string>

#include "chat/names.hpp"
#include "chat/slack_apps.hpp"
#include "config.hpp"
#include "config/file.hpp"
#include "handoff_file.hpp"
#include "hub/handed.hpp"
#include "session/session.hpp"
#include "store/records.hpp"
#include "targets.hpp"

namespace orvane::fuzz {

int fuzz_handoff(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = as_text(data, size);
    (void)hub::HandedHub::from_text(text);
    (void)session::HandedSession::from_text(text);
    auto handoff = handoff_file::parse_handoff(text);
    if (!handoff) return 0;
    const std::string written = handoff_file::render_handoff(*handoff);
    auto again = handoff_file::parse_handoff(written);
    fuzz_check(again.has_value(), "written hand-over does not read back");
    fuzz_check(handoff_file::render_handoff(*again) == written, "hand-over changes when read back");
    (void)again->app.pgids();
    return 0;
}

int fuzz_config(const std::uint8_t* data, std::size_t size) {
    auto raw = config::parse_raw(as_text(data, size));
    if (!raw) return 0;
    (void)config::parse_config(*raw, "/nonexistent/orvane-data");
    const std::string written = config::render(*raw);
    auto again = config::parse_raw(written);
    fuzz_check(again.has_value(), "written configuration does not read back");
    fuzz_check(config::render(*again) == written, "configuration changes when read back");
    return 0;
}

int fuzz_store_records(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = as_text(data, size);
    if (auto entry = store::entry_from_text(text)) {
        auto again = store::entry_from_text(store::to_text(*entry));
        fuzz_check(again && *again == *entry, "entry changes when read back");
        (void)store::to_json(*entry);
        (void)store::card_of(*entry);
    }
    if (auto list = store::attachments_from_text(text)) {
        auto again = store::attachments_from_text(store::to_text(*list));
        fuzz_check(again && *again == *list, "attachments change when read back");
    }
    if (auto list = store::quotes_from_text(text)) {
        auto again = store::quotes_from_text(store::to_text(*list));
        fuzz_check(again && *again == *list, "quotes change when read back");
    }
    (void)store::card_from_columns(std::string(text), std::nullopt);
    (void)store::card_from_columns(std::nullopt, std::string(text));
    if (auto turn = store::turn_for_from_text(text)) (void)store::to_json(*turn);
    (void)store::entry_kind_from_column(text);
    (void)store::author_kind_from_column(text);
    if (auto names = chat::names::decode(text)) {
        auto again = chat::names::decode(chat::names::encode(*names));
        fuzz_check(again && *again == *names, "names book changes when read back");
    }
    (void)chat::slack_apps::read_edit(text);
    return 0;
}

}  // namespace orvane::fuzz
