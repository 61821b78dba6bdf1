#pragma once
// For tests that reach the helpers through the tests folder rather than kavel_test_helpers.
#include "helpers/temp_dir.hpp"
