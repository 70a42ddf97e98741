#pragma once
// Where each file the station keeps lives in its data directory. Paths only: nothing here reads,
// writes or makes a directory.
#include <filesystem>
#include <string>
#include <string_view>

namespace orvane::data_dir {

// run/: the running station's own files.
struct Run {
    std::filesystem::path dir;

    // Held locked by the running station for its whole life.
    std::filesystem::path lock() const { return dir / "station.lock"; }
    // Which station runs and what it answers.
    std::filesystem::path station_json() const { return dir / "station.json"; }
    // The loopback port.
    std::filesystem::path ports_json() const { return dir / "ports.json"; }
    // The update-channel request of the `channel` command and the station's answer.
    std::filesystem::path channel_ask() const { return dir / "channel-ask"; }
    std::filesystem::path channel_answer() const { return dir / "channel-answer"; }
    // Written when a drain has finished.
    std::filesystem::path drained() const { return dir / "drained"; }
    // The hand-over to the next binary: its record, and why it failed.
    std::filesystem::path handoff_json() const { return dir / "handoff.json"; }
    std::filesystem::path handoff_failed() const { return dir / "handoff-failed"; }
    // The station's self-update: the install script as fetched, its launch record, the step word
    // it writes, its output and its exit status.
    std::filesystem::path update_install() const { return dir / "update-install.sh"; }
    std::filesystem::path update_started() const { return dir / "update.started"; }
    std::filesystem::path update_step() const { return dir / "update.step"; }
    std::filesystem::path update_log() const { return dir / "update.log"; }
    std::filesystem::path update_exit() const { return dir / "update.exit"; }
    // Whether the station is online in its workspace.
    std::filesystem::path presence_json() const { return dir / "presence.json"; }
    // Present while the `login` command must not open a browser.
    std::filesystem::path no_browser() const { return dir / "no-browser"; }
};

// jobs/: what the agents' background jobs leave.
struct Jobs {
    std::filesystem::path dir;

    // Each job's output, appended: "<id>.log".
    std::filesystem::path logs() const { return dir / "logs"; }
    std::filesystem::path log(std::string_view id) const { return logs() / (std::string(id) + ".log"); }
    // The helper script jobs talk back through, on their PATH.
    std::filesystem::path bin() const { return dir / "bin"; }
    // Each job command's exit status, written by its wrapper shell: "<id>".
    std::filesystem::path exits() const { return dir / "exit"; }
    std::filesystem::path exit_file(std::string_view id) const { return exits() / id; }
    // Beside it, an empty "<id>.stopped" from a stop's start until the store has the job as
    // stopped: a job asked to stop is never started again, whether or not the store could say so.
    // (Ids are plain names without a dot: no id's exit file has this name.)
    std::filesystem::path stop_file(std::string_view id) const { return exits() / (std::string(id) + ".stopped"); }
    // Each job's output on its way to its log, a FIFO: "<id>".
    std::filesystem::path pipes() const { return dir / "pipes"; }
    std::filesystem::path pipe(std::string_view id) const { return pipes() / id; }
    // The address jobs post their notices to, as the running station process serves it.
    std::filesystem::path notify() const { return dir / "notify"; }
};

// remote/: tasks other stations run here, and tasks this station started elsewhere.
struct Remote {
    std::filesystem::path dir;

    // One folder per task another station prepared here: "<id>/task.json" and "<id>/work/".
    std::filesystem::path incoming() const { return dir / "incoming"; }
    std::filesystem::path task_dir(std::string_view id) const { return incoming() / id; }
    std::filesystem::path task_json(std::string_view id) const { return task_dir(id) / "task.json"; }
    std::filesystem::path work(std::string_view id) const { return task_dir(id) / "work"; }
    // One record per task started from here on another station: "<id>.json".
    std::filesystem::path outgoing() const { return dir / "outgoing"; }
};

struct Layout {
    std::filesystem::path dir;

    std::filesystem::path config_json() const { return dir / "config.json"; }
    std::filesystem::path database() const { return dir / "tovik.db"; }
    Run run() const { return Run{dir / "run"}; }
    // The mesh identity and the workspace membership record.
    std::filesystem::path mesh() const { return dir / "mesh"; }
    std::filesystem::path secret_key() const { return mesh() / "secret.key"; }
    std::filesystem::path cloud_json() const { return mesh() / "cloud.json"; }
    // The repositories the agents work on, shared by every session.
    std::filesystem::path repos() const { return dir / "repos"; }
    // The profiles' homes, and the transcripts a runtime's homes share (its name: "claude", "codex").
    std::filesystem::path homes() const { return dir / "homes"; }
    std::filesystem::path transcripts(std::string_view runtime) const { return dir / "transcripts" / runtime; }
    // The sessions' own directories, "<connect>/<name>/workspace" below it.
    std::filesystem::path sessions() const { return dir / "sessions"; }
    // The compressed copies of archived sessions' transcripts, beside the database.
    std::filesystem::path archive() const { return dir / "archive"; }
    Jobs jobs() const { return Jobs{dir / "jobs"}; }
    Remote remote() const { return Remote{dir / "remote"}; }
    // The Slack workspace's names the station has learned.
    std::filesystem::path slack_names_json() const { return dir / "slack-names.json"; }
    // Files members staged in the admin page before a thread was made of them.
    std::filesystem::path uploads() const { return dir / "uploads"; }
    // The thumbnails of pictures in chats.
    std::filesystem::path thumbs() const { return dir / "thumbs"; }
};

// A session's uploaded files, in its workspace.
inline std::filesystem::path session_uploads(const std::filesystem::path& workspace) { return workspace / "uploads"; }

}  // namespace orvane::data_dir
