#pragma once
// The content security policy served with every page response: the manifest's policy with the
// embedded scripts' hashes admitted for scripts.

#include <span>
#include <string>
#include <string_view>

namespace kavel::shell {

// Appends `hashes` to the policy's script-src; without one, adds a script-src made of the
// default-src sources and the hashes (script-src replaces default-src for scripts, so it must keep
// what default-src allowed). A policy without either already allows every script and is returned
// unchanged.
std::string policy_with_hashes(std::string_view policy, std::span<const std::string_view> hashes);

} // namespace kavel::shell
