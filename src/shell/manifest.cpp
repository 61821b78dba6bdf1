/*
 * Turns JSON text into a Manifest: a strict parse first, then nested readers that each take one
 * object. A reader names its object's keys, collects them through json::Fields and checks the
 * outcome once at the end, so a partly filled struct is never returned. read_manifest passes the
 * smaller readers to the outer fields, and parse_manifest puts the same context on a failure of
 * either stage.
 */
#include "shell/manifest.hpp"

#include <fmt/format.h>

namespace kavel::shell {

namespace {

Result<WindowConfig> read_window(const json::Value& value)
{
    WindowConfig w;
    json::Fields fields(value,
        { "label", "url", "title", "width", "height", "minWidth", "minHeight", "resizable", "closable", "decorations",
            "visible", "focus", "fullscreen", "maximized", "alwaysOnTop", "skipTaskbar" },
        "window");
    fields.required("label", w.label);
    fields.required("url", w.url);
    fields.required("title", w.title);
    fields.required("width", w.width);
    fields.required("height", w.height);
    fields.optional("minWidth", w.min_width);
    fields.optional("minHeight", w.min_height);
    fields.optional("resizable", w.resizable);
    fields.optional("closable", w.closable);
    fields.optional("decorations", w.decorations);
    fields.optional("visible", w.visible);
    fields.optional("focus", w.focus);
    fields.optional("fullscreen", w.fullscreen);
    fields.optional("maximized", w.maximized);
    fields.optional("alwaysOnTop", w.always_on_top);
    fields.optional("skipTaskbar", w.skip_taskbar);
    // The calls above return nothing that is checked, so a missing or mistyped field comes to
    // light only here; w must not be used before this.
    if (auto done = fields.result(); !done)
        return fail(std::move(done.error()));
    return w;
}

// Permission names are taken as plain strings; an unknown one is refused later, by
// Permissions::from_grants.
Result<Grant> read_grant(const json::Value& value)
{
    Grant g;
    json::Fields fields(value, { "identifier", "windows", "local", "remote", "permissions" }, "grant");
    fields.required("identifier", g.identifier);
    fields.required_with("windows", g.windows, json::read_list<std::string>);
    // A grant that sets neither flag keeps the struct's defaults, true and false, and so covers
    // the embedded page only.
    fields.optional("local", g.local);
    fields.optional("remote", g.remote);
    fields.required_with("permissions", g.permissions, json::read_list<std::string>);
    if (auto done = fields.result(); !done)
        return fail(std::move(done.error()));
    return g;
}

Result<std::vector<Grant>> read_grants(const json::Value& value, std::string_view)
{
    if (!value.is_array())
        return fail("invalid type for `grants`: expected an array");
    // One bad grant fails the whole list, so no shortened list gets through. An empty array is
    // valid and gives no grants.
    std::vector<Grant> grants;
    for (const auto& element : value) {
        auto grant = read_grant(element);
        if (!grant)
            return fail(std::move(grant.error()));
        grants.push_back(std::move(*grant));
    }
    return grants;
}

Result<std::string> read_security(const json::Value& value)
{
    std::string csp;
    json::Fields fields(value, { "csp" }, "security");
    fields.required("csp", csp);
    if (auto done = fields.result(); !done)
        return fail(std::move(done.error()));
    return csp;
}

// Holds the nested "bundle" object only while reading; Manifest keeps these three values as
// members of its own.
struct Bundle {
    std::vector<std::string> icons;
    std::string default_window_icon;
    std::vector<std::string> external_bin;
};

Result<Bundle> read_bundle(const json::Value& value)
{
    Bundle b;
    json::Fields fields(value, { "icon", "defaultWindowIcon", "externalBin" }, "bundle");
    fields.optional_with("icon", b.icons, json::read_list<std::string>);
    fields.required("defaultWindowIcon", b.default_window_icon);
    fields.optional_with("externalBin", b.external_bin, json::read_list<std::string>);
    if (auto done = fields.result(); !done)
        return fail(std::move(done.error()));
    return b;
}

// The settings the update facility reads itself, taken whole.
Result<json::Value> take_whole(const json::Value& value) { return value; }

Result<Manifest> read_manifest(const json::Value& root)
{
    Manifest m;
    Bundle bundle;
    json::Fields fields(root,
        { "productName", "version", "identifier", "description", "window", "security", "bundle", "updater", "grants" },
        "manifest");
    fields.required("productName", m.product_name);
    fields.required("version", m.version);
    fields.required("identifier", m.identifier);
    fields.optional("description", m.description);
    fields.required_with("window", m.window, read_window);
    fields.required_with("security", m.csp, read_security);
    fields.required_with("bundle", bundle, read_bundle);
    // The content is not examined here, so a wrong updater setting does not fail the parse; it
    // shows when setup calls read_updater_settings.
    fields.optional_with("updater", m.updater, take_whole);
    // Without this key the list stays empty, and Permissions built from it allows no operation.
    fields.optional_with("grants", m.grants, read_grants);
    if (auto done = fields.result(); !done)
        return fail(std::move(done.error()));
    // Moved only after the check above, when bundle is known to be completely read.
    m.icons = std::move(bundle.icons);
    m.default_window_icon = std::move(bundle.default_window_icon);
    m.external_bin = std::move(bundle.external_bin);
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
