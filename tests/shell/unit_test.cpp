// The shell's pieces that need no display: the embedded tables, the served policy, the manifest,
// the grants and the start-at-sign-in entry.

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include <unistd.h>

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include "platform/platform.hpp"
#include "shell/assets.hpp"
#include "shell/autostart.hpp"
#include "shell/context.hpp"
#include "shell/manifest.hpp"
#include "shell/permissions.hpp"
#include "shell/policy.hpp"
#include "shell/renderer.hpp"
#include "shell/single_instance.hpp"

namespace kavel::test {
const shell::AssetTable& probe_page();
}

namespace kavel::shell {
std::string_view embedded_default_icon();
}

namespace {

namespace fs = std::filesystem;
using namespace kavel;
using namespace kavel::shell;

std::string read_file(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

std::string csp_hash(std::string_view text)
{
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
    unsigned char encoded[64] = {};
    EVP_EncodeBlock(encoded, digest, SHA256_DIGEST_LENGTH);
    return "'sha256-" + std::string(reinterpret_cast<char*>(encoded)) + "'";
}

struct TableCase {
    const char* name;
    const AssetTable& table;
    fs::path folder;
};

std::vector<TableCase> tables()
{
    return { { "program page", embedded_page(), KAVEL_PAGE_DIR },
        { "probe page", kavel::test::probe_page(), KAVEL_PROBE_PAGE_DIR } };
}

TEST(EmbeddedTable, EveryFileDecompressesToItsSourceBytes)
{
    for (const auto& c : tables()) {
        SCOPED_TRACE(c.name);
        size_t count = 0;
        for (const auto& entry : fs::recursive_directory_iterator(c.folder)) {
            if (!entry.is_regular_file())
                continue;
            ++count;
            const std::string path = "/" + fs::relative(entry.path(), c.folder).generic_string();
            const Asset* asset = c.table.find(path);
            ASSERT_NE(asset, nullptr) << path;
            EXPECT_EQ(asset->path, path);
            EXPECT_LT(asset->compressed.size(), asset->size + 64) << path;
            auto bytes = decompress(*asset);
            ASSERT_TRUE(bytes) << path;
            EXPECT_EQ(*bytes, read_file(entry.path())) << path;
        }
        EXPECT_EQ(c.table.assets.size(), count);
        EXPECT_NE(c.table.find("/index.html"), nullptr);
    }
}

TEST(EmbeddedTable, MissingPathsFailCleanly)
{
    const AssetTable& table = kavel::test::probe_page();
    for (const char* path : { "/missing.js", "", "/", "index.html", "/INDEX.HTML", "/index.html/", "/index.htm",
             "//index.html", "/app.js/", "app.js" }) {
        SCOPED_TRACE(path);
        EXPECT_EQ(table.find(path), nullptr);
    }
    EXPECT_EQ(AssetTable {}.find("/index.html"), nullptr);

    // A damaged entry is refused, not served half.
    const Asset* real = table.find("/app.js");
    ASSERT_NE(real, nullptr);
    const std::string damaged(real->compressed.substr(0, real->compressed.size() / 2));
    Asset broken { real->path, damaged, real->size };
    auto bytes = decompress(broken);
    ASSERT_FALSE(bytes);
    EXPECT_EQ(bytes.error().text(), "the embedded file /app.js cannot be decompressed");
    Asset wrong_size { real->path, real->compressed, real->size + 1 };
    EXPECT_FALSE(decompress(wrong_size));
}

TEST(EmbeddedTable, RecordsTheHashOfEveryScriptFileAndInlineScript)
{
    const AssetTable& table = kavel::test::probe_page();
    const std::string html = read_file(fs::path(KAVEL_PROBE_PAGE_DIR) / "index.html");
    const auto open = html.find("<script>") + 8;
    const std::string inline_script = html.substr(open, html.find("</script>") - open);
    const std::set<std::string> expected { csp_hash(read_file(fs::path(KAVEL_PROBE_PAGE_DIR) / "app.js")),
        csp_hash(inline_script) };
    std::set<std::string> recorded(table.script_hashes.begin(), table.script_hashes.end());
    EXPECT_EQ(recorded, expected);
    for (const auto& hash : recorded)
        EXPECT_EQ(hash.size(), 53u) << hash;

    // The program's page: one hash per script file at least, and the inline scripts of index.html.
    std::set<std::string> program(embedded_page().script_hashes.begin(), embedded_page().script_hashes.end());
    for (const auto& entry : fs::recursive_directory_iterator(KAVEL_PAGE_DIR)) {
        if (entry.is_regular_file() && entry.path().extension() == ".js") {
            EXPECT_TRUE(program.contains(csp_hash(read_file(entry.path())))) << entry.path();
        }
    }
}

TEST(EmbeddedTable, MediaTypes)
{
    const std::pair<const char*, const char*> cases[] = {
        { "/index.html", "text/html" },
        { "/_app/immutable/entry/start.B1.js", "text/javascript" },
        { "/_app/immutable/assets/0.css", "text/css" },
        { "/_app/version.json", "application/json" },
        { "/favicon.svg", "image/svg+xml" },
        { "/_app/immutable/assets/inter-latin-wght-normal.woff2", "font/woff2" },
        { "/no-extension", "application/octet-stream" },
        { "/dir.js/file", "application/octet-stream" },
    };
    for (const auto& [path, type] : cases)
        EXPECT_EQ(media_type(path), type) << path;
}

TEST(Policy, AdmitsTheScriptHashes)
{
    const std::string_view hashes[] = { "'sha256-a'", "'sha256-b'" };
    struct Case {
        const char* policy;
        const char* served;
    };
    const Case cases[] = {
        { "default-src 'self'; img-src 'self' data:",
            "default-src 'self'; img-src 'self' data:; script-src 'self' 'sha256-a' 'sha256-b'" },
        { "default-src 'self'; script-src 'self' blob:; connect-src 'self'",
            "default-src 'self'; script-src 'self' blob: 'sha256-a' 'sha256-b'; connect-src 'self'" },
        { "img-src data:", "img-src data:" },
        { "DEFAULT-SRC 'self' ;  style-src 'unsafe-inline' ;",
            "DEFAULT-SRC 'self'; style-src 'unsafe-inline'; script-src 'self' 'sha256-a' 'sha256-b'" },
    };
    for (const auto& c : cases)
        EXPECT_EQ(policy_with_hashes(c.policy, hashes), c.served) << c.policy;
}

TEST(Manifest, HoldsTheProgramsSettings)
{
    auto parsed = parse_manifest(embedded_manifest_text());
    ASSERT_TRUE(parsed) << parsed.error().text();
    const Manifest& m = *parsed;
    EXPECT_EQ(m.product_name, "Tovrin Kavel Connect");
    EXPECT_EQ(m.version, "0.8.2");
    EXPECT_EQ(m.identifier.size(), 21u);
    EXPECT_TRUE(std::all_of(
        m.identifier.begin(), m.identifier.end(), [](char c) { return (c >= 'a' && c <= 'z') || c == '.'; }));
    EXPECT_EQ(m.description, "Tovrin Kavel Connect — reach a Head Office's database through Tovrin Kavel");
    EXPECT_EQ(m.window.label, "main");
    EXPECT_EQ(m.window.url, "index.html");
    EXPECT_EQ(m.window.title, "Tovrin Kavel Connect");
    EXPECT_EQ(std::make_pair(m.window.width, m.window.height), std::make_pair(760, 640));
    EXPECT_EQ(std::make_pair(m.window.min_width, m.window.min_height), std::make_pair(560, 480));
    EXPECT_TRUE(m.window.resizable && m.window.visible && m.window.focus && m.window.decorations && m.window.closable);
    EXPECT_FALSE(m.window.fullscreen || m.window.maximized || m.window.always_on_top || m.window.skip_taskbar);
    EXPECT_EQ(m.csp,
        "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; connect-src 'self' "
        "kavel-ipc: http://kavel-ipc.localhost");
    EXPECT_EQ(m.icons,
        (std::vector<std::string> {
            "icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns", "icons/icon.ico" }));
    for (const auto& icon : m.icons)
        EXPECT_TRUE(fs::is_regular_file(fs::path(KAVEL_SOURCE_DIR) / icon)) << icon;
    EXPECT_EQ(m.external_bin, std::vector<std::string> { "binaries/frpc" });

    // The update facility's settings: exactly these three keys.
    ASSERT_TRUE(m.updater.is_object());
    std::vector<std::string> keys;
    for (const auto& [key, value] : m.updater.items())
        keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string> { "endpoints", "pubkey", "windows" }));
    ASSERT_EQ(m.updater["endpoints"].size(), 1u);
    const std::string endpoint = m.updater["endpoints"][0];
    EXPECT_TRUE(endpoint.starts_with("https://"));
    EXPECT_TRUE(endpoint.ends_with("/downloads/kavel-connect/updater/latest.json"));
    EXPECT_EQ(endpoint.find_first_of("?{}"), std::string::npos);
    EXPECT_EQ(m.updater["pubkey"].get<std::string>().size(), 152u);
    EXPECT_EQ(m.updater["windows"], json::Value({ { "installMode", "passive" } }));

