#include "feedback.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/array.hpp>
#include <fmt/format.h>
#include <sodium.h>

#include <algorithm>
#include <charconv>

#include "base/build_target.hpp"
#include "base/json.hpp"
#include "base/json_lenient.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "mcp.hpp"
#include "store.hpp"

namespace orvane::feedback {

namespace {

// The process's two hooks (on the loop: see the header).
struct Slots {
    std::optional<UploadHook> upload;
    std::optional<FixedHook> fixed;
};

Slots& slots() {
    // Never destroyed: a hook may be asked for while the process ends.
    static auto* s = new Slots;
    return *s;
}

}  // namespace

void register_upload(UploadHook hook) {
    auto& s = slots();
    if (!s.upload) s.upload = std::move(hook);
}

void register_fixed(FixedHook hook) {
    auto& s = slots();
    if (!s.fixed) s.fixed = std::move(hook);
}

std::optional<UploadHook> upload_hook() { return slots().upload; }

std::optional<FixedHook> fixed_hook() { return slots().fixed; }

}  // namespace orvane::feedback

namespace orvane::feedback {

namespace asio = boost::asio;
namespace bj = boost::json;

namespace {

constexpr std::string_view kNotSent = "; give the person the report to pass on themselves";
constexpr std::string_view kAreas[] = {"station", "web", "android", "desktop", "slack", "cloud", "unknown"};

// A string argument trimmed; missing or not a string: empty.
std::string_view argument(const bj::object& arguments, std::string_view name) {
    const auto* v = arguments.if_contains(name);
    if (!v || !v->is_string()) return {};
    return text::trim(std::string_view(v->get_string()));
}

std::string digest_hex(std::string_view text) {
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(text.data()), text.size());
    return text::hex(digest, sizeof digest);
}

// The last piece of "0.1.56" as a number; one leading "+" allowed, anything else refused.
std::optional<std::uint64_t> build_of(std::string_view version) {
    auto dot = version.rfind('.');
    std::string_view last = dot == std::string_view::npos ? version : version.substr(dot + 1);
    if (last.starts_with('+')) last.remove_prefix(1);
    std::uint64_t n = 0;
    auto [end, ec] = std::from_chars(last.data(), last.data() + last.size(), n);
    if (last.empty() || ec != std::errc() || end != last.data() + last.size()) return std::nullopt;
    return n;
}

bj::object schema() {
    using mcp::typed;
    bj::object p;
    p.emplace("to", typed("string", "CHANNEL/THREAD_TS of the conversation the problem came up in."));
    p.emplace("title", typed("string", "One line: what goes wrong (at most 200 characters)."));
    p.emplace("body", typed("string",
                            "Markdown: what happened, what was expected, how to get there, when, and anything else the "
                            "team needs to find it. Only what the person agreed to send."));
    bj::object area;
    area.emplace("type", "string");
    bj::array areas;
    for (auto a : kAreas) areas.emplace_back(a);
    area.emplace("enum", std::move(areas));
    area.emplace("description", "The part of orvane it is in, as far as you can tell.");
    p.emplace("area", std::move(area));
    p.emplace("reporter",
              typed("string", "Who reports it: their name and where they said it (e.g. \"Ada, Slack #ops\")."));
    p.emplace("logs", typed("string",
                            "Optional: the lines of the station's own logs or tool errors that show the problem (at "
                            "most 64 KB). No secrets, no people's content."));
    return mcp::object_schema(std::move(p), mcp::names({"to", "title", "body"}));
}

}  // namespace

