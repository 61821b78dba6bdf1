#include "support/json.hpp"

#include <algorithm>
#include <cstdint>
#include <utility>

namespace kavel::json {

namespace {

// How much of a piece of outside text an error quotes.
constexpr size_t excerpt_bytes = 40;

Result<std::string> dump(const Value& value, int indent)
{
    try {
        return value.dump(indent, ' ', false, nlohmann::json::error_handler_t::strict);
    } catch (const nlohmann::json::exception& e) {
        return fail(e.what());
    }
}

enum class Repeats {
    Refused, // a repeated key makes the text unreadable
    Marked, // the member stays once, as a discarded value
};

// The members of an open object, gathered with keys that can still be moved; they go into the
// ordered map in one step when the object closes. Appending to the map itself would search it for
// an equal key each time, which makes reading quadratic, and growing it copies every member.
using Pending = std::vector<std::pair<std::string, Value>>;

// The keys of one open object, held by position. Small objects are searched; from
// `indexed_from` members on, an open-addressing hash table of positions finds an equal key.
class KeyIndex {
public:
    // Admits the last member's key; answers the position of an earlier member with that key.
    std::optional<size_t> admit(const Pending& members)
    {
        const size_t last = members.size() - 1;
        const std::string& key = members[last].first;
        if (m_slots.empty()) {
            for (size_t i = 0; i < last; ++i)
                if (members[i].first == key)
                    return i;
            if (members.size() < indexed_from)
                return std::nullopt;
            grow(indexed_from * 4);
            for (size_t i = 0; i < last; ++i)
                place(hash(members[i].first), i);
        }
        if ((m_used + 1) * 2 > m_slots.size())
            grow(m_slots.size() * 2);
        const uint32_t h = hash(key);
        const size_t mask = m_slots.size() - 1;
        for (size_t at = h & mask;; at = (at + 1) & mask) {
            Slot& slot = m_slots[at];
            if (slot.position == 0) {
                slot = Slot { h, static_cast<uint32_t>(last + 1) };
                ++m_used;
                return std::nullopt;
            }
            if (slot.hash == h && members[slot.position - 1].first == key)
                return slot.position - 1;
        }
    }

private:
    static constexpr size_t indexed_from = 16;

    // Eight bytes, so that the table of a large object stays small. Every member takes at least
    // five bytes of text, so 32 bits count the members of any text short of 20 GB.
    struct Slot {
        uint32_t hash = 0;
        uint32_t position = 0; // the member's position + 1; 0 for a free slot
    };

    static uint32_t hash(const std::string& key)
    {
        const size_t h = std::hash<std::string_view> {}(key);
        return static_cast<uint32_t>(h ^ (h >> 32));
    }

    void place(uint32_t h, size_t position)
    {
        const size_t mask = m_slots.size() - 1;
        size_t at = h & mask;
        while (m_slots[at].position != 0)
            at = (at + 1) & mask;
        m_slots[at] = Slot { h, static_cast<uint32_t>(position + 1) };
        ++m_used;
    }

    void grow(size_t capacity)
    {
        std::vector<Slot> old = std::exchange(m_slots, std::vector<Slot>(capacity));
        m_used = 0;
        for (const Slot& slot : old)
            if (slot.position != 0)
                place(slot.hash, slot.position - 1);
    }

    std::vector<Slot> m_slots;
    size_t m_used = 0;
};

// Builds the value from the parser's events (nlohmann's SAX interface). A pointer to an open
// container stays valid because nothing is added to its parent until it is closed.
class Builder {
public:
    explicit Builder(Repeats repeats)
        : m_repeats(repeats)
    {
    }

    bool null() { return scalar(Value(nullptr)); }
    bool boolean(bool v) { return scalar(Value(v)); }
    bool number_integer(Value::number_integer_t v) { return scalar(Value(v)); }
    bool number_unsigned(Value::number_unsigned_t v) { return scalar(Value(v)); }
    bool number_float(Value::number_float_t v, const Value::string_t&) { return scalar(Value(v)); }
    bool string(Value::string_t& v) { return scalar(Value(std::move(v))); }
    // JSON text has no binary values.
    bool binary(Value::binary_t&) { return false; }

    bool start_object(size_t)
    {
        if (m_skipping) {
            ++m_skip_depth;
            return true;
        }
        m_open.push_back(place(Value(Value::value_t::object)));
        m_objects.emplace_back();
        return true;
    }
    bool end_object()
    {
        if (skipped_close())
            return true;
        Pending& pending = m_objects.back().members;
        auto& members = static_cast<Value::object_t::Container&>(m_open.back()->get_ref<Value::object_t&>());
        members.reserve(pending.size());
        for (auto& [key, value] : pending)
            members.emplace_back(std::move(key), std::move(value));
        m_objects.pop_back();
        m_open.pop_back();
        return true;
    }
    bool start_array(size_t)
    {
        if (m_skipping) {
            ++m_skip_depth;
            return true;
        }
        m_open.push_back(place(Value(Value::value_t::array)));
        return true;
    }
    bool end_array()
    {
        if (!skipped_close())
            m_open.pop_back();
        return true;
    }

