#pragma once
// The HTTPS probe of a local API or service, with its plain-HTTP fallback.

#include <cstdint>
#include <string>

#include "checks/api_check.hpp"
#include "runtime/runtime.hpp"

namespace kavel {

// GET https://127.0.0.1:{port}{path} (no redirects followed, no certificate check: it talks to this
// PC and uses only the status). When no HTTPS answer comes, probe_http tells whether the port
// speaks plain HTTP instead. The socket work and the request run on `blocking`; never fails.
Task<ApiCheck> probe_https(Executor blocking, uint16_t port, std::string path, ProbeTimings timings = {});

} // namespace kavel
