#include "shell/assets.hpp"

#include <array>
#include <utility>

#include <brotli/decode.h>
#include <fmt/format.h>

#include "shell/asset_hash.hpp"

namespace kavel::shell {

const Asset* AssetTable::find(std::string_view path) const
{
    if (assets.empty() || seeds.empty())
        return nullptr;
    const uint64_t bucket = asset_hash(path, 0) % seeds.size();
    const uint64_t slot = asset_hash(path, seeds[bucket]) % assets.size();
    const Asset& candidate = assets[slot];
    return candidate.path == path ? &candidate : nullptr;
}

Result<std::string> decompress(const Asset& asset)
{
    std::string out(asset.size, '\0');
    size_t out_size = out.size();
    const auto status = BrotliDecoderDecompress(asset.compressed.size(),
        reinterpret_cast<const uint8_t*>(asset.compressed.data()), &out_size, reinterpret_cast<uint8_t*>(out.data()));
    if (status != BROTLI_DECODER_RESULT_SUCCESS || out_size != asset.size)
        return fail(fmt::format("the embedded file {} cannot be decompressed", asset.path));
    return out;
}

std::string_view media_type(std::string_view path)
{
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 16> types { {
        { ".html", "text/html" },
        { ".js", "text/javascript" },
        { ".mjs", "text/javascript" },
        { ".css", "text/css" },
        { ".json", "application/json" },
        { ".svg", "image/svg+xml" },
        { ".png", "image/png" },
        { ".jpg", "image/jpeg" },
        { ".webp", "image/webp" },
        { ".ico", "image/x-icon" },
        { ".woff2", "font/woff2" },
        { ".woff", "font/woff" },
        { ".ttf", "font/ttf" },
        { ".txt", "text/plain" },
        { ".wasm", "application/wasm" },
        { ".map", "application/json" },
    } };
    const auto slash = path.rfind('/');
    const auto dot = path.rfind('.');
    if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
        const auto ext = path.substr(dot);
        for (const auto& [suffix, type] : types)
            if (suffix == ext)
                return type;
    }
    return "application/octet-stream";
}

} // namespace kavel::shell
