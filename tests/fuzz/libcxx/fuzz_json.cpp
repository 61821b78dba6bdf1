// The strict JSON reader in both of its forms, and the two record readers on top of it:
// connections.json and the relay's answers.
#include <cstdint>
#include <string_view>

#include "connections/connection.hpp"
#include "relay/records.hpp"
#include "support/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    using namespace kavel;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto strict = json::parse_strict(text);
    auto marked = json::parse_records(text);
    // Refusing repeats only narrows what is read: a text read strictly reads the same when marked.
    if (strict && (!marked || *marked != *strict))
        __builtin_trap();
    // A value read strictly writes back to a text that reads as itself.
    if (strict) {
        auto written = json::write_compact(*strict);
        if (!written)
            __builtin_trap();
        auto again = json::parse_strict(*written);
        if (!again || *again != *strict)
            __builtin_trap();
    }
    if (auto list = read_connections(text)) {
        auto written = write_connections(*list);
        if (!written)
            __builtin_trap();
        auto again = read_connections(*written);
        if (!again || *again != *list)
            __builtin_trap();
    }
    (void)read_link_config(text);
    (void)read_redeemed(text);
    (void)read_activated(text);
    return 0;
}
