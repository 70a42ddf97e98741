#include "agent_home.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <system_error>

#include "base/files.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "config.hpp"
#include "data_dir.hpp"
#include "former.hpp"
#include "runtime/kinds.hpp"

namespace orvane::agent_home {

namespace fs = std::filesystem;

namespace {

// Directories are made as any program would: everything allowed, the umask decides.
constexpr mode_t kDirMode = 0777;
constexpr mode_t kFileMode = 0666;

constexpr std::string_view kMemory = "MEMORY.md";
constexpr std::string_view kSkills = "skills";
constexpr std::string_view kSkillFile = "SKILL.md";
constexpr std::string_view kMemoryHeader = "# orvane memory\n";
constexpr std::string_view kProjectPrefix = "项目记忆：";
constexpr std::string_view kFeedback = "orvane-feedback";
// Skills written under the station's former name; removed while nobody added to them.
constexpr std::array<std::string_view, 3> kFormerSkills{"tovik-jobs", "tovik-show", "tovik-viz"};

// The texts are written byte for byte and compared byte for byte on every start, so they live
// here as literals: no file next to the binary can drift from what the station means to write.

constexpr std::string_view kJobs = R"md(---
name: orvane-jobs
description: Run background jobs, long-running watches, web previews or tasks on another orvane station. Use for work that outlives a turn or a browser service people need to use.
---

# Jobs and services

A job is a shell command the station runs apart from your turns. Each job runs in its own process group with a log that lasts. Jobs keep running when your turn ends and when the station restarts; a job that did not survive (say the machine rebooted) is started again. When a job ends, or says something on the way, you are woken with the news. A job given a port is a service: the station keeps it up, and members of the workspace open it through the link it returns.

## Background work

Use `job_start` without a port for work that takes longer than a turn should: builds, test suites, migrations, data processing, long downloads.

- `command`: the shell command, run by `sh -c`.
- `name`: a short name people will recognise in the job list.
- `cwd`: where it runs; by default the session workspace.

Then tell people what runs and what you expect of it, and end the turn `waiting` with your estimate of how long it takes, or with `need_human` when someone has to act meanwhile. Do not stay in a turn polling a job.

Inside a long job, report milestones and problems with `orvane-job notify <words>` (the older name `tovik-job` works too). Each notice reaches you as a message from "tovik". When the job ends you are told its exit code and the tail of its log.

- `job_log` with the job's `id` reads the last lines of its output (`lines`, up to 1000, default 50).
- `job_list` shows this session's jobs, newest first, with state, exit code, port and link.
- `job_stop` stops a job; a stopped service is not started again.

## Watches

When someone explicitly asks you to keep an eye on something for a long while (a CI run, a deploy, a metric, a review queue), start a job with `watch: true` whose command loops: check, notify when something changed, sleep, repeat. A watch takes no port.

While the watch runs, its chat is listed under "监控中", is not archived for being idle, and people are asked before they archive it by hand. When you end your turn waiting, you are woken only when the watch notifies, ends, or someone writes. Title your next `chat_post` after what is watched, for example "监控 · PR #482 的 CI".

## Web services

To give people something to open in a browser, start a job with `command`, `name` and `port` (1024–65535). The service must listen on `$PORT`; 127.0.0.1 is enough. One service per port.

1. Start it, then check that it answers: `curl -sS http://127.0.0.1:<port>/`.
2. Post the returned `link`. In Slack write it as a link with a label rather than a bare address. Only members of the workspace can open it.
3. Stop services nobody uses any more. To restart one, stop it and start it again.

A service that ends is started again; one that keeps crashing is restarted after growing delays, so read its log when it does not come up.

Previews open in a frame on their own origin. They relay whole responses only: WebSockets, server-sent events and long polling do not pass, so the page must work with plain requests. The preview offers phone, tablet and desktop sizes, rotation, zoom, and screenshot annotations that people can send back to you.

## Another station

Other stations of the workspace can run tasks for you, for example on another operating system or a bigger machine.

- Find them with `station_list`; with `station` it tells that station's OS, architecture and whether it accepts tasks from here. Accepting tasks is its owner's choice: never turn on `remoteTasks.allow` yourself.
- Prepare a task with `station_task` action `prepare`, a `command`, a `name` and a stable `key` of your choosing. Upload inputs with `station_file` (`direction` upload; `path` relative to the task directory, `local` in your workspace). Then call action `start` with the same key.
- Commands run as the target station's user, in the task's own directory. That is not a sandbox.
- Completion and notices come back to this session, also after reconnects and restarts. `get`, `log` and `stop` address the task by its key; fetch artifacts with `station_file` `direction` download.
- After a timeout or an unclear answer, inspect the task or retry with the same key: a task starts at most once. Use a new key for new work.
- A remote process that was lost is not restarted. `failed` without an exit code means the outcome is uncertain: find out before running it again.
)md";

constexpr std::string_view kShow = R"md(---
name: orvane-show
description: Show evidence of visible work such as a UI, animation or generated image. Use when people need to judge appearance or interaction.
---

# Show visible work

When your work changes something people see, show them the result itself instead of describing it. With it, say what changed, where the evidence comes from (which build, which data) and what they should look at.

| to judge | show |
|---|---|
| layout, styling, states | images |
| motion, transitions, timing | a short video or a strip of frames |
| something to click or type into | a running web service (orvane-jobs) |
| data, options, trade-offs | an inline HTML visual (orvane-viz) |

## Images

- Attach files with `chat_post` and its `files`. Place an image in the text with Markdown image syntax, `![settings, dark theme](settings-dark.png)`; images on the same line sit side by side.
- Images are shown at most 360×300 and at full size on click: capture at device scale 2 and crop to what matters.
- Give every file a distinct name that says what it shows.
- PNG for UI and text, JPEG for photos.
- At most 10 files of 50 MB each.
- In Slack, files go below the text: leave out the image syntax and refer to them in words.

Capture with a real browser driven by a script rather than by hand, so that every capture can be repeated after a change, at the sizes people use: a phone (about 390×844), a tablet and a desktop (about 1280×800). Wait until fonts, images and data have loaded, hide the text caret and scroll bars, and show hover, focus, empty, loading and error states when they are part of the change.

## Video

- mp4 (H.264) or webm (VP8/VP9); keep it short and cropped to the region that moves.
- Record video and take screenshots in separate runs; recording slows the page and spoils stills.
- For exact motion, pause the page's animations and step them 1000/60 ms at a time, capturing a frame per step; or slow them down with the browser's playback-rate control.
- A strip of frames in one image often shows timing better than a video: take 6 to 12 evenly spaced frames and lay them out left to right, each labelled with its time.
- Keep recordings under about 20 seconds; split a long flow into several short clips, each showing one step.

## Evidence that holds

- Capture the real build, with realistic data and sizes, in both light and dark themes.
- Show before and after at the same size, so they can be compared.
- Look at your captures yourself before posting; they must show what you claim.
- Name the environment and the branch or commit.
- After each revision, capture fresh evidence; never reuse old images for new work.
- When a capture shows a problem you did not fix, say so rather than leaving it out.
- Do not retouch captures; crop and annotate only, and say what you marked.

A post that shows work reads like this: one line on what changed, the images or the link, then where they come from ("branch `fix-header` at 3f2c1a0, local build, sample data of 200 rows") and what to check ("the header no longer wraps at 320 px; compare the right edge").
)md";

