#pragma once
// The start-at-sign-in entry: an XDG autostart file, ~/.config/autostart/<identifier>.desktop
// ($XDG_CONFIG_HOME when set), that starts this program with the given launch arguments.

#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.hpp"

namespace kavel::shell {

struct AutostartEntry {
    std::filesystem::path file; // the .desktop file
    std::string name; // the entry's Name=
    std::string program; // the executable's path
    std::vector<std::string> args;
};

// The entry for this user and the running executable.
AutostartEntry autostart_entry(std::string_view identifier, std::string_view name, std::vector<std::string> args);

Result<void> enable_autostart(const AutostartEntry& entry);
Result<void> disable_autostart(const AutostartEntry& entry); // no entry is no failure
Result<bool> autostart_enabled(const AutostartEntry& entry);

// The Exec= value for a program and its arguments: each quoted where the desktop-entry rules need
// it, then escaped as a desktop-entry string ("%" doubled, "\" doubled).
std::string desktop_exec(std::string_view program, std::span<const std::string> args);

// The whole file.
std::string desktop_file_text(const AutostartEntry& entry);

} // namespace kavel::shell
