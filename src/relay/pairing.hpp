#pragma once
// Pairing codes as users type them, brought to the one form the relay service is sent:
// "TR-XXXX-XXXX-XXXX" over the alphabet "ABCDEFGHJKLMNPQRSTUVWXYZ23456789".

#include <optional>
#include <string>
#include <string_view>

namespace kavel {

// Shown when normalize_code finds no code in what was typed.
inline constexpr std::string_view not_a_code_message = "That is not a Tovrin code. It looks like TR-XXXX-XXXX-XXXX.";

// The canonical code, or nothing when the text is not a code. Keeps only ASCII letters and digits
// (everything else, non-ASCII included, is dropped wherever it stands), upper-cases them, and takes
// 12 of them as the body, or 14 that begin with "TR" as the prefix and the body. Look-alikes (O, I,
// 0, 1) are not mapped: a body holding one is no code.
std::optional<std::string> normalize_code(std::string_view typed);

} // namespace kavel
