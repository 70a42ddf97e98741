#pragma once
// The command line: options anywhere, first occurrence only, then one command word.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace orvane {
class TaskGroup;
}
namespace orvane::server {
class App;
}

namespace orvane::station {

// A test build's way onto the running application: called once by `run` with the slot the
// application is published in, the data directory and the station's task group. The production
// entry leaves it empty.
using AppSeam = std::function<void(std::shared_ptr<std::shared_ptr<server::App>> slot,
                                   const std::filesystem::path& data, TaskGroup& tasks)>;

struct RunArgs {
    std::filesystem::path data;
    std::filesystem::path app;
    std::optional<std::filesystem::path> handoff;
    std::uint16_t port = 4760;
    bool port_given = false;
    bool with_parent = false;
    // The parent's pid when the process began (0: not noted); with `with_parent` the station
    // ends once its parent is another.
    std::int32_t parent = 0;
    // The station's own executable, resolved when the process began (an update later replaces
    // the file at this path), and the process's arguments after the program name: the next
    // binary of a hand-over is started from them.
    std::filesystem::path self;
    std::vector<std::string> args;
    AppSeam seam;
};

// Removes the first argument equal to `name` and the one after it; answers that one.
// A name standing last is removed and answers nothing, as if it had not been given.
std::optional<std::string> take_option(std::vector<std::string>& args, std::string_view name);

// An unsigned 16-bit decimal number with an optional leading "+".
Result<std::uint16_t> parse_port(std::string_view text);

// The whole program: arguments without the program name; answers the exit status. `seam` is
// handed to `run` (test builds only).
int main_entry(std::vector<std::string> args, AppSeam seam = {});

}  // namespace orvane::station
