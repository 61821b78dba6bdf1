#include "support/json.hpp"

#include <algorithm>
#include <set>

namespace kavel::json {

namespace {

Result<std::string> dump(const Value& value, int indent)
{
    try {
        return value.dump(indent, ' ', false, nlohmann::json::error_handler_t::strict);
    } catch (const nlohmann::json::exception& e) {
        return fail(e.what());
    }
}

struct RepeatedKey {
    std::string key;
};

} // namespace

Result<std::string> write_compact(const Value& value) { return dump(value, -1); }

Result<std::string> write_pretty(const Value& value) { return dump(value, 2); }

Result<Value> parse_strict(std::string_view text)
{
    // The parser would skip a UTF-8 byte-order mark; JSON text has none, so it is an error.
    if (text.starts_with("\xEF\xBB\xBF"))
        return fail("expected value at line 1 column 1: a byte-order mark is not JSON");
    // One set of seen keys per open object; arrays push nothing of their own but must not
    // disturb the enclosing object's set, so they push an empty marker too.
    std::vector<std::set<std::string>> seen;
    auto callback = [&](int, Value::parse_event_t event, Value& parsed) {
        switch (event) {
        case Value::parse_event_t::object_start:
        case Value::parse_event_t::array_start:
            seen.emplace_back();
            break;
        case Value::parse_event_t::object_end:
        case Value::parse_event_t::array_end:
            seen.pop_back();
            break;
        case Value::parse_event_t::key:
            if (!seen.back().insert(parsed.get<std::string>()).second)
                throw RepeatedKey { parsed.get<std::string>() };
            break;
        default:
            break;
        }
        return true;
    };
    try {
        return Value::parse(text.begin(), text.end(), callback, true, false);
    } catch (const RepeatedKey& repeated) {
        return fail(fmt::format("duplicate field `{}`", repeated.key));
    } catch (const nlohmann::json::exception& e) {
        return fail(e.what());
    }
}

std::string_view type_name(const Value& value)
{
    switch (value.type()) {
    case Value::value_t::null:
        return "null";
    case Value::value_t::boolean:
        return "boolean";
    case Value::value_t::string:
        return "string";
    case Value::value_t::array:
        return "sequence";
    case Value::value_t::object:
        return "map";
    case Value::value_t::number_float:
        return "floating point";
    case Value::value_t::number_integer:
    case Value::value_t::number_unsigned:
        return "integer";
    default:
        return "value";
    }
}

Result<Record> Record::open(const Value& value, std::initializer_list<std::string_view> fields, std::string_view what)
{
    if (!value.is_object() && !value.is_array())
        return fail(fmt::format("invalid type: {}, expected {}", type_name(value), what));
    if (value.is_array() && value.size() > fields.size())
        return fail(fmt::format("invalid length {}, expected {} with {} elements", value.size(), what, fields.size()));
    Record record;
    record.m_value = &value;
    record.m_fields.assign(fields.begin(), fields.end());
    return record;
}

const Value* Record::find(std::string_view field) const
{
    if (m_value->is_object()) {
        auto it = m_value->find(field);
        return it == m_value->end() ? nullptr : &*it;
    }
    auto position = std::find(m_fields.begin(), m_fields.end(), field);
    const auto index = static_cast<size_t>(position - m_fields.begin());
    if (position == m_fields.end() || index >= m_value->size())
        return nullptr;
    return &(*m_value)[index];
}

} // namespace kavel::json
