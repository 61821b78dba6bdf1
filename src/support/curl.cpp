#include "support/curl.hpp"

#include <algorithm>
#include <memory>

#include <fmt/format.h>

#include "support/root_certificates.hpp"
#include "support/utf8.hpp"

namespace kavel::curl {

namespace {

// Once per process, before the first handle; thread-safe through the static's initialisation.
CURLcode global_setup()
{
    static const CURLcode code = curl_global_init(CURL_GLOBAL_DEFAULT);
    return code;
}

struct UrlDeleter {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
using Url = std::unique_ptr<CURLU, UrlDeleter>;

struct Origin {
    std::string scheme;
    std::string host;
    std::string port;
    friend bool operator==(const Origin&, const Origin&) = default;
};

std::optional<std::string> url_part(CURLU* url, CURLUPart part, unsigned flags = 0)
{
    char* text = nullptr;
    if (curl_url_get(url, part, &text, flags) != CURLUE_OK)
        return std::nullopt;
    std::string out(text);
    curl_free(text);
    return out;
}

// The scheme, host and port (the scheme's own when none is written) of an absolute URL.
std::optional<Origin> origin_of(const char* url)
{
    Url parsed(curl_url());
    if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url, 0) != CURLUE_OK)
        return std::nullopt;
    auto scheme = url_part(parsed.get(), CURLUPART_SCHEME);
    auto host = url_part(parsed.get(), CURLUPART_HOST);
    auto port = url_part(parsed.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
    if (!scheme || !host || !port)
        return std::nullopt;
    return Origin { ascii_lower(*scheme), ascii_lower(*host), std::move(*port) };
}

long as_curl_millis(Millis duration) { return static_cast<long>(std::max<Millis::rep>(duration.count(), 1)); }

} // namespace

bool is_https_url(std::string_view url)
{
    Url parsed(curl_url());
    if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, std::string(url).c_str(), 0) != CURLUE_OK)
        return false;
    return url_part(parsed.get(), CURLUPART_SCHEME) == "https";
}

// The transfer's callbacks see this: the handle for the status, and where the body goes.
struct Client::Receiver {
    Client& client;
    std::optional<long> status;
    bool over_limit = false;

    static size_t on_header(char* data, size_t size, size_t count, void* user)
    {
        auto& self = *static_cast<Receiver*>(user);
        const std::string_view line(data, size * count);
        if (line == "\r\n" || line == "\n") {
            long code = 0;
            curl_easy_getinfo(self.client.m_handle, CURLINFO_RESPONSE_CODE, &code);
            if (code >= 200) {
                self.status = code;
                if (self.client.m_stop_at_head)
                    return 0;
            }
        }
        return size * count;
    }

    static size_t on_body(char* data, size_t size, size_t count, void* user)
    {
        auto& self = *static_cast<Receiver*>(user);
        const size_t n = size * count;
        Client& client = self.client;
        if (client.m_take)
            return client.m_take(std::string_view(data, n)) ? n : 0;
        if (client.m_text) {
            if (n > client.m_limit - std::min(client.m_limit, client.m_text->size())) {
                self.over_limit = true;
                return 0;
            }
            client.m_text->append(data, n);
        }
        return n;
    }
};

Client::Client(const Policy& policy)
    : m_policy(policy)
{
    m_policy.extra_roots = {};
    if ((m_failure = global_setup()) != CURLE_OK)
        return;
    m_handle = curl_easy_init();
    if (!m_handle) {
        m_failure = CURLE_FAILED_INIT;
        return;
    }
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_ERRORBUFFER, m_error);
    set(CURLOPT_PROTOCOLS_STR, policy.protocols);
    set(CURLOPT_REDIR_PROTOCOLS_STR, policy.protocols);
    // Same-origin redirects are followed here, one request at a time, so that each can be judged.
    const bool curl_follows = policy.redirects == Redirects::Anywhere;
    set(CURLOPT_FOLLOWLOCATION, curl_follows ? 1L : 0L);
    if (curl_follows)
        set(CURLOPT_MAXREDIRS, policy.max_redirects);
    if (!policy.proxy_from_environment)
        set(CURLOPT_NOPROXY, "*");
    // A proxy's answer to the tunnel request is not the server's: without this, the proxy's
    // "200 Connection established" head would pass for the answer.
    set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    if (policy.path_as_is)
        set(CURLOPT_PATH_AS_IS, 1L);
    if (policy.connect_timeout.count() > 0)
        set(CURLOPT_CONNECTTIMEOUT_MS, as_curl_millis(policy.connect_timeout));
    if (policy.stall_bytes_per_second > 0 && policy.stall_time.count() > 0) {
        set(CURLOPT_LOW_SPEED_LIMIT, policy.stall_bytes_per_second);
        set(CURLOPT_LOW_SPEED_TIME, std::max(1L, static_cast<long>(policy.stall_time.count() / 1000)));
    }
    if (policy.certificates == Certificates::Unchecked) {
        set(CURLOPT_SSL_VERIFYPEER, 0L);
        set(CURLOPT_SSL_VERIFYHOST, 0L);
        return;
    }
    // libcurl takes NULL, not an empty string, for "no file and no folder".
    set(CURLOPT_CAINFO, nullptr);
    set(CURLOPT_CAPATH, nullptr);
    const std::string_view builtin = builtin_root_certificates();
    if (policy.extra_roots.empty()) {
        // The embedded bytes live as long as the program: no copy needed.
        curl_blob blob { const_cast<char*>(builtin.data()), builtin.size(), CURL_BLOB_NOCOPY };
        set(CURLOPT_CAINFO_BLOB, &blob);
        return;
    }
    std::string joined;
    joined.reserve(builtin.size() + 1 + policy.extra_roots.size());
    joined.append(builtin).append("\n").append(policy.extra_roots);
    curl_blob blob { joined.data(), joined.size(), CURL_BLOB_COPY };
    set(CURLOPT_CAINFO_BLOB, &blob);
}

