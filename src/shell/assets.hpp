#pragma once
// The page files compiled into the program: a read-only table of brotli-compressed files with a
// minimal perfect-hash index by path, and the content-security-policy hashes of the page's scripts.
// The table is generated at build time (tools/embed.cpp).

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "support/error.hpp"

namespace kavel::shell {

struct Asset {
    std::string_view path; // begins with "/"
    std::string_view compressed; // brotli (RFC 7932)
    uint64_t size = 0; // of the original bytes
};

struct AssetTable {
    std::span<const Asset> assets; // in index order: slot i holds the path that hashes to i
    std::span<const uint32_t> seeds; // one per bucket of the index
    std::span<const std::string_view> script_hashes; // "'sha256-…'", one per script file and inline script

    // The file with exactly this path, or null.
    const Asset* find(std::string_view path) const;
};

// The original bytes of a file of the table.
Result<std::string> decompress(const Asset& asset);

// The media type the page is served with, by the path's extension.
std::string_view media_type(std::string_view path);

// The program's own page: the page's build output, or the placeholder until the page exists.
const AssetTable& embedded_page();

} // namespace kavel::shell
