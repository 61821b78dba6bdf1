#pragma once
#include "low/a.hpp"
#include "low/c.hpp"