constexpr std::string_view kViz = R"md(---
name: orvane-viz
description: Create inline HTML diagrams, charts, comparisons or interactive widgets in orvane chats. Use when a small visual explains better than prose; Slack receives an attached file.
---

# Inline visualizations

In orvane chats an HTML attachment placed in the text renders inside the message. Use it when a diagram, a chart, a comparison or a small control explains better than words: options side by side with their trade-offs, a timeline, the parts of a system and how they talk, numbers over time, a choice people make by clicking. For a simple flow a Mermaid code fence is enough, and plain text stays best for anything a sentence or a short table says.

## Posting

1. Write an HTML fragment to a file in the session workspace, e.g. `states.html`.
2. Attach it with `chat_post` and its `files`, and put a Markdown link to the file on a line of its own: `[Session states](states.html)`. The visual appears there.
3. In Slack the file is only attached: leave out the link line.

## Writing

- Write a fragment, not a document: no `<html>`, `<head>` or `<body>`. Put style first, then markup, then script.
- Keep it well under 1 MB.
- It runs in a sandbox without network access and without access to the page around it, the station or files.
- Scripts and styles may load only from cdn.jsdelivr.net, unpkg.com, cdnjs.cloudflare.com and esm.sh.
- Images as data URIs, inline SVG or canvas.
- Design for widths from 736 px down to 320 px.
- A full document (with `<html>`) renders in a 16:9 window, about 736×414 down to 320×180, without the chat's stylesheet.

