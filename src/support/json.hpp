#pragma once
// JSON in and out. Writing keeps member order and writes UTF-8 unescaped; reading is strict:
// a repeated key, a missing required field, a wrong JSON type or an out-of-range or fractional
// integer makes the whole value unreadable. Unknown keys are skipped. A record may also be given
// as a JSON array of its field values, in field order.

#include <cstdint>
#include <initializer_list>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "support/error.hpp"

namespace kavel::json {

using Value = nlohmann::ordered_json;

// Compact form: no whitespace anywhere.
Result<std::string> write_compact(const Value& value);
// Pretty form: two spaces per level, "key": value, no newline at the end; [] and {} when empty.
Result<std::string> write_pretty(const Value& value);

// Parses one JSON value (whitespace around it allowed, nothing else), refusing repeated keys in
// any object and a leading byte-order mark. The error's cause says what was wrong and where.
Result<Value> parse_strict(std::string_view text);

std::string_view type_name(const Value& value);

// The text as a JSON string, or null when there is none.
inline Value optional_text(const std::optional<std::string>& text) { return text ? Value(*text) : Value(nullptr); }

// Converts one value to T with the strict rules: strings only from strings, booleans only from
// booleans, integers only from JSON integers within T's range, floating point from any number.
template <class T>
Result<T> read_as(const Value& value, std::string_view what)
{
    if constexpr (std::is_same_v<T, std::string>) {
        if (!value.is_string())
            return fail(fmt::format("invalid type: {}, expected a string for `{}`", type_name(value), what));
        return value.get<std::string>();
    } else if constexpr (std::is_same_v<T, bool>) {
        if (!value.is_boolean())
            return fail(fmt::format("invalid type: {}, expected a boolean for `{}`", type_name(value), what));
        return value.get<bool>();
    } else if constexpr (std::is_integral_v<T>) {
        if (value.is_number_unsigned()) {
            const auto v = value.get<uint64_t>();
            if (v > static_cast<uint64_t>(std::numeric_limits<T>::max()))
                return fail(fmt::format("invalid value: integer `{}` out of range for `{}`", v, what));
            return static_cast<T>(v);
        }
        if (value.is_number_integer()) {
            const auto v = value.get<int64_t>();
            if constexpr (std::is_unsigned_v<T>) {
                if (v < 0)
                    return fail(fmt::format("invalid value: integer `{}` out of range for `{}`", v, what));
                if (static_cast<uint64_t>(v) > static_cast<uint64_t>(std::numeric_limits<T>::max()))
                    return fail(fmt::format("invalid value: integer `{}` out of range for `{}`", v, what));
            } else {
                if (v < static_cast<int64_t>(std::numeric_limits<T>::min())
                    || v > static_cast<int64_t>(std::numeric_limits<T>::max()))
                    return fail(fmt::format("invalid value: integer `{}` out of range for `{}`", v, what));
            }
            return static_cast<T>(v);
        }
        return fail(fmt::format("invalid type: {}, expected an integer for `{}`", type_name(value), what));
    } else if constexpr (std::is_floating_point_v<T>) {
        if (!value.is_number())
            return fail(fmt::format("invalid type: {}, expected a number for `{}`", type_name(value), what));
        return value.get<T>();
    } else {
        static_assert(sizeof(T) == 0, "read_as: no strict conversion for this type");
    }
}

// The fields of one record, given as an object (by key) or an array (by position).
class Record {
public:
    // `fields` names the record's fields in declaration order; `what` names the record in errors.
    static Result<Record> open(const Value& value, std::initializer_list<std::string_view> fields, std::string_view what);

    // The field's value, or null when the record does not hold it.
    const Value* find(std::string_view field) const;

    // A field that must be present and of type T (null is an error).
    template <class T>
    Result<T> required(std::string_view field) const
    {
        const Value* v = find(field);
        if (!v)
            return fail(fmt::format("missing field `{}`", field));
        return read_as<T>(*v, field);
    }

    // A field that may be absent (then `fallback`); when present it must be of type T, not null.
    template <class T>
    Result<T> optional(std::string_view field, T fallback) const
    {
        const Value* v = find(field);
        if (!v)
            return fallback;
        return read_as<T>(*v, field);
    }

    // A field whose absence and null both mean "none".
    template <class T>
    Result<std::optional<T>> nullable(std::string_view field) const
    {
        const Value* v = find(field);
        if (!v || v->is_null())
            return std::optional<T> {};
        auto read = read_as<T>(*v, field);
        if (!read)
            return fail(std::move(read.error()));
        return std::optional<T> { std::move(*read) };
    }

private:
    const Value* m_value = nullptr;
    std::vector<std::string_view> m_fields;
};

} // namespace kavel::json
