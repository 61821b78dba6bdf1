#include "support/error.hpp"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace kavel {

Error io_error(int errnum)
{
    char buffer[256];
    // GNU strerror_r returns the message, which may or may not live in the buffer.
    const char* message = strerror_r(errnum, buffer, sizeof buffer);
    return Error { fmt::format("{} (os error {})", message, errnum), {} };
}

Error last_io_error() { return io_error(errno); }

} // namespace kavel
