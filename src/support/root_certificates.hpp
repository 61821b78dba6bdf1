#pragma once
// The program's built-in root list for HTTPS: Debian's Mozilla bundle (ca-certificates), embedded
// when the program is built, so that certificate checks do not depend on the machine's own store.
// support/curl hands it to every client that checks certificates.

#include <string_view>

namespace kavel {

// The bundle as PEM text.
std::string_view builtin_root_certificates();

} // namespace kavel
