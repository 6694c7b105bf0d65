// The optional profiling listener. When QUORVEL_PPROF names an address
// (host:port), a background thread serves live process figures there: an
// index under /debug/pprof/, the command line, thread count, resident
// memory, open descriptors, uptime, and every figure subsystems publish.
// Its failures are logged and never affect the command.
#pragma once

namespace quorvel::cli {

// Starts the listener when QUORVEL_PPROF is set and not empty.
void StartProfilingListener();

}  // namespace quorvel::cli
