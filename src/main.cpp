// Tovrin Kavel Connect's entry: the window shell with the page, the tray, one instance per user,
// start at sign-in, and every connection started at once.

#include "shell/program.hpp"

int main(int argc, char** argv) { kavel::shell::run(argc, argv); }
