#pragma once
// The database wire probes: which engine answers on a socket to 127.0.0.1, without logging in.

#include "checks/socket.hpp"
#include "checks/wire.hpp"
#include "connections/connection.hpp"
#include "runtime/timings.hpp"

namespace kavel {

// Runs the probe for `kind` on a socket from connect_local. `through_tunnel` changes only the
// "tcp" probe, which then waits `timings.tcp_tunnel_read` for the far side to speak or hang up.
// Blocking; returns within the socket's time-outs. Every failure is an outcome.
ProbeOutcome probe_database(DbKind kind, const Socket& socket, bool through_tunnel, const ProbeTimings& timings = {});

} // namespace kavel
