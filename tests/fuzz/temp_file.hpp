#pragma once
// Files of the targets whose readers read a file: one scratch folder a process, removed at exit.
#include <filesystem>
#include <string_view>

namespace orvane::fuzz {

// A path in the process's scratch folder (made on first use).
std::filesystem::path scratch_file(std::string_view name);
// Replaces the file's content.
void write_scratch(const std::filesystem::path& path, std::string_view content);

}  // namespace orvane::fuzz
