// The parts of the platform layer that are the same on every system, built on its per-system parts.

#include <cstdio>
#include <cstdlib>

#include "platform/platform.hpp"
#include "platform/self_update.hpp"

namespace kavel::platform {

std::string random_uuid_v4()
{
    unsigned char bytes[16];
    fill_random(bytes);
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40); // version 4
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80); // RFC 4122 variant
    static constexpr char hex[] = "0123456789abcdef";
    std::string text;
    text.reserve(36);
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10)
            text += '-';
        text += hex[bytes[i] >> 4];
        text += hex[bytes[i] & 0x0F];
    }
    return text;
}

Result<std::string> read_file(const std::filesystem::path& path)
{
    auto file = File::open(path, File::Mode::Read);
    if (!file)
        return fail(std::move(file.error()));
    return file->read_all();
}

void end_process(int status)
{
    std::fflush(nullptr);
    std::_Exit(status);
}

} // namespace kavel::platform
