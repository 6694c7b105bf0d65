// The optional profiling listener. When QUORVEL_PPROF names an address
// (host:port), a background thread serves live process figures there: an
// index under /debug/pprof/, the command line, thread count, resident
// memory, open descriptors, uptime, and every figure subsystems publish;
// and the process's metrics (base/metrics.h) at /metrics.
// Its failures are logged and never affect the command.
#pragma once

#include <memory>
#include <string>
#include <thread>

#include "base/mutex.h"

namespace httplib {
class Server;
}

namespace quorvel::cli {

// Owns the listener thread: started by the constructor when QUORVEL_PPROF
// is set and not empty (or for the address given), stopped and joined by
// Stop or the destructor. Use from one thread.
class ProfilingListener {
 public:
  ProfilingListener();
  explicit ProfilingListener(const std::string& addr);
  ~ProfilingListener();
  ProfilingListener(const ProfilingListener&) = delete;
  ProfilingListener& operator=(const ProfilingListener&) = delete;

  // Ends serving and joins the thread. Harmless when nothing runs.
  void Stop();

 private:
  void Serve(std::string addr);

  std::unique_ptr<httplib::Server> srv_;
  base::Mutex mu_;
  base::CondVar cv_;
  // The thread has entered the server's accept loop (so a stop reaches it),
  // or has given up; a stop asked for before that is seen by the thread.
  bool serving_ GUARDED_BY(mu_) = false;
  bool ended_ GUARDED_BY(mu_) = false;
  bool stop_asked_ GUARDED_BY(mu_) = false;
  std::thread thread_;
};

}  // namespace quorvel::cli
