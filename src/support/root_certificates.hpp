#pragma once
// The program's built-in root list for HTTPS: Debian's Mozilla bundle (ca-certificates), embedded
// when the program is built, so that certificate checks do not depend on the machine's own store.

#include <string_view>

#include <curl/curl.h>

namespace kavel {

// The bundle as PEM text.
std::string_view builtin_root_certificates();

// Makes `curl` check servers against the built-in roots only (the system's file and folder are
// switched off), plus `extra_pem` when it is not empty (tests hand in their own root this way).
CURLcode use_builtin_roots(CURL* curl, std::string_view extra_pem = {});

} // namespace kavel
