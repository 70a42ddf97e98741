#include "hub/render.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <fmt/format.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>

#include "base/clock.hpp"
#include "base/json.hpp"
#include "base/posix.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "image_size.hpp"
#include "instructions.hpp"
#include "own_files.hpp"
#include "unicode.hpp"

namespace orvane::hub {

namespace bj = boost::json;
namespace fs = std::filesystem;
using transcript::EntryKind;
using transcript::TimelineEntry;

std::string one_line_preview(std::string_view text, std::size_t max) {
    std::string line;
    bool gap = false;
    for (std::size_t i = 0; i < text.size();) {
        std::size_t at = i;
        if (unicode::white_space(unicode::next(text, at))) {
            gap = true;
        } else {
            if (gap && !line.empty()) line += ' ';
            gap = false;
            line.append(text, i, at - i);
        }
        i = at;
    }
    return text::clip(line, max);
}

std::string render_history_entry(const TimelineEntry& entry, std::uint64_t number, std::size_t max_body) {
    std::string label;
    if (entry.kind == EntryKind::tool_call && entry.tool) label = "tool_call " + *entry.tool;
    else if (entry.kind == EntryKind::tool_result && entry.ok == false) label = "tool_result (error)";
    else label = transcript::word(entry.kind);
    return fmt::format("#{}{} {}{}:\n{}", number, entry.at ? " " + *entry.at : std::string(), label,
                       entry.subagent ? " subagent" : "", text::clip(text::trim(entry.text), max_body));
}

std::string history_text(std::uint64_t first, const std::vector<TimelineEntry>& entries, std::size_t max_body) {
    std::string out;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (i) out += "\n\n";
        out += render_history_entry(entries[i], first + i, max_body);
    }
    return out;
}

std::vector<TimelineEntry> post_timeline_entries(const std::vector<store::AgentPost>& posts) {
    std::vector<TimelineEntry> out;
    out.reserve(posts.size() * 2);
    for (const auto& post : posts) {
        std::string address = fmt::format("{}/{}", post.channel, post.thread_ts);
        std::string at = clock::iso(post.at);
        std::string call_id = fmt::format("post:{}:{}", post.thread, post.n);
        bj::object call{{"to", address}, {"text", post.text}};
        if (post.declared) call["kind"] = *post.declared;
        if (!post.attachments.empty()) {
            bj::array files;
            for (const auto& a : post.attachments) files.emplace_back(a.name);
            call["files"] = std::move(files);
        }
        out.push_back({at, EntryKind::tool_call, json::write(call), std::string(runtime::kChatPostTool), std::nullopt, call_id, false});
        out.push_back({at, EntryKind::tool_result, fmt::format("Posted to {}.", address), std::nullopt, true, call_id,
                       false});
    }
    return out;
}

std::string render_participant(std::string_view follower, std::string_view asking,
                               const std::map<std::string, bool, std::less<>>& archived) {
    auto mark = archived.find(follower);
    return fmt::format("{}{}{}", follower, follower == asking ? " (you)" : "",
                       mark != archived.end() && mark->second ? " archived" : "");
}

std::optional<std::string> session_title_of(std::string_view key,
                                            const std::map<std::string, store::SessionRow, std::less<>>& sessions) {
    auto row = sessions.find(key);
    if (row == sessions.end()) return std::nullopt;
    return row->second.title;
}

namespace {

// "2023-11-14T22-13-20": the current second, in a form fit for a file name.
std::string stamp_now() {
    std::string stamp = clock::iso(clock::now_ms()).substr(0, 19);
    for (char& c : stamp)
        if (c == ':' || c == '.') c = '-';
    return stamp;
}

std::string safe_name(std::string_view name) {
    std::string out(name);
    for (char& c : out)
        if (c == '/' || c == '\\' || static_cast<unsigned char>(c) < 0x20) c = '_';
    return out;
}

// Creates the copy's file new in the folder open as `dir` (shown as `uploads`) under "STAMP-NAME",
// or "STAMP-N-NAME" from N = 2 on while the name is taken; a link in the way is never followed.
Result<std::pair<posix::UniqueFd, fs::path>> create_copy(int dir, const fs::path& uploads, std::string_view stamp,
                                                         std::string_view name) {
    constexpr int kTries = 1000;
    for (int n = 1;; ++n) {
        const std::string file = n == 1 ? fmt::format("{}-{}", stamp, name) : fmt::format("{}-{}-{}", stamp, n, name);
        const int fd = ::openat(dir, file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd >= 0) return std::pair{posix::UniqueFd(fd), uploads / file};
        if (errno != EEXIST || n == kTries) return fail_os(errno, "creating " + (uploads / file).string());
    }
}

// Copies from the start of `from` until its end or `most` bytes; answers how many it copied.
// Reads stay whole buffers at whole-buffer offsets, which /proc files that read in records take.
Result<std::uint64_t> copy_bytes(int from, int to, std::uint64_t most) {
    std::array<char, 65'536> buffer;
    std::uint64_t at = 0;
    while (at < most) {
        auto got = posix::read_at(from, buffer.data(), buffer.size(), static_cast<off_t>(at));
        if (!got) return fail(std::move(got.error()));
        if (*got == 0) break;
        const auto kept = static_cast<std::size_t>(std::min<std::uint64_t>(*got, most - at));
        if (auto put = posix::write_all(to, buffer.data(), kept); !put) return fail(std::move(put.error()));
        at += kept;
    }
    return at;
}

bool image_name(std::string_view name) {
    std::string lower(name);
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    for (std::string_view ending : {".png", ".jpg", ".jpeg", ".gif", ".webp"})
        if (lower.ends_with(ending)) return true;
    return false;
}

}  // namespace

