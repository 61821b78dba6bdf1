#include "relay/pairing.hpp"

#include "support/utf8.hpp"

namespace kavel {

namespace {

constexpr std::string_view code_alphabet = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";

bool is_ascii_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

} // namespace

std::optional<std::string> normalize_code(std::string_view typed)
{
    // Bytes of multi-byte UTF-8 sequences are all above 0x7F, so dropping byte by byte drops
    // whole non-ASCII characters.
    std::string kept;
    for (char c : typed) {
        if (is_ascii_alnum(c))
            kept.push_back(ascii_upper(c));
    }

    std::string_view body = kept;
    if (body.size() == 14 && body.starts_with("TR"))
        body.remove_prefix(2);
    else if (body.size() != 12)
        return std::nullopt;

    for (char c : body) {
        if (code_alphabet.find(c) == std::string_view::npos)
            return std::nullopt;
    }
    std::string canonical = "TR-";
    canonical.append(body.substr(0, 4)).append("-").append(body.substr(4, 4)).append("-").append(body.substr(8, 4));
    return canonical;
}

} // namespace kavel
