#include "shell/allocator.hpp"

#include <cstdlib>

namespace kavel::shell {

void choose_allocator() { ::setenv("Malloc", "1", 0); }

} // namespace kavel::shell
