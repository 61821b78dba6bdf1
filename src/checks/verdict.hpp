#pragma once
// The database port verdict: does the expected engine answer on a port of this PC, and if not,
// what is wrong (as advice for the user)?

#include <cstdint>
#include <optional>
#include <string>

#include "connections/connection.hpp"
#include "runtime/timings.hpp"
#include "support/json.hpp"
#include "support/time.hpp"

namespace kavel {

struct DbVerdict {
    bool ok = false;
    std::optional<std::string> product;
    std::optional<std::string> version;
    std::optional<std::string> problem;
    // Another engine that answers on the port instead of the expected one.
    std::optional<DbKind> found;
    friend bool operator==(const DbVerdict&, const DbVerdict&) = default;
};

// The last test of a client connection: a verdict and when the check finished.
struct DbCheck {
    DbVerdict verdict;
    UtcTime at;
    friend bool operator==(const DbCheck&, const DbCheck&) = default;
};

// {"ok","product","version","problem","found"}, absent values as null.
json::Value db_verdict_json(const DbVerdict& verdict);
// null when there is no verdict.
json::Value db_verdict_json(const std::optional<DbVerdict>& verdict);
// The verdict's five members, then "at" in the createdAt form.
json::Value db_check_json(const DbCheck& check);

// Probes 127.0.0.1:port for `expected` (locally, or at the local end of a tunnel), tries the other
// engines when it does not answer, and words the outcome. Blocking (run it on the blocking pool);
// never fails.
DbVerdict check_db_port(DbKind expected, uint16_t port, bool through_tunnel, const ProbeTimings& timings = {});

} // namespace kavel
