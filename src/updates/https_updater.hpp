#pragma once
// The program's update facility: fetches the update manifest over HTTPS, downloads the installer,
// verifies its minisign signature against the configured key, and runs it.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/json.hpp"
#include "updates/update_facility.hpp"

namespace kavel {

// The "updater" settings of the application manifest.
struct UpdaterSettings {
    std::vector<std::string> endpoints; // HTTPS URLs of the update manifest, tried in order
    std::string pubkey; // base64 of a minisign public key file
    std::string install_mode = "passive"; // the installer shows progress only and asks nothing
};

// Reads the manifest's "updater" object: "endpoints" (a list of texts), "pubkey" (a text) and
// "windows" with "installMode" (a text). Missing keys or other types make it unreadable.
Result<UpdaterSettings> read_updater_settings(const json::Value& updater);

// The bounds of an installer's download: its size, and the whole time it may take (a server that
// trickles keeps the update "installing" no longer than this).
inline constexpr size_t installer_size_limit = 256 * 1024 * 1024;
inline constexpr std::chrono::milliseconds installer_download_timeout { 15 * 60 * 1000 };

// What the facility knows of the program it updates.
struct UpdaterEnvironment {
    std::string current_version; // the running version (a semantic version)
    std::vector<std::string> platform_keys; // empty: this build's keys
    std::string extra_root_pem; // a root trusted beside the built-in list (tests only)
    std::filesystem::path program; // handed to the installer; empty: this executable
    size_t download_limit = installer_size_limit;
    std::chrono::milliseconds download_timeout = installer_download_timeout;
};

// "Tovrin-Kavel-Connect-Updater/{version}": the User-Agent of the facility's requests.
std::string updater_user_agent(std::string_view version);

std::shared_ptr<UpdateFacility> make_update_facility(UpdaterSettings settings, UpdaterEnvironment environment);

} // namespace kavel
