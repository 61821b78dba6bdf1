// The real update facility against an HTTPS update server on 127.0.0.1, through the update routine.
// No test here serves a runnable installer that verifies: a successful install ends the process,
// so that case runs in the update-runner child.
#include <cstdlib>
#include <future>

#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "fixtures.hpp"
#include "support/json.hpp"
#include "support/root_certificates.hpp"
#include "updates/https_updater.hpp"
#include "updates/updates.hpp"

using namespace kavel;
using fixture::world;

namespace {

namespace fs = std::filesystem;

// Signed, but no program: starting it fails with ENOEXEC.
const std::string not_a_program = "this is not a program\n";

std::string manifest(std::string_view version, std::string_view url, std::string_view signature_file)
{
    json::Value m = json::Value::object();
    m["version"] = version;
    m["notes"] = "Faster tunnels.";
    m["pub_date"] = "2025-03-04T05:06:07Z";
    m["url"] = url;
    m["signature"] = fixture::base64(signature_file);
    return *json::write_compact(m);
}

struct Harness {
    fixture::UpdateServer server { world().pki };
    Runtime runtime { 2, 4 };
    fixture::Log log;
    std::shared_ptr<SharedUpdateState> state = std::make_shared<SharedUpdateState>("0.8.2");
    std::atomic<int> events { 0 };
    UpdaterSettings settings { .endpoints = { server.url("/latest.json") }, .pubkey = world().key.pubkey_base64 };
    UpdaterEnvironment environment { .current_version = "0.8.2", .extra_root_pem = world().pki.root_text };

    UpdateDeps deps()
    {
        UpdateDeps d;
        d.state = state;
        d.notify = Notifier([this] { ++events; });
        d.facility = make_update_facility(settings, environment);
        d.find_core = [this] {
            return std::optional<CoreHooks>(CoreHooks {
                .stop_all = [this]() -> Task<void> {
                    log.add("stop_all");
                    co_return;
                },
                .start_all = [this]() -> Result<void> {
                    log.add("start_all");
                    return {};
                },
            });
        };
        d.blocking = runtime.blocking_executor();
        return d;
    }
    std::future<UpdateOutcome> start()
    {
        return asio::co_spawn(runtime.executor(), check_and_install(deps()), asio::use_future);
    }
    UpdateOutcome run() { return start().get(); }
    // A release of 0.9.0 whose installer is `bytes`, signed as given.
    void publish(std::string_view bytes, std::string_view signature_file, std::string_view version = "0.9.0")
    {
        server.answer("/installer", 200, std::string(bytes), "application/octet-stream");
        server.answer("/latest.json", 200, manifest(version, server.url("/installer"), signature_file));
    }
};

// Points the temporary folder of this process somewhere else while it lives.
struct ScopedTmpdir {
    std::string old;
    bool had;
    explicit ScopedTmpdir(const fs::path& dir)
    {
        const char* value = std::getenv("TMPDIR");
        had = value != nullptr;
        old = value ? value : "";
        ::setenv("TMPDIR", dir.c_str(), 1);
    }
    ~ScopedTmpdir()
    {
        if (had)
            ::setenv("TMPDIR", old.c_str(), 1);
        else
            ::unsetenv("TMPDIR");
    }
};

} // namespace

TEST(UpdateFacility, NoNewerReleaseIsUpToDate)
{
    const struct {
        std::string_view name, version;
        int status;
    } cases[] = {
        { "older", "0.8.1", 200 },
        { "the same", "0.8.2", 200 },
        { "same build, other metadata", "0.8.2+7", 200 },
        { "pre-release of the running version", "0.8.2-rc.1", 200 },
        { "no content", "", 204 },
    };
    for (const auto& c : cases) {
        Harness h;
        if (c.status == 204)
            h.server.answer("/latest.json", 204, "");
        else
            h.publish(not_a_program, world().key.sign(not_a_program), c.version);
        const UpdateOutcome outcome = h.run();
        EXPECT_TRUE(outcome.success) << c.name;
        EXPECT_EQ(outcome.text, "Up to date.") << c.name;
        EXPECT_EQ(h.state->snapshot().message, "Up to date.") << c.name;
        EXPECT_EQ(h.server.hits("/installer"), 0) << c.name;
        EXPECT_TRUE(h.log.get().empty()) << c.name;
        const auto requests = h.server.requests();
        ASSERT_EQ(requests.size(), 1u) << c.name;
        EXPECT_EQ(requests[0].accept, "application/json");
        EXPECT_EQ(requests[0].user_agent, "Tovrin-Kavel-Connect-Updater/0.8.2");
    }
}

