#include "shell/manifest.hpp"

#include <fmt/format.h>

namespace kavel::shell {

namespace {

template <class T>
Result<std::vector<T>> read_list(const json::Value& value, std::string_view what)
{
    if (!value.is_array())
        return fail(fmt::format("invalid type: {}, expected an array for `{}`", json::type_name(value), what));
    std::vector<T> out;
    for (const auto& element : value) {
        auto item = json::read_as<T>(element, what);
        if (!item)
            return fail(std::move(item.error()));
        out.push_back(std::move(*item));
    }
    return out;
}

Result<WindowConfig> read_window(const json::Value& value)
{
    auto r = json::Record::open(value,
        { "label", "url", "title", "width", "height", "minWidth", "minHeight", "resizable", "closable", "decorations",
            "visible", "focus", "fullscreen", "maximized", "alwaysOnTop", "skipTaskbar" },
        "window");
    if (!r)
        return fail(std::move(r.error()));
    auto label = r->required<std::string>("label");
    if (!label)
        return fail(std::move(label.error()));
    auto url = r->required<std::string>("url");
    if (!url)
        return fail(std::move(url.error()));
    auto title = r->required<std::string>("title");
    if (!title)
        return fail(std::move(title.error()));
    auto width = r->required<int>("width");
    if (!width)
        return fail(std::move(width.error()));
    auto height = r->required<int>("height");
    if (!height)
        return fail(std::move(height.error()));
    auto min_width = r->optional<int>("minWidth", 0);
    if (!min_width)
        return fail(std::move(min_width.error()));
    auto min_height = r->optional<int>("minHeight", 0);
    if (!min_height)
        return fail(std::move(min_height.error()));
    auto resizable = r->optional<bool>("resizable", true);
    if (!resizable)
        return fail(std::move(resizable.error()));
    auto closable = r->optional<bool>("closable", true);
    if (!closable)
        return fail(std::move(closable.error()));
    auto decorations = r->optional<bool>("decorations", true);
    if (!decorations)
        return fail(std::move(decorations.error()));
    auto visible = r->optional<bool>("visible", true);
    if (!visible)
        return fail(std::move(visible.error()));
    auto focus = r->optional<bool>("focus", true);
    if (!focus)
        return fail(std::move(focus.error()));
    auto fullscreen = r->optional<bool>("fullscreen", false);
    if (!fullscreen)
        return fail(std::move(fullscreen.error()));
    auto maximized = r->optional<bool>("maximized", false);
    if (!maximized)
        return fail(std::move(maximized.error()));
    auto always_on_top = r->optional<bool>("alwaysOnTop", false);
    if (!always_on_top)
        return fail(std::move(always_on_top.error()));
    auto skip_taskbar = r->optional<bool>("skipTaskbar", false);
    if (!skip_taskbar)
        return fail(std::move(skip_taskbar.error()));
    return WindowConfig { *label, *url, *title, *width, *height, *min_width, *min_height, *resizable, *closable,
        *decorations, *visible, *focus, *fullscreen, *maximized, *always_on_top, *skip_taskbar };
}

Result<Grant> read_grant(const json::Value& value)
{
    auto r = json::Record::open(value, { "identifier", "windows", "local", "remote", "permissions" }, "grant");
    if (!r)
        return fail(std::move(r.error()));
    auto identifier = r->required<std::string>("identifier");
    if (!identifier)
        return fail(std::move(identifier.error()));
    const json::Value* windows = r->find("windows");
    const json::Value* permissions = r->find("permissions");
    if (!windows || !permissions)
        return fail("missing field `windows` or `permissions` in a grant");
    auto window_list = read_list<std::string>(*windows, "windows");
    if (!window_list)
        return fail(std::move(window_list.error()));
    auto permission_list = read_list<std::string>(*permissions, "permissions");
    if (!permission_list)
        return fail(std::move(permission_list.error()));
    auto local = r->optional<bool>("local", true);
    if (!local)
        return fail(std::move(local.error()));
    auto remote = r->optional<bool>("remote", false);
    if (!remote)
        return fail(std::move(remote.error()));
    return Grant { *identifier, *window_list, *local, *remote, *permission_list };
}

Result<Manifest> read_manifest(const json::Value& root)
{
    auto r = json::Record::open(root,
        { "productName", "version", "identifier", "description", "window", "security", "bundle", "updater", "grants" },
        "manifest");
    if (!r)
        return fail(std::move(r.error()));
    Manifest m;
    auto product_name = r->required<std::string>("productName");
    if (!product_name)
        return fail(std::move(product_name.error()));
    auto version = r->required<std::string>("version");
    if (!version)
        return fail(std::move(version.error()));
    auto identifier = r->required<std::string>("identifier");
    if (!identifier)
        return fail(std::move(identifier.error()));
    auto description = r->optional<std::string>("description", "");
    if (!description)
        return fail(std::move(description.error()));
    m.product_name = *product_name;
    m.version = *version;
    m.identifier = *identifier;
    m.description = *description;

    const json::Value* window = r->find("window");
    if (!window)
        return fail("missing field `window`");
    auto w = read_window(*window);
    if (!w)
        return fail(std::move(w.error()));
    m.window = std::move(*w);

    const json::Value* security = r->find("security");
    if (!security)
        return fail("missing field `security`");
    auto sec = json::Record::open(*security, { "csp" }, "security");
    if (!sec)
        return fail(std::move(sec.error()));
    auto csp = sec->required<std::string>("csp");
    if (!csp)
        return fail(std::move(csp.error()));
    m.csp = *csp;

    const json::Value* bundle = r->find("bundle");
    if (!bundle)
        return fail("missing field `bundle`");
    auto b = json::Record::open(*bundle, { "icon", "defaultWindowIcon", "externalBin" }, "bundle");
    if (!b)
        return fail(std::move(b.error()));
    if (const json::Value* icons = b->find("icon")) {
        auto list = read_list<std::string>(*icons, "icon");
        if (!list)
            return fail(std::move(list.error()));
        m.icons = std::move(*list);
    }
    auto default_icon = b->required<std::string>("defaultWindowIcon");
    if (!default_icon)
        return fail(std::move(default_icon.error()));
    m.default_window_icon = *default_icon;
    if (const json::Value* bins = b->find("externalBin")) {
        auto list = read_list<std::string>(*bins, "externalBin");
        if (!list)
            return fail(std::move(list.error()));
        m.external_bin = std::move(*list);
    }

    if (const json::Value* updater = r->find("updater"))
        m.updater = *updater;
    if (const json::Value* grants = r->find("grants")) {
        if (!grants->is_array())
            return fail("invalid type for `grants`: expected an array");
        for (const auto& g : *grants) {
            auto grant = read_grant(g);
            if (!grant)
                return fail(std::move(grant.error()));
            m.grants.push_back(std::move(*grant));
        }
    }
    return m;
}

} // namespace

Result<Manifest> parse_manifest(std::string_view text)
{
    auto root = json::parse_strict(text);
    if (!root)
        return fail(std::move(root.error()).with_context("read the manifest"));
    auto manifest = read_manifest(*root);
    if (!manifest)
        return fail(std::move(manifest.error()).with_context("read the manifest"));
    return manifest;
}

} // namespace kavel::shell
