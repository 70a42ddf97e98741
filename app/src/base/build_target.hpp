#pragma once
// The operating system and processor this binary is built for, in the names other stations and
// reports use ("macos" / "linux", "aarch64" / "x86_64").
#include <string_view>

namespace orvane::build_target {

#if defined(__APPLE__)
inline constexpr std::string_view kOs = "macos";
#elif defined(__linux__)
inline constexpr std::string_view kOs = "linux";
#else
inline constexpr std::string_view kOs = "unknown";
#endif

#if defined(__aarch64__)
inline constexpr std::string_view kArch = "aarch64";
#elif defined(__x86_64__)
inline constexpr std::string_view kArch = "x86_64";
#else
inline constexpr std::string_view kArch = "unknown";
#endif

// The same in npm's names, as its platform packages end ("darwin-arm64", "linux-x64").
#if defined(__APPLE__)
inline constexpr std::string_view kNpmOs = "darwin";
#else
inline constexpr std::string_view kNpmOs = kOs;
#endif
#if defined(__aarch64__)
inline constexpr std::string_view kNpmArch = "arm64";
#elif defined(__x86_64__)
inline constexpr std::string_view kNpmArch = "x64";
#else
inline constexpr std::string_view kNpmArch = kArch;
#endif

}  // namespace orvane::build_target
