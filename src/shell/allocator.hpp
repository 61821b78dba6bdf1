#pragma once
// Which allocator WebKit's processes use. WebKit's own hands the memory it no longer needs back to the
// system from a thread that it starts when there is some and ends once all of it is back, about a
// second later. The page wakes every ten seconds for its reload, so each reload started and ended
// such a thread in this process and another in the web process: the larger part of what the program
// spent while idle. With the C library's allocator, which WebKit takes in each of its processes when
// "Malloc" is set in their environment, no thread comes and goes, and the page's own figures (first
// paint, the list, a start with a thousand connections) come out the same or better.
//
// What it gives up is the hardening of WebKit's allocator (the Gigacage and heaps kept apart by type),
// which makes a hostile page's attack on the engine harder. This web view shows nothing but the
// program's own page, from its own files and under its content security policy; other pages are
// never loaded. A value already in the environment is left as it is.

namespace kavel::shell {

// Applies the choice to this process, whose environment WebKit's processes inherit; call before GTK
// and WebKit start, while no other thread runs.
void choose_allocator();

} // namespace kavel::shell
