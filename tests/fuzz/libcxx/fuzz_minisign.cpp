// The minisign key and signature readers and the check. The input is a key file, a NUL, a
// signature file, a NUL and the signed data; each part is also read on its own.
#include <cstdint>
#include <string>
#include <string_view>

#include "updates/minisign.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string_view rest(reinterpret_cast<const char*>(data), size);
    std::string_view parts[3];
    for (int i = 0; i < 3; ++i) {
        const size_t end = i < 2 ? rest.find('\0') : std::string_view::npos;
        parts[i] = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    }
    (void)kavel::decode_base64(parts[0]);
    (void)kavel::read_minisign_signature(parts[0]);
    auto key = kavel::read_minisign_public_key(parts[0]);
    auto signature = kavel::read_minisign_signature(parts[1]);
    if (key && signature && kavel::verify_minisign(*key, *signature, parts[2])) {
        // One signature never covers two different files.
        if (kavel::verify_minisign(*key, *signature, std::string(parts[2]) + "x"))
            __builtin_trap();
    }
    return 0;
}
