#pragma once
// What the station knows of each agent runtime, one row per runtime: the names it goes by, the
// files and variables of its home, how it signs in, how its transcripts read and what of its
// sessions the station treats apart. Code that needs a runtime's fact asks its row instead of
// comparing kinds, so a runtime added here is added everywhere the table is read.
//
// What a runtime does through modules above this folder (its login check, its quota probe) is
// not in the row: those modules keep one handler per runtime in a `ByKind`, which the compiler
// makes them fill for every runtime.
#include <array>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "shapes.hpp"

namespace orvane::runtime {

class TranscriptDecoder;

// How a login command's output shows where to sign in.
enum class LoginOutput : std::uint8_t {
    // An authorize address, then a prompt to paste the code the page gives back.
    paste_code,
    // A device page's address and a user code to type there.
    device_code,
};

struct KindRow {
    RuntimeKind kind;
    // The tool's name for people ("Claude Code").
    std::string_view display;
    // A subscription login's name for people.
    std::string_view subscription;
    // The file in the home that the tool reads as the agent's memory.
    std::string_view memory_file;
    // The folder of the home that holds the transcripts.
    std::string_view transcripts;
    // The environment variable that points the tool at its home.
    std::string_view home_variable;
    // The tool's command, looked up on PATH.
    std::string_view program;
    // The sign-in a person types after the program, and the one the station runs itself (with
    // browser opening suppressed), with how the latter's output reads.
    std::string_view login_typed;
    std::span<const std::string_view> login_args;
    LoginOutput login_output;
    // The tool keeps its login in the keychain unless told to keep it in a file.
    bool keychain_login;
    // Each session keeps a process of its own while idle; the hub bounds how many stay warm.
    bool warm_processes;
    // A turn refused for its login is run once more in a freshly opened session.
    bool reopens_on_auth_failure;
    // Its transcript names its session on its first line (Claude names it by the file's name).
    bool session_in_head;
    // A reader of its transcripts; see `transcript_decoder`.
    std::unique_ptr<TranscriptDecoder> (*decoder)(std::string session_id, std::optional<std::string> model);

    std::string_view name() const { return orvane::name(kind); }
};

// Every runtime, in the order of `RuntimeKind` (a row's index is its kind's number).
std::span<const KindRow> kinds();
const KindRow& row(RuntimeKind kind);

// One value per runtime for what the rows cannot hold: a value of a module above this folder.
// Built from one value for each runtime, in the rows' order, so that a runtime added to the
// table breaks every `ByKind` that does not name a value for it.
template <class T>
class ByKind {
public:
    ByKind(T claude, T codex) : values_{std::move(claude), std::move(codex)} {}
    const T& operator[](RuntimeKind kind) const { return values_[static_cast<std::size_t>(kind)]; }

private:
    std::array<T, 2> values_;
};

}  // namespace orvane::runtime
