// SQL Server PRELOGIN answers: the 8-byte header, then the payload it announces.
#include <cstdint>
#include <string_view>

#include "checks/wire.hpp"

// Gives the version parser the whole input, then splits it as header and payload and classifies
// the payload.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    (void)kavel::parse_prelogin_version(input);
    if (input.size() >= kavel::kTdsHeaderSize) {
        if (auto length = kavel::tds_payload_length(input.substr(0, kavel::kTdsHeaderSize))) {
            const auto payload = input.substr(kavel::kTdsHeaderSize, *length);
            const auto outcome = kavel::sql_server_answer(payload);
            // Once a header yields a length, the payload must count as an answer whatever it
            // holds, even when it is empty or cut short by the input's end.
            if (!std::holds_alternative<kavel::Answered>(outcome))
                __builtin_trap();
        }
    }
    return 0;
}
