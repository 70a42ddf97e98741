#include "machine_sessions.hpp"

#include <boost/json/monotonic_resource.hpp>
#include <boost/json/parse.hpp>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>

#include "base/files.hpp"
#include "base/posix.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "base/json_lenient.hpp"
#include "runtime/kinds.hpp"
#include "runtime/transcript_line.hpp"

namespace orvane::machine_sessions {

namespace bj = boost::json;
namespace fs = std::filesystem;

using json::lenient::text_at;

namespace {

constexpr std::size_t kHeadLines = 400;
constexpr std::uint64_t kTailBytes = 262'144;
constexpr std::size_t kFirstChars = 200;

// Lines of a file through a buffer of its own. A read error, or a line that is not UTF-8, ends
// the reading as the end of the file does. A line longer than `kLineLimit` is passed over to its
// newline: the buffer never holds more than that.
class LineReader {
public:
    static constexpr std::size_t kLineLimit = std::size_t(64) << 20;

    explicit LineReader(int fd) : fd_(fd) {}

    bool next(std::string& line) {
        for (;;) {
            auto nl = buffer_.find('\n', start_);
            if (nl != std::string::npos) {
                if (!skipping_) return take(line, nl, nl + 1);
                skipping_ = false;
                start_ = nl + 1;
                continue;
            }
            if (eof_) {
                if (start_ >= buffer_.size() || skipping_) return false;
                return take(line, buffer_.size(), buffer_.size());
            }
            buffer_.erase(0, start_);
            start_ = 0;
            if (skipping_ || buffer_.size() > kLineLimit) {
                buffer_.clear();
                skipping_ = true;
            }
            const std::size_t held = buffer_.size();
            buffer_.resize(held + kChunk);
            ssize_t got;
            do got = ::read(fd_, buffer_.data() + held, kChunk);
            while (got < 0 && errno == EINTR);
            if (got < 0) {
                buffer_.clear();
                return false;
            }
            buffer_.resize(held + static_cast<std::size_t>(got));
            eof_ = got == 0;
        }
    }

private:
    static constexpr std::size_t kChunk = 65'536;

    bool take(std::string& line, std::size_t end, std::size_t next) {
        line.assign(buffer_, start_, end - start_);
        start_ = next;
        if (utf8::valid(line)) return true;
        buffer_.clear();
        start_ = 0;
        eof_ = true;
        return false;
    }

