#pragma once
// Strict reading of the store's JSON records straight from the parser's events: each record is given
// as an object (keys in any order, unknown keys skipped, a key twice refused, required keys checked)
// or as an array of its fields in order, and each field's value must have the field's type. Free-form
// fields (options, cards) are kept as JSON values.
#include <boost/json/value.hpp>

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.hpp"

namespace orvane::store::detail {

struct Schema;

struct Field {
    enum class Type { I64, U64, U32, Text, Word, Records, Any };
    std::string_view key;
    Type type;
    bool required = false;
    // Word: the allowed words. Records: the record each element of the array is.
    std::span<const std::string_view> words = {};
    const Schema* records = nullptr;
};

struct Schema {
    std::string_view name;
    std::span<const Field> fields;
};

struct Record;
struct WordIndex {
    std::size_t index;
};
// A field's value: absent (missing or null), an integer, text, a word's position, records, or free JSON.
using Slot = std::variant<std::monostate, std::int64_t, std::uint64_t, std::string, WordIndex, std::vector<Record>,
                          boost::json::value>;

struct Record {
    std::vector<Slot> slots;
};

// One record, or one array of records, and nothing after it but white space; nesting at most 127 levels.
Result<Record> read_record(std::string_view text, const Schema& schema);
Result<std::vector<Record>> read_records(std::string_view text, const Schema& schema);

// Taking values out of a decoded record (the decoder has checked their types).
template <class T>
T take(Slot& s) {
    if (auto* v = std::get_if<T>(&s)) return std::move(*v);
    return T{};
}
template <class T>
std::optional<T> take_opt(Slot& s) {
    if (auto* v = std::get_if<T>(&s)) return std::move(*v);
    return std::nullopt;
}

}  // namespace orvane::store::detail
