#include "admin/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json/value.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <limits>
#include <system_error>

#include "admin/request.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"

namespace orvane::admin::files {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kNameChars = 120;
constexpr std::size_t kMostEntries = 20;
constexpr std::size_t kAttachmentName = 200;
constexpr std::size_t kAuthorChars = 100;
constexpr std::size_t kQuoteChars = 4000;
constexpr std::size_t kQuoteFile = 200;
constexpr double kLargestSide = 100'000;

std::string first_chars(std::string_view text, std::size_t count) {
    return std::string(utf8::first_chars(text, count));
}

// The field rule of quotes: a string's first characters, another non-null value's compact JSON
// cut the same way, the default for a missing or null value.
std::string quote_text(const boost::json::object& entry, std::string_view key, std::size_t most,
                       std::string_view otherwise) {
    const auto* v = entry.if_contains(key);
    if (!v || v->is_null()) return std::string(otherwise);
    if (v->is_string()) return first_chars(utf8::lossy(v->get_string()), most);
    return first_chars(json::write(*v), most);
}

// Digits, one ".", digits.
bool slack_ts(std::string_view ts) {
    const auto dot = ts.find('.');
    if (dot == std::string_view::npos || dot == 0 || dot + 1 == ts.size()) return false;
    auto digits = [](std::string_view s) { return std::ranges::all_of(s, [](char c) { return c >= '0' && c <= '9'; }); };
    return digits(ts.substr(0, dot)) && digits(ts.substr(dot + 1));
}

// A JSON number that is a whole number from 1 to 99,999.
std::optional<std::uint32_t> side_of(const boost::json::value* v) {
    if (!v || !v->is_number()) return std::nullopt;
    const double d = v->to_number<double>();
    if (!(d > 0 && d < kLargestSide) || std::floor(d) != d) return std::nullopt;
    return static_cast<std::uint32_t>(d);
}

// A JSON number as a byte count: fractions dropped, negatives 0, past the range the largest.
std::uint64_t size_of(const boost::json::value* v) {
    if (!v) return 0;
    if (v->is_uint64()) return v->get_uint64();
    if (v->is_int64()) return v->get_int64() < 0 ? 0 : static_cast<std::uint64_t>(v->get_int64());
    if (!v->is_double()) return 0;
    const double d = v->get_double();
    if (!(d > 0)) return 0;
    if (d >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(d);
}

// Moves the staged file `from` into the session folder `folder` (made when missing), never where
// a link in the folder's place leads: the member's file stays in the workspace, and a folder that
// cannot be opened as a session's files are is no uploads folder.
Status move_into(const fs::path& from, const fs::path& folder) {
    const std::string failed = fmt::format("moving {}", from.string());
    std::error_code ec;
    fs::create_directories(folder.parent_path(), ec);
    if (ec) return fail(Error::from(ec, failed));
    if (::mkdir(folder.c_str(), 0777) != 0 && errno != EEXIST) return fail(Error::os(errno, failed));
    auto dir = posix::open_beneath(folder, ".", O_PATH | O_DIRECTORY);
    if (!dir) return fail(http_error(400, std::string(kNotUploaded)));
    if (::renameat(AT_FDCWD, from.c_str(), dir->get(), from.filename().c_str()) != 0)
        return fail(Error::os(errno, failed));
    return {};
}

}  // namespace

fs::path clean(const fs::path& path) {
    std::vector<fs::path> parts;
    for (const auto& part : path.relative_path()) {
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            if (!parts.empty()) parts.pop_back();
            continue;
        }
        parts.push_back(part);
    }
    fs::path out = "/";
    for (auto& p : parts) out /= p;
    return out;
}

bool strictly_inside(const fs::path& path, const fs::path& dir) {
    auto p = path.begin();
    for (auto d = dir.begin(); d != dir.end(); ++d, ++p) {
        if (d->empty()) continue;  // a trailing separator
        if (p == path.end() || *p != *d) return false;
    }
    for (; p != path.end(); ++p)
        if (!p->empty()) return true;
    return false;
}

std::string_view mime(const fs::path& path) {
    const std::string name = path.filename().string();
    const auto dot = name.rfind('.');
    constexpr std::string_view kUnknown = "application/octet-stream";
    if (dot == std::string::npos) return kUnknown;
    std::string ext = name.substr(dot + 1);
    if (!utf8::valid(ext)) return kUnknown;
    for (char& c : ext)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 10> kTypes{{
        {"md", "text/markdown; charset=utf-8"},
        {"txt", "text/plain; charset=utf-8"},
        {"json", "application/json"},
        {"pdf", "application/pdf"},
        {"svg", "image/svg+xml"},
        {"png", "image/png"},
        {"jpg", "image/jpeg"},
        {"jpeg", "image/jpeg"},
        {"gif", "image/gif"},
        {"webp", "image/webp"},
    }};
    for (const auto& [e, type] : kTypes)
        if (e == ext) return type;
    return kUnknown;
}

