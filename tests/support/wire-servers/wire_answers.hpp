#pragma once
// Answers of the database engines, byte for byte, for the fixture servers: well-formed ones and
// the parts to break them with.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kavel::fixtures {

std::string bytes(std::initializer_list<int> values);

// SQL Server: a PRELOGIN answer payload whose VERSION option holds these 6 bytes (version major,
// minor, build high, build low, sub-build 2 bytes), with an ENCRYPTION option after it.
std::string prelogin_payload(std::string_view version_bytes);
// A TDS packet: type, status 1, big-endian length (payload + 8 unless given), SPID 0, packet 1.
std::string tds_packet(std::string_view payload, uint8_t type = 4, std::optional<uint16_t> length = std::nullopt);

// MySQL: a packet with a 3-byte little-endian length (the payload's unless given) and a sequence.
std::string mysql_packet(std::string_view payload, uint8_t sequence = 0, std::optional<uint32_t> length = std::nullopt);
// A protocol-10 greeting payload with this server version text.
std::string mysql_greeting(std::string_view version);
// An error packet payload: FF, the code (little-endian), "#" and the state when given, the text.
std::string mysql_error(uint16_t code, std::optional<std::string_view> state, std::string_view message);

// MongoDB: a reply with this opCode and body; messageLength is 16 + body unless given.
std::string mongodb_reply(uint32_t op_code, std::string_view body, std::optional<uint32_t> length = std::nullopt,
    uint32_t response_to = 21579);
// A BSON-ish body holding the int32 element maxWireVersion (after other elements, as servers send it).
std::string mongodb_body_with_wire_version(int32_t version);

} // namespace kavel::fixtures