## Charts and larger figures

- Load a chart or diagram library from one of the allowed CDNs with a pinned version (`https://cdn.jsdelivr.net/npm/<package>@<version>/...`), never a floating latest.
- Put the data in the fragment itself as a JSON literal; the sandbox cannot fetch it.
- Let the figure take the width it is given and choose its height from it; avoid fixed pixel widths above 320 px.
- Keep controls usable with the keyboard: real `<button>` and `<input>` elements, visible labels.
- Prefer a few clear marks over many: at most about six series, readable axis labels, units in the title.

## Talking back

The page has the object `window.tovik` (also named `window.openai`):

- `tovik.widgetState`: the state kept for this message, or null.
- `tovik.setWidgetState(state)`: keeps a JSON value of up to 16 KiB on the station; it is restored wherever the message is shown. Its `modelContent` reaches you with the person's next message; its `privateContent` does not. Keeping state never starts a turn.
- `tovik.sendFollowUpMessage({ prompt })`: fills the person's composer with the prompt. It works only from a click or a key press and never sends by itself.

```js
const state = tovik.widgetState ?? { picked: null };
function pick(option) {
  state.picked = option;
  tovik.setWidgetState({ ...state, modelContent: { picked: option } });
  render();
}
button.addEventListener("click", () =>
  tovik.sendFollowUpMessage({ prompt: "Go with " + state.picked }));
```

Render from the restored state first, so that the message looks the same when it is opened again elsewhere.

## Look

Never hard-code colours; the stylesheet follows the chat's theme. Use its variables:

- colours: `--background`, `--foreground`, `--card`, `--muted`, `--muted-foreground`, `--border`, `--border-strong`, `--primary`, `--primary-foreground`, `--accent`, `--accent-foreground`, `--brand`, `--destructive`;
- hues: `--blue`, `--green`, `--orange`, `--red`, `--purple`, `--yellow`; the first five have grounds for fills, such as `--blue-bg`;
- charts: `--chart-1` to `--chart-6`;
- type: `--font-sans`, `--font-mono`, `--font-size-base` (14px), `--font-size-small` (12px); nothing smaller than 11px;
- corners: `--radius-card`, `--radius-field`, `--radius-small`.

A canvas or chart that reads colours once must redraw on the `tovik-viz:theme` event:

```js
const css = (name) => getComputedStyle(document.documentElement).getPropertyValue(name).trim();
function draw() { chart.options.color = css("--foreground"); chart.update(); }
window.addEventListener("tovik-viz:theme", draw);
```

Do not carry meaning by colour alone: label lines and bars, and keep text readable in both themes.

Use the stylesheet's classes as they are rather than restyling them: `.card`, `.widget`, `.viz-grid`, `.viz-row`, `.viz-controls`, `.viz-stat`, `.viz-badge`, `.viz-flow`, `.viz-node`, `.viz-arrow`, `.viz-note`, `.btn` with its variants, the form classes, `.nav.nav-pills`, `.table`, `.table-responsive`, `.progress`, and `data-tooltip` for hints.

- `.viz-grid` lays cards out in columns that wrap on narrow widths; `.viz-row` puts items in a row.
- `.viz-stat` shows one number with its label; `.viz-badge` a short status.
- `.viz-flow` with `.viz-node` and `.viz-arrow` draws a left-to-right flow that stacks on phones.
- `.viz-controls` holds buttons and fields above a figure; `.viz-note` is a quiet caption.
- Wide tables go inside `.table-responsive` so that they scroll instead of overflowing.

## Example

```html
<style>
  .states .viz-note { margin-top: 8px; }
</style>
<div class="card widget states">
  <div class="viz-flow">
    <div class="viz-node">hot</div>
    <div class="viz-arrow">turn ends</div>
    <div class="viz-node">warm</div>
    <div class="viz-arrow">idle 30 min</div>
    <div class="viz-node">cold</div>
  </div>
  <p class="viz-note">A warm session keeps its process; a cold one is resumed from its transcript.</p>
</div>
<script>
  document.querySelectorAll(".states .viz-node").forEach((node) => {
    node.setAttribute("data-tooltip", "session " + node.textContent);
  });
</script>
```

