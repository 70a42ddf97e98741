#include "request_span.hpp"

#include <boost/json/value.hpp>

#include <algorithm>
#include <charconv>

#include "base/error.hpp"
#include "base/random.hpp"
#include "base/text.hpp"

namespace orvane::station {

namespace bj = boost::json;

namespace {

template <std::size_t N>
bool decode_id(std::string_view text, std::array<unsigned char, N>& out) {
    if (text.size() != 2 * N) return false;
    for (std::size_t i = 0; i < N; ++i) {
        const int hi = text::hex_digit(text[2 * i]), lo = text::hex_digit(text[2 * i + 1]);
        if (hi < 0 || lo < 0) return false;
        out[i] = static_cast<unsigned char>(hi * 16 + lo);
    }
    return std::any_of(out.begin(), out.end(), [](unsigned char b) { return b != 0; });
}

bool is_collection(std::string_view s) {
    static constexpr std::array<std::string_view, 10> names = {"logins",   "threads",  "members",    "sessions",
                                                               "connects", "profiles", "stations",   "accounts",
                                                               "workspaces", "enrollments"};
    return std::find(names.begin(), names.end(), s) != names.end();
}

bool route_byte(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_'; }

}  // namespace

std::optional<TraceParent> parse_traceparent(std::string_view text) {
    text = text::trim(text);
    std::array<std::string_view, 4> parts;
    std::size_t n = 0, from = 0;
    for (;;) {
        const auto dash = text.find('-', from);
        const auto part = text.substr(from, dash == std::string_view::npos ? std::string_view::npos : dash - from);
        if (n == parts.size()) return std::nullopt;
        parts[n++] = part;
        if (dash == std::string_view::npos) break;
        from = dash + 1;
    }
    if (n != 4) return std::nullopt;
    if (parts[0].size() != 2 || parts[0] == "ff") return std::nullopt;
    TraceParent out;
    if (!decode_id(parts[1], out.trace_id) || !decode_id(parts[2], out.parent_id)) return std::nullopt;
    if (parts[3].size() != 2) return std::nullopt;
    const int hi = text::hex_digit(parts[3][0]), lo = text::hex_digit(parts[3][1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.sampled = (lo & 1) != 0;
    return out;
}

std::string http_route(std::string_view path) {
    path = path.substr(0, path.find_first_of("?#"));
    std::string out;
    out.reserve(path.size());
    bool after_collection = false;
    std::size_t from = 0;
    for (bool first = true;; first = false) {
        const auto slash = path.find('/', from);
        const auto seg = path.substr(from, slash == std::string_view::npos ? std::string_view::npos : slash - from);
        if (!first) out.push_back('/');
        const bool id = !seg.empty() && (seg.size() >= 25 || !std::all_of(seg.begin(), seg.end(), route_byte) ||
                                         std::none_of(seg.begin(), seg.end(), [](char c) { return c >= 'a' && c <= 'z'; }) ||
                                         after_collection);
        if (id) out += ":id";
        else out += seg;
        after_collection = !id && !seg.empty() && is_collection(seg);
        if (slash == std::string_view::npos) break;
        from = slash + 1;
    }
    return out;
}

std::string child_traceparent(const RequestSpan::Started& span) {
    return "00-" + text::hex(span.start.trace_id.data(), span.start.trace_id.size()) + "-" +
           text::hex(span.start.span_id.data(), span.start.span_id.size()) + "-01";
}

std::optional<std::string> start_request_span(RequestSpan& span, const bj::value* traceparent, std::string method,
                                              std::string path, std::optional<std::string> path_kind,
                                              std::chrono::system_clock::time_point wall,
                                              std::chrono::steady_clock::time_point instant,
                                              std::shared_ptr<TraceExport> traces) {
    if (!traceparent || !traceparent->is_string()) return std::nullopt;
    const std::string_view text = traceparent->get_string();
    auto parsed = parse_traceparent(text);
    if (!parsed || !parsed->sampled || !traces || !traces->enabled()) return std::string(text);
    RequestSpan::Started s;
    if (!random::bytes(s.start.span_id.data(), s.start.span_id.size())) return std::string(text);
    s.start.wall = wall;
    s.start.instant = instant;
    s.start.trace_id = parsed->trace_id;
    s.start.parent_id = parsed->parent_id;
    s.method = std::move(method);
    s.path = std::move(path);
    s.path_kind = std::move(path_kind);
    s.traces = std::move(traces);
    std::string child = child_traceparent(s);
    span.started = std::move(s);
    return child;
}

void record_request_span(RequestSpan& span, const AnswerFacts& facts, bool stream, const Error* error) {
    if (!span.started) return;
    RequestSpan::Started s = std::move(*span.started);
    span.started.reset();
    const std::string route = http_route(s.path);
    SpanAttributes attributes;
    attributes.emplace_back("http.request.method", bj::string(s.method));
    attributes.emplace_back("url.path", bj::string(route));
    attributes.emplace_back("http.response.status_code", facts.status);
    attributes.emplace_back("http.request.body.size", facts.request_size);
    if (stream) attributes.emplace_back("orvane.stream", true);
    else attributes.emplace_back("http.response.body.size", facts.answer_size);
    if (s.path_kind) attributes.emplace_back("orvane.path", bj::string(*s.path_kind));
    if (error) attributes.emplace_back("error.type", bj::string(error->full()));
    const bool failed = error != nullptr || facts.status >= 500;
    s.traces->record_span(s.start, s.method + " " + route, attributes, failed);
}

}  // namespace orvane::station
