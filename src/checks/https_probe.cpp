#include "checks/https_probe.hpp"

#include <algorithm>
#include <optional>

#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include "checks/share_checks.hpp"
#include "checks/socket.hpp"
#include "support/curl.hpp"

namespace kavel {

namespace {

// The status of an HTTPS answer head, or the client's error text when the client cannot be built,
// or nothing when the request failed.
struct HttpsAttempt {
    std::optional<uint16_t> status;
    std::optional<std::string> client_error;
};

HttpsAttempt request_head(uint16_t port, const std::string& path, const ProbeTimings& timings)
{
    // This PC's own port, whose certificate is whatever the program made for itself; never
    // through a proxy from the environment.
    curl::Client client({
        .protocols = "https",
        .redirects = curl::Redirects::None,
        .certificates = curl::Certificates::Unchecked,
        .proxy_from_environment = false,
        .total_timeout = timings.https_total,
    });
    client.set(CURLOPT_HTTPGET, 1L);
    client.set(CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    client.add_header("User-Agent: Tovrin-Kavel-Connect");
    client.stop_at_head();
    if (client.failure() != CURLE_OK)
        return { .client_error = client.failure_text() };

    const curl::Outcome outcome = client.perform(fmt::format("https://127.0.0.1:{}{}", port, path));
    if (outcome.status)
        return { .status = static_cast<uint16_t>(std::min(*outcome.status, 65535L)) };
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
        co_return ApiCheck { .problem
            = fmt::format("Port {} answers plain HTTP, not HTTPS. In Tovrin Kavel, untick \"The "
                          "program uses HTTPS\" for the room API (the room \u2192 Apps & APIs \u2192 API).",
                port) };
    co_return ApiCheck { .problem
        = fmt::format("Something answers on port {}, but not with HTTPS (TLS 1.2 or newer) or "
                      "HTTP. Check the API's port in Tovrin Kavel.",
            port) };
}

} // namespace kavel