Result<bj::object> report(const store::SessionRow& row, const bj::object& arguments,
                          const std::optional<std::string>& link) {
    const auto title = argument(arguments, "title");
    const auto body = argument(arguments, "body");
    if (title.empty() || body.empty()) return fail("title and body are required");
    std::string_view area = argument(arguments, "area");
    if (std::find(std::begin(kAreas), std::end(kAreas), area) == std::end(kAreas)) area = "unknown";
    std::string keyed = row.key;
    keyed += '\n';
    keyed += title;
    keyed += '\n';
    keyed += body;
    bj::object context;
    context["session"] = row.key;
    context["connect"] = row.connect;
    context["runtime"] = row.runtime;
    context["profile"] = row.profile;
    context["os"] = build_target::kOs;
    context["arch"] = build_target::kArch;
    if (row.model) context["model"] = *row.model;
    if (auto to = argument(arguments, "to"); !to.empty()) context["thread"] = to;
    if (link) context["link"] = *link;
    bj::object out;
    out["key"] = digest_hex(keyed);
    out["title"] = title;
    out["body"] = body;
    out["area"] = area;
    out["reporter"] = argument(arguments, "reporter");
    out["context"] = std::move(context);
    if (auto logs = argument(arguments, "logs"); !logs.empty()) out["logs"] = logs;
    return out;
}

asio::awaitable<Result<std::string>> send_tool(store::Store& store, std::string session, bj::object arguments,
                                               const PageLink& page_link) {
    // Named: see base/gcc12_await.hpp.
    auto sending = send_with(upload_hook(), store, page_link, std::move(session), std::move(arguments));
    co_return co_await std::move(sending);
}

asio::awaitable<Result<std::string>> send_with(std::optional<UploadHook> hook, store::Store& store,
                                               PageLink page_link, std::string session, bj::object arguments) {
    auto row = store.get_session(session);
    if (!row) co_return fail(std::move(row.error()));
    if (!*row) co_return fail("unknown session");
    auto link = page_link ? page_link(session) : std::nullopt;
    auto made = report(**row, arguments, link);
    if (!made) co_return fail(std::move(made.error()));
    if (!hook)
        co_return fail(
            "this station is not connected to orvane cloud, so the report cannot be sent; give the person the report "
            "to pass on themselves");
    // Named: see base/gcc12_await.hpp.
    auto sending = (*hook)(bj::value(std::move(*made)));
    auto answer = co_await std::move(sending);
    if (!answer) co_return fail("the report was not sent (" + answer.error().full() + ")" + std::string(kNotSent));
    const auto* fields = answer->if_object();
    auto number = fields ? json::lenient::unsigned_at(*fields, "number") : std::nullopt;
    if (!number) co_return fail("orvane cloud answered without a number: " + json::write(*answer));
    const auto* duplicate = fields->if_contains("duplicate");
    if (duplicate && duplicate->is_bool() && duplicate->get_bool())
        co_return "This report was already sent as FB-" + std::to_string(*number) + ".";
    co_return "Sent to the orvane team as FB-" + std::to_string(*number) + ".";
}

std::vector<mcp::Tool> tools(std::shared_ptr<store::Store> store, PageLink page_link) {
    const mcp::About about{
        .name = "feedback_send",
        .description =
            "Send a bug report about orvane itself (the station, its tools, the orvane apps, web or cloud, its Slack "
            "side) to the orvane team. Only after the person you work for agreed to it and saw what is sent; the "
            "orvane-feedback skill says when and how. Not for bugs in their own code or other services.",
        .schema = schema(),
    };
    return {mcp::bind(std::move(store), about, &send_tool, std::move(page_link))};
}

std::string app_label(std::string_view part, std::uint64_t version, std::string_view web_host) {
    if (part == "cloud") return "orvane cloud";
    std::string label;
    if (part == "web") label = fmt::format("the web app ({}; the desktop app from its next update)", web_host);
    else if (part == "station") label = "the station";
    else if (part == "android") label = "the Android app";
    else if (part == "desktop") label = "the desktop app";
    else label = part;
    return label + " 0.1." + std::to_string(version);
}

