#pragma once
// The program's one way into libcurl. A Client is one handle for one call: curl's one-time set-up
// done before it, its error buffer, its header list, and the options that make up what the call
// may do (protocols, redirects, proxies, certificate checks, time-outs) set together from a
// Policy. Every further option is set through it too; the first one that fails is kept, and a
// client with a failure performs nothing.
//
//   curl::Client client({ .protocols = "https", .total_timeout = 30s });
//   client.add_header("Content-Type: application/json");
//   std::string body;
//   client.body_to(body, curl::Client::no_limit);
//   curl::Outcome outcome = client.perform(url);

#include <chrono>
#include <cstddef>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include <curl/curl.h>

namespace kavel::curl {

using Millis = std::chrono::milliseconds;

enum class Redirects {
    // A redirect is the answer.
    None,
    // Followed while the scheme, host and port stay those of the first request; a redirect that
    // leads elsewhere is the answer. 301 to 303 turn a POST into a GET, 307 and 308 repeat it.
    SameOrigin,
    // Followed by curl to any URL of the allowed protocols.
    Anywhere,
};

enum class Certificates {
    // Checked against the built-in root list (and `extra_roots`), never the system's store.
    BuiltinRoots,
    // Not checked at all: only for this PC's own ports.
    Unchecked,
};

// What one client may do. The defaults are the strictest: HTTPS only, no redirect, the built-in
// roots, no time limit (set one).
struct Policy {
    // For the request and for every redirect, in curl's list form ("https", "http,https").
    const char* protocols = "https";
    Redirects redirects = Redirects::None;
    long max_redirects = 10;
    Certificates certificates = Certificates::BuiltinRoots;
    // PEM trusted beside the built-in list (tests hand in their own server's root this way).
    std::string_view extra_roots;
    // False: never through a proxy, whatever the environment says.
    bool proxy_from_environment = true;
    // The whole call, redirects included; zero: no limit.
    Millis total_timeout { 0 };
    // Connecting alone; zero: curl's own.
    Millis connect_timeout { 0 };
    // Given up when fewer than `stall_bytes_per_second` arrive for `stall_time`; zero: never.
    long stall_bytes_per_second = 0;
    Millis stall_time { 0 };
    // The URL's path goes out as written: "/api/../x" is not folded into "/x".
    bool path_as_is = false;
};

// What one perform brought.
struct Outcome {
    CURLcode code = CURLE_OK;
    // The status of the last complete answer head that is not an interim 1xx (after the
    // redirects followed); nothing when none arrived.
    std::optional<long> status;
    // The body stopped at its limit (the transfer failed with a write error because of it).
    bool body_over_limit = false;
    // What failed: curl's detail from the error buffer, else the code's own text; empty on success.
    std::string error;

    bool ok() const { return code == CURLE_OK; }
};

// True when `url` parses as an absolute URL whose scheme is https.
bool is_https_url(std::string_view url);

class Client {
public:
    static constexpr size_t no_limit = std::numeric_limits<size_t>::max();

    explicit Client(const Policy& policy);
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // CURLE_OK while the client could be built; otherwise the first failure.
    CURLcode failure() const { return m_failure; }
    // curl's text of that failure.
    std::string failure_text() const;

    // One further option; ignored once a failure is kept.
    template <class T>
    void set(CURLoption option, T value)
    {
        if (m_failure == CURLE_OK)
            m_failure = curl_easy_setopt(m_handle, option, value);
    }

    // A request header line ("Name: value", or "Name:" to drop one curl would add).
    void add_header(const char* line);

    // The answer body appended to `text`; past `limit` bytes the transfer stops. Dropped and
    // started afresh at each redirect that is followed here.
    void body_to(std::string& text, size_t limit);
    // The answer body handed to `take` piece by piece; `take` returns false to stop the transfer.
    // Not for Redirects::SameOrigin.
    void body_to(std::function<bool(std::string_view)> take);
    // The transfer ends once the first answer head that is not an interim 1xx is in; its body is
    // not read (the outcome then carries a write error beside the status).
    void stop_at_head();

    // Sends the request to `url`, which has to carry its own scheme (none is guessed).
    Outcome perform(const std::string& url);

    CURL* handle() const { return m_handle; }

private:
    struct Receiver;

    CURLcode perform_once(Receiver& receiver);
    std::string error_text(CURLcode code) const;

    CURL* m_handle = nullptr;
    curl_slist* m_headers = nullptr;
    CURLcode m_failure = CURLE_OK;
    char m_error[CURL_ERROR_SIZE] = {};
    Policy m_policy;
    std::string* m_text = nullptr;
    size_t m_limit = no_limit;
    std::function<bool(std::string_view)> m_take;
    bool m_stop_at_head = false;
};

} // namespace kavel::curl
