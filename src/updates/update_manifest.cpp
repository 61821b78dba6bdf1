/*
 * Turns the body of an updater response into an UpdateManifest, or into an error text that says
 * which part was unusable. The release fields are read first from the root object; then one object
 * is chosen as the source of the address and signature, either the root or the entry of the first
 * matching platform key. The url and signature are only checked to be texts here; neither is
 * parsed or decoded.
 */
#include "updates/update_manifest.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "support/json.hpp"
#include "updates/semver.hpp"

namespace kavel {

namespace {

// Only the cause's text is carried over into the new error.
Error invalid_response(Error cause) { return Error { fmt::format("invalid updater response: {}", cause.text()), {} }; }

// The key's value when present and not null.
const json::Value* present(const json::Value& object, std::string_view key)
{
    // Treating null like a missing key means `"notes": null` is accepted, while `"version": null`
    // is reported as a missing field.
    const auto it = object.find(key);
    if (it == object.end() || it->is_null())
        return nullptr;
    return &*it;
}

} // namespace

std::vector<std::string> platform_keys(
    std::string_view os, std::string_view arch, std::optional<std::string_view> installer_kind)
{
    // The order matters, since read_update_manifest takes the first key that has an entry. With
    // "windows", "x86_64" and the kind "msi" the list is "windows-x86_64-msi", then
    // "windows-x86_64".
    std::vector<std::string> keys;
    if (installer_kind)
        keys.push_back(fmt::format("{}-{}-{}", os, arch, *installer_kind));
    keys.push_back(fmt::format("{}-{}", os, arch));
    return keys;
}

std::vector<std::string> this_platform_keys()
{
#if defined(__x86_64__) || defined(_M_X64)
    constexpr std::string_view arch = "x86_64";
#elif defined(__aarch64__) || defined(_M_ARM64)
    constexpr std::string_view arch = "aarch64";
#elif defined(__i386__) || defined(_M_IX86)
    constexpr std::string_view arch = "i686";
#else
    constexpr std::string_view arch = "unknown";
#endif
#if defined(_WIN32)
    // No installer kind is passed, so the list holds just the one general key.
    return platform_keys("windows", arch, std::nullopt);
#else
    return platform_keys("linux", arch, std::nullopt);
#endif
}

Result<UpdateManifest> read_update_manifest(std::string_view body, std::span<const std::string> keys)
{
    auto parsed = json::parse_strict(body);
    if (!parsed)
        return fail(fmt::format("the updater response is not valid JSON: {}", parsed.error().text()));
    const json::Value& root = *parsed;
    if (!root.is_object())
        return fail("the updater response is not a JSON object");

    UpdateManifest manifest;
    const json::Value* version = present(root, "version");
    if (!version)
        return fail(invalid_response(Error { "missing field `version`", {} }));
    auto version_text = json::read_as<std::string>(*version, "version");
    if (!version_text)
        return fail(invalid_response(version_text.error()));
    // The parsed form serves only as a check and is dropped; the manifest keeps the version
    // exactly as the server wrote it.
    if (auto semver = parse_semver(*version_text); !semver)
        return fail(fmt::format("invalid value for `version`: {}", semver.error().text()));
    manifest.version = std::move(*version_text);

    if (const json::Value* notes = present(root, "notes")) {
        auto text = json::read_as<std::string>(*notes, "notes");
        if (!text)
            return fail(invalid_response(text.error()));
        manifest.notes = std::move(*text);
    }

    if (const json::Value* pub_date = present(root, "pub_date")) {
        auto text = json::read_as<std::string>(*pub_date, "pub_date");
        if (!text)
            return fail(fmt::format("invalid value for `pub_date`: {}", text.error().text()));
        manifest.pub_date = parse_rfc3339(*text);
        // An empty result means the text was not a date, so a malformed date fails the whole
        // manifest, although leaving the field out is fine.
        if (!manifest.pub_date)
            return fail(fmt::format("invalid value for `pub_date`: `{}` is not an RFC 3339 date and time", *text));
    }

    // The installer's address and signature: per platform, or one pair for all.
    const json::Value* source = &root;
    std::string where = "the updater response";
    if (const json::Value* platforms = present(root, "platforms")) {
        if (!platforms->is_object())
            return fail(invalid_response(Error {
                fmt::format("invalid type: {}, expected an object for `platforms`", json::type_name(*platforms)),
                {} }));
        // From here null means that no entry was found. Once "platforms" is given there is no
        // falling back to a top-level url, so an unlisted platform is an error.
        source = nullptr;
        for (const auto& key : keys) {
            // The first key present ends the search even if its value is null or of a wrong type;
            // that is then an error, and the later, more general keys are not tried.
            if (const auto it = platforms->find(key); it != platforms->end()) {
                source = &*it;
                where = fmt::format("the platform `{}` of the updater response", key);
                break;
            }
        }
        if (!source)
            return fail(
                fmt::format("the updater response has no entry for the platform `{}`", fmt::join(keys, "` or `")));
        if (!source->is_object())
            return fail(fmt::format("invalid value in {}: expected an object", where));
    }
    // Both fields are looked up before either type is checked, so a missing signature is reported
    // ahead of a url that is not a text. `where` names the object that was searched.
    const json::Value* url = present(*source, "url");
    if (!url)
        return fail(fmt::format("the `url` field was not set on {}", where));
    const json::Value* signature = present(*source, "signature");
    if (!signature)
        return fail(fmt::format("the `signature` field was not set on {}", where));
    auto url_text = json::read_as<std::string>(*url, "url");
    if (!url_text)
        return fail(invalid_response(url_text.error()));
    auto signature_text = json::read_as<std::string>(*signature, "signature");
    if (!signature_text)
        return fail(invalid_response(signature_text.error()));
    manifest.url = std::move(*url_text);
    manifest.signature = std::move(*signature_text);
    return manifest;
}

} // namespace kavel
