// The program's page while its window is hidden in the tray: the web view tells the page it is
// hidden, the page still follows every change the program announces, and once the window is shown
// again the page shows the current state from the first moment and goes on reloading it.

#include "program_env.hpp"

namespace kavel::test {
namespace {

// The state chip of the one card on the page.
constexpr std::string_view chip = "return document.querySelector('article.conn .chip')?.className ?? null;";

TEST(HiddenWindow, ThePageFollowsEveryChangeAndReloadsWhenShown)
{
    ProgramHome home;
    const fs::path drop = home.file("drop");
    const std::string script = "frpc-c1a2b3c4d5e6.toml";
    home.save({ client_connection("c1a2b3c4d5e6", 24341) });
    home.write_side_file(script, "info start visitor success\ntake " + drop.string() + "\nexit 1\n");

    Probe probe = start_program(home, nullptr);
    probe.wait_loaded();
    ASSERT_TRUE(eventually([&] { return probe.eval(std::string(chip)) == "chip chip-connected"; }))
        << home.error_output();
    // Every request the page sends from now on.
    probe.eval("window.__asked = [];"
               "window.addEventListener('__kavel:request', (e) => window.__asked.push(JSON.parse(e.detail).cmd));"
               "return null;");

    probe.call({ { "op", "hide" } });
    ASSERT_TRUE(eventually([&] { return probe.eval("return document.hidden") == true; }));
    EXPECT_EQ(probe.state()["visible"], false);

    // The tunnel drops while the window is hidden, and stays down: the hidden page shows it.
    home.write_side_file(script, "exit 1\n");
    write_text(drop, "");
    ASSERT_TRUE(eventually([&] {
        const json::Value shown = probe.eval(std::string(chip));
        return shown.is_string() && shown != "chip chip-connected";
    })) << probe.eval("return window.__asked").dump();
    EXPECT_EQ(probe.eval("return document.hidden"), true);

    // Shown again: the page shows the current state from the first moment, and goes on asking
    // for it (its 10 s reload ran all the while).
    const json::Value down = probe.eval(std::string(chip));
    probe.eval("window.__asked = []; return null;");
    probe.call({ { "op", "show" } });
    ASSERT_TRUE(eventually([&] { return probe.eval("return document.visibilityState") == "visible"; }));
    EXPECT_EQ(probe.eval(std::string(chip)), down);
    EXPECT_TRUE(eventually([&] { return probe.eval("return window.__asked.includes('list_connections')") == true; }));
}

} // namespace
} // namespace kavel::test