Before posting a large or scripted figure, check that it renders: open the file in a browser at 736 px and at 320 px, and look at the console for errors.
)md";

constexpr std::string_view kFeedbackText = R"md(---
name: orvane-feedback
description: Offer to report bugs in orvane apps, station tools or message delivery to its team. Excludes user code, other services and agent mistakes; send only after approval.
---

# Report a orvane bug

## When

For faults of orvane itself: the station's tools failing or answering wrongly, messages lost or delivered twice, sessions restarting without reason, jobs failing for reasons outside their command, and faults of the orvane apps.

Not for bugs in the user's projects, outages of other services, mistakes of the model (yours included) or limits that are stated.

## Offer

Handle the user's task first. Then offer once per problem, in the user's language, in the sense of: "这看起来是 orvane 本身的问题，要不要我帮你反馈给开发团队？" If they decline, drop it.

## Prepare

Write a report that stands on its own:

- `title`: one line, what goes wrong.
- `body`: Markdown with the actual and the expected behaviour, the exact error, the steps, when it happened and how often, and the names and ids of the tools involved.
- `area`: station, web, android, desktop, slack, cloud or unknown.
- `reporter`: the person's name and their Slack channel, or "orvane chat".
- `logs`: only the relevant lines.

Version, runtime, model, session, thread and link are added by the station. Leave out conversation text, files, code, customer names and secrets.

A good title names the symptom and the place, e.g. "job_log returns nothing for a running service". A good body lets someone who was not there find the fault: what you called, what came back word for word, what you expected instead, and whether it happens every time.

## Send

Show the user the exact report. Only after they approve, send it with `feedback_send`, with this thread as `to`, and tell them the FB number it returns. When the station later announces that the bug is fixed, pass the notice on. If sending fails, give the user the report so they can pass it on themselves.

Never send a report the user has not seen, and never send the same problem twice; if it comes back after a fix, say so in a new report that refers to the old FB number.
)md";

constexpr std::array<BuiltinSkill, 4> kBuiltins{{
    {"orvane-jobs", kJobs},
    {"orvane-show", kShow},
    {"orvane-viz", kViz},
    {kFeedback, kFeedbackText},
}};

bool is_builtin(std::string_view name) {
    return std::ranges::any_of(kBuiltins, [&](const BuiltinSkill& b) { return b.name == name; });
}

bool exists_nofollow(const fs::path& p) {
    struct stat st{};
    return ::lstat(p.c_str(), &st) == 0;
}

std::string shown(const fs::path& p) { return utf8::lossy(p.native()); }

Status make_link(const fs::path& path, const fs::path& target) {
    if (::symlink(target.c_str(), path.c_str()) < 0)
        return fail_os(errno, "linking " + path.string() + " to " + target.string());
    return {};
}

// Removes a skill directory only while it holds nothing a person or an agent added.
void remove_if_untouched(const fs::path& dir) {
    if (!only_skill_file(dir)) return;
    std::error_code ec;
    fs::remove_all(dir, ec);
}

// The `description` line of the front matter, or empty.
std::string description_of(std::string_view text) {
    if (text.size() <= 3 || !text.starts_with("---\n")) return {};
    std::string_view rest = text.substr(4);
    std::size_t end = rest.find("\n---");
    if (end == std::string_view::npos) return {};
    std::string_view front = rest.substr(0, end);
    while (true) {
        std::size_t nl = front.find('\n');
        std::string_view line = front.substr(0, nl);
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (line.starts_with("description:")) {
            std::string_view v = text::trim(line.substr(12));
            while (v.starts_with('"')) v.remove_prefix(1);
            while (v.ends_with('"')) v.remove_suffix(1);
            return std::string(v);
        }
        if (nl == std::string_view::npos) return {};
        front.remove_prefix(nl + 1);
    }
}

}  // namespace

std::vector<ProfileHome> profile_homes(const config::Config& config) {
    std::vector<ProfileHome> out;
    out.reserve(config.profiles.size());
    for (const auto& p : config.profiles) out.push_back({p.id, p.runtimes, p.home});
    return out;
}

boost::json::object SkillFile::serialize() const {
    boost::json::object o;
    o["name"] = name;
    o["description"] = description;
    o["project"] = project;
    o["builtin"] = builtin;
    o["text"] = text;
    return o;
}

