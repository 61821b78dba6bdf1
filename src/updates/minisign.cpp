/*
 * Parses minisign key and signature texts into fixed-size arrays and checks Ed25519 signatures
 * over data in memory or a file on disk. Both readers split the text into lines, check their count
 * and the comment prefixes, and decode the base64 to an exact size before copying from fixed
 * offsets. Both verify functions compare key ids first, then check the signature over the content,
 * and leave the one over the trusted comment to finish_verify.
 */
#include "updates/minisign.hpp"

#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include <fmt/format.h>
#include <sodium.h>

namespace kavel {

namespace {

constexpr std::string_view untrusted_prefix = "untrusted comment: ";
constexpr std::string_view trusted_prefix = "trusted comment: ";

std::string_view trim(std::string_view s)
{
    const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!s.empty() && space(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && space(s.back()))
        s.remove_suffix(1);
    return s;
}

// The file's lines without their line ends; trailing empty lines dropped.
std::vector<std::string_view> lines_of(std::string_view text)
{
    // The views point into the caller's text, so it has to outlive them. An empty line in the
    // middle is kept and counts towards the two or four lines that the readers demand.
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos)
            break;
        text.remove_prefix(end + 1);
    }
    while (!lines.empty() && lines.back().empty())
        lines.pop_back();
    return lines;
}

// sodium_init returns 0 the first time and 1 once the library is ready, so this can be called
// before each use and only a negative result is a failure.
bool ensure_sodium() { return sodium_init() >= 0; }

template <size_t N>
Result<std::array<uint8_t, N>> decode_exact(std::string_view line, std::string_view what)
{
    auto bytes = decode_base64(line);
    if (!bytes)
        return fail(fmt::format("the {} line is not valid base64", what));
    // The exact size keeps the memcpy below, and the fixed offsets that the readers use, within
    // bounds.
    if (bytes->size() != N)
        return fail(fmt::format("the {} line holds {} bytes instead of {}", what, bytes->size(), N));
    std::array<uint8_t, N> out {};
    std::memcpy(out.data(), bytes->data(), N);
    return out;
}

} // namespace

Result<std::string> decode_base64(std::string_view text)
{
    text = trim(text);
    if (!ensure_sodium())
        return fail("libsodium cannot be initialised");
    // Four characters give at most 3 bytes, and the extra 3 leave room for an unfinished last
    // group: 56 characters get 45 bytes of room and decode to 42. The string is cut to the real
    // length afterwards.
    std::string out(text.size() / 4 * 3 + 3, '\0');
    size_t length = 0;
    const char* end = nullptr;
    // Given an end pointer, libsodium reports success even when it stopped early at a foreign
    // character, so the end has to be compared as well. No characters are set to be skipped, so a
    // space or line break inside the text fails.
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
            &length, &end, sodium_base64_VARIANT_ORIGINAL)
            != 0
        || end != text.data() + text.size())
        return fail("not valid base64");
    out.resize(length);
    return out;
}

Result<MinisignPublicKey> read_minisign_public_key(std::string_view text)
{
    const auto lines = lines_of(text);
    if (lines.size() != 2)
        return fail("a minisign public key has two lines");
    if (!lines[0].starts_with(untrusted_prefix))
        return fail("the public key does not start with \"untrusted comment: \"");
    // 42 bytes are 2 for the algorithm, 8 for the key id and 32 for the key, hence the offsets 2
    // and 10 below.
    auto raw = decode_exact<42>(lines[1], "public key");
    if (!raw)
        return fail(std::move(raw.error()));
    if ((*raw)[0] != 'E' || (*raw)[1] != 'd')
        return fail("the public key is not an Ed25519 key");
    MinisignPublicKey key;
    std::memcpy(key.key_id.data(), raw->data() + 2, 8);
    std::memcpy(key.key.data(), raw->data() + 10, 32);
    return key;
}

Result<MinisignSignature> read_minisign_signature(std::string_view text)
{
    const auto lines = lines_of(text);
    if (lines.size() != 4)
        return fail("a minisign signature has four lines");
    if (!lines[0].starts_with(untrusted_prefix))
        return fail("the signature does not start with \"untrusted comment: \"");
    if (!lines[2].starts_with(trusted_prefix))
        return fail("the signature's third line does not start with \"trusted comment: \"");
    // 74 bytes are 2 for the algorithm, 8 for the key id and 64 for the signature.
    auto raw = decode_exact<74>(lines[1], "signature");
    if (!raw)
        return fail(std::move(raw.error()));
    auto global = decode_exact<64>(lines[3], "global signature");
    if (!global)
        return fail(std::move(global.error()));
    MinisignSignature signature;
    if ((*raw)[0] == 'E' && (*raw)[1] == 'D')
        signature.prehashed = true;
    else if ((*raw)[0] == 'E' && (*raw)[1] == 'd')
        signature.prehashed = false;
    else
        return fail("the signature's algorithm is neither \"ED\" nor \"Ed\"");
    std::memcpy(signature.key_id.data(), raw->data() + 2, 8);
    std::memcpy(signature.signature.data(), raw->data() + 10, 64);
    // Kept byte for byte, because the global signature covers this text: trimming or rewording it
    // would make finish_verify fail.
    signature.trusted_comment = std::string(lines[2].substr(trusted_prefix.size()));
    signature.global_signature = *global;
    return signature;
}

