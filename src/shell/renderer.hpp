#pragma once
// Which way WebKit draws the page. Its DMA-BUF renderer hands frames over in buffers of a GPU render
// node; where none is usable (a virtual display, a machine without a GPU or without access to it),
// WebKit only falls back after that renderer has failed, which holds back the first paint by
// seconds. So without a usable render node the program asks WebKit for its other renderer from the
// start. A choice already made in the environment is left as it is.

#include <filesystem>
#include <optional>
#include <string>

namespace kavel::shell {

// True when a render node (renderD*) of `dri` opens for reading and writing and is not the virtual
// GEM device, which cannot render.
bool has_usable_render_node(const std::filesystem::path& dri = "/dev/dri");

// The value to give WEBKIT_DISABLE_DMABUF_RENDERER, or none to leave it alone: "1" without a
// usable render node, unless the variable is already set (`current`).
std::optional<std::string> dmabuf_renderer_setting(bool usable_render_node, const char* current);

// Applies the choice to this process; call before GTK and WebKit start, while no other thread runs.
void choose_renderer();

} // namespace kavel::shell
