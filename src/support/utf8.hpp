#pragma once
// UTF-8 helpers for text that comes from outside (sockets, child processes): lenient decoding and
// the white-space rules of Unicode.

#include <string>
#include <string_view>
#include <vector>

namespace kavel {

// True when every byte is below 0x80 (checked eight at a time).
bool is_ascii(std::string_view bytes);

// True when the bytes are well-formed UTF-8 (no overlongs, no surrogates, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// The bytes as UTF-8, each maximal invalid subpart replaced by U+FFFD (the usual lossy decoding).
std::string lossy_utf8(std::string_view bytes);

// The text without Unicode white space at either end. Expects valid UTF-8.
std::string_view trim_whitespace(std::string_view text);

// The pieces of the text between runs of Unicode white space; no empty pieces. Expects valid UTF-8.
std::vector<std::string_view> split_whitespace(std::string_view text);

// An ASCII letter in the other case; every other byte unchanged.
constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
constexpr char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// ASCII letters lower-cased, every other byte unchanged.
std::string ascii_lower(std::string_view text);

// Equal when the texts differ at most in the case of ASCII letters.
bool equals_ignore_ascii_case(std::string_view a, std::string_view b);

} // namespace kavel
