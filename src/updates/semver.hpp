#pragma once
// Semantic versions ("1.4.0", "2.0.0-rc.1+build.5") and their precedence: major, minor and patch
// numerically, a pre-release below its release, pre-release identifiers one by one (numbers
// numerically and below words, words in ASCII order, a shorter list first); build data ignored.

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.hpp"

namespace kavel {

struct SemVer {
    uint64_t major = 0;
    uint64_t minor = 0;
    uint64_t patch = 0;
    std::vector<std::string> pre_release;
    std::vector<std::string> build;
};

// Reads the strict form; anything else fails with a text saying why.
Result<SemVer> parse_semver(std::string_view text);

std::strong_ordering compare_precedence(const SemVer& a, const SemVer& b);

} // namespace kavel
