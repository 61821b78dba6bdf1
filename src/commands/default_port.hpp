#pragma once
// The port the page proposes for a new client connection: the first of 14333 to 14432 that no
// stored client connection uses and that can be bound on 127.0.0.1 right now.

#include <cstdint>
#include <functional>

#include "connections/store.hpp"

namespace kavel {

inline constexpr uint16_t first_default_port = 14333;
inline constexpr uint16_t default_port_candidates = 100;

// Stored ports are passed over without a bind test; a store that cannot be read counts as holding
// no client connection. When every candidate is taken the answer is 14333 all the same (adding a
// connection on it then refuses it with its own message). The bind test opens a TCP listener on
// 127.0.0.1 and closes it at once.
uint16_t default_port(const ConnectionStore& store);
// The same with another bind test (true: the port can be listened on).
uint16_t default_port(const ConnectionStore& store, const std::function<bool(uint16_t)>& can_listen);

} // namespace kavel
