// The first read of the raw HTTP probe (at most 1024 bytes).
#include <cstdint>
#include <string_view>

#include "checks/api_check.hpp"
#include "support/utf8.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string_view input(reinterpret_cast<const char*>(data), size < 1024 ? size : 1024);
    const auto check = kavel::judge_http_answer(8080, input);
    if (check.ok != check.status.has_value() || check.ok == check.problem.has_value())
        __builtin_trap();
    return 0;
}
