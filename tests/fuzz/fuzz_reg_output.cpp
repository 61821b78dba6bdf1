// The registry tool's output and the port texts read from it.
#include <cstdint>
#include <string_view>

#include "checks/instances.hpp"
#include "support/utf8.hpp"

// Parses the input as tool output after a lossy UTF-8 pass and reads each entry's data as a port.
// The port reader also gets the raw bytes, which skip that pass.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text = kavel::lossy_utf8(std::string_view(reinterpret_cast<const char*>(data), size));
    for (const auto& entry : kavel::parse_reg_output(text)) {
        (void)kavel::parse_port(entry.data);
        // Two spaces in a row must not survive in either field.
        if (entry.name.find("  ") != std::string::npos || entry.data.find("  ") != std::string::npos)
            __builtin_trap();
    }
    (void)kavel::parse_port(std::string_view(reinterpret_cast<const char*>(data), size));
    return 0;
}