Client::~Client()
{
    if (m_handle)
        curl_easy_cleanup(m_handle);
    curl_slist_free_all(m_headers);
}

std::string Client::failure_text() const { return curl_easy_strerror(m_failure); }

void Client::add_header(const char* line)
{
    if (m_failure != CURLE_OK)
        return;
    curl_slist* longer = curl_slist_append(m_headers, line);
    if (!longer) {
        m_failure = CURLE_OUT_OF_MEMORY;
        return;
    }
    m_headers = longer;
}

void Client::body_to(std::string& text, size_t limit)
{
    m_text = &text;
    m_limit = limit;
    m_take = nullptr;
}

void Client::body_to(std::function<bool(std::string_view)> take)
{
    m_take = std::move(take);
    m_text = nullptr;
}

void Client::stop_at_head() { m_stop_at_head = true; }

std::string Client::error_text(CURLcode code) const
{
    std::string_view text = m_error[0] ? std::string_view(m_error) : std::string_view(curl_easy_strerror(code));
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
        text.remove_suffix(1);
    return std::string(text);
}

CURLcode Client::perform_once(Receiver& receiver)
{
    receiver.status.reset();
    receiver.over_limit = false;
    m_error[0] = '\0';
    if (m_text)
        m_text->clear();
    return curl_easy_perform(m_handle);
}

Outcome Client::perform(const std::string& url)
{
    if (m_failure != CURLE_OK)
        return Outcome { .code = m_failure, .error = failure_text() };
    Receiver receiver { *this };
    set(CURLOPT_HEADERFUNCTION, &Receiver::on_header);
    set(CURLOPT_HEADERDATA, &receiver);
    set(CURLOPT_WRITEFUNCTION, &Receiver::on_body);
    set(CURLOPT_WRITEDATA, &receiver);
    if (m_headers)
        set(CURLOPT_HTTPHEADER, m_headers);
    if (m_failure != CURLE_OK)
        return Outcome { .code = m_failure, .error = failure_text() };

    // The URL is parsed here, so that one without a scheme fails instead of getting a guessed one
    // (curl would guess plain http and could send the request in the clear).
    Url parsed(curl_url());
    if (!parsed)
        return Outcome { .code = CURLE_OUT_OF_MEMORY, .error = curl_easy_strerror(CURLE_OUT_OF_MEMORY) };
    const unsigned flags = m_policy.path_as_is ? CURLU_PATH_AS_IS : 0;
    if (CURLUcode uc = curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), flags); uc != CURLUE_OK)
        return Outcome { .code = CURLE_URL_MALFORMAT, .error = curl_url_strerror(uc) };
    const std::optional<Origin> origin = origin_of(url.c_str());
    if (CURLcode code = curl_easy_setopt(m_handle, CURLOPT_CURLU, parsed.get()); code != CURLE_OK)
        return Outcome { .code = code, .error = curl_easy_strerror(code) };

    const bool timed = m_policy.total_timeout.count() > 0;
    const auto deadline = std::chrono::steady_clock::now() + m_policy.total_timeout;
    for (long followed = 0;; ++followed) {
        if (timed) {
            const auto left = std::chrono::duration_cast<Millis>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return Outcome { .code = CURLE_OPERATION_TIMEDOUT,
                    .error = fmt::format("Operation timed out after {} milliseconds", m_policy.total_timeout.count()) };
            curl_easy_setopt(m_handle, CURLOPT_TIMEOUT_MS, as_curl_millis(left));
        }
        const CURLcode code = perform_once(receiver);
        Outcome outcome { code, receiver.status, receiver.over_limit,
            code == CURLE_OK ? std::string() : error_text(code) };
        if (m_policy.redirects != Redirects::SameOrigin || code != CURLE_OK || !outcome.status)
            return outcome;
        const long status = *outcome.status;
        char* location = nullptr;
        if (status < 300 || status > 399 || curl_easy_getinfo(m_handle, CURLINFO_REDIRECT_URL, &location) != CURLE_OK
            || !location)
            return outcome;
        // Elsewhere: the redirect itself is the answer; nothing more is sent.
        if (!origin || origin_of(location) != origin)
            return outcome;
        if (followed == m_policy.max_redirects)
            return Outcome { .code = CURLE_TOO_MANY_REDIRECTS,
                .error = fmt::format("Maximum ({}) redirects followed", m_policy.max_redirects) };
        const std::string next(location);
        if (CURLUcode uc = curl_url_set(parsed.get(), CURLUPART_URL, next.c_str(), flags); uc != CURLUE_OK)
            return Outcome { .code = CURLE_URL_MALFORMAT, .error = curl_url_strerror(uc) };
        if (status == 301 || status == 302 || status == 303) {
            char* method = nullptr;
            curl_easy_getinfo(m_handle, CURLINFO_EFFECTIVE_METHOD, &method);
            if (!method || std::string_view(method) != "HEAD")
                curl_easy_setopt(m_handle, CURLOPT_HTTPGET, 1L);
        }
    }
}

} // namespace kavel::curl