    bool key(Value::string_t& key)
    {
        if (m_skipping)
            return true;
        OpenObject& open = m_objects.back();
        open.members.emplace_back(std::move(key), nullptr);
        const auto earlier = open.keys.admit(open.members);
        if (!earlier)
            return true;
        if (m_repeats == Repeats::Refused) {
            m_error = fmt::format("duplicate field `{}`", excerpt(open.members.back().first));
            return false;
        }
        // The repeat's value is passed over as it is parsed; the first member stays, marked.
        open.members.pop_back();
        open.members[*earlier].second = Value(Value::value_t::discarded);
        m_skipping = true;
        m_skip_depth = 0;
        return true;
    }

    bool parse_error(size_t, const std::string& last_token, const nlohmann::detail::exception& e)
    {
        m_error = without_long_token(e.what(), last_token);
        return false;
    }

    Value take() { return std::move(m_root); }
    std::string take_error() { return std::move(m_error); }

private:
    struct OpenObject {
        Pending members;
        KeyIndex keys;
    };

    // Puts a new value where the parser is: the root, the next array element or the member
    // whose key came last.
    Value* place(Value value)
    {
        if (m_open.empty()) {
            m_root = std::move(value);
            return &m_root;
        }
        Value& container = *m_open.back();
        if (container.is_object()) {
            Value& member = m_objects.back().members.back().second;
            member = std::move(value);
            return &member;
        }
        auto& elements = container.get_ref<Value::array_t&>();
        elements.push_back(std::move(value));
        return &elements.back();
    }

    bool scalar(Value value)
    {
        if (m_skipping) {
            m_skipping = m_skip_depth > 0;
            return true;
        }
        place(std::move(value));
        return true;
    }

    // True when the close belongs to a value being passed over.
    bool skipped_close()
    {
        if (!m_skipping)
            return false;
        m_skipping = --m_skip_depth > 0;
        return true;
    }

    // nlohmann's message quotes the token the lexer stopped in, after "last read: '" or, for a
    // number too large, "number overflow parsing '"; for an unterminated string the token is the
    // whole rest of the text. The quote stands in the message's short head, before the token.
    static std::string without_long_token(std::string message, const std::string& token)
    {
        if (token.size() <= excerpt_bytes)
            return message;
        for (std::string_view lead : { "last read: '", "number overflow parsing '" }) {
            const size_t at = message.find(lead);
            if (at != std::string::npos && message.compare(at + lead.size(), token.size(), token) == 0) {
                message.replace(at + lead.size(), token.size(), excerpt(token));
                break;
            }
        }
        return message;
    }

    Repeats m_repeats;
    Value m_root;
    std::vector<Value*> m_open; // the open containers, innermost last
    std::vector<OpenObject> m_objects; // the open objects' members, innermost last
    bool m_skipping = false;
    size_t m_skip_depth = 0;
    std::string m_error;
};

Result<Value> parse(std::string_view text, Repeats repeats)
{
    // The parser would skip a UTF-8 byte-order mark; JSON text has none, so it is an error.
    if (text.starts_with("\xEF\xBB\xBF"))
        return fail("expected value at line 1 column 1: a byte-order mark is not JSON");
    Builder builder(repeats);
    if (!Value::sax_parse(text.begin(), text.end(), &builder, nlohmann::json::input_format_t::json, true, false))
        return fail(builder.take_error());
    return builder.take();
}

} // namespace

Result<std::string> write_compact(const Value& value) { return dump(value, -1); }

Result<std::string> write_pretty(const Value& value) { return dump(value, 2); }

Result<Value> parse_strict(std::string_view text) { return parse(text, Repeats::Refused); }

Result<Value> parse_records(std::string_view text) { return parse(text, Repeats::Marked); }

std::string excerpt(std::string_view text)
{
    if (text.size() <= excerpt_bytes)
        return std::string(text);
    size_t end = excerpt_bytes;
    // Back to the start of a character: never cut a UTF-8 sequence in two.
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
        --end;
    return fmt::format("{}…", text.substr(0, end));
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

Fields::Fields(const Value& value, std::initializer_list<std::string_view> names, std::string_view what)
    : m_value(value)
    , m_names(names)
    , m_what(what)
{
    if (!value.is_object() && !value.is_array())
        m_fault = Error { fmt::format("invalid type: {}, expected {}", type_name(value), what), {} };
    else if (value.is_array() && value.size() > m_names.size())
        m_fault = Error {
            fmt::format("invalid length {}, expected {} with {} elements", value.size(), what, m_names.size()), {}
        };
}

Result<void> Fields::result()
{
    if (m_fault)
        return fail(std::move(*m_fault));
    if (m_missing)
        return fail(std::move(*m_missing));
    return {};
}

const Value* Fields::find(std::string_view field)
{
    const Value* found = nullptr;
    if (m_value.is_object()) {
        auto it = m_value.find(field);
        if (it == m_value.end())
            return nullptr;
        found = &*it;
    } else {
        auto position = std::find(m_names.begin(), m_names.end(), field);
        const auto index = static_cast<size_t>(position - m_names.begin());
        if (position == m_names.end() || index >= m_value.size())
            return nullptr;
        found = &m_value[index];
    }
    if (found->is_discarded()) {
        m_fault = Error { fmt::format("duplicate field `{}`", field), {} };
        return nullptr;
    }
    return found;
}

Error Fields::missing(std::string_view field) const
{
    if (m_value.is_array())
        return Error {
            fmt::format("invalid length {}, expected {} with {} elements", m_value.size(), m_what, m_names.size()), {}
        };
    return Error { fmt::format("missing field `{}`", field), {} };
}

} // namespace kavel::json
