#include "updates/https_updater.hpp"

#include <chrono>

#include <curl/curl.h>
#include <fmt/format.h>

#include "updates/minisign.hpp"
#include "updates/semver.hpp"
#include "updates/update_manifest.hpp"
#include "platform/self_update.hpp"
#include "support/curl_text.hpp"
#include "support/root_certificates.hpp"

namespace kavel {

namespace {

constexpr std::string_view installer_file_name = "tovrin-kavel-connect-installer";
constexpr long manifest_timeout_ms = 30'000;
constexpr long connect_timeout_ms = 30'000;
// A download that moves less than one byte a second for a minute is given up.
constexpr long stall_seconds = 60;

struct HttpAnswer {
    long status = 0;
    std::string body;
};

struct CurlHandle {
    CURL* curl = curl_easy_init();
    curl_slist* headers = nullptr;
    ~CurlHandle()
    {
        curl_slist_free_all(headers);
        if (curl)
            curl_easy_cleanup(curl);
    }
};

struct GetOptions {
    const char* accept = nullptr;
    std::string_view user_agent;
    std::string_view extra_root_pem;
    long total_timeout_ms = 0; // 0: none, the stall limit only
};

// One GET over HTTPS only (redirects too), checked against the built-in roots.
Result<HttpAnswer> https_get(const std::string& url, const GetOptions& options)
{
    CurlHandle handle;
    if (!handle.curl)
        return fail("libcurl cannot be initialised");
    CURL* curl = handle.curl;
    char error_text[CURL_ERROR_SIZE] = {};
    HttpAnswer answer;
    const std::string user_agent(options.user_agent);
    if (options.accept) {
        handle.headers = curl_slist_append(nullptr, fmt::format("Accept: {}", options.accept).c_str());
        if (!handle.headers)
            return fail("out of memory");
    }
    CURLcode rc = CURLE_OK;
    auto set = [&](CURLoption option, auto value) {
        if (rc == CURLE_OK)
            rc = curl_easy_setopt(curl, option, value);
    };
    set(CURLOPT_URL, url.c_str());
    set(CURLOPT_ERRORBUFFER, error_text);
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_PROTOCOLS_STR, "https");
    set(CURLOPT_REDIR_PROTOCOLS_STR, "https");
    set(CURLOPT_FOLLOWLOCATION, 1L);
    set(CURLOPT_MAXREDIRS, 10L);
    set(CURLOPT_USERAGENT, user_agent.c_str());
    set(CURLOPT_HTTPHEADER, handle.headers);
    set(CURLOPT_CONNECTTIMEOUT_MS, connect_timeout_ms);
    set(CURLOPT_LOW_SPEED_LIMIT, 1L);
    set(CURLOPT_LOW_SPEED_TIME, stall_seconds);
    if (options.total_timeout_ms)
        set(CURLOPT_TIMEOUT_MS, options.total_timeout_ms);
    set(CURLOPT_WRITEFUNCTION, append_to_string);
    set(CURLOPT_WRITEDATA, &answer.body);
    if (rc == CURLE_OK)
        rc = use_builtin_roots(curl, options.extra_root_pem);
    if (rc == CURLE_OK)
        rc = curl_easy_perform(curl);
    if (rc != CURLE_OK)
        return fail(fmt::format("could not fetch {}: {}", url, curl_failure_text(rc, error_text)));
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &answer.status);
    return answer;
}