std::span<const BuiltinSkill> builtin_skills() { return kBuiltins; }

std::pair<fs::path, fs::path> agent_home_paths(const fs::path& agent_home) {
    return {agent_home / kMemory, agent_home / kSkills};
}

std::vector<SkillFile> list_skills(const fs::path& agent_home) {
    std::vector<SkillFile> out;
    std::error_code ec;
    fs::directory_iterator it(agent_home / kSkills, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec))
        if (auto s = read_skill(it->path())) out.push_back(std::move(*s));
    std::ranges::sort(out, [](const SkillFile& a, const SkillFile& b) {
        if (a.builtin != b.builtin) return !a.builtin;
        if (a.project != b.project) return a.project;
        return a.name < b.name;
    });
    return out;
}

Status link_once(const fs::path& path, const fs::path& target) {
    if (!exists_nofollow(path)) return make_link(path, target);
    if (former::links_to(path, target)) return {};
    log::warn("not linking the agent home over an existing path", {{"path", shown(path)}, {"target", shown(target)}});
    return {};
}

Status link_agent_home(const fs::path& agent_home, std::span<const ProfileHome> homes) {
    auto [memory, skills] = agent_home_paths(agent_home);
    if (auto s = files::create_dirs(skills, kDirMode); !s) return s;
    struct stat st{};
    if (::stat(memory.c_str(), &st) != 0) {
        if (auto s = files::write_in_place(memory, kMemoryHeader, kFileMode); !s) return s;
    }
    for (const auto& h : homes) {
        if (auto s = files::create_dirs(h.home, kDirMode); !s) return s;
        for (RuntimeKind r : h.runtimes)
            if (auto s = link_once(h.home / runtime::row(r).memory_file, memory); !s) return s;
        if (auto s = link_once(h.home / kSkills, skills); !s) return s;
    }
    return {};
}

Status write_builtin_skills(const fs::path& agent_home, bool feedback) {
    fs::path skills = agent_home / kSkills;
    for (std::string_view name : kFormerSkills) remove_if_untouched(skills / name);
    if (!feedback) remove_if_untouched(skills / kFeedback);
    for (const auto& b : kBuiltins) {
        if (b.name == kFeedback && !feedback) continue;
        fs::path dir = skills / b.name;
        if (auto s = files::create_dirs(dir, kDirMode); !s) return s;
        fs::path file = dir / kSkillFile;
        if (auto now = files::read_file(file); now && *now == b.text) continue;
        // Atomic, so that an agent reading its skills never sees half a file.
        if (auto s = files::write_atomic(file, b.text, files::AtomicWrite{.mode = kFileMode}); !s) return s;
    }
    return {};
}

Status link_transcripts(const fs::path& data_dir, std::span<const ProfileHome> homes) {
    for (const auto& h : homes) {
        for (RuntimeKind r : h.runtimes) {
            fs::path shared = data_dir::Layout{data_dir}.transcripts(name(r));
            if (auto s = files::create_dirs(shared, kDirMode); !s) return s;
            if (auto s = files::create_dirs(h.home, kDirMode); !s) return s;
            fs::path p = h.home / runtime::row(r).transcripts;
            if (!exists_nofollow(p)) {
                if (auto s = make_link(p, shared); !s) return s;
                continue;
            }
            if (former::links_to(p, shared)) continue;
            log::warn("a profile's transcripts are not in the shared place", {{"profile", h.id}, {"path", shown(p)}});
        }
    }
    return {};
}

bool only_skill_file(const fs::path& path) {
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    std::error_code ec;
    fs::directory_iterator it(path, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        if (it->path().filename() != kSkillFile) return false;
        // A directory named SKILL.md may hold anything; removal is recursive, so keep it.
        if (it->symlink_status(ec).type() == fs::file_type::directory || ec) return false;
    }
    return !ec;
}

std::optional<SkillFile> read_skill(const fs::path& entry) {
    auto text = files::read_file(entry / kSkillFile);
    if (!text || !utf8::valid(*text)) return std::nullopt;
    SkillFile s;
    s.name = utf8::lossy(entry.filename().native());
    s.description = description_of(*text);
    s.project = s.description.starts_with(kProjectPrefix);
    s.builtin = is_builtin(s.name);
    s.text = std::move(*text);
    return s;
}

}  // namespace orvane::agent_home
