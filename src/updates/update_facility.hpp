#pragma once
// The update facility as the update routine sees it: obtain an updater, check for a newer release,
// download it (its signature verified), install it, and restart the program. Every call blocks;
// the routine runs them on the blocking pool. Errors are used through their text only.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "support/error.hpp"
#include "support/time.hpp"

namespace kavel {

// A newer release that a check found.
struct UpdateRelease {
    std::string version;
    std::optional<std::string> notes;
    std::optional<UtcTime> pub_date;
    std::string url;
    std::string signature; // base64 of its minisign signature file
};

class Updater {
public:
    virtual ~Updater() = default;
    // A release newer than the running version, nothing when there is none, or an error.
    virtual Result<std::optional<UpdateRelease>> check() = 0;
    // The installer, written to a file only this user can reach, once its signature has verified
    // against the trusted key there.
    virtual Result<std::filesystem::path> download(const UpdateRelease& release) = 0;
    // Starts the installer and ends the process with status 0; returns only with an error
    // (a test facility may return success, and the routine then calls restart).
    virtual Result<void> install(const std::filesystem::path& installer) = 0;
};

class UpdateFacility {
public:
    virtual ~UpdateFacility() = default;
    // Fails when the facility's configuration is unusable.
    virtual Result<std::unique_ptr<Updater>> updater() = 0;
    // Starts the program again and ends this process; never returns.
    [[noreturn]] virtual void restart() = 0;
};

} // namespace kavel
