#pragma once
// What the sources of the event streams share: work off the loop, the frames of chat rows, the
// rows a flush and an open build, and the tasks one file starts for another. Only the sources in
// admin/events/ include this.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/json/object.hpp>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "admin/events.hpp"
#include "admin/views.hpp"
#include "base/blocking.hpp"
#include "base/error.hpp"
#include "live.hpp"

namespace orvane::admin::events {

namespace asio = boost::asio;
namespace bj = boost::json;

// Runs blocking work on the admin API's pool, or here without one.
template <class F>
asio::awaitable<std::invoke_result_t<F&>> blocking(const AdminWiring& wiring, F f) {
    return offload_or_here(wiring.pool, std::move(f));
}

inline bool cancelled(const asio::cancellation_state& state) { return state.cancelled() != asio::cancellation_type::none; }

// A build of this many chat rows is large work (see Events::after_large_work).
constexpr std::size_t kLargeRows = 1000;

// The frames of rows, made once a flush for every stream that is sent them: a row's "chat" frame
// for each set of marks it goes with, and a "chat-removed" frame for each id.
class RowFrames {
public:
    const Frame& chat(const views::ChatRow& row, const views::ChatMarks& marks) {
        auto [at, fresh] = chats_.try_emplace(std::pair(&row, marks));
        if (fresh) {
            std::string text = "event: chat\ndata: ";
            row.write(text, marks);
            text += "\n\n";
            at->second = std::make_shared<const std::string>(std::move(text));
        }
        return at->second;
    }
    const Frame& removed(std::string_view id) {
        auto at = removed_.find(id);
        if (at == removed_.end()) at = removed_.emplace(std::string(id), frame("chat-removed", bj::object{{"id", id}})).first;
        return at->second;
    }

private:
    std::map<std::pair<const views::ChatRow*, views::ChatMarks>, Frame> chats_;
    std::map<std::string, Frame, std::less<>> removed_;
};

// The frames that bring a stream that knew `old` to `now`: each new or changed row in list
// order, then each row gone, in the order of their ids. An id's row is its last in a list.
std::vector<Frame> row_changes(const views::MemberChats& old, const views::MemberChats& now, RowFrames& made);

// One member's fresh rows and, for each list the member's streams knew when they were read, the
// frames that bring those streams up to date.
struct MemberRows {
    Result<std::shared_ptr<const views::MemberChats>> chats;
    std::vector<std::pair<std::shared_ptr<const views::MemberChats>, std::vector<Frame>>> changes;
};

// What a flush builds the rows from: with `changes`, only the rows they name are built again
// (views::changed_chats) on `before`, each viewer's marks taken from their list in `members` (one
// a viewer, or none); without, every row.
struct RowsAsked {
    std::shared_ptr<const views::ChatList> before;
    std::optional<views::ChatChanges> changes;
    std::vector<std::shared_ptr<const views::MemberChats>> members;
};

// Each viewer's chat rows, built off the loop in one go (the rows once, each viewer's marks on
// them), with what the streams that knew the lists in `known` (one list a viewer, or none) are to
// be sent. Rows unchanged since `asked.before` are taken from it.
asio::awaitable<std::vector<MemberRows>> chat_rows_of(
    const AdminWiring& wiring, std::vector<access::Viewer> viewers, RowsAsked asked,
    std::vector<std::vector<std::shared_ptr<const views::MemberChats>>> known = {});

// The host facts as JSON; null without a source or when they cannot be read.
asio::awaitable<bj::value> host_value(const AdminWiring& wiring);

// The frame of the hub's message for the session `key`, made once for every stream that follows
// the session: the first to ask makes it (on the pool when large) while the others wait, and the
// same frame serves later asks while a stream still holds it.
asio::awaitable<Frame> shared_live_frame(std::weak_ptr<Events> weak, live::LiveHub::Shared message, std::string key);

// Waits for each wake-up, then sends what is pending.
asio::awaitable<void> flusher(std::weak_ptr<Events> weak);

// The frame to every client `chosen` picks; those whose queue is closed are forgotten.
template <class Chosen>
void Events::send_to(const Frame& f, Chosen chosen) {
    std::vector<std::shared_ptr<Client>> gone;
    {
        auto& list = clients;
        std::size_t kept = 0;
        for (std::size_t i = 0; i < list.size(); ++i) {
            if (chosen(*list[i]) && !list[i]->sender.put(f)) {
                gone.push_back(std::move(list[i]));
                continue;
            }
            if (kept != i) list[kept] = std::move(list[i]);
            ++kept;
        }
        list.resize(kept);
    }
    if (!gone.empty()) forget(std::move(gone));
}

}  // namespace orvane::admin::events
