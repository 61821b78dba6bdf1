/*
 * Checks the minisign reader and verifier against keys and signatures made by the real minisign
 * program. The refusal tests start from a valid signature or key, damage one part of it and
 * compare the exact error text, so a refusal for the wrong reason fails too. check() runs the
 * whole path from signature text to verdict, while lines_of() and with_line() take the four-line
 * file apart and rebuild it with one line changed.
 */
#include <gtest/gtest.h>

#include "fixtures.hpp"
#include "updates/minisign.hpp"

using namespace kavel;
using fixture::world;

namespace {

MinisignPublicKey key_of(const fixture::SigningKey& key)
{
    auto read = read_minisign_public_key(key.public_text);
    EXPECT_TRUE(read) << read.error().text();
    return *read;
}

// A signature that cannot be read comes back as the same kind of failure as one that does not
// verify, so callers look at a single result.
Result<void> check(const fixture::SigningKey& key, std::string_view signature_text, std::string_view data)
{
    auto signature = read_minisign_signature(signature_text);
    if (!signature)
        return fail(std::move(signature.error()));
    return verify_minisign(key_of(key), *signature, data);
}

// A final newline adds no empty line: "a\nb\n" gives two entries, while "a\n\nb" gives three with
// an empty one in the middle.
std::vector<std::string> lines_of(std::string_view text)
{
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        const size_t end = text.find('\n', start);
        // On a last line without a newline, end is npos and the count is huge; substr cuts it to
        // what is left.
        lines.emplace_back(text.substr(start, end - start));
        start = end == std::string_view::npos ? text.size() : end + 1;
    }
    return lines;
}

// The signature file with line `index` replaced.
std::string with_line(std::string_view text, size_t index, std::string_view line)
{
    std::vector<std::string> lines = lines_of(text);
    // at() throws when the text has no such line, so a wrong index cannot pass unnoticed.
    lines.at(index) = line;
    std::string out;
    for (const auto& l : lines)
        out += l + "\n";
    return out;
}

} // namespace

TEST(Minisign, VerifiesWhatMinisignSigned)
{
    const auto& w = world();
    const std::string data = "#!/bin/sh\necho installer\n";
    const std::string prehashed = w.key.sign(data, false, "timestamp:1 file:installer");
    const std::string legacy = w.key.sign(data, true);
    // Base64 turns the bytes "ED" into "RU" plus bits of the next character, and "Ed" into "RW".
    // The newline in the search ties the match to the start of a line.
    EXPECT_NE(prehashed.find("\nRU"), std::string::npos); // "ED"
    EXPECT_NE(legacy.find("\nRW"), std::string::npos); // "Ed"

    auto read = read_minisign_signature(prehashed);
    ASSERT_TRUE(read) << read.error().text();
    EXPECT_TRUE(read->prehashed);
    EXPECT_EQ(read->trusted_comment, "timestamp:1 file:installer");
    // key_id was padded to 16 digits when the key was made, so this also holds for ids with
    // leading zeros.
    EXPECT_EQ(key_id_text(read->key_id), w.key.key_id);
    EXPECT_EQ(key_id_text(key_of(w.key).key_id), w.key.key_id);
    EXPECT_FALSE(read_minisign_signature(legacy)->prehashed);

    EXPECT_TRUE(check(w.key, prehashed, data));
    EXPECT_TRUE(check(w.key, legacy, data));
    // An empty file is valid input and has a signature of its own.
    EXPECT_TRUE(check(w.key, w.key.sign(""), ""));
    // Windows line ends around the same lines.
    std::string crlf;
    for (char c : prehashed)
        crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    // The global signature also covers the trusted comment, so a carriage return left at the end
    // of that line would make verification fail.
    EXPECT_TRUE(check(w.key, crlf, data));
}

