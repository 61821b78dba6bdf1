#pragma once
// minisign public keys and signatures, and their check with libsodium.
//
// A key file is two lines: "untrusted comment: ..." and the base64 of "Ed", the 8-byte key id and
// the 32-byte Ed25519 key. A signature file is four: "untrusted comment: ...", the base64 of the
// algorithm ("ED": over the BLAKE2b-512 hash of the file; legacy "Ed": over the file itself), the
// key id and the 64-byte signature; "trusted comment: ..."; and the base64 of the global signature,
// which covers the signature and the trusted comment's text together.

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "support/error.hpp"

namespace kavel {

using MinisignKeyId = std::array<uint8_t, 8>;

struct MinisignPublicKey {
    MinisignKeyId key_id {};
    std::array<uint8_t, 32> key {};
};

struct MinisignSignature {
    bool prehashed = true; // "ED"; false for the legacy "Ed"
    MinisignKeyId key_id {};
    std::array<uint8_t, 64> signature {};
    std::string trusted_comment;
    std::array<uint8_t, 64> global_signature {};
};

// Standard base64 with padding; white space at either end is ignored.
Result<std::string> decode_base64(std::string_view text);

// The text of a key file or a signature file.
Result<MinisignPublicKey> read_minisign_public_key(std::string_view text);
Result<MinisignSignature> read_minisign_signature(std::string_view text);

// Checks that `signature` was made over `data` by `key`: the key ids agree, the signature
// verifies, and the trusted comment is the signer's.
Result<void> verify_minisign(const MinisignPublicKey& key, const MinisignSignature& signature, std::string_view data);
// The same over the file at `path`, read in pieces (the legacy form reads it whole).
Result<void> verify_minisign_file(
    const MinisignPublicKey& key, const MinisignSignature& signature, const std::filesystem::path& path);

// The key id as minisign prints it: 16 upper-case hex digits.
std::string key_id_text(const MinisignKeyId& id);

} // namespace kavel