TEST(UpdateFacility, AManifestThatCannotBeUsedFailsTheCheck)
{
    const std::string signature = fixture::base64(world().key.sign(not_a_program));
    const struct {
        std::string_view name;
        int status;
        std::string body, text;
    } cases[] = {
        { "server error", 500, "{}", "Could not check for updates: the update server answered with status 500" },
        { "not found", 404, "", "Could not check for updates: the update server answered with status 404" },
        { "broken pub_date", 200,
            fmt::format(
                R"({{"version":"0.9.0","pub_date":"4 March 2025","url":"https://x/i","signature":"{}"}})", signature),
            "Could not check for updates: invalid value for `pub_date`: `4 March 2025` is not an RFC 3339 date and "
            "time" },
        { "missing url", 200, fmt::format(R"({{"version":"0.9.0","signature":"{}"}})", signature),
            "Could not check for updates: the `url` field was not set on the updater response" },
        { "missing signature", 200, R"({"version":"0.9.0","url":"https://x/i"})",
            "Could not check for updates: the `signature` field was not set on the updater response" },
        { "other platforms only", 200,
            fmt::format(
                R"({{"version":"0.9.0","platforms":{{"windows-x86_64":{{"url":"https://x/i","signature":"{}"}}}}}})",
                signature),
            "Could not check for updates: the updater response has no entry for the platform `linux-x86_64`" },
        { "not JSON", 200, "<html>", "Could not check for updates: the updater response is not valid JSON: " },
        { "far too long", 200, std::string(1024 * 1024 + 1, ' ') + "{}",
            "Could not check for updates: could not fetch https://" },
    };
    for (const auto& c : cases) {
        Harness h;
        h.server.answer("/latest.json", c.status, c.body);
        const UpdateOutcome outcome = h.run();
        EXPECT_FALSE(outcome.success) << c.name;
        EXPECT_TRUE(outcome.text.starts_with(c.text)) << c.name << ": " << outcome.text;
        if (c.name == "far too long") {
            EXPECT_TRUE(outcome.text.ends_with("/latest.json: the answer is longer than 1 MiB")) << outcome.text;
        }
        EXPECT_EQ(h.state->snapshot().message, outcome.text) << c.name;
        EXPECT_EQ(h.events, 2) << c.name;
        EXPECT_TRUE(h.log.get().empty()) << c.name;
    }
}

TEST(UpdateFacility, AnUnusableConfigurationMakesUpdatesUnavailable)
{
    const auto& w = world();
    const struct {
        std::string_view name;
        std::function<void(Harness&)> change;
        std::string text;
    } cases[] = {
        { "no endpoint", [](Harness& h) { h.settings.endpoints.clear(); },
            "Updates are not available: no update endpoint is configured" },
        { "plain HTTP endpoint", [](Harness& h) { h.settings.endpoints = { "http://127.0.0.1:9/latest.json" }; },
            "Updates are not available: the update endpoint `http://127.0.0.1:9/latest.json` is not an HTTPS URL" },
        { "key not base64", [](Harness& h) { h.settings.pubkey = "not base64!"; },
            "Updates are not available: the update public key is not valid base64" },
        { "bare key line",
            [&](Harness& h) {
                h.settings.pubkey = fixture::base64(w.key.public_text.substr(w.key.public_text.find('\n') + 1));
            },
            "Updates are not available: the update public key cannot be read: a minisign public key has two lines" },
        { "running version", [](Harness& h) { h.environment.current_version = "0.8"; },
            "Updates are not available: the running version cannot be compared: `0.8` is not a semantic version" },
    };
    for (const auto& c : cases) {
        Harness h;
        c.change(h);
        EXPECT_EQ(h.run().text, c.text) << c.name;
        EXPECT_TRUE(h.server.requests().empty()) << c.name;
    }
}

TEST(UpdateFacility, TheBuiltInRootListIsTheDefault)
{
    EXPECT_EQ(builtin_root_certificates(), fixture::read_file(KAVEL_ROOT_CERTIFICATES));
    Harness h;
    h.environment.extra_root_pem.clear();
    h.server.answer("/latest.json", 204, "");
    const UpdateOutcome outcome = h.run();
    const std::string expected = fmt::format(
        "Could not check for updates: could not fetch {}: SSL certificate problem", h.server.url("/latest.json"));
    EXPECT_TRUE(outcome.text.starts_with(expected)) << outcome.text;
}

TEST(UpdateFacility, ADownloadThatDoesNotVerifyIsRefusedBeforeTheTunnelsAreTouched)
{
    const auto& w = world();
    const std::string signed_file = w.key.sign(not_a_program);
    const struct {
        std::string_view name;
        std::string served, signature_file, text;
    } cases[] = {
        { "tampered installer", not_a_program + "#", signed_file,
            "Could not download version 0.9.0: the download's signature does not verify: the signature does not match "
            "the file" },
        { "wrong key", not_a_program, w.other_key.sign(not_a_program),
            fmt::format(
                "Could not download version 0.9.0: the download's signature does not verify: the signature was made "
                "with the key {}, not with the trusted key {}",
                w.other_key.key_id, w.key.key_id) },
        { "signature not a signature file", not_a_program, "untrusted comment: nothing else\n",
            "Could not download version 0.9.0: the signature of the download cannot be read: a minisign signature has "
            "four lines" },
    };
    for (const auto& c : cases) {
        Harness h;
        h.publish(c.served, c.signature_file);
        const UpdateOutcome outcome = h.run();
        EXPECT_EQ(outcome.text, c.text) << c.name;
        EXPECT_TRUE(h.log.get().empty()) << c.name;
        const UpdateState s = h.state->snapshot();
        EXPECT_EQ(s.message, c.text) << c.name;
        EXPECT_FALSE(s.installing) << c.name;
        EXPECT_EQ(h.events, 3) << c.name;
    }
}

TEST(UpdateFacility, AFailedDownloadShowsTheVersionMeanwhileAndLeavesTheTunnelsRunning)
{
    Harness h;
    h.publish(not_a_program, world().key.sign(not_a_program));
    h.server.answer("/installer", 404, "");
    h.server.hold("/installer");
    auto run = h.start();
    ASSERT_TRUE(fixture::eventually([&] { return h.server.hits("/installer") == 1; }));
    const UpdateState during = h.state->snapshot();
    EXPECT_TRUE(during.checking);
    EXPECT_EQ(during.installing, "0.9.0");
    h.server.release("/installer");
    EXPECT_EQ(run.get().text,
        fmt::format("Could not download version 0.9.0: the download server answered {} with status 404",
            h.server.url("/installer")));
    EXPECT_TRUE(h.log.get().empty());
    EXPECT_FALSE(h.state->snapshot().installing);

    // Downloads are HTTPS only.
    Harness plain;
    plain.server.answer(
        "/latest.json", 200, manifest("0.9.0", "http://127.0.0.1:9/installer", world().key.sign(not_a_program)));
    EXPECT_EQ(plain.run().text,
        "Could not download version 0.9.0: the download URL `http://127.0.0.1:9/installer` is not an HTTPS URL");
    EXPECT_TRUE(plain.log.get().empty());
}

TEST(UpdateFacility, TheDownloadIsBoundedInSizeAndTime)
{
    // Each download goes straight to its private file; one that breaks a bound leaves nothing
    // there, and the tunnels are never touched.
    const auto& w = world(); // its keys live outside the watched folder
    const fixture::TempDir tmp;
    const ScopedTmpdir scoped(tmp.path());
    constexpr size_t limit = 1024 * 1024;
    std::string at_limit(limit, 'x');
    std::string beyond(limit + 1, 'x');
    using Sending = fixture::UpdateServer::Sending;
    const struct {
        std::string_view name;
        const std::string& served;
        Sending sending;
        std::string text; // the outcome starts with it
    } cases[] = {
        { "exactly the limit", at_limit, Sending::Whole,
            "Could not install version 0.9.0: could not start the installer: " },
        { "one byte more, length announced", beyond, Sending::Whole,
            "Could not download version 0.9.0: the download is larger than 1 MiB" },
        { "one byte more, no length announced", beyond, Sending::Chunked,
            "Could not download version 0.9.0: the download is larger than 1 MiB" },
        { "four bytes a second", not_a_program, Sending::Trickle,
            "Could not download version 0.9.0: could not fetch " },
    };
    for (const auto& c : cases) {
        Harness h;
        h.environment.download_limit = limit;
        h.environment.download_timeout = std::chrono::seconds(2);
        h.publish(c.served, w.key.sign(c.served));
        h.server.answer("/installer", 200, c.served, "application/octet-stream", c.sending);
        const UpdateOutcome outcome = h.run();
        EXPECT_TRUE(outcome.text.starts_with(c.text)) << c.name << ": " << outcome.text;
        const bool downloaded = c.text.starts_with("Could not install");
        EXPECT_EQ(h.log.get(),
            downloaded ? (std::vector<std::string> { "stop_all", "start_all" }) : std::vector<std::string> {})
            << c.name;
        EXPECT_FALSE(h.state->snapshot().installing) << c.name;
        EXPECT_TRUE(fs::is_empty(tmp.path())) << c.name;
    }
}

TEST(UpdateFacility, AFailedInstallStopsAndStartsEveryConnection)
{
    const fixture::TempDir tmp;
    const ScopedTmpdir scoped(tmp.path());
    for (const bool legacy : { false, true }) {
        Harness h;
        // Per platform this time, with another platform's entry before ours.
        json::Value m = json::Value::object();
        m["version"] = "0.9.0";
        m["platforms"]["windows-x86_64"] = { { "url", "https://127.0.0.1:9/windows" }, { "signature", "none" } };
        m["platforms"]["linux-x86_64"] = { { "url", h.server.url("/installer") },
            { "signature", fixture::base64(world().key.sign(not_a_program, legacy)) } };
        h.server.answer("/latest.json", 200, *json::write_compact(m));
        h.server.answer("/installer", 200, not_a_program, "application/octet-stream");

        const UpdateOutcome outcome = h.run();
        EXPECT_EQ(outcome.text,
            "Could not install version 0.9.0: could not start the installer: Exec format error (os error 8)")
            << (legacy ? "legacy" : "prehashed");
        EXPECT_EQ(h.log.get(), (std::vector<std::string> { "stop_all", "start_all" }));
        EXPECT_EQ(h.events, 3);
    }
    // An installer that did not start leaves nothing behind.
    EXPECT_TRUE(fs::is_empty(tmp.path()));
}

TEST(UpdateFacility, ASuccessfulInstallRunsTheInstallerAndEndsTheProcessWithStatusZero)
{
    const fixture::TempDir tmp;
    const fs::path record = tmp.path() / "installer-ran";
    // The fixture installer: records its own path's and folder's modes and its arguments.
    const std::string installer = fmt::format(
        "#!/bin/sh\n"
        "{{ stat -c %a \"$0\"; stat -c %a \"$(dirname \"$0\")\"; printf '%s\\n' \"$#\" \"$@\"; }} > '{0}.tmp'\n"
        "mv '{0}.tmp' '{0}'\n",
        record.string());
    Harness h;
    h.publish(installer, world().key.sign(installer));
    const fs::path temp = tmp.path() / "tmp";
    fs::create_directory(temp);
    const fs::path output = tmp.path() / "runner-output";
    const int status = fixture::run_shell(
        fmt::format("TMPDIR='{}' timeout 120 '{}' '{}' '{}' '{}' 0.8.2 >'{}' 2>&1", temp.string(), UPDATE_RUNNER,
            h.server.url("/latest.json"), world().key.pubkey_base64, world().pki.root_pem.string(), output.string()));
    EXPECT_EQ(status, 0) << fixture::read_file(output);
    // Every connection was stopped first and not started again; the run never came back.
    const std::string printed = fixture::read_file(output);
    ASSERT_TRUE(printed.starts_with("pid ")) << printed;
    const std::string pid = printed.substr(4, printed.find('\n') - 4);
    EXPECT_EQ(printed.substr(printed.find('\n') + 1), "stop_all\n");
    // The installer is told the program it replaces and the process to wait for.
    ASSERT_TRUE(fixture::eventually([&] { return fs::exists(record); }));
    EXPECT_EQ(
        fixture::read_file(record), fmt::format("700\n700\n2\n{}\n{}\n", fs::canonical(UPDATE_RUNNER).string(), pid));
}

TEST(UpdateFacility, SettingsReadFromTheManifestsUpdaterObject)
{
    const auto& w = world();
    EXPECT_EQ(w.key.pubkey_base64.size(), 152u); // the form the manifest holds
    auto value = json::parse_strict(fmt::format(
        R"({{"endpoints":["https://example.com/downloads/kavel-connect/updater/latest.json"],"pubkey":"{}",)"
        R"("windows":{{"installMode":"passive"}}}})",
        w.key.pubkey_base64));
    ASSERT_TRUE(value);
    auto settings = read_updater_settings(*value);
    ASSERT_TRUE(settings) << settings.error().text();
    EXPECT_EQ(settings->endpoints,
        (std::vector<std::string> { "https://example.com/downloads/kavel-connect/updater/latest.json" }));
    EXPECT_EQ(settings->pubkey, w.key.pubkey_base64);
    EXPECT_EQ(settings->install_mode, "passive");

    const struct {
        std::string_view body, error;
    } broken[] = {
        { R"({"pubkey":"k","windows":{"installMode":"passive"}})", "missing field `endpoints`" },
        { R"({"endpoints":"https://x","pubkey":"k","windows":{"installMode":"passive"}})",
            "invalid type: string, expected a sequence for `endpoints`" },
        { R"({"endpoints":[1],"pubkey":"k","windows":{"installMode":"passive"}})",
            "invalid type: integer, expected a string for `endpoints`" },
        { R"({"endpoints":[],"windows":{"installMode":"passive"}})", "missing field `pubkey`" },
        { R"({"endpoints":[],"pubkey":"k"})", "missing field `windows`" },
        { R"({"endpoints":[],"pubkey":"k","windows":{}})", "missing field `installMode`" },
    };
    for (const auto& c : broken) {
        auto read = read_updater_settings(*json::parse_strict(c.body));
        ASSERT_FALSE(read) << c.body;
        EXPECT_EQ(read.error().text(), c.error) << c.body;
    }
}

TEST(UpdateFacility, TheShippedManifestConfiguresAUsableUpdater)
{
    auto manifest = json::parse_strict(fixture::read_file(fs::path(KAVEL_SOURCE_DIR) / "manifest" / "manifest.json"));
    ASSERT_TRUE(manifest) << manifest.error().text();
    auto settings = read_updater_settings(manifest->at("updater"));
    ASSERT_TRUE(settings) << settings.error().text();
    EXPECT_EQ(settings->install_mode, "passive");
    EXPECT_EQ(settings->pubkey.size(), 152u);
    auto facility = make_update_facility(*settings, { .current_version = manifest->at("version").get<std::string>() });
    auto updater = facility->updater();
    EXPECT_TRUE(updater) << updater.error().text();
}