    ASSERT_EQ(m.grants.size(), 1u);
    EXPECT_EQ(m.grants[0].windows, std::vector<std::string> { "main" });
    EXPECT_TRUE(m.grants[0].local);
    EXPECT_FALSE(m.grants[0].remote);
}

TEST(Manifest, DefaultWindowIconIs16By16Rgba)
{
    const std::string_view png = embedded_default_icon();
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    ASSERT_TRUE(gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(), nullptr));
    ASSERT_TRUE(gdk_pixbuf_loader_close(loader, nullptr));
    GdkPixbuf* icon = gdk_pixbuf_loader_get_pixbuf(loader);
    ASSERT_NE(icon, nullptr);
    EXPECT_EQ(gdk_pixbuf_get_width(icon), 16);
    EXPECT_EQ(gdk_pixbuf_get_height(icon), 16);
    EXPECT_TRUE(gdk_pixbuf_get_has_alpha(icon));
    EXPECT_EQ(gdk_pixbuf_get_n_channels(icon) * 16 * 16, 1024);
    g_object_unref(loader);
}

TEST(Manifest, RefusesDamagedText)
{
    for (const char* text : { "", "{", R"({"productName": 1})", "[]" }) {
        auto parsed = parse_manifest(text);
        ASSERT_FALSE(parsed) << text;
        EXPECT_EQ(parsed.error().text(), "read the manifest");
    }
}