void mask_controls(std::string_view text, std::string& out) {
    for (char c : text) out.push_back(static_cast<unsigned char>(c) < 0x20 ? '_' : c);
}

std::string_view last_part(std::string_view name) {
    const auto slash = name.find_last_of("/\\");
    return slash == std::string_view::npos ? name : name.substr(slash + 1);
}

std::string clean_name(std::string_view name) {
    std::string masked;
    mask_controls(utf8::lossy(last_part(name)), masked);
    std::string_view rest = masked;
    while (rest.starts_with('.')) rest.remove_prefix(1);
    std::string out = first_chars(rest, kNameChars);
    return out.empty() ? std::string("file") : out;
}

void drop_old_uploads(const fs::path& dir, fs::file_time_type now) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return;
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) return;
        const auto status = it->symlink_status(ec);
        if (ec || !fs::is_regular_file(status)) continue;
        const auto changed = fs::last_write_time(it->path(), ec);
        if (ec || changed > now) continue;
        if (now - changed > kStagedAge) fs::remove(it->path(), ec);
    }
}

std::vector<store::Quote> quotes_of(const boost::json::value* value) {
    std::vector<store::Quote> out;
    if (!value || !value->is_array()) return out;
    const auto& list = value->get_array();
    for (std::size_t i = 0; i < list.size() && i < kMostEntries; ++i) {
        const auto* entry = list[i].if_object();
        if (!entry) continue;
        store::Quote q;
        q.text = quote_text(*entry, "text", kQuoteChars, "");
        if (text::trim(q.text).empty()) continue;
        q.author = quote_text(*entry, "author", kAuthorChars, "消息");
        q.comment = quote_text(*entry, "comment", kQuoteChars, "");
        if (const auto* ts = entry->if_contains("ts"); ts && ts->is_string() && slack_ts(ts->get_string()))
            q.ts = std::string(ts->get_string());
        if (const auto* role = entry->if_contains("role"); role && role->is_string()) {
            const std::string_view r = role->get_string();
            if (r == "page" || r == "person" || r == "agent" || r == "image") q.role = std::string(r);
        }
        if (const auto* file = entry->if_contains("file"); file && file->is_string() && !file->get_string().empty())
            q.file = first_chars(utf8::lossy(file->get_string()), kQuoteFile);
        out.push_back(std::move(q));
    }
    return out;
}

Result<store::Attachment> check_attachment(const boost::json::value& entry, const std::vector<fs::path>& folders,
                                           const fs::path& staging, const own_files::OwnFiles& own) {
    const auto* object = entry.if_object();
    auto field = [&](std::string_view key) -> const boost::json::value* {
        return object ? object->if_contains(key) : nullptr;
    };
    const auto* given = field("path");
    fs::path path = clean(given && given->is_string() ? std::string(given->get_string()) : std::string());

    // A staged file moves into the thread's first session folder; a retry finds it moved.
    if (strictly_inside(path, staging) && !folders.empty()) {
        fs::path target = folders.front() / path.filename();
        std::error_code ec;
        if (fs::exists(fs::symlink_status(path, ec))) {
            auto moved = move_into(path, folders.front());
            if (!moved) return fail(std::move(moved.error()));
        }
        path = std::move(target);
    }

    const auto folder = std::ranges::find_if(folders, [&](const fs::path& f) { return strictly_inside(path, f); });
    if (folder == folders.end()) return fail(http_error(400, std::string(kNotUploaded)));
    const fs::path relative = path.lexically_relative(*folder);
    // On disk too: opened as a session's files are, and a regular file of one name.
    if (!own_files::open_upload(*folder, relative, O_PATH, own)) return fail(http_error(400, std::string(kNotUploaded)));

    store::Attachment a;
    a.path = utf8::lossy(path.native());
    const auto* name = field("name");
    a.name = first_chars(name && name->is_string() ? utf8::lossy(name->get_string()) : utf8::lossy(relative.native()),
                         kAttachmentName);
    a.size = size_of(field("size"));
    auto width = side_of(field("width"));
    auto height = side_of(field("height"));
    if (width && height) {
        a.width = width;
        a.height = height;
    }
    return a;
}

}  // namespace orvane::admin::files
