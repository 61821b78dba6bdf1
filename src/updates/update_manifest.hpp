#pragma once
// The update manifest that the release server answers: the release's "version", optional "notes"
// and "pub_date", and the installer's "url" and minisign "signature", either once for every
// platform or per platform key under "platforms".

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.hpp"
#include "support/time.hpp"

namespace kavel {

struct UpdateManifest {
    std::string version;
    std::optional<std::string> notes;
    std::optional<UtcTime> pub_date;
    std::string url;
    std::string signature; // base64 of the installer's minisign signature file
};

// The platform keys this build looks for under "platforms", most specific first: on Linux
// "linux-x86_64"; on Windows "windows-x86_64-{installer kind}" when the kind is known, then
// "windows-x86_64".
std::vector<std::string> platform_keys(
    std::string_view os, std::string_view arch, std::optional<std::string_view> installer_kind);
std::vector<std::string> this_platform_keys();

// Reads a manifest body; for "platforms" the first of `keys` present wins.
Result<UpdateManifest> read_update_manifest(std::string_view body, std::span<const std::string> keys);

} // namespace kavel