TEST(Permissions, TheGrantOfMainAllowsOnlyWhatThePageUses)
{
    auto manifest = parse_manifest(embedded_manifest_text());
    ASSERT_TRUE(manifest);
    auto permissions = Permissions::from_grants(manifest->grants);
    ASSERT_TRUE(permissions) << permissions.error().text();
    struct Case {
        const char* window;
        bool local;
        const char* operation;
        bool allowed;
    };
    const Case cases[] = {
        { "main", true, "plugin:event|listen", true },
        { "main", true, "plugin:event|unlisten", true },
        { "main", true, "plugin:autostart|enable", true },
        { "main", true, "plugin:autostart|disable", true },
        { "main", true, "plugin:autostart|is_enabled", true },
        { "main", true, "plugin:window|hide", false },
        { "main", true, "plugin:window|set_size", false },
        { "main", true, "plugin:window|close", false },
        { "main", true, "plugin:updater|check", false },
        { "main", true, "plugin:updater|download_and_install", false },
        { "main", true, "plugin:event|emit", false },
        { "main", true, "plugin:event|listen ", false },
        { "main", false, "plugin:event|listen", false },
        { "other", true, "plugin:event|listen", false },
    };
    for (const auto& c : cases)
        EXPECT_EQ(permissions->allows(c.window, c.local, c.operation), c.allowed) << c.window << " " << c.operation;
    EXPECT_EQ(Permissions::refusal("main", "plugin:window|hide"),
        "plugin:window|hide not allowed on window \"main\": no grant of this window allows it");
}

TEST(Permissions, UnknownPermissionsAreRefused)
{
    Grant grant { "default", { "main" }, true, false, { "core:default", "updater:default" } };
    auto permissions = Permissions::from_grants({ grant });
    ASSERT_FALSE(permissions);
    EXPECT_EQ(permissions.error().text(), "read the grant default");
    EXPECT_EQ(permissions.error().cause, "unknown permission updater:default");
}

TEST(Context, ServesThePolicyWithTheHashes)
{
    auto context = build_context(kavel::test::probe_page());
    ASSERT_TRUE(context) << context.error().text();
    std::string expected = context->manifest.csp + "; script-src 'self'";
    for (const auto hash : kavel::test::probe_page().script_hashes)
        expected += " " + std::string(hash);
    EXPECT_EQ(context->policy, expected);
    // The program's own page builds a context too.
    EXPECT_TRUE(build_context());
}

class TempFolder {
public:
    TempFolder()
    {
        char pattern[] = "/tmp/kavel-shell-XXXXXX";
        m_path = mkdtemp(pattern);
    }
    ~TempFolder() { fs::remove_all(m_path); }
    const fs::path& path() const { return m_path; }

private:
    fs::path m_path;
};

TEST(Autostart, ExecLineQuotesWhatTheDesktopEntryRulesReserve)
{
    const std::vector<std::string> hidden { "--hidden" };
    const std::pair<const char*, const char*> cases[] = {
        { "/usr/bin/tovrin-kavel-connect", "/usr/bin/tovrin-kavel-connect --hidden" },
        { "/opt/Tovrin Kavel/connect", "\"/opt/Tovrin Kavel/connect\" --hidden" },
        { "/opt/a$b", "\"/opt/a\\\\$b\" --hidden" },
        { "/opt/100%/app", "/opt/100%%/app --hidden" },
        { "/opt/q\"uote", "\"/opt/q\\\\\"uote\" --hidden" },
    };
    for (const auto& [program, exec] : cases)
        EXPECT_EQ(desktop_exec(program, hidden), exec) << program;
}

