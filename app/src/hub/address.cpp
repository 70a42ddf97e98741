// Which conversation an agent addresses: only threads its own session joined, named by their
// address; and an agent's post handed on to the thread's other sessions.
#include <boost/json/value.hpp>

#include <fmt/format.h>

#include "base/json.hpp"
#include "base/text.hpp"
#include "hub/hub.hpp"
#include "instructions.hpp"
#include "store.hpp"

namespace orvane::hub {

namespace bj = boost::json;

std::string Hub::thread_list(std::string_view key) {
    // The list only helps the agent: a failed read leaves it empty.
    auto threads = store_->session_threads(key);
    if (!threads || threads->empty()) return "none yet";
    std::string out;
    for (const auto& t : *threads) {
        if (!out.empty()) out += ", ";
        out += instructions::thread_address(t.thread.channel, t.thread.thread_ts);
    }
    return out;
}

Result<store::ThreadWithConnect> Hub::target(std::string_view key, const bj::value* to) {
    auto session = store_->get_session(key);
    if (!session) return fail(std::move(session.error()));
    if (!*session) return fail("unknown session");
    const auto* given = to ? to->if_string() : nullptr;
    if (!given || text::trim(*given).empty())
        return fail("to is required: the thread attribute of the message you are answering. This session's threads: " +
                    thread_list(key));
    auto address = instructions::parse_thread_address(*given);
    if (!address) {
        std::string quoted;
        json::append_string(quoted, text::echo(*given));
        return fail("to must look like CHANNEL/THREAD_TS, got " + quoted);
    }
    auto thread = store_->session_thread(key, address->first, address->second);
    if (!thread) return fail(std::move(thread.error()));
    if (!*thread)
        return fail(fmt::format("{} is not a conversation of this session. Its threads: {}", text::echo(*given),
                                thread_list(key)));
    return std::move(**thread);
}

Status Hub::shared(std::int64_t thread, std::int64_t n, std::string_view poster, std::string_view text) {
    auto followers = store_->thread_sessions(thread);
    if (!followers) return fail(std::move(followers.error()));
    std::vector<std::string> others;
    for (auto& m : *followers)
        if (m.session != poster) others.push_back(std::move(m.session));
    if (others.empty()) return {};
    return hand_over(thread, n, others, text);
}

}  // namespace orvane::hub
