#include "relay_wire.hpp"

#include <charconv>

namespace orvane::mesh::relay {

namespace {

std::string lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

bool has_token(std::string_view list, std::string_view token) {
    while (!list.empty()) {
        auto comma = list.find(',');
        auto item = trim(list.substr(0, comma));
        if (lower(item) == lower(token)) return true;
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
    }
    return false;
}

// The lines of a head: the first one, and its headers into `out`.
Result<std::string_view> split_head(std::string_view head, Head& out) {
    if (!head.ends_with("\r\n\r\n")) return fail("incomplete head");
    head.remove_suffix(2);
    auto eol = head.find("\r\n");
    std::string_view first = head.substr(0, eol);
    head.remove_prefix(eol + 2);
    while (!head.empty()) {
        eol = head.find("\r\n");
        std::string_view line = head.substr(0, eol);
        head.remove_prefix(eol + 2);
        auto colon = line.find(':');
        if (colon == std::string_view::npos || colon == 0) return fail("malformed header line");
        auto name = line.substr(0, colon);
        for (char c : name)
            if (c == ' ' || c == '\t' || static_cast<unsigned char>(c) < 0x21 || c == 0x7f) return fail("malformed header name");
        // A repeated header keeps its first value: nothing here needs a list.
        out.headers.try_emplace(lower(name), std::string(trim(line.substr(colon + 1))));
    }
    return first;
}

}  // namespace

std::string frame(Frame type, std::string_view payload) {
    std::string out;
    out.reserve(3 + payload.size());
    out += static_cast<char>(type);
    out += static_cast<char>((payload.size() >> 8) & 0xff);
    out += static_cast<char>(payload.size() & 0xff);
    out += payload;
    return out;
}

Result<std::optional<Parsed>> take_frame(std::string& buffer) {
    if (buffer.size() < 3) return std::optional<Parsed>();
    auto type = static_cast<std::uint8_t>(buffer[0]);
    std::size_t length = (static_cast<std::size_t>(static_cast<unsigned char>(buffer[1])) << 8) |
                         static_cast<unsigned char>(buffer[2]);
    if (type < static_cast<std::uint8_t>(Frame::challenge) || type > static_cast<std::uint8_t>(Frame::dial))
        return fail("unknown relay frame type " + std::to_string(type));
    if (length > kMaxPayload) return fail("relay frame too long");
    if (buffer.size() < 3 + length) return std::optional<Parsed>();
    Parsed p{static_cast<Frame>(type), buffer.substr(3, length)};
    buffer.erase(0, 3 + length);
    return std::optional<Parsed>(std::move(p));
}

std::string signed_text(std::string_view challenge) {
    std::string out(kSignContext);
    out += challenge;
    return out;
}

bool Head::upgrade() const {
    auto u = headers.find("upgrade");
    auto c = headers.find("connection");
    return u != headers.end() && c != headers.end() && has_token(u->second, kUpgrade) && has_token(c->second, "upgrade");
}

std::optional<std::size_t> Head::content_length() const {
    auto found = headers.find("content-length");
    if (found == headers.end()) return std::nullopt;
    std::size_t n = 0;
    const auto& v = found->second;
    auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    if (ec != std::errc() || p != v.data() + v.size()) return std::nullopt;
    return n;
}

Result<Head> parse_request(std::string_view text) {
    Head head;
    auto first = split_head(text, head);
    if (!first) return fail(std::move(first.error()));
    // METHOD SP TARGET SP HTTP/1.x
    auto sp1 = first->find(' ');
    auto sp2 = sp1 == std::string_view::npos ? sp1 : first->find(' ', sp1 + 1);
    if (sp2 == std::string_view::npos) return fail("malformed request line");
    head.method = std::string(first->substr(0, sp1));
    head.target = std::string(first->substr(sp1 + 1, sp2 - sp1 - 1));
    auto version = first->substr(sp2 + 1);
    if (version != "HTTP/1.1" && version != "HTTP/1.0") return fail("not an HTTP/1.1 request");
    if (head.target.empty() || head.target.front() != '/') return fail("malformed request target");
    return head;
}

Result<Head> parse_answer(std::string_view text) {
    Head head;
    auto first = split_head(text, head);
    if (!first) return fail(std::move(first.error()));
    // HTTP/1.1 SP STATUS SP REASON
    if (!first->starts_with("HTTP/1.") || first->size() < 12 || (*first)[8] != ' ')
        return fail("not an HTTP/1.1 answer");
    int status = 0;
    auto digits = first->substr(9, 3);
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), status);
    if (ec != std::errc() || p != digits.data() + digits.size() || status < 100 || status > 599 ||
        (first->size() > 12 && (*first)[12] != ' '))
        return fail("malformed status");
    head.status = status;
    return head;
}

std::string upgrade_request(std::string_view host, std::string_view target) {
    std::string out = "GET ";
    out += target;
    out += " HTTP/1.1\r\nHost: ";
    out += host;
    out += "\r\nUpgrade: ";
    out += kUpgrade;
    out += "\r\nConnection: Upgrade\r\n\r\n";
    return out;
}

std::string switching_answer() {
    std::string out = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: ";
    out += kUpgrade;
    out += "\r\nConnection: Upgrade\r\n\r\n";
    return out;
}

std::string text_answer(int status, std::string_view reason, std::string_view body) {
    std::string out = "HTTP/1.1 " + std::to_string(status) + " ";
    out += reason;
    out += "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n";
    out += body;
    return out;
}

}  // namespace orvane::mesh::relay
