#include "high/b.hpp"
#include "low/c.hpp"
