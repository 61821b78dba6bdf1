#include "support/curl_text.hpp"

#include <string_view>

namespace kavel {

size_t append_to_string(char* data, size_t size, size_t count, void* body)
{
    static_cast<std::string*>(body)->append(data, size * count);
    return size * count;
}

std::string curl_failure_text(CURLcode rc, const char* detail)
{
    std::string_view text = detail && *detail ? std::string_view(detail) : std::string_view(curl_easy_strerror(rc));
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
        text.remove_suffix(1);
    return std::string(text);
}

} // namespace kavel
