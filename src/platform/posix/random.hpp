#pragma once
// The system's random source, shared by the UUIDs and the link-secret key.

#include <span>

namespace kavel::platform {

// Fills `bytes` from getrandom(2); ends the program if the system has no random source.
void fill_random(std::span<unsigned char> bytes);

} // namespace kavel::platform
