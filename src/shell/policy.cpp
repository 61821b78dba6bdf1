/*
 * Splits a policy at its semicolons, adds the hashes to one directive and joins the pieces again.
 */
#include "shell/policy.hpp"

#include <optional>
#include <vector>

#include "support/utf8.hpp"

namespace kavel::shell {

namespace {

std::string_view trim(std::string_view text)
{
    const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; };
    while (!text.empty() && space(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && space(text.back()))
        text.remove_suffix(1);
    return text;
}

std::string_view directive_name(std::string_view directive)
{
    // A directive without sources has no space; find_first_of then gives npos and substr returns
    // the whole text.
    const auto end = directive.find_first_of(" \t\n\r\f");
    return directive.substr(0, end);
}

} // namespace

std::string policy_with_hashes(std::string_view policy, std::span<const std::string_view> hashes)
{
    std::vector<std::string> directives;
    // After a trailing semicolon start equals the size, where substr is still valid and gives an
    // empty piece that is dropped.
    for (size_t start = 0; start <= policy.size();) {
        const auto end = policy.find(';', start);
        const auto piece
            = trim(policy.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (!piece.empty())
            directives.emplace_back(piece);
        if (end == std::string_view::npos)
            break;
        start = end + 1;
    }

    // Each hash brings its own leading space, so the string can be appended directly to a
    // directive.
    std::string extra;
    for (const auto hash : hashes) {
        extra += ' ';
        extra += hash;
    }

    std::optional<size_t> script_src;
    std::optional<size_t> default_src;
    for (size_t i = 0; i < directives.size(); ++i) {
        const auto name = directive_name(directives[i]);
        // Only the first occurrence of a directive counts.
        if (equals_ignore_ascii_case(name, "script-src") && !script_src)
            script_src = i;
        if (equals_ignore_ascii_case(name, "default-src") && !default_src)
            default_src = i;
    }
    // With "default-src 'self'" and one hash H, the 11 characters of the name are cut off and
    // "script-src 'self' H" is added; default-src itself stays as it was.
    if (script_src)
        directives[*script_src] += extra;
    else if (default_src)
        directives.push_back(
            "script-src" + directives[*default_src].substr(directive_name(directives[*default_src]).size()) + extra);
    else
        return std::string(policy);

    // Joining tidies the text: "a;;b ;" becomes "a; b".
    std::string out;
    for (const auto& d : directives) {
        if (!out.empty())
            out += "; ";
        out += d;
    }
    return out;
}

} // namespace kavel::shell