    int fd_;
    std::string buffer_;
    std::size_t start_ = 0;
    bool eof_ = false;
    bool skipping_ = false;
};

// A transcript opened for reading, when it is a regular file: the descriptor is judged, not the
// name, and opening does not wait (a FIFO put in the tools' folders would hold the reading thread).
std::optional<posix::UniqueFd> open_transcript(const fs::path& path) {
    auto fd = posix::open(path, O_RDONLY | O_NONBLOCK);
    if (!fd) return std::nullopt;
    struct stat st {};
    if (::fstat(fd->get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return std::move(*fd);
}

// The line's value, allocated from `storage` (one arena for all the lines of a reading).
std::optional<bj::value> parse_line(std::string_view line, const bj::storage_ptr& storage = {}) {
    bj::parse_options options;
    options.max_depth = 127;
    bj::error_code ec;
    bj::value v = bj::parse(line, ec, storage, options);
    if (ec) return std::nullopt;
    return v;
}

// The JSON lines among the file's first `max` lines (all of them when max is 0); none when
// the file cannot be opened.
std::optional<std::vector<bj::value>> read_lines(const fs::path& path, std::size_t max, const bj::storage_ptr& storage) {
    auto fd = open_transcript(path);
    if (!fd) return std::nullopt;
    LineReader reader(fd->get());
    std::vector<bj::value> out;
    std::string line;
    for (std::size_t n = 0; (max == 0 || n < max) && reader.next(line); ++n)
        if (auto v = parse_line(line, storage)) out.push_back(std::move(*v));
    return out;
}

// The JSON lines of the file's last 256 KiB, the partial first line left out.
std::vector<bj::value> tail_lines(const fs::path& path, std::uint64_t size, const bj::storage_ptr& storage) {
    std::vector<bj::value> out;
    auto fd = open_transcript(path);
    if (!fd) return out;
    const std::uint64_t from = size > kTailBytes ? size - kTailBytes : 0;
    std::string bytes;
    char chunk[65'536];
    for (std::uint64_t at = from;;) {
        auto got = posix::read_at(fd->get(), chunk, sizeof chunk, static_cast<off_t>(at));
        if (!got || *got == 0) break;
        bytes.append(chunk, *got);
        at += *got;
    }
    std::string text = utf8::lossy(bytes);
    std::string_view rest = text;
    if (size > kTailBytes) {
        auto nl = rest.find('\n');
        rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    }
    while (!rest.empty()) {
        auto nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
        if (auto v = parse_line(line, storage)) out.push_back(std::move(*v));
    }
    return out;
}

// The text split at white space and joined with single blanks, at most 200 characters and "…".
std::string collapsed(std::string_view text) {
    auto out = text::squash_space(text);
    if (utf8::count_chars(out) > kFirstChars) return std::string(utf8::first_chars(out, kFirstChars)) + "…";
    return out;
}

// A model name that is a real one: "<synthetic>" and its kind are not.
bool real_model(std::string_view m) { return m.empty() || !m.starts_with('<'); }

// The model of the last line that names a real one.
std::optional<std::string> last_model(const runtime::TranscriptDecoder& decoder, const std::vector<const bj::value*>& lines) {
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
        auto m = decoder.line_model(**it);
        if (m && real_model(*m)) return m;
    }
    return std::nullopt;
}

bool valid_id(std::string_view id) {
    if (id.empty()) return false;
    return std::all_of(id.begin(), id.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    });
}

std::string file_name(const fs::path& p) { return utf8::lossy(p.filename().native()); }

struct Candidate {
    RuntimeKind runtime;
    fs::path path;
    Stamp stamp;
};

void collect_rollouts(const fs::path& dir, std::vector<fs::path>& out) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return;
    for (fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) return;
        std::error_code type_ec;
        if (it->is_directory(type_ec)) {
            // A linked directory could lead back up the tree.
            if (!it->is_symlink(type_ec)) collect_rollouts(it->path(), out);
            continue;
        }
        std::string name = file_name(it->path());
        if (name.size() > 7 && name.starts_with("rollout-") && it->path().extension() == ".jsonl")
            out.push_back(it->path());
    }
}

// The newest first; equal times keep their order.
void newest_first(std::vector<Candidate>& c) {
    std::stable_sort(c.begin(), c.end(),
                     [](const Candidate& a, const Candidate& b) { return a.stamp.modified > b.stamp.modified; });
}

}  // namespace

MachineRoots MachineRoots::of(const machine_logins::Env& env) {
    return {fs::path(machine_logins::home_of(env)) / ".claude" / runtime::row(RuntimeKind::claude).transcripts,
            machine_logins::codex_home(env) / runtime::row(RuntimeKind::codex).transcripts};
}

bj::value to_json(const MachineSession& s) {
    auto opt = [](const std::optional<std::string>& v) { return v ? bj::value(*v) : bj::value(nullptr); };
    bj::object o;
    o.reserve(9);
    o["runtime"] = name(s.runtime);
    o["id"] = s.id;
    o["cwd"] = s.cwd;
    o["title"] = opt(s.title);
    o["first"] = opt(s.first);
    o["model"] = opt(s.model);
    o["updatedAt"] = s.updated_at;
    o["size"] = s.size;
    o["session"] = opt(s.session);
    return o;
}

bj::value to_json(const Said& s) {
    return bj::object{{"person", s.person}, {"text", s.text}, {"at", s.at ? bj::value(*s.at) : bj::value(nullptr)}};
}

std::vector<fs::path> rollouts(const fs::path& dir) {
    std::vector<fs::path> out;
    collect_rollouts(dir, out);
    return out;
}

bool names_thread(const fs::path& path, std::string_view id) {
    std::string name = file_name(path);
    const std::string dash = "-" + std::string(id);
    return name.ends_with(dash + ".jsonl") || name.find(dash + "_") != std::string::npos;
}

std::optional<Stamp> stamp(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    if (st.st_mtim.tv_sec < 0) return std::nullopt;
    return Stamp{static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000,
                 static_cast<std::uint64_t>(st.st_size)};
}

std::map<std::string, std::string> thread_names(const fs::path& codex_root) {
    std::map<std::string, std::string> names;
    auto fd = open_transcript(codex_root.parent_path() / "session_index.jsonl");
    if (!fd) return names;
    LineReader reader(fd->get());
    std::string line;
    while (reader.next(line)) {
        auto v = parse_line(line);
        if (!v) continue;
        auto id = text_at(*v, "id");
        auto name = text_at(*v, "thread_name");
        if (!id || !name) continue;
        std::string_view trimmed = text::trim(*name);
        if (!trimmed.empty()) names[std::string(*id)] = std::string(trimmed);
    }
    return names;
}

