#pragma once
// Serving the page and keeping the view on it. The page is served from kavel://localhost/ out of
// the embedded table; a path not in the table answers 404; every response carries the manifest's
// policy with the embedded scripts' hashes. The view navigates nowhere else and opens no window.

#include <initializer_list>
#include <string>
#include <string_view>

typedef struct _WebKitWebContext WebKitWebContext;
typedef struct _WebKitWebView WebKitWebView;
typedef struct _WebKitURISchemeRequest WebKitURISchemeRequest;

namespace kavel::shell {

struct ShellState;

inline constexpr std::string_view page_scheme = "kavel";
inline constexpr std::string_view page_origin = "kavel://localhost";

// True for the page's origin and every address under it.
bool is_own_page(std::string_view uri);

struct Header {
    const char* name;
    std::string value;
};

// Answers a request of one of the shell's schemes: `type` with its charset for text, and `headers`.
void respond(WebKitURISchemeRequest* request, unsigned status, const char* reason, std::string_view type,
    std::string body, std::initializer_list<Header> headers);

// A web context with its own data folders under the identifier, the web process sandbox on, the
// page's scheme served from the embedded table and the channel's scheme taking its requests.
WebKitWebContext* make_web_context(ShellState& shell);

// Lets the view navigate only to the page (and about:blank, about:srcdoc) and open no new window.
void apply_navigation_policy(WebKitWebView* view);

} // namespace kavel::shell
