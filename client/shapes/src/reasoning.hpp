#pragma once
// Effort levels that a runtime offers for a model.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::reasoning {

// Runtime name ("claude", "codex") to model name to its effort levels, as the runtimes listed them.
using EffortTable = std::map<std::string, std::map<std::string, std::vector<std::string>>, std::less<>>;

// The levels the table gives for the model (the model itself, else the first entry that is the
// same model), else the runtime's fixed list.
std::vector<std::string> available(std::string_view runtime, std::optional<std::string_view> model,
                                   const EffortTable* table);

}  // namespace orvane::reasoning