void with_thread_name(MachineSession& session, const std::map<std::string, std::string>& names) {
    if (session.title) return;
    if (auto it = names.find(session.id); it != names.end()) session.title = it->second;
}

std::optional<MachineSession> summarize(RuntimeKind runtime, const fs::path& path, std::int64_t modified,
                                        std::uint64_t size) {
    const bj::storage_ptr arena = bj::make_shared_resource<bj::monotonic_resource>();
    auto head = read_lines(path, kHeadLines, arena);
    if (!head) return std::nullopt;
    auto decoder = runtime::transcript_decoder(runtime);
    decoder->survey(*head);

    MachineSession s;
    s.runtime = runtime;
    std::vector<runtime::Message> said;
    for (const auto& line : *head) {
        said.clear();
        decoder->messages(line, said);
        auto person = std::find_if(said.begin(), said.end(), [](const runtime::Message& m) { return m.person; });
        if (person == said.end()) continue;
        s.first = collapsed(person->text);
        break;
    }

    auto session = decoder->session_head(*head);
    if (!session) return std::nullopt;
    s.id = session->id ? std::move(*session->id) : utf8::lossy(path.stem().native());
    s.cwd = std::move(session->cwd);
    if (!s.first) return std::nullopt;

    auto tail = tail_lines(path, size, arena);
    std::vector<const bj::value*> lines;
    lines.reserve(head->size() + tail.size());
    for (const auto& l : *head) lines.push_back(&l);
    for (const auto& l : tail) lines.push_back(&l);
    s.title = decoder->title(lines);
    s.model = last_model(*decoder, lines);
    s.updated_at = modified;
    s.size = size;
    s.path = path;
    return s;
}

namespace {

// Claude Code keeps a transcript per session, named by its id, in a folder per project.
std::vector<fs::path> claude_transcripts(const fs::path& root) {
    std::vector<fs::path> out;
    std::error_code ec;
    fs::directory_iterator projects(root, ec);
    for (fs::directory_iterator end; !ec && projects != end; projects.increment(ec)) {
        std::error_code dir_ec;
        fs::directory_iterator files(projects->path(), dir_ec);
        for (; !dir_ec && files != end; files.increment(dir_ec))
            if (files->path().extension() == ".jsonl") out.push_back(files->path());
    }
    return out;
}

std::optional<fs::path> find_claude(const fs::path& root, std::string_view id) {
    std::error_code ec;
    fs::directory_iterator projects(root, ec);
    for (fs::directory_iterator end; !ec && projects != end; projects.increment(ec)) {
        fs::path candidate = projects->path() / (std::string(id) + ".jsonl");
        std::error_code st_ec;
        if (fs::is_regular_file(candidate, st_ec)) return candidate;
    }
    return std::nullopt;
}

// Codex writes a thread's rollouts into a tree of days, the thread's id in their names and in
// their headers; the newest one whose header names the thread is its transcript.
std::optional<fs::path> find_codex(const fs::path& root, std::string_view id) {
    std::vector<Candidate> candidates;
    for (auto& p : rollouts(root))
        if (names_thread(p, id))
            if (auto st = stamp(p)) candidates.push_back({RuntimeKind::codex, p, *st});
    newest_first(candidates);
    for (const auto& c : candidates) {
        auto s = summarize(RuntimeKind::codex, c.path, c.stamp.modified, c.stamp.size);
        if (s && s->id == id) return c.path;
    }
    return std::nullopt;
}

void no_more_files(const fs::path&, const MachineSession&, std::vector<fs::path>&) {}

// The thread's other rollouts.
void other_rollouts(const fs::path& root, const MachineSession& session, std::vector<fs::path>& out) {
    for (auto& p : rollouts(root))
        if (p != session.path && names_thread(p, session.id)) out.push_back(std::move(p));
}

// Where a runtime's transcripts lie under its root.
struct Layout {
    fs::path MachineRoots::* root;
    // Every transcript of the tree.
    std::vector<fs::path> (*all)(const fs::path& root);
    // The transcript of a session, found by its id.
    std::optional<fs::path> (*find)(const fs::path& root, std::string_view id);
    // The files besides a session's transcript that hold the rest of it.
    void (*more)(const fs::path& root, const MachineSession& session, std::vector<fs::path>& out);
};

const runtime::ByKind<Layout> kLayouts(Layout{&MachineRoots::claude_root, claude_transcripts, find_claude, no_more_files},
                                       Layout{&MachineRoots::codex_root, rollouts, find_codex, other_rollouts});

}  // namespace

