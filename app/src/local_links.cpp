// Local file links: found with a CommonMark parser (no extensions) that gives each link's source
// range, checked against the file system, and rewritten in the source text from the last to the
// first, so that the rest of the post stays byte for byte as written.
#include "local_links.hpp"

#include <cmark-gfm.h>
#include <sys/stat.h>

#include <boost/url/parse.hpp>

#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <unordered_map>

#include <fmt/format.h>

#include "base/percent.hpp"
#include "base/text.hpp"
#include "base/try.hpp"
#include "base/utf8.hpp"

namespace orvane::local_links {

namespace fs = std::filesystem;

namespace {

// Absolute paths under these are taken for local files even before the file is looked at.
constexpr std::array<std::string_view, 10> kLocalPrefixes = {
    "/Users/", "/home/", "/tmp/", "/private/", "/var/", "/Volumes/", "/mnt/", "/workspace/", "/etc/", "/opt/",
};

struct Replacement {
    std::size_t start = 0;
    std::size_t end = 0;
    std::string text;
};

// A path as a message shows it: a huge one cut.
std::string shown(std::string_view path) { return text::echo(utf8::lossy(path)); }

// Whether the path names a regular file, symbolic links followed. A path with a NUL byte names
// none: the system would read it only up to the NUL.
bool regular_file(std::string_view path) {
    if (path.empty() || path.find('\0') != std::string_view::npos) return false;
    struct stat st {};
    return ::stat(std::string(path).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::optional<fs::path> canonical_of(const fs::path& path) {
    if (path.native().find('\0') != std::string::npos) return std::nullopt;
    std::error_code ec;
    auto c = fs::canonical(path, ec);
    if (ec) return std::nullopt;
    return c;
}

// D with its percent-escapes decoded; "+" stays "+", as it does in a path.
std::string decoded(std::string_view d) { return percent::segment_decode(d); }

// The file path a "file:" URL names: none when it does not parse, has a host other than
// "localhost", or its path is no absolute file path.
std::optional<std::string> file_url_path(std::string_view d) {
    auto url = boost::urls::parse_uri(d);
    if (!url) return std::nullopt;
    if (url->has_authority()) {
        const auto host = url->encoded_host();
        if (!host.empty() && host != "localhost") return std::nullopt;
        if (url->has_userinfo() || url->has_port()) return std::nullopt;
    }
    if (!url->is_path_absolute()) return std::nullopt;
    std::string path = url->path();
    if (path.empty() || path.find('\0') != std::string::npos) return std::nullopt;
    return path;
}

// The candidate C for destination D; none when the link is not to a local file.
Result<std::optional<std::string>> candidate(std::string_view d) {
    if (d.size() > 4 && d.starts_with("file:")) {
        auto path = file_url_path(d);
        if (!path) return fail(fmt::format("invalid local file link: {}; use an absolute path in files", shown(d)));
        return path;
    }
    std::string p = decoded(d);
    if (!p.starts_with('/') || p.starts_with("//")) return std::optional<std::string>();
    for (auto prefix : kLocalPrefixes)
        if (p.starts_with(prefix)) return std::optional<std::string>(std::move(p));
    if (regular_file(p)) return std::optional<std::string>(std::move(p));
    return std::optional<std::string>();
}

// C without a ":digits" suffix; none when it has none.
std::optional<std::string_view> without_number(std::string_view c) {
    const auto colon = c.rfind(':');
    if (colon == std::string_view::npos || colon + 1 == c.size()) return std::nullopt;
    const auto digits = c.substr(colon + 1);
    if (!std::ranges::all_of(digits, [](char ch) { return ch >= '0' && ch <= '9'; })) return std::nullopt;
    return c.substr(0, colon);
}

// The file C names, allowing a ":line" or ":line:col" suffix.
std::optional<std::string> file_of(const std::string& c) {
    if (regular_file(c)) return c;
    auto line = without_number(c);
    if (!line) return std::nullopt;
    if (regular_file(*line)) return std::string(*line);
    auto col = without_number(*line);
    if (col && regular_file(*col)) return std::string(*col);
    return std::nullopt;
}

std::string encoded_name(std::string_view name) {
    std::string out;
    out.reserve(name.size() * 3);
    for (unsigned char b : name) {
        if ((b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9')) out += static_cast<char>(b);
        else out += fmt::format("%{:02X}", b);
    }
    return out;
}

// Byte offsets of the starts of the source's lines, as the parser counts lines (LF, CR LF, CR).
std::vector<std::size_t> line_starts(std::string_view text) {
    std::vector<std::size_t> starts{0};
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\n') {
            starts.push_back(i + 1);
        } else if (text[i] == '\r') {
            if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
            starts.push_back(i + 1);
        }
    }
    return starts;
}

// The byte offset of (line, column), both counted from 1; clamped to the text.
std::size_t offset_of(const std::vector<std::size_t>& starts, std::size_t size, int line, int column) {
    if (line < 1) return 0;
    if (static_cast<std::size_t>(line) > starts.size()) return size;
    const std::size_t at = starts[static_cast<std::size_t>(line) - 1] + static_cast<std::size_t>(std::max(column, 1)) - 1;
    return std::min(at, size);
}

// The text before an occurrence of D must end with "](", once white space, then "<" characters,
// then white space again are taken off its end.
bool after_opening(std::string_view before) {
    auto strip_blanks = [&] {
        while (!before.empty() && (before.back() == ' ' || before.back() == '\t' || before.back() == '\n' ||
                                   before.back() == '\r' || before.back() == '\f' || before.back() == '\v'))
            before.remove_suffix(1);
    };
    strip_blanks();
    while (!before.empty() && before.back() == '<') before.remove_suffix(1);
    strip_blanks();
    return before.ends_with("](");
}

struct Link {
    std::string destination;
    std::size_t start = 0;
    std::size_t end = 0;
};

// Every link and image, in document order, with its destination and source range.
std::vector<Link> links_of(std::string_view text) {
    std::unique_ptr<cmark_node, decltype(&cmark_node_free)> root(
        cmark_parse_document(text.data(), text.size(), CMARK_OPT_SOURCEPOS), &cmark_node_free);
    std::vector<Link> out;
    if (!root) return out;
    const auto starts = line_starts(text);
    std::unique_ptr<cmark_iter, decltype(&cmark_iter_free)> it(cmark_iter_new(root.get()), &cmark_iter_free);
    for (auto ev = cmark_iter_next(it.get()); ev != CMARK_EVENT_DONE; ev = cmark_iter_next(it.get())) {
        if (ev != CMARK_EVENT_ENTER) continue;
        cmark_node* node = cmark_iter_get_node(it.get());
        const auto type = cmark_node_get_type(node);
        if (type != CMARK_NODE_LINK && type != CMARK_NODE_IMAGE) continue;
        const char* url = cmark_node_get_url(node);
        Link link;
        link.destination = url ? url : "";
        link.start = offset_of(starts, text.size(), cmark_node_get_start_line(node), cmark_node_get_start_column(node));
        // The end column is the link's last byte.
        link.end = std::max(link.start, offset_of(starts, text.size(), cmark_node_get_end_line(node),
                                                  cmark_node_get_end_column(node) + 1));
        out.push_back(std::move(link));
    }
    return out;
}

}  // namespace

Result<std::string> prepare(std::string_view text, std::vector<std::string>& files, const fs::path& workspace) {
    // The canonical form of each listed file, taken once: none when it cannot be taken.
    std::vector<std::optional<fs::path>> listed;
    listed.reserve(files.size());
    for (const auto& f : files) listed.push_back(canonical_of(workspace / f));

    std::vector<Replacement> replacements;
    const auto links = links_of(text);
    for (std::size_t i = 0; i < links.size(); ++i) {
        const auto& link = links[i];
        // A link or image nested in this one comes next in document order; its source is its own.
        auto nested = [&](std::size_t at) {
            for (std::size_t j = i + 1; j < links.size() && links[j].start < link.end; ++j)
                if (at >= links[j].start && at < links[j].end) return true;
            return false;
        };
        const std::string& d = link.destination;
        auto c = TRY(candidate(d));
        if (!c) continue;
        auto path = file_of(*c);
        if (!path)
            return fail(fmt::format("local file link does not name a readable file: {}; correct the path or write it "
                                    "as code instead of a link",
                                    shown(d)));
        const std::string_view source = text.substr(link.start, link.end - link.start);
        // An inline link or image ends with its destination's closing parenthesis; a reference,
        // collapsed or shortcut link ends with "]", an autolink with ">".
        if (source.starts_with('<') || !source.ends_with(')'))
            return fail(fmt::format("local file link {} must use inline Markdown: [label](path); it will be attached "
                                    "automatically",
                                    shown(d)));
        std::optional<std::size_t> found;
        for (std::size_t from = 0; !d.empty();) {
            const auto at = source.find(d, from);
            if (at == std::string_view::npos) break;
            if (!nested(link.start + at) && after_opening(source.substr(0, at))) {
                found = link.start + at;
                break;
            }
            from = at + 1;
        }
        if (!found)
            return fail(fmt::format("write local file link {} without Markdown escapes (use <…> around paths with "
                                    "spaces)",
                                    shown(d)));
        auto real = canonical_of(*path);
        if (!real) return fail(fmt::format("no such file: {}", shown(*path)));
        if (std::ranges::find(listed, std::optional<fs::path>(*real)) == listed.end()) {
            files.push_back(*path);
            listed.push_back(*real);
        }
        const fs::path name = fs::path(*path).filename();
        if (name.empty()) return fail(fmt::format("not a file: {}", shown(*path)));
        replacements.push_back(Replacement{*found, *found + d.size(), encoded_name(name.native())});
    }

    std::unordered_map<std::string, fs::path> names;
    for (const auto& f : files) {
        const fs::path joined = workspace / f;
        auto real = canonical_of(joined);
        if (!real) return fail(fmt::format("no such file: {}", shown(joined.native())));
        const std::string name = joined.filename().native();
        if (name.empty()) continue;
        auto [at, added] = names.emplace(name, *real);
        if (!added && at->second != *real)
            return fail(fmt::format("attachments have the same name: {}; rename the files before posting", shown(name)));
    }

    std::ranges::sort(replacements, {}, &Replacement::start);
    std::string out(text);
    std::size_t limit = out.size();
    for (auto r = replacements.rbegin(); r != replacements.rend(); ++r) {
        // A destination found twice (a link around an image with the same destination) or
        // overlapping a later one is rewritten once.
        if (r->end > limit) continue;
        out.replace(r->start, r->end - r->start, r->text);
        limit = r->start;
    }
    return out;
}

}  // namespace orvane::local_links
