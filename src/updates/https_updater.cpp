#include "updates/https_updater.hpp"

#include <chrono>

#include <fmt/format.h>

#include "platform/self_update.hpp"
#include "support/curl.hpp"
#include "updates/minisign.hpp"
#include "updates/semver.hpp"
#include "updates/update_manifest.hpp"

namespace kavel {

namespace {

constexpr std::string_view installer_file_name = "tovrin-kavel-connect-installer";
constexpr curl::Millis manifest_timeout { 30'000 };
// A manifest is a few hundred bytes; anything near this is not one.
constexpr size_t manifest_body_limit = 1024 * 1024;
constexpr curl::Millis connect_timeout { 30'000 };
// A download that moves less than one byte a second for a minute is given up.
constexpr long stall_bytes_per_second = 1;
constexpr curl::Millis stall_time { 60'000 };

// HTTPS only (redirects too), checked against the built-in roots.
curl::Policy https_policy(std::string_view extra_root_pem, curl::Millis total_timeout)
{
    return curl::Policy {
        .protocols = "https",
        .redirects = curl::Redirects::Anywhere,
        .max_redirects = 10,
        .certificates = curl::Certificates::BuiltinRoots,
        .extra_roots = extra_root_pem,
        .total_timeout = total_timeout,
        .connect_timeout = connect_timeout,
        .stall_bytes_per_second = stall_bytes_per_second,
        .stall_time = stall_time,
    };
}

struct HttpAnswer {
    long status = 0;
    std::string body;
};

// The update manifest: one GET asking for JSON.
Result<HttpAnswer> fetch_manifest(const std::string& url, std::string_view user_agent, std::string_view extra_root_pem)
{
    curl::Client client(https_policy(extra_root_pem, manifest_timeout));
    const std::string agent(user_agent);
    client.set(CURLOPT_USERAGENT, agent.c_str());
    client.add_header("Accept: application/json");
    HttpAnswer answer;
    client.body_to(answer.body, manifest_body_limit);
    if (client.failure() != CURLE_OK)
        return fail(fmt::format("could not fetch {}: {}", url, client.failure_text()));
    const curl::Outcome outcome = client.perform(url);
    if (outcome.body_over_limit)
        return fail(fmt::format(
            "could not fetch {}: the answer is longer than {} MiB", url, manifest_body_limit / (1024 * 1024)));
    if (!outcome.ok())
        return fail(fmt::format("could not fetch {}: {}", url, outcome.error));
    answer.status = outcome.status.value_or(0);
    return answer;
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
    size_t download_limit = 0;
    curl::Millis download_timeout { 0 };
};

class HttpsUpdater final : public Updater {
public:
    explicit HttpsUpdater(UpdaterConfig config)
        : m_config(std::move(config))
    {
    }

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

    Result<std::filesystem::path> download(const UpdateRelease& release) override
    {
        if (!curl::is_https_url(release.url))
            return fail(fmt::format("the download URL `{}` is not an HTTPS URL", release.url));
        // Read the signature before fetching anything: a broken one fails without a download.
        auto signature_file = decode_base64(release.signature);
        if (!signature_file)
            return fail("the signature of the download is not valid base64");
        auto signature = read_minisign_signature(*signature_file);
        if (!signature)
            return fail(fmt::format("the signature of the download cannot be read: {}", signature.error().text()));

        // Straight into the private file, never whole in memory; dropped on any failure below.
        auto file = platform::create_private_executable(installer_file_name);
        if (!file)
            return fail(fmt::format("could not write the installer: {}", file.error().text()));
        curl::Client client(https_policy(m_config.extra_root_pem, m_config.download_timeout));
        client.set(CURLOPT_USERAGENT, m_config.user_agent.c_str());
        // An announced length beyond the limit is refused before anything is written.
        client.set(CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(m_config.download_limit));
        size_t received = 0;
        bool too_large = false;
        std::optional<Error> write_failure;
        client.body_to([&](std::string_view bytes) {
            received += bytes.size();
            if (received > m_config.download_limit) {
                too_large = true;
                return false;
            }
            auto written = (*file)->write(bytes);
            if (!written)
                write_failure = std::move(written.error());
            return written.has_value();
        });
        if (client.failure() != CURLE_OK)
            return fail(fmt::format("could not fetch {}: {}", release.url, client.failure_text()));
        const curl::Outcome outcome = client.perform(release.url);
        if (too_large || outcome.code == CURLE_FILESIZE_EXCEEDED)
            return fail(fmt::format("the download is larger than {} MiB", m_config.download_limit / (1024 * 1024)));
        if (write_failure)
            return fail(fmt::format("could not write the installer: {}", write_failure->text()));
        if (!outcome.ok())
            return fail(fmt::format("could not fetch {}: {}", release.url, outcome.error));
        const long status = outcome.status.value_or(0);
        if (status < 200 || status > 299)
            return fail(fmt::format("the download server answered {} with status {}", release.url, status));
        if (auto finished = (*file)->finish(); !finished)
            return fail(fmt::format("could not write the installer: {}", finished.error().text()));
        if (auto verified = verify_minisign_file(m_config.key, *signature, (*file)->path()); !verified) {
            std::error_code ignored;
            std::filesystem::remove_all((*file)->path().parent_path(), ignored);
            return fail(fmt::format("the download's signature does not verify: {}", verified.error().text()));
        }
        return (*file)->path();
    }

    Result<void> install(const std::filesystem::path& installer) override
    {
        std::filesystem::path program = m_config.program;
        std::error_code ignored;
        if (program.empty()) {
            auto self = platform::executable_path();
            if (!self) {
                std::filesystem::remove_all(installer.parent_path(), ignored);
                return fail(fmt::format("the program's own path is unknown: {}", self.error().text()));
            }
            program = std::move(*self);
        }
        // Passive: the installer gets nothing to answer, only the program it replaces and the
        // process to wait for.
        const std::vector<std::string> args { program.string(), std::to_string(platform::own_process_id()) };
        if (auto started = platform::start_detached(installer, args); !started) {
            std::filesystem::remove_all(installer.parent_path(), ignored);
            return fail(fmt::format("could not start the installer: {}", started.error().text()));
        }
        platform::end_process(0);
    }

private:
    Result<std::optional<UpdateRelease>> check_endpoint(const std::string& endpoint)
    {
        auto answer = fetch_manifest(endpoint, m_config.user_agent, m_config.extra_root_pem);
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
            if (!curl::is_https_url(endpoint))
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
        config.download_limit = m_environment.download_limit;
        config.download_timeout = m_environment.download_timeout;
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
    auto read_install_mode = [](const json::Value& windows) -> Result<std::string> {
        std::string mode;
        json::Fields fields(windows, { "installMode" }, "windows");
        fields.required("installMode", mode);
        if (auto done = fields.result(); !done)
            return fail(std::move(done.error()));
        return mode;
    };
    UpdaterSettings settings;
    json::Fields fields(updater, { "endpoints", "pubkey", "windows" }, "updater");
    fields.required_with("endpoints", settings.endpoints, json::read_list<std::string>);
    fields.required("pubkey", settings.pubkey);
    fields.required_with("windows", settings.install_mode, read_install_mode);
    if (auto done = fields.result(); !done)
        return fail(std::move(done.error()));
    return settings;
}

std::string updater_user_agent(std::string_view version)
{
    return fmt::format("Tovrin-Kavel-Connect-Updater/{}", version);
}

std::shared_ptr<UpdateFacility> make_update_facility(UpdaterSettings settings, UpdaterEnvironment environment)
{
    return std::make_shared<HttpsUpdateFacility>(std::move(settings), std::move(environment));
}

} // namespace kavel