std::vector<MachineSession> list(const MachineRoots& roots, std::size_t max) {
    std::vector<Candidate> candidates;
    for (const auto& row : runtime::kinds()) {
        const Layout& layout = kLayouts[row.kind];
        for (auto& p : layout.all(roots.*layout.root))
            if (auto st = stamp(p)) candidates.push_back({row.kind, std::move(p), *st});
    }
    newest_first(candidates);

    const auto names = thread_names(roots.codex_root);
    std::vector<MachineSession> out;
    for (const auto& c : candidates) {
        if (out.size() >= max) break;
        auto s = summarize(c.runtime, c.path, c.stamp.modified, c.stamp.size);
        if (!s) continue;
        bool taken = std::any_of(out.begin(), out.end(),
                                 [&](const MachineSession& o) { return o.runtime == s->runtime && o.id == s->id; });
        if (taken) continue;
        with_thread_name(*s, names);
        out.push_back(std::move(*s));
    }
    return out;
}

std::optional<MachineSession> find(const MachineRoots& roots, RuntimeKind runtime, std::string_view id) {
    if (!valid_id(id)) return std::nullopt;
    const Layout& layout = kLayouts[runtime];
    const std::optional<fs::path> taken = layout.find(roots.*layout.root, id);
    if (!taken) return std::nullopt;
    auto st = stamp(*taken);
    if (!st) return std::nullopt;
    auto s = summarize(runtime, *taken, st->modified, st->size);
    if (!s || s->id != id) return std::nullopt;
    with_thread_name(*s, thread_names(roots.codex_root));
    return s;
}

Conversation conversation(RuntimeKind runtime, const fs::path& path, std::size_t keep) {
    Conversation out;
    auto fd = open_transcript(path);
    if (!fd) return out;
    auto decoder = runtime::transcript_decoder(runtime);
    // Each line's value lives in an arena of its own, gone before the next line: a file's lines
    // are never all held at once. (An arena released and used again would not do: the size of
    // its next block keeps growing line after line.)
    auto each_line = [&](auto&& take) {
        if (::lseek(fd->get(), 0, SEEK_SET) != 0) return;
        LineReader reader(fd->get());
        std::string line;
        while (reader.next(line)) {
            bj::monotonic_resource arena;
            if (auto v = parse_line(line, bj::storage_ptr(&arena))) take(*v);
        }
    };
    if (decoder->surveys()) each_line([&](const bj::value& line) { decoder->survey({&line, 1}); });

    std::deque<Said> last;
    bool agent_last = false;
    std::vector<runtime::Message> said;
    each_line([&](const bj::value& line) {
        const std::optional<std::int64_t> at = runtime::line_time(line);
        said.clear();
        decoder->messages(line, said);
        for (auto& [person, text] : said) {
            if (agent_last && !person) {
                if (!last.empty()) {
                    last.back().text += "\n\n";
                    last.back().text += text;
                }
                continue;
            }
            ++out.total;
            agent_last = !person;
            if (keep == 0) continue;
            if (last.size() == keep) last.pop_front();
            last.push_back({person, std::move(text), at});
        }
    });
    out.said.assign(std::make_move_iterator(last.begin()), std::make_move_iterator(last.end()));
    return out;
}

Result<fs::path> copy_transcript(const MachineRoots& roots, const MachineSession& session,
                                 const fs::path& destination, std::size_t most) {
    const Layout& layout = kLayouts[session.runtime];
    const fs::path& root = roots.*layout.root;
    std::vector<fs::path> files{session.path};
    layout.more(root, session, files);

    const fs::path base = root.lexically_normal();
    std::optional<fs::path> own;
    for (const auto& file : files) {
        // Only the root's own files are copied: a path that leads out of it is refused.
        fs::path relative = file.lexically_normal().lexically_relative(base);
        bool outside = relative.empty() || relative.is_absolute() || *relative.begin() == "." ||
                       std::any_of(relative.begin(), relative.end(), [](const fs::path& part) { return part == ".."; });
        if (outside) return fail(file.string() + " is not the machine's");
        fs::path target = destination / relative;
        if (auto s = files::create_dirs(target.parent_path(), 0700); !s) return fail(s.error().full());
        // The whole chain in the message: the admin page shows the message alone.
        if (auto s = files::copy_outside_file(file, target, most, files::AtomicWrite{.temp_extension = "jsonl.part"}); !s)
            return fail(s.error().full());
        if (!own) own = std::move(target);
    }
    return *own;
}

}  // namespace orvane::machine_sessions