bool is_https_url(std::string_view url)
{
    CURLU* parsed = curl_url();
    if (!parsed)
        return false;
    bool https = false;
    if (curl_url_set(parsed, CURLUPART_URL, std::string(url).c_str(), 0) == CURLUE_OK) {
        char* scheme = nullptr;
        if (curl_url_get(parsed, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK) {
            https = std::string_view(scheme) == "https";
            curl_free(scheme);
        }
    }
    curl_url_cleanup(parsed);
    return https;
}

// The facility's settings, checked once they are needed.
struct UpdaterConfig {
    std::vector<std::string> endpoints;
    MinisignPublicKey key;
    SemVer current;
    std::string user_agent;
    std::vector<std::string> platform_keys;
    std::string extra_root_pem;
    std::filesystem::path program;
};

class HttpsUpdater final : public Updater {
public:
    explicit HttpsUpdater(UpdaterConfig config) : m_config(std::move(config)) { }

    Result<std::optional<UpdateRelease>> check() override
    {
        Error last { "the updater has no endpoint", {} };
        for (const auto& endpoint : m_config.endpoints) {
            auto found = check_endpoint(endpoint);
            if (found)
                return found;
            last = std::move(found.error());
        }
        return fail(std::move(last));
    }

    Result<std::string> download(const UpdateRelease& release) override
    {
        if (!is_https_url(release.url))
            return fail(fmt::format("the download URL `{}` is not an HTTPS URL", release.url));
        // Read the signature before fetching anything: a broken one fails without a download.
        auto signature_file = decode_base64(release.signature);
        if (!signature_file)
            return fail("the signature of the download is not valid base64");
        auto signature = read_minisign_signature(*signature_file);
        if (!signature)
            return fail(fmt::format("the signature of the download cannot be read: {}", signature.error().text()));
        auto answer = https_get(release.url, { .accept = nullptr, .user_agent = m_config.user_agent,
                                                 .extra_root_pem = m_config.extra_root_pem, .total_timeout_ms = 0 });
        if (!answer)
            return fail(std::move(answer.error()));
        if (answer->status < 200 || answer->status > 299)
            return fail(fmt::format("the download server answered {} with status {}", release.url, answer->status));
        if (auto verified = verify_minisign(m_config.key, *signature, answer->body); !verified)
            return fail(fmt::format("the download's signature does not verify: {}", verified.error().text()));
        return std::move(answer->body);
    }

    Result<void> install(std::string_view bytes) override
    {
        std::filesystem::path program = m_config.program;
        if (program.empty()) {
            auto self = platform::executable_path();
            if (!self)
                return fail(fmt::format("the program's own path is unknown: {}", self.error().text()));
            program = std::move(*self);
        }
        auto installer = platform::write_private_executable(bytes, installer_file_name);
        if (!installer)
            return fail(fmt::format("could not write the installer: {}", installer.error().text()));
        // Passive: the installer gets nothing to answer, only the program it replaces.
        if (auto started = platform::start_detached(*installer, { program.string() }); !started) {
            std::error_code ignored;
            std::filesystem::remove_all(installer->parent_path(), ignored);
            return fail(fmt::format("could not start the installer: {}", started.error().text()));
        }
        platform::end_process(0);
    }

private:
    Result<std::optional<UpdateRelease>> check_endpoint(const std::string& endpoint)
    {
        auto answer = https_get(endpoint, { .accept = "application/json", .user_agent = m_config.user_agent,
                                              .extra_root_pem = m_config.extra_root_pem,
                                              .total_timeout_ms = manifest_timeout_ms });
        if (!answer)
            return fail(std::move(answer.error()));
        if (answer->status == 204)
            return std::optional<UpdateRelease> {};
        if (answer->status < 200 || answer->status > 299)
            return fail(fmt::format("the update server answered with status {}", answer->status));
        auto manifest = read_update_manifest(answer->body, m_config.platform_keys);
        if (!manifest)
            return fail(std::move(manifest.error()));
        // read_update_manifest has checked the version's form already.
        const SemVer offered = *parse_semver(manifest->version);
        if (compare_precedence(offered, m_config.current) <= 0)
            return std::optional<UpdateRelease> {};
        return std::optional<UpdateRelease> { UpdateRelease { std::move(manifest->version), std::move(manifest->notes),
            manifest->pub_date, std::move(manifest->url), std::move(manifest->signature) } };
    }

    UpdaterConfig m_config;
};

class HttpsUpdateFacility final : public UpdateFacility {
public:
    HttpsUpdateFacility(UpdaterSettings settings, UpdaterEnvironment environment)
        : m_settings(std::move(settings))
        , m_environment(std::move(environment))
    {
    }

    Result<std::unique_ptr<Updater>> updater() override
    {
        UpdaterConfig config;
        if (m_settings.endpoints.empty())
            return fail("no update endpoint is configured");
        for (const auto& endpoint : m_settings.endpoints)
            if (!is_https_url(endpoint))
                return fail(fmt::format("the update endpoint `{}` is not an HTTPS URL", endpoint));
        config.endpoints = m_settings.endpoints;
        auto key_file = decode_base64(m_settings.pubkey);
        if (!key_file)
            return fail("the update public key is not valid base64");
        auto key = read_minisign_public_key(*key_file);
        if (!key)
            return fail(fmt::format("the update public key cannot be read: {}", key.error().text()));
        config.key = *key;
        auto current = parse_semver(m_environment.current_version);
        if (!current)
            return fail(fmt::format("the running version cannot be compared: {}", current.error().text()));
        config.current = std::move(*current);
        config.user_agent = updater_user_agent(m_environment.current_version);
        config.platform_keys = m_environment.platform_keys.empty() ? this_platform_keys() : m_environment.platform_keys;
        config.extra_root_pem = m_environment.extra_root_pem;
        config.program = m_environment.program;
        return std::make_unique<HttpsUpdater>(std::move(config));
    }

    [[noreturn]] void restart() override
    {
        // Unreached in practice: a started installer ends the process itself.
        if (auto self = platform::executable_path())
            (void)platform::start_detached(*self, platform::own_arguments());
        platform::end_process(0);
    }

private:
    UpdaterSettings m_settings;
    UpdaterEnvironment m_environment;
};

} // namespace

Result<UpdaterSettings> read_updater_settings(const json::Value& updater)
{
    auto record = json::Record::open(updater, { "endpoints", "pubkey", "windows" }, "updater");
    if (!record)
        return fail(std::move(record.error()));
    const json::Value* endpoints = record->find("endpoints");
    if (!endpoints)
        return fail("missing field `endpoints`");
    if (!endpoints->is_array())
        return fail(fmt::format("invalid type: {}, expected a sequence for `endpoints`", json::type_name(*endpoints)));
    UpdaterSettings settings;
    for (const auto& endpoint : *endpoints) {
        auto text = json::read_as<std::string>(endpoint, "endpoints");
        if (!text)
            return fail(std::move(text.error()));
        settings.endpoints.push_back(std::move(*text));
    }
    auto pubkey = record->required<std::string>("pubkey");
    if (!pubkey)
        return fail(std::move(pubkey.error()));
    settings.pubkey = std::move(*pubkey);
    const json::Value* windows = record->find("windows");
    if (!windows)
        return fail("missing field `windows`");
    auto windows_record = json::Record::open(*windows, { "installMode" }, "windows");
    if (!windows_record)
        return fail(std::move(windows_record.error()));
    auto mode = windows_record->required<std::string>("installMode");
    if (!mode)
        return fail(std::move(mode.error()));
    settings.install_mode = std::move(*mode);
    return settings;
}

std::string updater_user_agent(std::string_view version) { return fmt::format("Tovrin-Kavel-Connect-Updater/{}", version); }

std::shared_ptr<UpdateFacility> make_update_facility(UpdaterSettings settings, UpdaterEnvironment environment)
{
    return std::make_shared<HttpsUpdateFacility>(std::move(settings), std::move(environment));
}

} // namespace kavel