TEST(Minisign, RefusesAnythingThatDoesNotVerify)
{
    const auto& w = world();
    const std::string data = "#!/bin/sh\necho installer\n";
    const std::string prehashed = w.key.sign(data, false, "trusted");
    const std::string legacy = w.key.sign(data, true);
    const auto lines = lines_of(prehashed);
    // The same signature bytes presented as the other algorithm.
    std::string raw = *decode_base64(lines[1]);
    // Turns "ED" into "Ed" and leaves the signature bytes alone. They were made over the file's
    // hash, and the legacy algorithm checks them against the file itself, so they cannot match.
    raw[1] = 'd';
    const std::string relabelled = with_line(prehashed, 1, fixture::base64(raw));

    // Each row reaches a particular check. Changing only the trusted comment leaves the file's
    // signature valid, so the error has to come from the global one. The borrowed global signature
    // has the right key and the same comment, but it covers the signature bytes of another file.
    // The last row is a sound signature whose key id differs, and the error names both ids.
    const struct {
        std::string_view name;
        std::string signature, data, error;
    } cases[] = {
        { "tampered file", prehashed, data + " ", "the signature does not match the file" },
        { "tampered file, legacy", legacy, data.substr(1), "the signature does not match the file" },
        { "algorithm relabelled", relabelled, data, "the signature does not match the file" },
        { "tampered trusted comment", with_line(prehashed, 2, "trusted comment: trusted!"), data,
            "the trusted comment's signature does not verify" },
        { "global signature of another file",
            with_line(prehashed, 3, lines_of(w.key.sign("other", false, "trusted"))[3]), data,
            "the trusted comment's signature does not verify" },
        { "another key", w.other_key.sign(data), data,
            "the signature was made with the key " + w.other_key.key_id + ", not with the trusted key "
                + w.key.key_id },
    };
    for (const auto& c : cases) {
        auto verified = check(w.key, c.signature, c.data);
        // Stops the test here, because the next line reads an error that exists only on failure.
        ASSERT_FALSE(verified) << c.name;
        EXPECT_EQ(verified.error().text(), c.error) << c.name;
    }
}

TEST(Minisign, RefusesMalformedFiles)
{
    const auto& w = world();
    const std::string signature = w.key.sign("data");
    const auto sig = lines_of(signature);
    const auto pub = lines_of(w.key.public_text);
    std::string raw = *decode_base64(sig[1]);
    // The algorithm becomes "XD", which matches neither accepted spelling, while the length stays
    // right.
    raw[0] = 'X';
    // The 74 bytes are 2 for the algorithm, 8 for the key id and 64 for the signature. Dropping
    // four base64 characters removes three bytes, hence 71. The last row puts that 74-byte line
    // where the bare 64-byte global signature belongs.
    const struct {
        std::string text, error;
    } signatures[] = {
        { "", "a minisign signature has four lines" },
        { sig[0] + "\n" + sig[1] + "\n" + sig[2] + "\n", "a minisign signature has four lines" },
        { signature + "extra\n", "a minisign signature has four lines" },
        { with_line(signature, 0, "comment: x"), "the signature does not start with \"untrusted comment: \"" },
        { with_line(signature, 2, "trusted comment:x"),
            "the signature's third line does not start with \"trusted comment: \"" },
        { with_line(signature, 1, "not base64!"), "the signature line is not valid base64" },
        { with_line(signature, 1, sig[1].substr(4)), "the signature line holds 71 bytes instead of 74" },
        { with_line(signature, 1, fixture::base64(raw)), "the signature's algorithm is neither \"ED\" nor \"Ed\"" },
        { with_line(signature, 3, sig[1]), "the global signature line holds 74 bytes instead of 64" },
    };
    for (const auto& c : signatures) {
        auto read = read_minisign_signature(c.text);
        ASSERT_FALSE(read) << c.text;
        EXPECT_EQ(read.error().text(), c.error) << c.text;
    }
    std::string raw_key = *decode_base64(pub[1]);
    // "ED" is accepted in a signature but not in a key, which has to say "Ed".
    raw_key[1] = 'D';
    // A key line holds 42 bytes: 2 for the algorithm, 8 for the id and 32 for the key. A signature
    // line in its place is therefore caught by its length of 74.
    const struct {
        std::string text, error;
    } keys[] = {
        { pub[1], "a minisign public key has two lines" },
        { "comment\n" + pub[1], "the public key does not start with \"untrusted comment: \"" },
        { pub[0] + "\n" + sig[1], "the public key line holds 74 bytes instead of 42" },
        { pub[0] + "\n" + fixture::base64(raw_key), "the public key is not an Ed25519 key" },
        { pub[0] + "\n" + pub[1] + "\n" + pub[1], "a minisign public key has two lines" },
    };
    for (const auto& c : keys) {
        auto read = read_minisign_public_key(c.text);
        ASSERT_FALSE(read) << c.text;
        EXPECT_EQ(read.error().text(), c.error) << c.text;
    }
    // Blank lines at the end are tolerated, unlike the third line with content in the last row
    // above.
    EXPECT_TRUE(read_minisign_public_key(w.key.public_text + "\n\n"));
    // "QUJD" is already a complete group of four that decodes to "ABC", so the padding sign is
    // surplus and the text is refused. White space around it is ignored.
    EXPECT_FALSE(decode_base64("QUJD="));
    EXPECT_EQ(decode_base64(" QUJD\n"), "ABC");
}
