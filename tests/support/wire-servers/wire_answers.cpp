/*
 * Assembles the answers of SQL Server, MySQL and MongoDB servers as raw byte strings. Payload
 * builders are separate from the functions that put a header in front, so a test can combine them
 * freely. The header functions compute the length from the payload unless one is passed in, which
 * lets a header disagree with what follows it.
 */
#include "wire_answers.hpp"

namespace kavel::fixtures {

namespace {

// Appends the low n bytes of v, lowest first, and drops the rest: 0x81FF with n = 2 gives FF 81.
void le(std::string& out, uint64_t v, int n)
{
    for (int i = 0; i < n; ++i)
        out.push_back(static_cast<char>(v >> (8 * i) & 0xFF));
}

} // namespace

std::string bytes(std::initializer_list<int> values)
{
    std::string out;
    for (int v : values)
        out.push_back(static_cast<char>(v));
    return out;
}

std::string prelogin_payload(std::string_view version_bytes)
{
    // VERSION at offset 11 (6 bytes), ENCRYPTION at 17 (1 byte), terminator, then the data.
    std::string p = bytes({ 0x00, 0x00, 0x0B, 0x00, 0x06, 0x01, 0x00, 0x11, 0x00, 0x01, 0xFF });
    // The offsets above are fixed: two 5-byte entries and the terminator make 11, and 11 + 6 = 17.
    // Other than 6 bytes here would move the encryption byte away from its offset.
    p.append(version_bytes);
    p.push_back(0x02); // encryption not supported
    return p;
}

std::string tds_packet(std::string_view payload, uint8_t type, std::optional<uint16_t> length)
{
    // The 8 is the header's own size, so a 10-byte payload gives 18, sent as 00 12. The sum is cut
    // to 16 bits and wraps above 65535.
    const uint16_t total = length.value_or(static_cast<uint16_t>(payload.size() + 8));
    std::string out = bytes({ type, 0x01, total >> 8, total & 0xFF, 0, 0, 1, 0 });
    out.append(payload);
    return out;
}

std::string mysql_packet(std::string_view payload, uint8_t sequence, std::optional<uint32_t> length)
{
    std::string out;
    // Counts the payload without the 4 header bytes.
    le(out, length.value_or(static_cast<uint32_t>(payload.size())), 3);
    out.push_back(static_cast<char>(sequence));
    out.append(payload);
    return out;
}

std::string mysql_greeting(std::string_view version)
{
    std::string p(1, '\x0A');
    p.append(version);
    p.push_back('\0');
    le(p, 42, 4); // connection id
    p.append("abcdefgh", 8); // auth data part 1
    p.push_back('\0');
    le(p, 0xF7FF, 2); // capabilities
    p.push_back(0x2D); // character set
    le(p, 2, 2); // status
    le(p, 0x81FF, 2); // capabilities (upper)
    // Length of the auth data: 8 bytes above, 12 below and the closing zero.
    p.push_back(21);
    p.append(10, '\0');
    p.append("ijklmnopqrst", 12);
    p.push_back('\0');
    p.append("mysql_native_password");
    p.push_back('\0');
    return p;
}

std::string mysql_error(uint16_t code, std::optional<std::string_view> state, std::string_view message)
{
    std::string p(1, '\xFF');
    le(p, code, 2);
    // Without a state the marker is left out too, and the text directly follows the code.
    if (state) {
        p.push_back('#');
        p.append(*state);
    }
    p.append(message);
    return p;
}

std::string mongodb_reply(uint32_t op_code, std::string_view body, std::optional<uint32_t> length, uint32_t response_to)
{
    std::string out;
    // 16 is the header itself, four fields of 4 bytes.
    le(out, length.value_or(static_cast<uint32_t>(16 + body.size())), 4);
    le(out, 7, 4);
    le(out, response_to, 4);
    le(out, op_code, 4);
    out.append(body);
    return out;
}

std::string mongodb_body_with_wire_version(int32_t version)
{
    std::string doc;
    doc.push_back(0x08); // boolean ismaster: true
    doc.append("ismaster");
    doc.push_back('\0');
    doc.push_back(0x01);
    doc.push_back(0x10); // int32 maxBsonObjectSize
    doc.append("maxBsonObjectSize");
    doc.push_back('\0');
    le(doc, 16 * 1024 * 1024, 4);
    doc.push_back(0x10);
    doc.append("maxWireVersion");
    doc.push_back('\0');
    le(doc, static_cast<uint32_t>(version), 4);
    doc.push_back(0x01); // double ok: 1.0
    doc.append("ok");
    doc.push_back('\0');
    // The explicit size keeps the zero bytes, at which a plain literal would end.
    doc.append(std::string("\x00\x00\x00\x00\x00\x00\xF0\x3F", 8));
    doc.push_back('\0');
    std::string full;
    // A BSON length counts its own 4 bytes as well as the elements and the final zero already in
    // doc.
    le(full, static_cast<uint32_t>(doc.size() + 4), 4);
    full += doc;
    // OP_REPLY's fields before the document: flags, cursor id, starting from, number returned.
    std::string body;
    le(body, 8, 4);
    le(body, 0, 8);
    le(body, 0, 4);
    le(body, 1, 4);
    return body + full;
}

} // namespace kavel::fixtures
