/*
 * Picks WebKit's renderer through one environment variable: the render nodes are scanned, the
 * result and the variable's present value give a setting, and that setting goes into the
 * environment.
 */
#include "shell/renderer.hpp"

#include <cstdlib>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

namespace kavel::shell {

namespace {

constexpr const char* dmabuf_variable = "WEBKIT_DISABLE_DMABUF_RENDERER";

bool is_virtual_gem(const std::filesystem::path& node)
{
    std::error_code ec;
    const auto driver = std::filesystem::read_symlink(
        std::filesystem::path("/sys/class/drm") / node.filename() / "device" / "driver", ec);
    // A driver link that cannot be read leaves the node counted as real, so opening it decides.
    return !ec && driver.filename() == "vgem";
}

} // namespace

bool has_usable_render_node(const std::filesystem::path& dri)
{
    // With the error code, a missing folder yields no entries and the answer is false.
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(dri, ec)) {
        const std::string name = entry.path().filename().string();
        if (!name.starts_with("renderD") || is_virtual_gem(entry.path()))
            continue;
        const int fd = ::open(entry.path().c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0)
            continue;
        ::close(fd);
        return true;
    }
    return false;
}

std::optional<std::string> dmabuf_renderer_setting(bool usable_render_node, const char* current)
{
    // Only a null pointer means unset: an empty value also counts as a choice and stays.
    if (current || usable_render_node)
        return std::nullopt;
    return "1";
}

void choose_renderer()
{
    if (auto setting = dmabuf_renderer_setting(has_usable_render_node(), std::getenv(dmabuf_variable)))
        ::setenv(dmabuf_variable, setting->c_str(), 0);
}

} // namespace kavel::shell
