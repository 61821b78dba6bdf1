#pragma once
// Every interval the program waits for, in one value. The defaults are the program's constants;
// tests pass shorter ones.

#include <chrono>

namespace kavel {

using Millis = std::chrono::milliseconds;

// The local probes' socket and client time-outs (database wire probes, HTTP and HTTPS probes).
struct ProbeTimings {
    Millis connect { 3'000 };
    Millis write { 4'000 };
    // Database probes: the first probe of a check, locally and through the tunnel; the other engines.
    Millis first_read_local { 4'000 };
    Millis first_read_tunnel { 10'000 };
    Millis other_read_local { 2'000 };
    Millis other_read_tunnel { 4'000 };
    // The "tcp" probe through the tunnel: how long silence is waited for.
    Millis tcp_tunnel_read { 3'000 };
    // The raw HTTP probe's one read, and the HTTPS probe's whole request.
    Millis http_read { 5'000 };
    Millis https_total { 6'000 };
};

struct Timings {
    // Tunnel back-off: first wait, the largest wait, and the run length after which the wait falls back.
    Millis backoff_start { 2'000 };
    Millis backoff_max { 60'000 };
    Millis long_run { 60'000 };
    // A client tunnel whose far side refused a connection is tried through its port this long after
    // that, and again as long as it fails.
    Millis tunnel_retry { 15'000 };
    // Grace given to signalled tunnels to kill their frpc before the process moves on.
    Millis stop_grace { 500 };
    // Share link task: the pause after each pass; the reachability tests' connect time-out.
    Millis link_interval { 60'000 };
    Millis reach_timeout { 500 };
    // Relay calls: the total time for connecting, sending and reading the whole answer.
    Millis relay_timeout { 30'000 };
    // Periodic client test: the wait before each pass and the pause after it.
    Millis watch_first { 20'000 };
    Millis watch_pause { 280'000 };
    // Update loop: first run after start, then the pause after each run's end.
    Millis update_first { 60'000 };
    Millis update_interval { 21'600'000 };
    // SQL Server set-up: the wait after the elevated script before the share is restarted.
    Millis fix_sql_wait { 5'000 };
    // API test through the relay: the whole call, from connecting to the last byte of the body.
    Millis api_test_timeout { 30'000 };
    ProbeTimings probes;
};

} // namespace kavel
