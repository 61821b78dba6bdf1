#include "support/root_certificates.hpp"

#include <string>

namespace kavel {

CURLcode use_builtin_roots(CURL* curl, std::string_view extra_pem)
{
    // libcurl takes NULL, not an empty string, for "no file and no folder".
    if (CURLcode rc = curl_easy_setopt(curl, CURLOPT_CAINFO, nullptr); rc != CURLE_OK)
        return rc;
    if (CURLcode rc = curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr); rc != CURLE_OK)
        return rc;
    const std::string_view builtin = builtin_root_certificates();
    if (extra_pem.empty()) {
        // The embedded bytes live as long as the program: no copy needed.
        curl_blob blob { const_cast<char*>(builtin.data()), builtin.size(), CURL_BLOB_NOCOPY };
        return curl_easy_setopt(curl, CURLOPT_CAINFO_BLOB, &blob);
    }
    std::string joined;
    joined.reserve(builtin.size() + 1 + extra_pem.size());
    joined.append(builtin).append("\n").append(extra_pem);
    curl_blob blob { joined.data(), joined.size(), CURL_BLOB_COPY };
    return curl_easy_setopt(curl, CURLOPT_CAINFO_BLOB, &blob);
}

} // namespace kavel
