#include "shell/autostart.hpp"

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <system_error>

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <fmt/format.h>

namespace kavel::shell {

namespace fs = std::filesystem;

namespace {

fs::path config_home()
{
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg && fs::path(xdg).is_absolute())
        return xdg;
    if (const char* home = std::getenv("HOME"); home && *home)
        return fs::path(home) / ".config";
    if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir)
        return fs::path(pw->pw_dir) / ".config";
    return fs::path(".config");
}

// The path the entry starts: the installation's stable path when this executable is an installed
// version (<root>/versions/<version>/<name>, beside <root>/current), since that folder goes with the
// next update; else this executable.
std::string running_executable()
{
    std::error_code ec;
    auto path = fs::read_symlink("/proc/self/exe", ec);
    if (ec)
        return {};
    const fs::path version_dir = path.parent_path();
    if (version_dir.parent_path().filename() == "versions") {
        const fs::path stable = version_dir.parent_path().parent_path() / "current" / path.filename();
        if (fs::exists(stable, ec))
            return stable.string();
    }
    return path.string();
}

// One argument as the Exec key's own rules want it: in double quotes when it holds a reserved
// character, with ", `, $ and \ escaped inside the quotes.
std::string quote_arg(std::string_view arg)
{
    constexpr std::string_view reserved = " \t\n\"'\\><~|&;$*?#()`";
    if (!arg.empty() && arg.find_first_of(reserved) == std::string_view::npos)
        return std::string(arg);
    std::string out = "\"";
    for (char c : arg) {
        if (c == '"' || c == '`' || c == '$' || c == '\\')
            out += '\\';
        out += c;
    }
    out += '"';
    return out;
}

Error io_context(int errnum, std::string context) { return io_error(errnum).with_context(std::move(context)); }

} // namespace

AutostartEntry autostart_entry(std::string_view identifier, std::string_view name, std::vector<std::string> args)
{
    return AutostartEntry { config_home() / "autostart" / (std::string(identifier) + ".desktop"), std::string(name),
        running_executable(), std::move(args) };
}

std::string desktop_exec(std::string_view program, std::span<const std::string> args)
{
    std::string line = quote_arg(program);
    for (const auto& arg : args) {
        line += ' ';
        line += quote_arg(arg);
    }
    std::string out;
    for (char c : line) {
        if (c == '%')
            out += "%%";
        else if (c == '\\')
            out += "\\\\";
        else if (c == '\n')
            out += "\\n";
        else
            out += c;
    }
    return out;
}

std::string desktop_file_text(const AutostartEntry& entry)
{
    return fmt::format("[Desktop Entry]\nType=Application\nVersion=1.0\nName={}\nExec={}\nTerminal=false\n"
                       "X-GNOME-Autostart-enabled=true\n",
        entry.name, desktop_exec(entry.program, entry.args));
}

Result<void> enable_autostart(const AutostartEntry& entry)
{
    std::error_code ec;
    const fs::path folder = entry.file.parent_path();
    fs::create_directories(folder, ec);
    if (ec)
        return fail(io_context(ec.value(), fmt::format("create {}", folder.string())));
    // Written beside the entry and moved over it, so a half-written entry never starts anything.
    const fs::path temporary = entry.file.string() + ".tmp";
    const std::string text = desktop_file_text(entry);
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return fail(io_context(errno, fmt::format("write {}", entry.file.string())));
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            const int err = errno;
            ::close(fd);
            ::unlink(temporary.c_str());
            return fail(io_context(err, fmt::format("write {}", entry.file.string())));
        }
        done += static_cast<size_t>(n);
    }
    ::close(fd);
    if (::rename(temporary.c_str(), entry.file.c_str()) != 0) {
        const int err = errno;
        ::unlink(temporary.c_str());
        return fail(io_context(err, fmt::format("write {}", entry.file.string())));
    }
    return {};
}

Result<void> disable_autostart(const AutostartEntry& entry)
{
    if (::unlink(entry.file.c_str()) != 0 && errno != ENOENT)
        return fail(io_context(errno, fmt::format("remove {}", entry.file.string())));
    return {};
}

Result<bool> autostart_enabled(const AutostartEntry& entry)
{
    std::error_code ec;
    const bool exists = fs::is_regular_file(entry.file, ec);
    if (ec && ec != std::errc::no_such_file_or_directory)
        return fail(io_context(ec.value(), fmt::format("read {}", entry.file.string())));
    return exists;
}

} // namespace kavel::shell
