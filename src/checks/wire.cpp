#include "checks/wire.hpp"

#include <array>
#include <utility>

#include <fmt/format.h>

#include "support/utf8.hpp"

namespace kavel {

namespace {

uint8_t byte_at(std::string_view s, size_t i) { return static_cast<uint8_t>(s[i]); }

uint16_t be16(std::string_view s, size_t i) { return static_cast<uint16_t>(byte_at(s, i) << 8 | byte_at(s, i + 1)); }

uint32_t le32(std::string_view s, size_t i)
{
    return static_cast<uint32_t>(byte_at(s, i)) | static_cast<uint32_t>(byte_at(s, i + 1)) << 8
        | static_cast<uint32_t>(byte_at(s, i + 2)) << 16 | static_cast<uint32_t>(byte_at(s, i + 3)) << 24;
}

void put_le32(std::string& out, uint32_t v)
{
    for (int shift = 0; shift < 32; shift += 8)
        out.push_back(static_cast<char>(v >> shift & 0xFF));
}

} // namespace

std::string_view reason_text(const ProbeOutcome& outcome)
{
    if (std::holds_alternative<NoAnswer>(outcome))
        return "no answer";
    if (std::holds_alternative<NotItsAnswer>(outcome))
        return "not its answer";
    if (std::holds_alternative<HungUp>(outcome))
        return "it hung up";
    return {};
}

// ---- SQL Server ([MS-TDS] PRELOGIN) ----

std::string build_prelogin()
{
    // (option token, data length): VERSION, ENCRYPTION, INSTOPT, THREADID, MARS.
    constexpr std::array<std::pair<uint8_t, uint16_t>, 5> options { { { 0x00, 6 }, { 0x01, 1 }, { 0x02, 1 },
        { 0x03, 4 }, { 0x04, 1 } } };
    std::string payload;
    size_t data_size = 0;
    uint16_t offset = options.size() * 5 + 1;
    for (auto [token, length] : options) {
        payload.push_back(static_cast<char>(token));
        payload.push_back(static_cast<char>(offset >> 8));
        payload.push_back(static_cast<char>(offset & 0xFF));
        payload.push_back(static_cast<char>(length >> 8));
        payload.push_back(static_cast<char>(length & 0xFF));
        offset = static_cast<uint16_t>(offset + length);
        data_size += length;
    }
    payload.push_back(static_cast<char>(0xFF));
    payload.append(data_size, '\0');

    const size_t total = payload.size() + kTdsHeaderSize;
    std::string packet;
    packet.push_back(0x12); // PRELOGIN
    packet.push_back(0x01); // end of message
    packet.push_back(static_cast<char>(total >> 8));
    packet.push_back(static_cast<char>(total & 0xFF));
    packet.append("\x00\x00\x01\x00", 4); // SPID, packet number 1, window
    return packet + payload;
}

std::optional<size_t> tds_payload_length(std::string_view header)
{
    if (header.size() < kTdsHeaderSize || byte_at(header, 0) != 0x04)
        return std::nullopt;
    const size_t length = be16(header, 2);
    return length < kTdsHeaderSize ? 0 : std::min(length - kTdsHeaderSize, kTdsMaxPayload);
}

std::optional<std::string> parse_prelogin_version(std::string_view payload)
{
    for (size_t entry = 0; entry + 5 <= payload.size(); entry += 5) {
        const uint8_t token = byte_at(payload, entry);
        if (token == 0xFF)
            return std::nullopt;
        const size_t offset = be16(payload, entry + 1);
        const size_t length = be16(payload, entry + 3);
        if (token != 0x00 || length < 4 || offset + 4 > payload.size())
            continue;
        return fmt::format(
            "{}.{}.{}", byte_at(payload, offset), byte_at(payload, offset + 1), be16(payload, offset + 2));
    }
    return std::nullopt;
}

std::string sql_server_product_name(std::string_view version)
{
    const std::string_view major = version.substr(0, version.find('.'));
    constexpr std::array<std::pair<std::string_view, std::string_view>, 7> names { {
        { "11", "SQL Server 2012" },
        { "12", "SQL Server 2014" },
        { "13", "SQL Server 2016" },
        { "14", "SQL Server 2017" },
        { "15", "SQL Server 2019" },
        { "16", "SQL Server 2022" },
        { "17", "SQL Server 2025" },
    } };
    for (auto [number, name] : names)
        if (major == number)
            return std::string(name);
    return "SQL Server";
}

ProbeOutcome sql_server_answer(std::string_view payload)
{
    auto version = parse_prelogin_version(payload);
    if (!version)
        return Answered { "SQL Server", std::nullopt };
    return Answered { sql_server_product_name(*version), std::move(version) };
}

// ---- MySQL / MariaDB (the server's first packet) ----

std::optional<size_t> mysql_payload_length(std::string_view header)
{
    if (header.size() < kMySqlHeaderSize)
        return std::nullopt;
    const size_t length = byte_at(header, 0) | byte_at(header, 1) << 8 | byte_at(header, 2) << 16;
    if (byte_at(header, 3) != 0 || length < kMySqlMinPayload || length > kMySqlMaxPayload)
        return std::nullopt;
    return length;
}

std::string version_prefix(std::string_view text)
{
    size_t n = 0;
    while (n < text.size() && ((text[n] >= '0' && text[n] <= '9') || text[n] == '.'))
        ++n;
    return std::string(text.substr(0, n));
}

ProbeOutcome mysql_answer(std::string_view payload)
{
    if (payload.empty())
        return NotItsAnswer {};
    if (byte_at(payload, 0) == 0x0A) {
        const size_t end = payload.find('\0', 1);
        if (end == std::string_view::npos)
            return NotItsAnswer {};
        const std::string text = lossy_utf8(payload.substr(1, end - 1));
        const std::string_view rest
            = std::string_view(text).starts_with("5.5.5-") ? std::string_view(text).substr(6) : text;
        std::string prefix = version_prefix(rest);
        const std::string_view name = ascii_lower(text).find("mariadb") != std::string::npos ? "MariaDB" : "MySQL";
        const std::string product(trim_whitespace(fmt::format("{} {}", name, prefix)));
        if (prefix.empty())
            return Answered { product, std::nullopt };
        return Answered { product, std::move(prefix) };
    }
    if (byte_at(payload, 0) == 0xFF) {
        // Error packet: 2-byte code, then "#" and a 5-character SQL state when the server sends one.
        const size_t start = payload.size() >= 10 && payload[3] == '#' ? 9 : 3;
        const std::string message = lossy_utf8(payload.substr(std::min(start, payload.size())));
        return TurnedAway { std::string(trim_whitespace(message)) };
    }
    return NotItsAnswer {};
}

// ---- PostgreSQL (SSLRequest) ----

std::string build_ssl_request() { return std::string("\x00\x00\x00\x08\x04\xD2\x16\x2F", 8); }

ProbeOutcome postgres_answer(char byte)
{
    if (byte == 'S' || byte == 'N' || byte == 'E')
        return Answered { "PostgreSQL", std::nullopt };
    return NotItsAnswer {};
}

// ---- MongoDB (OP_QUERY "isMaster") ----

std::string build_is_master()
{
    std::string query; // the BSON document { isMaster: 1 }
    put_le32(query, 19);
    query.push_back(0x10);
    query.append("isMaster", 8);
    query.push_back('\0');
    put_le32(query, 1);
    query.push_back('\0');

    std::string body;
    put_le32(body, 0); // flags
    body.append("admin.$cmd", 10);
    body.push_back('\0');
    put_le32(body, 0); // numberToSkip
    put_le32(body, 0xFFFFFFFF); // numberToReturn -1
    body += query;

    std::string message;
    put_le32(message, static_cast<uint32_t>(kMongoHeaderSize + body.size()));
    put_le32(message, 21579); // requestID
    put_le32(message, 0); // responseTo
    put_le32(message, 2004); // OP_QUERY
    return message + body;
}

std::optional<size_t> mongodb_body_length(std::string_view header)
{
    if (header.size() < kMongoHeaderSize)
        return std::nullopt;
    const uint32_t length = le32(header, 0);
    const uint32_t op_code = le32(header, 12);
    if ((op_code != 1 && op_code != 2013) || length < kMongoHeaderSize || length > kMongoMaxMessage)
        return std::nullopt;
    return length - kMongoHeaderSize;
}

std::optional<size_t> find_max_wire_version(std::string_view body)
{
    constexpr std::string_view element("\x10maxWireVersion\0", 16);
    const size_t at = body.find(element);
    if (at == std::string_view::npos)
        return std::nullopt;
    return at;
}

std::optional<std::string> mongodb_version_label(int32_t max_wire_version)
{
    switch (max_wire_version) {
    case 6:
        return "3.6";
    case 7:
        return "4.0";
    case 8:
        return "4.2";
    case 9:
        return "4.4";
    case 13:
        return "5.0";
    case 17:
        return "6.0";
    case 21:
        return "7.0";
    case 25:
        return "8.0";
    default:
        if (max_wire_version > 25)
            return "8 or later";
        return std::nullopt;
    }
}

ProbeOutcome mongodb_answer(std::string_view body)
{
    const auto at = find_max_wire_version(body);
    if (at && *at + 20 <= body.size()) {
        if (auto label = mongodb_version_label(static_cast<int32_t>(le32(body, *at + 16))))
            return Answered { fmt::format("MongoDB {}", *label), std::move(label) };
    }
    return Answered { "MongoDB", std::nullopt };
}

} // namespace kavel
