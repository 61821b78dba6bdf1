// MySQL / MariaDB first packets: the 4-byte header, then the greeting or error payload.
#include <cstdint>
#include <string_view>

#include "checks/wire.hpp"
#include "support/utf8.hpp"

// Reads the input as a server's first packet and traps when text taken from it, a product name or
// a refusal message, is not valid UTF-8. The header's length reader then gets exactly the header
// bytes, so it can't lean on what follows.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const auto outcome = kavel::mysql_answer(input);
    if (auto* answered = std::get_if<kavel::Answered>(&outcome); answered && !kavel::is_valid_utf8(answered->product))
        __builtin_trap();
    if (auto* away = std::get_if<kavel::TurnedAway>(&outcome); away && !kavel::is_valid_utf8(away->message))
        __builtin_trap();
    // A refused header passes; only an accepted length above the maximum traps.
    if (input.size() >= kavel::kMySqlHeaderSize)
        if (auto length = kavel::mysql_payload_length(input.substr(0, kavel::kMySqlHeaderSize));
            length && *length > kavel::kMySqlMaxPayload)
            __builtin_trap();
    return 0;
}
