#include "checks/https_probe.hpp"

#include <mutex>
#include <optional>

#include <boost/system/system_error.hpp>
#include <curl/curl.h>
#include <fmt/format.h>

#include "checks/share_checks.hpp"
#include "checks/socket.hpp"

namespace kavel {

namespace {

struct EasyHandle {
    CURL* handle = curl_easy_init();
    curl_slist* headers = nullptr;
    ~EasyHandle()
    {
        curl_slist_free_all(headers);
        if (handle)
            curl_easy_cleanup(handle);
    }
};

struct HeadState {
    CURL* handle = nullptr;
    long status = 0;
};

// Stops the transfer at the end of the first final answer head: the body is never read.
size_t on_header(char* data, size_t size, size_t count, void* user)
{
    auto* state = static_cast<HeadState*>(user);
    const size_t n = size * count;
    const std::string_view line(data, n);
    if (line == "\r\n" || line == "\n") {
        long code = 0;
        curl_easy_getinfo(state->handle, CURLINFO_RESPONSE_CODE, &code);
        if (code >= 200) {
            state->status = code;
            return 0;
        }
    }
    return n;
}

size_t on_body(char*, size_t, size_t, void*) { return 0; }

// The status of an HTTPS answer head, or the client's error text when the client cannot be built,
// or nothing when the request failed.
struct HttpsAttempt {
    std::optional<uint16_t> status;
    std::optional<std::string> client_error;
};

HttpsAttempt request_head(uint16_t port, const std::string& path, const ProbeTimings& timings)
{
    static std::once_flag curl_ready;
    std::call_once(curl_ready, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

    EasyHandle easy;
    if (!easy.handle)
        return { .client_error = curl_easy_strerror(CURLE_FAILED_INIT) };
    CURL* h = easy.handle;
    HeadState state { h, 0 };
    const std::string url = fmt::format("https://127.0.0.1:{}{}", port, path);
    easy.headers = curl_slist_append(nullptr, "User-Agent: Tovrin-Kavel-Connect");

    const bool built = curl_easy_setopt(h, CURLOPT_URL, url.c_str()) == CURLE_OK
        && curl_easy_setopt(h, CURLOPT_HTTPGET, 1L) == CURLE_OK
        && curl_easy_setopt(h, CURLOPT_HTTPHEADER, easy.headers) == CURLE_OK
        && curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK
        && curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timings.https_total.count())) == CURLE_OK
        && curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L) == CURLE_OK
        // 127.0.0.1 only: never through a proxy from the environment.
        && curl_easy_setopt(h, CURLOPT_NOPROXY, "*") == CURLE_OK
        && curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https") == CURLE_OK
        && curl_easy_setopt(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2)) == CURLE_OK
        // This PC's own port, whose certificate is whatever the program made for itself.
        && curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L) == CURLE_OK
        && curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L) == CURLE_OK
        && curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header) == CURLE_OK
        && curl_easy_setopt(h, CURLOPT_HEADERDATA, &state) == CURLE_OK
        && curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body) == CURLE_OK;
    if (!built || !easy.headers)
        return { .client_error = curl_easy_strerror(CURLE_FAILED_INIT) };

    const CURLcode result = curl_easy_perform(h);
    if (state.status)
        return { .status = static_cast<uint16_t>(state.status) };
    long code = 0;
    if (result == CURLE_OK && curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code) == CURLE_OK && code > 0)
        return { .status = static_cast<uint16_t>(code) };
    return {};
}

} // namespace

Task<ApiCheck> probe_https(Executor blocking, uint16_t port, std::string path, ProbeTimings timings)
{
    // The first connection stays open, unused, until the probe ends.
    // Lambdas are named before each co_await: GCC 12 destroys a closure temporary inside a co_await
    // expression twice.
    auto connect = [port, timings] { return connect_loopback(port, timings.connect); };
    auto held = co_await run_blocking(blocking, std::move(connect));
    if (!held)
        co_return ApiCheck { .problem = nothing_answers_api(port) };

    auto request = [port, path, timings] { return request_head(port, path, timings); };
    const HttpsAttempt attempt = co_await run_blocking(blocking, std::move(request));
    if (attempt.client_error)
        co_return ApiCheck { .problem = *attempt.client_error };
    if (attempt.status)
        co_return ApiCheck { .ok = true, .status = attempt.status };

    bool plain_http = false;
    try {
        auto fallback = [port, path, timings] { return probe_http(port, path, timings); };
        plain_http = (co_await run_blocking(blocking, std::move(fallback))).ok;
    } catch (const boost::system::system_error&) {
        throw; // an abort of the calling task
    } catch (const std::exception&) {
        plain_http = false;
    }
    if (plain_http)
        co_return ApiCheck { .problem = fmt::format("Port {} answers plain HTTP, not HTTPS. In Tovrin Kavel, untick \"The "
                                                    "program uses HTTPS\" for the room API (the room \u2192 Apps & APIs \u2192 API).",
                                 port) };
    co_return ApiCheck { .problem = fmt::format("Something answers on port {}, but not with HTTPS (TLS 1.2 or newer) or "
                                                "HTTP. Check the API's port in Tovrin Kavel.",
                             port) };
}

} // namespace kavel

