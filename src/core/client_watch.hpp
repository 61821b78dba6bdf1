#pragma once
// The client connection test: does the database on the far side of a client connection's tunnel
// answer on its local port? Core::check_client (defined in client_watch.cpp) runs one test, stores
// it in Core's checks and notifies when the verdict changed; when another engine answers, the
// connection is changed to that engine and saved (the tunnel keeps running). watch_clients, started
// by Core::start_watch, tests every connected client connection, pass after pass; the command
// check_database (commands/) runs one test on request.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "checks/verdict.hpp"
#include "connections/connection.hpp"
#include "core/core.hpp"
#include "runtime/runtime.hpp"
#include "runtime/timings.hpp"
#include "tunnels/supervisor.hpp"

namespace kavel {

inline constexpr std::string_view kOnlyClientTested = "Only a client connection can be tested.";

// check_db_port through the tunnel for the connection's engine and local port. Blocking.
DbVerdict client_probe_job(DbKind db, uint16_t port, const ProbeTimings& timings = {});

// The client connection with `found` as its engine and the server address the database tools use
// for it: "127.0.0.1,{port}" for SQL Server, "127.0.0.1:{port}" for the others.
Connection adopt_engine(Connection connection, DbKind found);

// A new check is a change when there was none, or when its verdict differs in any of its five
// fields; the time is not compared.
bool check_changed(const std::optional<DbCheck>& before, const DbCheck& after);

// The client connections whose live status is "connected", in file order.
std::vector<std::string> connected_client_ids(const std::vector<Connection>& connections, const Supervisor& supervisor);

// Waits (20 s), tests the connected client connections one after another, pauses (280 s), and again;
// it never ends.
Task<void> watch_clients(Core core);

} // namespace kavel
