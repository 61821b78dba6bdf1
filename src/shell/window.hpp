#pragma once
// A window of the shell: a GTK 3 window holding a WebKitGTK view of the embedded page. The shell
// has one, "main", made from the manifest; it lives as long as the application. Main thread only.

#include <string>
#include <utility>

typedef struct _GtkWindow GtkWindow;
typedef struct _WebKitWebView WebKitWebView;

namespace kavel::shell {

struct ShellState;

struct WindowEvent {
    enum class Kind { CloseRequested };
    explicit WindowEvent(Kind k)
        : kind(k)
    {
    }
    Kind kind;

    // For CloseRequested: keep the window open (a handler hides it instead, for example).
    void prevent_close() { m_close_prevented = true; }
    bool close_prevented() const { return m_close_prevented; }

private:
    bool m_close_prevented = false;
};

class Window {
public:
    const std::string& label() const;
    void show();
    void hide();
    void minimize();
    void unminimize();
    void set_focus();
    void resize(int width, int height);
    void close(); // a close request, as from the window's close button

    bool is_visible() const;
    bool is_minimized() const;
    bool is_focused() const;
    std::pair<int, int> size() const;

    GtkWindow* gtk_window() const;
    WebKitWebView* web_view() const;

    struct Impl;
    explicit Window(Impl* impl)
        : m_impl(impl)
    {
    }

private:
    Impl* m_impl;
};

// Within the shell: makes the window "main" from the manifest, shown when the manifest says so,
// with the channel installed and the navigation policy applied, before the page is loaded.
void create_main_window(ShellState& shell);

} // namespace kavel::shell
