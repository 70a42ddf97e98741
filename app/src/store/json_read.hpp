#pragma once
// Strict reading of the store's JSON records: a document parsed with the keys that objects held twice
// remembered (a plain value keeps only the last), and a field matcher for records given as an object
// or as an array of their fields in order.
#include <boost/json/value.hpp>

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/try.hpp"

namespace orvane::store::detail {

struct Document {
    boost::json::value value;
    // (path of the object, the first key it held twice); paths are "" for the top and "/key" or
    // "/index" for each step below.
    std::vector<std::pair<std::string, std::string>> duplicates;
};

// One JSON value and nothing after it but white space; nesting at most 127 levels.
Result<Document> parse_document(std::string_view text);

std::string describe(const boost::json::value& v);
Error invalid_type(const boost::json::value& v, std::string_view expected);

Status convert(const boost::json::value& v, std::int64_t& out);
Status convert(const boost::json::value& v, std::uint64_t& out);
Status convert(const boost::json::value& v, std::uint32_t& out);
Status convert(const boost::json::value& v, std::string& out);
Status convert(const boost::json::value& v, boost::json::value& out);

// The fields of one record, matched by key (or by position in the array form).
class Fields {
public:
    static Result<Fields> match(const Document& doc, const boost::json::value& v, const std::string& path,
                                std::string_view name, std::initializer_list<std::string_view> keys);

    // A required field: missing fails; null is a value of the wrong type.
    template <class T>
    Status req(std::size_t i, T& out) const {
        if (!slots_[i]) return fail("missing field `" + std::string(keys_[i]) + "`");
        return convert(*slots_[i], out);
    }
    // An optional field: missing or null gives none.
    template <class T>
    Status opt(std::size_t i, std::optional<T>& out) const {
        if (!slots_[i] || slots_[i]->is_null()) {
            out.reset();
            return {};
        }
        T v{};
        TRY(convert(*slots_[i], v));
        out = std::move(v);
        return {};
    }
    const boost::json::value* slot(std::size_t i) const { return slots_[i]; }
    std::string_view key(std::size_t i) const { return keys_[i]; }
    // The path of field i, for records nested in it.
    std::string path(std::size_t i) const;

private:
    std::string path_;
    bool array_form_ = false;
    std::vector<std::string_view> keys_;
    std::vector<const boost::json::value*> slots_;
};

// Reads a word that must be one of `words`; gives its position.
Result<std::size_t> one_of(const boost::json::value& v, std::initializer_list<std::string_view> words);

}  // namespace orvane::store::detail
