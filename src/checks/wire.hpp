#pragma once
// What the database wire probes send and how they read the answers, without any socket: the
// probes in probes.hpp feed these the bytes they read. Everything here takes bytes from outside
// and never reads past what it is given.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace kavel {

// The expected engine answered in its own protocol. An empty product: no product name to give
// (only the "tcp" probe).
struct Answered {
    std::string product;
    std::optional<std::string> version;
    friend bool operator==(const Answered&, const Answered&) = default;
};
// The engine answered with its own error text instead of a greeting (MySQL / MariaDB only).
struct TurnedAway {
    std::string message;
    friend bool operator==(const TurnedAway&, const TurnedAway&) = default;
};
// The read time-out ran out before the expected bytes arrived.
struct NoAnswer {
    friend bool operator==(const NoAnswer&, const NoAnswer&) = default;
};
// Something answered, but not in the expected protocol.
struct NotItsAnswer {
    friend bool operator==(const NotItsAnswer&, const NotItsAnswer&) = default;
};
// Sending failed, or the other side closed or reset the connection.
struct HungUp {
    friend bool operator==(const HungUp&, const HungUp&) = default;
};

using ProbeOutcome = std::variant<Answered, TurnedAway, NoAnswer, NotItsAnswer, HungUp>;

// "no answer", "not its answer", "it hung up"; empty for Answered and TurnedAway.
std::string_view reason_text(const ProbeOutcome& outcome);

// Upper bounds on what the probes read, checked before any buffer is sized from a length field.
inline constexpr size_t kTdsHeaderSize = 8;
inline constexpr size_t kTdsMaxPayload = 4096;
inline constexpr size_t kMySqlHeaderSize = 4;
inline constexpr size_t kMySqlMinPayload = 5;
inline constexpr size_t kMySqlMaxPayload = 4096;
inline constexpr size_t kMongoHeaderSize = 16;
inline constexpr uint32_t kMongoMaxMessage = 1'048'576;
inline constexpr size_t kTcpPeekSize = 64;

// SQL Server: the 47-byte PRELOGIN packet.
std::string build_prelogin();
// The answer header's payload length: bytes 2-3 big-endian less the header, 0 below it, at most
// kTdsMaxPayload. Nothing when the header is not a tabular-result packet. Needs 8 bytes.
std::optional<size_t> tds_payload_length(std::string_view header);
// "{major}.{minor}.{build}" from the first usable VERSION option of a PRELOGIN answer's payload.
std::optional<std::string> parse_prelogin_version(std::string_view payload);
// The product name for a version text: "SQL Server 2012" ... "SQL Server 2025", else "SQL Server".
std::string sql_server_product_name(std::string_view version);
// The Answered outcome for a PRELOGIN answer's payload.
ProbeOutcome sql_server_answer(std::string_view payload);

// MySQL / MariaDB: the payload length of a packet header, or nothing when the header is not a
// first packet within the bounds. Needs 4 bytes.
std::optional<size_t> mysql_payload_length(std::string_view header);
// The outcome for a first packet's payload: a protocol-10 greeting or an error packet.
ProbeOutcome mysql_answer(std::string_view payload);
// The longest prefix of ASCII digits and full stops.
std::string version_prefix(std::string_view text);

// PostgreSQL: the 8-byte SSLRequest, and the outcome for the one byte read back.
std::string build_ssl_request();
ProbeOutcome postgres_answer(char byte);

// MongoDB: the 58-byte OP_QUERY "isMaster".
std::string build_is_master();
// The reply's body length from its 16-byte header, or nothing when it is not an OP_REPLY or
// OP_MSG within the bounds.
std::optional<size_t> mongodb_body_length(std::string_view header);
// The offset of the int32 element "maxWireVersion" in a reply body.
std::optional<size_t> find_max_wire_version(std::string_view body);
// "3.6" ... "8.0", "8 or later", or nothing for a wire version without a label.
std::optional<std::string> mongodb_version_label(int32_t max_wire_version);
// The Answered outcome for a reply body.
ProbeOutcome mongodb_answer(std::string_view body);

} // namespace kavel