namespace {

Result<void> check_key_id(const MinisignPublicKey& key, const MinisignSignature& signature)
{
    if (!ensure_sodium())
        return fail("libsodium cannot be initialised");
    // The ids only tell which key was used, so a mismatch gets a clearer error than a failed check
    // would give. The proof is the signature check that follows.
    if (signature.key_id != key.key_id)
        return fail(fmt::format("the signature was made with the key {}, not with the trusted key {}",
            key_id_text(signature.key_id), key_id_text(key.key_id)));
    return {};
}

// The rest once the file's own signature has been checked: the trusted comment's.
Result<void> finish_verify(const MinisignPublicKey& key, const MinisignSignature& signature, int verified)
{
    if (verified != 0)
        return fail("the signature does not match the file");
    // The signed message is the 64 raw signature bytes followed directly by the comment, so a
    // 10-character comment makes 74 bytes. This ties the comment to this one file signature.
    std::string global_message(reinterpret_cast<const char*>(signature.signature.data()), signature.signature.size());
    global_message += signature.trusted_comment;
    if (crypto_sign_verify_detached(signature.global_signature.data(),
            reinterpret_cast<const unsigned char*>(global_message.data()), global_message.size(), key.key.data())
        != 0)
        return fail("the trusted comment's signature does not verify");
    return {};
}

} // namespace

Result<void> verify_minisign(const MinisignPublicKey& key, const MinisignSignature& signature, std::string_view data)
{
    if (auto known = check_key_id(key, signature); !known)
        return known;
    const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
    int verified = -1;
    if (signature.prehashed) {
        // The prehashed form signs the 64-byte hash instead of the data, so the hash length and
        // the absence of a hash key must match what the signer used.
        unsigned char hash[crypto_generichash_BYTES_MAX];
        static_assert(crypto_generichash_BYTES_MAX == 64);
        crypto_generichash(hash, sizeof hash, bytes, data.size(), nullptr, 0);
        verified = crypto_sign_verify_detached(signature.signature.data(), hash, sizeof hash, key.key.data());
    } else {
        verified = crypto_sign_verify_detached(signature.signature.data(), bytes, data.size(), key.key.data());
    }
    return finish_verify(key, signature, verified);
}

Result<void> verify_minisign_file(
    const MinisignPublicKey& key, const MinisignSignature& signature, const std::filesystem::path& path)
{
    if (auto known = check_key_id(key, signature); !known)
        return known;
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return fail(fmt::format("cannot open {}", path.string()));
    if (!signature.prehashed) {
        // The legacy form signs the file itself, which the check needs whole.
        const std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (in.bad())
            return fail(fmt::format("cannot read {}", path.string()));
        return verify_minisign(key, signature, data);
    }
    // The same unkeyed 64-byte hash as in verify_minisign, built up in pieces so that memory use
    // stays at one chunk whatever the file's size.
    crypto_generichash_state state;
    crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES_MAX);
    std::string chunk(64 * 1024, '\0');
    // The read that reaches the end comes up short and ends the loop, yet its bytes still count
    // through gcount: 150,000 bytes arrive as 65,536, 65,536 and 18,928.
    while (in) {
        in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
        crypto_generichash_update(
            &state, reinterpret_cast<const unsigned char*>(chunk.data()), static_cast<unsigned long long>(in.gcount()));
    }
    // Reaching the end sets the eof and fail bits but not bad, so this catches real read errors,
    // which would otherwise show up as a signature mismatch.
    if (in.bad())
        return fail(fmt::format("cannot read {}", path.string()));
    unsigned char hash[crypto_generichash_BYTES_MAX];
    crypto_generichash_final(&state, hash, sizeof hash);
    return finish_verify(
        key, signature, crypto_sign_verify_detached(signature.signature.data(), hash, sizeof hash, key.key.data()));
}

std::string key_id_text(const MinisignKeyId& id)
{
    // minisign reads the id as a little-endian number.
    std::string text;
    // Runs from the last byte to the first; the decrement sits in the condition because an
    // unsigned index cannot go below 0. The bytes 01 02 03 04 05 06 07 08 give "0807060504030201".
    for (size_t i = id.size(); i-- > 0;)
        text += fmt::format("{:02X}", id[i]);
    return text;
}

} // namespace kavel
