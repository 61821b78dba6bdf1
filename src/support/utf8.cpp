#include "support/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace kavel {

namespace {

// Length of the well-formed sequence that starts at `i`, or 0 with `bad` set to the length of the
// maximal subpart of an ill-formed one (at least 1).
size_t sequence_at(std::string_view s, size_t i, size_t& bad)
{
    const auto byte = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
    const uint8_t b0 = byte(i);
    if (b0 < 0x80)
        return 1;
    size_t need = 0;
    uint8_t lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2;
        if (b0 == 0xE0)
            lo = 0xA0;
        else if (b0 == 0xED)
            hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3;
        if (b0 == 0xF0)
            lo = 0x90;
        else if (b0 == 0xF4)
            hi = 0x8F;
    } else {
        bad = 1;
        return 0;
    }
    for (size_t k = 1; k <= need; ++k) {
        if (i + k >= s.size()) {
            bad = k;
            return 0;
        }
        const uint8_t b = byte(i + k);
        const uint8_t l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
        if (b < l || b > h) {
            bad = k;
            return 0;
        }
    }
    return need + 1;
}

char32_t decode_at(std::string_view s, size_t i, size_t len)
{
    const auto b = [&](size_t k) { return static_cast<char32_t>(static_cast<uint8_t>(s[i + k])); };
    switch (len) {
    case 1:
        return b(0);
    case 2:
        return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    case 3:
        return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    default:
        return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
    }
}

bool is_white_space(char32_t c)
{
    switch (c) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
        return true;
    default:
        return c >= 0x2000 && c <= 0x200A;
    }
}

// Length of the valid sequence at `i` (1 for a stray byte, so that callers always move on).
size_t step_at(std::string_view s, size_t i)
{
    size_t bad = 0;
    const size_t len = sequence_at(s, i, bad);
    return len ? len : bad;
}

bool white_at(std::string_view s, size_t i, size_t len)
{
    size_t bad = 0;
    return sequence_at(s, i, bad) == len && is_white_space(decode_at(s, i, len));
}

} // namespace

bool is_ascii(std::string_view bytes)
{
    uint64_t high = 0;
    size_t i = 0;
    for (; i + 8 <= bytes.size(); i += 8) {
        uint64_t word;
        std::memcpy(&word, bytes.data() + i, 8);
        high |= word;
    }
    for (; i < bytes.size(); ++i)
        high |= static_cast<uint8_t>(bytes[i]);
    return (high & 0x8080'8080'8080'8080ull) == 0;
}

bool is_valid_utf8(std::string_view bytes)
{
    for (size_t i = 0; i < bytes.size();) {
        size_t bad = 0;
        const size_t len = sequence_at(bytes, i, bad);
        if (!len)
            return false;
        i += len;
    }
    return true;
}

std::string lossy_utf8(std::string_view bytes)
{
    std::string out;
    out.reserve(bytes.size());
    for (size_t i = 0; i < bytes.size();) {
        size_t bad = 0;
        const size_t len = sequence_at(bytes, i, bad);
        if (len) {
            out.append(bytes.substr(i, len));
            i += len;
        } else {
            out.append("\xEF\xBF\xBD");
            i += bad;
        }
    }
    return out;
}

std::string_view trim_whitespace(std::string_view text)
{
    size_t begin = 0;
    while (begin < text.size()) {
        const size_t len = step_at(text, begin);
        if (!white_at(text, begin, len))
            break;
        begin += len;
    }
    size_t end = begin;
    for (size_t i = begin; i < text.size();) {
        const size_t len = step_at(text, i);
        if (!white_at(text, i, len))
            end = i + len;
        i += len;
    }
    return text.substr(begin, end - begin);
}

std::vector<std::string_view> split_whitespace(std::string_view text)
{
    std::vector<std::string_view> pieces;
    size_t start = std::string_view::npos;
    for (size_t i = 0; i < text.size();) {
        const size_t len = step_at(text, i);
        if (white_at(text, i, len)) {
            if (start != std::string_view::npos)
                pieces.push_back(text.substr(start, i - start));
            start = std::string_view::npos;
        } else if (start == std::string_view::npos) {
            start = i;
        }
        i += len;
    }
    if (start != std::string_view::npos)
        pieces.push_back(text.substr(start));
    return pieces;
}

std::string ascii_lower(std::string_view text)
{
    std::string out(text);
    for (char& c : out)
        c = ascii_lower(c);
    return out;
}

bool equals_ignore_ascii_case(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (ascii_lower(a[i]) != ascii_lower(b[i]))
            return false;
    return true;
}

} // namespace kavel
