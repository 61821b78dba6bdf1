// The link secret at rest on Linux.
//
// The nearest thing to per-user data protection here is the desktop's Secret Service: it holds
// one random 32-byte key per user (made on first use), and the secret is sealed with libsodium's
// secretbox under that key. The stored form is
//
//     "\xFF" "KVSB1"  nonce (24 bytes)  secretbox of the secret (16-byte tag + text)
//
// A 0xFF byte never occurs in UTF-8, so no plain-text secret can start like that; everything
// else is plain text and is read unchanged. When no Secret Service answers, the secret is stored
// as it is (the caller's file is owner-only) and one line on standard error says so.
//
// Every Secret Service call runs with a deadline: without one, a session bus whose secrets
// service never starts, or a prompt nobody can answer, would block the caller for ever.

#include "platform/platform.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <libsecret/secret.h>
#include <sodium.h>

namespace kavel::platform {

namespace {

constexpr std::string_view protected_magic = "\xFF"
                                             "KVSB1";
constexpr auto service_deadline = std::chrono::seconds(15);
// How long a call may take to give up after it was cancelled at its deadline.
constexpr auto cancel_grace = std::chrono::seconds(2);

const SecretSchema* key_schema()
{
    static const SecretSchema schema = {
        "org.tovrin.KavelConnect.LinkSecretKey",
        SECRET_SCHEMA_NONE,
        {
            { "purpose", SECRET_SCHEMA_ATTRIBUTE_STRING },
            { nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING },
        },
    };
    return &schema;
}
constexpr const char* key_purpose = "link-secret";
constexpr const char* key_label = "Tovrin Kavel Connect link-secret key";

// The answer of one Secret Service call, shared with the thread that makes it so that a call
// abandoned at its deadline can still finish safely on its own.
struct CallState {
    std::mutex lock;
    std::condition_variable done_changed;
    bool done = false;
    bool found = false; // lookup: a key was there
    std::string value; // lookup: the stored text
    std::string error; // empty when the call succeeded
    GCancellable* cancellable = g_cancellable_new();
    ~CallState() { g_object_unref(cancellable); }
};

std::string error_text(GError* error)
{
    std::string text = error && error->message ? error->message : "unknown error";
    for (char& c : text)
        if (c == '\n' || c == '\r')
            c = ' ';
    return text;
}

// Runs `call` on its own thread and waits at most the deadline (then cancels it, and after a short
// grace gives up on it).
template <class Call>
std::shared_ptr<CallState> call_service(Call call)
{
    auto state = std::make_shared<CallState>();
    std::thread([state, call] {
        call(*state);
        std::lock_guard guard(state->lock);
        state->done = true;
        state->done_changed.notify_all();
    }).detach();
    std::unique_lock guard(state->lock);
    if (!state->done_changed.wait_for(guard, service_deadline, [&] { return state->done; })) {
        g_cancellable_cancel(state->cancellable);
        if (!state->done_changed.wait_for(guard, cancel_grace, [&] { return state->done; })) {
            auto abandoned = std::make_shared<CallState>();
            abandoned->done = true;
            abandoned->error = "the Secret Service did not answer in time";
            return abandoned;
        }
        if (state->error.empty())
            state->error = "the Secret Service did not answer in time";
    }
    return state;
}

std::shared_ptr<CallState> lookup_key()
{
    return call_service([](CallState& state) {
        GError* error = nullptr;
        gchar* value
            = secret_password_lookup_sync(key_schema(), state.cancellable, &error, "purpose", key_purpose, nullptr);
        if (error) {
            state.error = error_text(error);
            g_error_free(error);
        } else if (value) {
            state.found = true;
            state.value = value;
        }
        if (value)
            secret_password_free(value);
    });
}

std::shared_ptr<CallState> store_key(const std::string& hex)
{
    return call_service([hex](CallState& state) {
        GError* error = nullptr;
        const gboolean stored = secret_password_store_sync(key_schema(), SECRET_COLLECTION_DEFAULT, key_label,
            hex.c_str(), state.cancellable, &error, "purpose", key_purpose, nullptr);
        if (error) {
            state.error = error_text(error);
            g_error_free(error);
        } else if (!stored) {
            state.error = "the Secret Service did not store the key";
        }
    });
}

using Key = std::array<unsigned char, crypto_secretbox_KEYBYTES>;

Result<Key> decode_key(const std::string& hex)
{
    Key key {};
    size_t length = 0;
    if (sodium_hex2bin(key.data(), key.size(), hex.data(), hex.size(), nullptr, &length, nullptr) != 0
        || length != key.size())
        return fail("the link-secret key in the Secret Service is damaged");
    return key;
}

// The user's key: looked up, and made and stored when `create` and none exists yet.
Result<Key> user_key(bool create)
{
    // Two threads of this process must not both make a key: one of them would be lost.
    static std::mutex making;
    std::lock_guard guard(making);

    auto found = lookup_key();
    if (!found->error.empty())
        return fail(found->error);
    if (found->found)
        return decode_key(found->value);
    if (!create)
        return fail("the link-secret key is not in the Secret Service");

    Key key {};
    fill_random(key);
    std::string hex(key.size() * 2 + 1, '\0');
    sodium_bin2hex(hex.data(), hex.size(), key.data(), key.size());
    hex.pop_back();
    auto stored = store_key(hex);
    sodium_memzero(hex.data(), hex.size());
    if (!stored->error.empty())
        return fail(stored->error);
    // Read it back, so what seals the secret is what the keyring really holds.
    auto again = lookup_key();
    if (!again->error.empty())
        return fail(again->error);
    if (!again->found)
        return fail("the Secret Service did not keep the link-secret key");
    return decode_key(again->value);
}

} // namespace

Result<std::string> protect_secret(std::string_view secret)
{
    if (sodium_init() < 0)
        return fail("libsodium could not be initialised");
    auto key = user_key(true);
    if (!key) {
        fmt::print(stderr,
            "link secret stored as plain text in an owner-only file: the Secret Service gave no key ({})\n",
            key.error().text());
        std::fflush(stderr);
        return std::string(secret);
    }
    std::string sealed(protected_magic);
    const size_t head = sealed.size();
    sealed.resize(head + crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES + secret.size());
    auto* nonce = reinterpret_cast<unsigned char*>(sealed.data() + head);
    fill_random({ nonce, crypto_secretbox_NONCEBYTES });
    crypto_secretbox_easy(nonce + crypto_secretbox_NONCEBYTES, reinterpret_cast<const unsigned char*>(secret.data()),
        secret.size(), nonce, key->data());
    sodium_memzero(key->data(), key->size());
    return sealed;
}

Result<std::string> unprotect_secret(std::string_view stored)
{
    if (!stored.starts_with(protected_magic))
        return std::string(stored);
    const auto body = stored.substr(protected_magic.size());
    if (body.size() < crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES)
        return fail("the protected link secret is too short");
    if (sodium_init() < 0)
        return fail("libsodium could not be initialised");
    auto key = user_key(false);
    if (!key)
        return fail(std::move(key.error()));
    const auto* nonce = reinterpret_cast<const unsigned char*>(body.data());
    const auto* sealed = nonce + crypto_secretbox_NONCEBYTES;
    const size_t sealed_size = body.size() - crypto_secretbox_NONCEBYTES;
    std::string secret(sealed_size - crypto_secretbox_MACBYTES, '\0');
    const int opened = crypto_secretbox_open_easy(
        reinterpret_cast<unsigned char*>(secret.data()), sealed, sealed_size, nonce, key->data());
    sodium_memzero(key->data(), key->size());
    if (opened != 0)
        return fail("the protected link secret does not open with this user's key");
    return secret;
}

} // namespace kavel::platform
