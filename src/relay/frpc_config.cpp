#include "relay/frpc_config.hpp"

#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <toml++/toml.h>

namespace kavel {

std::string refused_config_message(std::string_view directive)
{
    return fmt::format(
        "Tovrin Kavel sent a tunnel configuration that reaches beyond the tunnel ({}). It was not used.", directive);
}

namespace {

// A key as frpc matches it against its field names: ASCII letters without case, and the three
// letters outside ASCII whose case folding reaches an ASCII letter (long s, dotless i, Kelvin sign).
std::string folded(std::string_view key)
{
    std::string out;
    for (size_t i = 0; i < key.size(); ++i) {
        const auto c = static_cast<unsigned char>(key[i]);
        if (c < 0x80) {
            out.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
        } else if (key.substr(i, 2) == "\xC5\xBF") {
            out.push_back('s');
            ++i;
        } else if (key.substr(i, 2) == "\xC4\xB1") {
            out.push_back('i');
            ++i;
        } else if (key.substr(i, 3) == "\xE2\x84\xAA") {
            out.push_back('k');
            i += 2;
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    return out;
}

// The first member of `table` whose key folds to `name`, with its key as written.
std::optional<std::pair<std::string, const toml::node*>> member(const toml::table& table, std::string_view name)
{
    for (const auto& [key, node] : table)
        if (folded(key.str()) == name)
            return std::pair { std::string(key.str()), &node };
    return std::nullopt;
}

// The path as written of a member reached by folded names, each level but the last a table. Every
// spelling of a name counts, not only the first.
std::optional<std::string> find_path(
    const toml::table& table, std::span<const std::string_view> path, const std::string& prefix = {})
{
    for (const auto& [key, node] : table) {
        if (folded(key.str()) != path.front())
            continue;
        const std::string written = prefix.empty() ? std::string(key.str()) : prefix + "." + std::string(key.str());
        if (path.size() == 1)
            return written;
        if (const auto* inner = node.as_table())
            if (auto deeper = find_path(*inner, path.subspan(1), written))
                return deeper;
    }
    return std::nullopt;
}

// An address of this PC alone: 127.0.0.0/8 in dotted decimal, ::1, or the name localhost (or none:
// frpc's visitors listen on 127.0.0.1 by default).
bool is_loopback_address(std::string_view address)
{
    if (address.empty() || folded(address) == "localhost" || address == "::1")
        return true;
    int parts = 0;
    unsigned first = 0;
    for (size_t i = 0;;) {
        size_t j = i;
        unsigned value = 0;
        while (j < address.size() && j - i < 3 && address[j] >= '0' && address[j] <= '9')
            value = value * 10 + static_cast<unsigned>(address[j++] - '0');
        if (j == i || value > 255)
            return false;
        if (parts++ == 0)
            first = value;
        if (j == address.size())
            return parts == 4 && first == 127;
        if (address[j] != '.' || parts == 4)
            return false;
        i = j + 1;
    }
}

// frpc reads a text with a [common] section as its legacy INI form, whatever TOML makes of it.
bool has_legacy_section(std::string_view text)
{
    while (!text.empty()) {
        const size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view {} : text.substr(end + 1);
        const size_t open = line.find_first_not_of(" \t\r");
        if (open == std::string_view::npos || line[open] != '[')
            continue;
        std::string inner;
        for (char c : line.substr(open))
            if (c != '[' && c != ']' && c != ' ' && c != '\t' && c != '\r')
                inner.push_back(c);
            else if (c == ']')
                break;
        if (folded(inner) == "common")
            return true;
    }
    return false;
}

std::optional<std::string> refused_directive(const toml::table& root, TunnelSide side)
{
    // Directives that act on this PC, whichever side the configuration is for.
    using Path = std::vector<std::string_view>;
    static const std::vector<Path> anywhere {
        { "webserver" }, // the admin web server, its assets and pprof
        { "log", "to" }, // a log file anywhere
        { "includes" }, // further configuration files
        { "store" }, // a file that frpc writes
        { "virtualnet" }, // a network device
        { "featuregates" }, // what turns the virtual network on
        { "auth", "tokensource" }, // a token read from a file or a command
        { "auth", "oidc", "tokensource" },
        { "auth", "oidc", "trustedcafile" }, // files of this PC
        { "transport", "tls", "certfile" },
        { "transport", "tls", "keyfile" },
        { "transport", "tls", "trustedcafile" },
    };
    for (const Path& path : anywhere)
        if (auto found = find_path(root, path))
            return found;

    for (const auto& [key, node] : root) {
        const std::string name = folded(key.str());
        if (name != "proxies" && name != "visitors")
            continue;
        const std::string written(key.str());
        // A client PC only ever reaches a share; a proxy would expose one of its own ports.
        if (name == "proxies" && side == TunnelSide::Client)
            return written;
        const auto* list = node.as_array();
        if (!list)
            continue;
        for (size_t i = 0; i < list->size(); ++i) {
            const auto* entry = list->get(i)->as_table();
            if (!entry)
                continue;
            const std::string at = fmt::format("{}[{}]", written, i);
            if (auto plugin = member(*entry, "plugin"))
                return at + "." + plugin->first;
            if (name != "visitors")
                continue;
            // A visitor is the local end of the tunnel: on this PC alone.
            for (const auto& [field, value] : *entry) {
                if (folded(field.str()) != "bindaddr")
                    continue;
                const auto address = value.value<std::string>();
                if (!address || !is_loopback_address(*address))
                    return fmt::format("{}.{} = {}", at, field.str(), address ? "\"" + *address + "\"" : "?");
            }
        }
    }
    return std::nullopt;
}

} // namespace

Result<void> check_frpc_config(std::string_view config, TunnelSide side)
{
    // frpc fills template actions from the environment before anything else, so they could write any
    // directive; none is needed in a configuration from the relay.
    if (config.find("{{") != std::string_view::npos)
        return fail(refused_config_message("a template action {{ }}"));
    if (has_legacy_section(config))
        return fail(refused_config_message("a [common] section"));
    toml::table root;
    try {
        root = toml::parse(config);
    } catch (const toml::parse_error&) {
        return {};
    }
    if (auto directive = refused_directive(root, side))
        return fail(refused_config_message(*directive));
    return {};
}

} // namespace kavel