Result<store::Attachment> prepare_attachment(std::string_view path_text, const fs::path& base, const fs::path& uploads,
                                             const AttachmentRules& rules) {
    const fs::path full = base / fs::path(path_text);
    // Errors name the path as given, cut when it is huge. The agent sees only an error's
    // message: the system's reason (a full disk, a refused read) is part of it.
    const std::string shown = text::echo(path_text);
    auto refused = [&](own_files::Refusal why) -> Error {
        switch (why) {
            case own_files::Refusal::not_file: return Error(fmt::format("not a file: {}", shown));
            case own_files::Refusal::gone: return Error(fmt::format("no such file: {}", shown));
            case own_files::Refusal::system:
                return Error(fmt::format("a live file of the system, never sent: {}", shown));
            case own_files::Refusal::own:
            case own_files::Refusal::linked:
                break;
        }
        return Error(fmt::format("one of the station's own files, never sent: {}", shown));
    };
    // Every place the path passes through, as given: a link out of a refused place is refused too.
    if (auto why = rules.own.on_the_way(full)) return fail(refused(*why));
    // What is not a regular file is never opened: opening a device can act. A path swapped
    // after this look is caught on the descriptor below; O_NONBLOCK keeps a FIFO from waiting.
    struct stat st {};
    if (::stat(full.c_str(), &st) != 0) return fail(fmt::format("no such file: {}", shown));
    if (!S_ISREG(st.st_mode)) return fail(fmt::format("not a file: {}", shown));
    auto source = posix::open(full, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (!source) {
        if (source.error().errnum() == ENOENT) return fail(fmt::format("no such file: {}", shown));
        return fail(with_reason(fmt::format("opening {}", shown), std::move(source.error())));
    }
    // What was opened, whatever the path points at by now.
    if (auto why = rules.own.judge(source->get(), st, false)) return fail(refused(*why));
    const std::string too_large = fmt::format("too large (over {} MB): {}", rules.largest >> 20, shown);
    if (static_cast<std::uint64_t>(st.st_size) > rules.largest) return fail(too_large);

    std::string name = utf8::lossy(full.filename().native());
    const auto copying = fmt::format("copying {}", shown);
    // The copy goes into the folder itself, never where a link in its place leads.
    auto folder = posix::open_beneath(uploads, ".", O_PATH | O_DIRECTORY);
    if (!folder) return fail(with_reason(copying, std::move(folder.error())));
    auto copy = create_copy(folder->get(), uploads, stamp_now(), safe_name(name));
    if (!copy) return fail(with_reason(copying, std::move(copy.error())));
    auto& [fd, target] = *copy;
    // The size said is not trusted: a file can grow while it is read.
    // One byte past the limit is enough to know it is too large.
    auto copied = copy_bytes(source->get(), fd.get(), std::max(rules.largest, rules.largest + 1));
    if (!copied || *copied > rules.largest) {
        // A half copy is never pointed to: leave no file behind.
        ::unlinkat(folder->get(), target.filename().c_str(), 0);
        if (copied) return fail(too_large);
        return fail(with_reason(copying, std::move(copied.error())));
    }

    store::Attachment a;
    a.name = std::move(name);
    a.path = utf8::lossy(target.native());
    a.size = *copied;
    if (image_name(a.name))
        if (auto pixels = image_size::image_size(target)) {
            a.width = pixels->width;
            a.height = pixels->height;
        }
    return a;
}

}  // namespace orvane::hub
