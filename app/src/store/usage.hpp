#pragma once
// The records of token usage: what the agents' model calls spent, and how far each transcript was read.
#include <cstdint>
#include <optional>
#include <string>

namespace orvane::store {

// How far one transcript file has been read.
struct UsageFile {
    std::optional<std::string> session;
    std::int64_t offset = 0;
    std::optional<std::string> model;
    bool operator==(const UsageFile&) const = default;
};

// The tokens one model call spent, or a group of calls together; `cache_write` counts the
// short-lived cache writes, `cache_write_long` the one-hour ones.
struct UsageTokens {
    std::int64_t input = 0;
    std::int64_t cache_read = 0;
    std::int64_t cache_write = 0;
    std::int64_t cache_write_long = 0;
    std::int64_t output = 0;
    bool operator==(const UsageTokens&) const = default;
};

// One model call; the session and runtime are given once per batch.
struct UsageRecord {
    std::string id;
    std::int64_t at = 0;
    std::optional<std::string> turn;
    std::optional<std::int64_t> thread;
    std::optional<std::string> person;
    std::optional<std::string> profile;
    std::optional<std::string> model;
    bool subagent = false;
    bool fast = false;
    UsageTokens tokens;
};

// A span of a session's life to which model calls are attributed.
struct UsageTurn {
    std::int64_t from = 0;
    std::optional<std::string> turn;
    std::optional<std::int64_t> thread;
    std::optional<std::string> person;
    std::string profile;
    bool operator==(const UsageTurn&) const = default;
};

// One line of the usage report: the calls of one day with the same attribution, model and speed.
struct UsageGroup {
    std::string day;
    std::string session;
    std::optional<std::int64_t> thread;
    std::optional<std::string> person;
    std::optional<std::string> profile;
    std::string runtime;
    std::optional<std::string> model;
    bool fast = false;
    std::int64_t calls = 0;
    UsageTokens tokens;
    bool operator==(const UsageGroup&) const = default;
};

}  // namespace orvane::store
