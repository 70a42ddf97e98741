#pragma once
// Model names: one canonical key for the many spellings of a model.
#include <string>
#include <string_view>

namespace orvane::model {

// The canonical key: trimmed and lower-cased, without provider and region prefixes, `@` pins,
// version pins and date tails; a bracket suffix such as "[1m]" stays at the end.
std::string key(std::string_view name);

// Equal texts, or equal canonical keys.
bool same(std::string_view a, std::string_view b);

}  // namespace orvane::model
