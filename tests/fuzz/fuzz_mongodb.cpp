// MongoDB replies: the 16-byte header, then the body it announces.
#include <cstdint>
#include <string_view>

#include "checks/wire.hpp"

// Tries the reply reader on the whole input, then on a framed body. A header that is refused ends
// the run quietly, while an accepted length above the message maximum less its header traps.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    (void)kavel::mongodb_answer(input);
    if (input.size() >= kavel::kMongoHeaderSize) {
        if (auto length = kavel::mongodb_body_length(input.substr(0, kavel::kMongoHeaderSize))) {
            // The slice below stops at the input's end, so bodies shorter than announced are read
            // too.
            if (*length > kavel::kMongoMaxMessage - kavel::kMongoHeaderSize)
                __builtin_trap();
            (void)kavel::mongodb_answer(input.substr(kavel::kMongoHeaderSize, *length));
        }
    }
    return 0;
}
