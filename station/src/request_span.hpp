#pragma once
// The span of one mesh request in its client's trace: started when the client sent a sampled W3C
// trace context and the trace export is on, recorded exactly once with the request's method,
// normalised route, status, sizes and error.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "trace_export.hpp"

namespace orvane::station {

struct TraceParent {
    bool sampled = false;
    std::array<unsigned char, 16> trace_id{};
    std::array<unsigned char, 8> parent_id{};
};

// Nothing when the text is no usable trace context (four parts, version not "ff", ids of 16 and
// 8 bytes in hexadecimal of either case and not all zero, flags one hexadecimal byte).
std::optional<TraceParent> parse_traceparent(std::string_view text);

// The route of a path as spans name it: the query and fragment cut, ids replaced by ":id".
std::string http_route(std::string_view path);

// What the request's answer came to; the dispatch fills it.
struct AnswerFacts {
    std::uint64_t request_size = 0;
    std::uint64_t answer_size = 0;
    std::uint16_t status = 0;
};

// One request's span: started or absent; recording takes it, so a second recording does nothing.
struct RequestSpan {
    struct Started {
        SpanStart start;
        std::string method;
        std::string path;
        std::optional<std::string> path_kind;
        std::shared_ptr<TraceExport> traces;
    };
    std::optional<Started> started;
};

// Starts the span when `traceparent` is a string that parses, is sampled and `traces` is on, with
// an own id from the system's random source (no span when that fails). Gives the traceparent to
// hand on: the child's with a span, else the client's text as it came (none when not a string).
std::optional<std::string> start_request_span(RequestSpan& span, const boost::json::value* traceparent,
                                              std::string method, std::string path,
                                              std::optional<std::string> path_kind,
                                              std::chrono::system_clock::time_point wall,
                                              std::chrono::steady_clock::time_point instant,
                                              std::shared_ptr<TraceExport> traces);

// "00-{trace id}-{own id}-01".
std::string child_traceparent(const RequestSpan::Started& span);

// Records the span once (nothing when none was started or it was recorded already). A stream's
// span has "orvane.stream" in place of the answer size.
void record_request_span(RequestSpan& span, const AnswerFacts& facts, bool stream, const Error* error);

}  // namespace orvane::station