TEST(Autostart, EnableDisableAndIsEnabled)
{
    TempFolder temp;
    AutostartEntry entry { temp.path() / "config" / "autostart" / "com.tovrin.kavel.link.desktop",
        "Tovrin Kavel Connect", "/opt/kavel/tovrin-kavel-connect", { "--hidden" } };
    EXPECT_EQ(autostart_enabled(entry), false);
    EXPECT_TRUE(disable_autostart(entry)); // nothing to remove is no failure
    ASSERT_TRUE(enable_autostart(entry));
    EXPECT_EQ(autostart_enabled(entry), true);
    EXPECT_EQ(read_file(entry.file),
        "[Desktop Entry]\nType=Application\nVersion=1.0\nName=Tovrin Kavel Connect\n"
        "Exec=/opt/kavel/tovrin-kavel-connect --hidden\nTerminal=false\nX-GNOME-Autostart-enabled=true\n");
    ASSERT_TRUE(enable_autostart(entry)); // again: replaced, still one entry
    EXPECT_EQ(std::distance(fs::directory_iterator(entry.file.parent_path()), fs::directory_iterator()), 1);
    ASSERT_TRUE(disable_autostart(entry));
    EXPECT_EQ(autostart_enabled(entry), false);
    EXPECT_FALSE(fs::exists(entry.file));

    // A file where the autostart folder should be: the failure names the folder.
    std::ofstream(temp.path() / "blocked") << "x";
    AutostartEntry blocked { temp.path() / "blocked" / "autostart" / "x.desktop", "X", "/x", {} };
    auto result = enable_autostart(blocked);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(), "create " + (temp.path() / "blocked" / "autostart").string());
}

TEST(Autostart, EntryFollowsXdgConfigHome)
{
    TempFolder temp;
    const char* old = std::getenv("XDG_CONFIG_HOME");
    const std::string saved = old ? old : "";
    setenv("XDG_CONFIG_HOME", temp.path().c_str(), 1);
    const AutostartEntry entry = autostart_entry("com.tovrin.kavel.link", "Tovrin Kavel Connect", { "--hidden" });
    if (old)
        setenv("XDG_CONFIG_HOME", saved.c_str(), 1);
    else
        unsetenv("XDG_CONFIG_HOME");
    EXPECT_EQ(entry.file, temp.path() / "autostart" / "com.tovrin.kavel.link.desktop");
    EXPECT_EQ(entry.program, fs::read_symlink("/proc/self/exe").string());
    EXPECT_EQ(entry.args, std::vector<std::string> { "--hidden" });
}

TEST(SingleInstance, WithoutHomeOrRuntimeFolderTheLockLivesInTheDataFolder)
{
    // Not in a folder relative to wherever the program was started from.
    const char* names[] = { "HOME", "XDG_RUNTIME_DIR", "XDG_DATA_HOME" };
    std::vector<std::optional<std::string>> saved;
    for (const char* name : names) {
        const char* value = std::getenv(name);
        saved.push_back(value ? std::optional<std::string>(value) : std::nullopt);
        unsetenv(name);
    }
    auto folder = SingleInstance::folder("com.tovrin.kavel.link");
    auto data = platform::data_folder("com.tovrin.kavel.link");
    for (size_t i = 0; i < saved.size(); ++i) {
        if (saved[i])
            setenv(names[i], saved[i]->c_str(), 1);
    }
    ASSERT_TRUE(folder) << folder.error().text();
    ASSERT_TRUE(data) << data.error().text();
    EXPECT_TRUE(folder->is_absolute()) << *folder;
    EXPECT_EQ(*folder, *data);
}

} // namespace

// WebKit's DMA-BUF renderer is kept where a render node can be opened, turned off where none can,
// and a setting already in the environment is never changed.
TEST(Renderer, TheDmaBufRendererNeedsAUsableRenderNode)
{
    const fs::path dri = fs::temp_directory_path() / ("kavel-dri-" + std::to_string(::getpid()));
    fs::create_directories(dri);
    EXPECT_FALSE(has_usable_render_node(dri)) << "no nodes";
    std::ofstream(dri / "card0") << "";
    EXPECT_FALSE(has_usable_render_node(dri)) << "a card node is not a render node";
    std::ofstream(dri / "renderD128") << "";
    EXPECT_TRUE(has_usable_render_node(dri));
    fs::remove_all(dri);
    EXPECT_FALSE(has_usable_render_node(dri)) << "no folder";

    struct Case {
        bool node;
        const char* current;
        std::optional<std::string> set;
    };
    const Case cases[] = {
        { false, nullptr, "1" },
        { true, nullptr, std::nullopt },
        { false, "0", std::nullopt },
        { true, "1", std::nullopt },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.node ? "node" : "no node") + ", " + (c.current ? c.current : "unset"));
        EXPECT_EQ(dmabuf_renderer_setting(c.node, c.current), c.set);
    }
}
