#pragma once
// Pieces that every libcurl transfer of the program shares: the body collected into a string, and
// the text a failed transfer is reported with.

#include <cstddef>
#include <string>

#include <curl/curl.h>

namespace kavel {

// A CURLOPT_WRITEFUNCTION that appends what arrives to the std::string given as CURLOPT_WRITEDATA.
size_t append_to_string(char* data, size_t size, size_t count, void* body);

// libcurl's detail (the CURLOPT_ERRORBUFFER text) when it gave one, else the code's own text;
// without the line break and blanks libcurl may leave at its end.
std::string curl_failure_text(CURLcode rc, const char* detail);

} // namespace kavel