std::string fixed_notice(const bj::object& item, const std::optional<std::string>& station,
                         std::string_view web_host) {
    const std::uint64_t number = json::lenient::unsigned_at(item, "number").value_or(0);
    const std::uint64_t version = json::lenient::unsigned_at(item, "version").value_or(0);
    std::vector<std::string> parts;
    if (const auto* p = item.if_contains("parts"); p && p->is_array())
        for (const auto& part : p->get_array())
            if (part.is_string()) parts.emplace_back(part.get_string());
    std::string out = "The orvane team fixed a bug reported from this session: FB-" + std::to_string(number) + " ";
    out += '"';
    out += json::lenient::string_at(item, "title").value_or("");
    out += "\". ";
    if (parts.size() == 1 && parts[0] == "cloud") {
        out += "The fix is live now.";
    } else {
        std::vector<std::string> labels;
        for (const auto& part : parts) labels.push_back(app_label(part, version, web_host));
        out += "The fix is released in " + text::join(labels, ", ") + " and later.";
    }
    if (!parts.empty()) {
        auto has = [&](std::string_view name) { return std::find(parts.begin(), parts.end(), name) != parts.end(); };
        if (has("station") && station)
            if (auto build = build_of(*station)) {
                out += " This station runs " + *station;
                out += *build < version ? ": the fix applies once it is updated (in orvane, the station's page)."
                                        : ": it has the fix.";
            }
        if (has("android") || has("desktop") || has("web"))
            out += " An app gets it once it is updated to that version or later.";
    }
    if (auto thread = json::lenient::string_at(item, "thread"))
        out += fmt::format(" Tell the person who reported it, in the thread it was reported in ({}), briefly and in "
                           "their language; nothing else needs doing.",
                           *thread);
    else
        out += " Tell the person who reported it, where they reported it, briefly and in their language; nothing else "
               "needs doing.";
    return out;
}

asio::awaitable<Status> tell_fixed(const Notify& notify, std::string_view web_host) {
    // Named: see base/gcc12_await.hpp.
    auto round = tell_fixed_with(fixed_hook(), notify, web_host);
    co_return co_await std::move(round);
}

asio::awaitable<Status> tell_fixed_with(std::optional<FixedHook> hook, const Notify& notify,
                                        std::string_view web_host) {
    if (!hook) co_return Status{};
    // Named: see base/gcc12_await.hpp.
    auto asking = (*hook)({});
    auto answer = co_await std::move(asking);
    if (!answer) co_return fail(std::move(answer.error()));
    const auto* fields = answer->if_object();
    if (!fields) co_return Status{};
    std::optional<std::string> station;
    if (auto s = json::lenient::string_at(*fields, "station")) station = std::string(*s);
    std::vector<std::string> told;
    if (const auto* fixed = fields->if_contains("fixed"); fixed && fixed->is_array())
        for (const auto& entry : fixed->get_array()) {
            const auto* item = entry.if_object();
            if (!item) continue;
            auto id = json::lenient::string_at(*item, "id");
            if (!id) continue;
            if (auto session = json::lenient::string_at(*item, "session")) {
                // A session that is gone does not keep the report listed: it is acknowledged all the same.
                if (auto s = notify(*session, fixed_notice(*item, station, web_host)); !s)
                    log::warn("a fixed report's session not told", {{"session", *session}, {"error", s.error().full()}});
            }
            told.emplace_back(*id);
        }
    if (told.empty()) co_return Status{};
    auto acknowledging = (*hook)(std::move(told));
    auto acknowledged = co_await std::move(acknowledging);
    if (!acknowledged) co_return fail(std::move(acknowledged.error()));
    co_return Status{};
}

asio::awaitable<void> fixed_reports_loop(FixedPoll poll) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    auto wait = poll.first;
    for (;;) {
        timer.expires_after(wait);
        boost::system::error_code ec;
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
        wait = poll.every;
        const std::string host = poll.web_host ? poll.web_host() : std::string();
        auto round = tell_fixed_with(poll.hook(), poll.notify, host);
        if (auto s = co_await std::move(round); !s)
            log::warn("fixed bug reports not read", {{"error", s.error().full()}});
    }
}

}  // namespace orvane::feedback
