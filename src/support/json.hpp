#pragma once
// JSON in and out. Writing keeps member order and writes UTF-8 unescaped; reading is strict:
// a repeated key among the members read, a missing required field, a wrong JSON type or an
// out-of-range or fractional integer makes the whole value unreadable. Unknown keys are skipped,
// whatever their value. A record may also be given as a JSON array of its field values, in field
// order. Reading stays linear in the size of the text, however many members an object has.

#include <cstdint>
#include <initializer_list>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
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
// any object and a leading byte-order mark. The error's cause says what was wrong and where. For
// values taken whole, where every member counts.
Result<Value> parse_strict(std::string_view text);

// The same, for values read as records through Fields: a key given again in an object is not
// refused here. Its member is kept once, as a discarded value, and Fields refuses it when the
// record reads that field; a repeat among members nobody reads is ignored like they are.
Result<Value> parse_records(std::string_view text);

// Outside text quoted in an error: whole when short, else its first bytes (whole characters)
// and an ellipsis, so that a huge value never comes back in a message.
std::string excerpt(std::string_view text);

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

// A JSON array whose elements are each read with read_as<T>; `what` names the field in faults.
template <class T>
Result<std::vector<T>> read_list(const Value& value, std::string_view what)
{
    if (!value.is_array())
        return fail(fmt::format("invalid type: {}, expected a sequence for `{}`", type_name(value), what));
    std::vector<T> out;
    out.reserve(value.size());
    for (const auto& element : value) {
        auto item = read_as<T>(element, what);
        if (!item)
            return fail(std::move(item.error()));
        out.push_back(std::move(*item));
    }
    return out;
}

// The field reader: reads the fields of one record, given as an object (by key) or an array of
// its field values (by position), into their places. The first fault wins, except that a value of
// the wrong type outranks a missing field, since it is the nearer description of what was sent.
//
//   json::Fields fields(value, { "name", "port", "url" }, "struct LinkService");
//   fields.required("name", out.name);
//   fields.required("port", out.port);
//   fields.optional("url", out.url);   // absent: `out.url` keeps its default
//   if (auto done = fields.result(); !done) ...
class Fields {
public:
    // `names` lists the record's fields in declaration order; `what` names the record in errors.
    Fields(const Value& value, std::initializer_list<std::string_view> names, std::string_view what);

    // A field that must be present; null is a value of the wrong type.
    template <class T>
    void required(std::string_view field, T& out)
    {
        read(
            field, out, [](const Value& v, std::string_view name) { return read_as<T>(v, name); }, true);
    }
    // A field that may be absent (then `out` is left as it is); when present, as for required.
    template <class T>
    void optional(std::string_view field, T& out)
    {
        read(
            field, out, [](const Value& v, std::string_view name) { return read_as<T>(v, name); }, false);
    }
    // A field read by its own reader, `Result<T>(const Value&)` or, for a reader that names the
    // field in its faults, `Result<T>(const Value&, std::string_view field)`: a nested record, an
    // enumeration, a list.
    template <class T, class Read>
    void required_with(std::string_view field, T& out, Read read_one)
    {
        read(field, out, read_one, true);
    }
    template <class T, class Read>
    void optional_with(std::string_view field, T& out, Read read_one)
    {
        read(field, out, read_one, false);
    }

    Result<void> result();

private:
    template <class T, class Read>
    void read(std::string_view field, T& out, Read read_one, bool is_required)
    {
        if (m_fault)
            return;
        const Value* value = find(field);
        if (m_fault)
            return;
        if (!value) {
            if (is_required && !m_missing)
                m_missing = missing(field);
            return;
        }
        auto got = [&] {
            if constexpr (std::is_invocable_v<Read, const Value&, std::string_view>)
                return read_one(*value, field);
            else
                return read_one(*value);
        }();
        if (got)
            out = std::move(*got);
        else
            m_fault = std::move(got.error());
    }

    // The field's value, or null when the record does not hold it; a repeated field is a fault.
    const Value* find(std::string_view field);
    Error missing(std::string_view field) const;

    const Value& m_value;
    std::vector<std::string_view> m_names;
    std::string_view m_what;
    std::optional<Error> m_fault;
    std::optional<Error> m_missing;
};

} // namespace kavel::json
