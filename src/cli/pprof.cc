/*
 * Serves process figures, metrics and the command line over HTTP from one background thread that
 * the listener owns. The constructor starts Serve, which parses the address, probes it, registers
 * the handlers, binds, and then blocks in the accept loop until Stop. Stop and Serve meet through
 * three flags under mu_: Stop announces itself, then waits until the loop can be stopped or the
 * thread has given up. The figures are gathered afresh for each request.
 */
#include "cli/pprof.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <errno.h>
#include <httplib.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/cleanup.h"
#include "base/debug_vars.h"
#include "base/error.h"
#include "base/file.h"
#include "base/log.h"
#include "base/metrics.h"
#include "config/config.h"

namespace quorvel::cli {

namespace {

// Set during static initialisation, so the uptime counts from program start and not from the
// listener's start.
const auto kStart = std::chrono::steady_clock::now();

int64_t CountOpenFds() {
  int64_t n = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (struct dirent* e = ::readdir(d)) {
      if (e->d_name[0] != '.') n++;
    }
    ::closedir(d);
    // opendir holds a descriptor of its own, which appears in the listing: 8 entries besides "."
    // and ".." mean 7 were open before the call.
    n--;  // the directory stream itself
  }
  return n;
}

// A field of /proc/self/status such as "Threads" or "VmRSS" (kB).
int64_t ProcStatus(const std::string& key) {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    // The colon keeps a key from matching a longer one that begins with it. atoll skips the blanks
    // and stops at the unit, so "VmRSS:   2048 kB" gives 2048.
    if (line.rfind(key + ":", 0) == 0) return std::atoll(line.c_str() + key.size() + 1);
  }
  return -1;
}

std::string Figures() {
  std::ostringstream out;
  out << "threads " << ProcStatus("Threads") << "\n";
  // The kernel reports kB: 2048 becomes 2097152 bytes.
  out << "resident_bytes " << ProcStatus("VmRSS") * 1024 << "\n";
  out << "open_fds " << CountOpenFds() << "\n";
  out << "uptime_seconds "
      << std::chrono::duration<double>(std::chrono::steady_clock::now() - kStart).count() << "\n";
  for (const auto& [name, value] : base::ReadFigures()) out << name << " " << value << "\n";
  return out.str();
}

// Splits "host:port" ("[::1]:6060", ":6060"). An empty host means every
// interface, as the user asked.
bool SplitHostPort(const std::string& addr, std::string* host, int* port) {
  // The last colon separates the port, so the colons of an IPv6 host stay in the host:
  // "[::1]:6060" gives "::1" and 6060 once the brackets are removed.
  auto colon = addr.rfind(':');
  if (colon == std::string::npos) return false;
  *host = addr.substr(0, colon);
  if (host->size() >= 2 && host->front() == '[' && host->back() == ']') {
    *host = host->substr(1, host->size() - 2);
  }
  std::string p = addr.substr(colon + 1);
  if (p.empty() || p.find_first_not_of("0123456789") != std::string::npos) return false;
  *port = std::atoi(p.c_str());
  if (*port > 65535) return false;
  if (host->empty()) *host = "0.0.0.0";
  return true;
}

// Binding first with a plain socket gives the precise reason for a failure.
std::string ProbeBind(const std::string& host, int port) {
  struct addrinfo hints = {}, *res = nullptr;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res);
  if (rc != 0) return fmt::format("lookup {}: {}", host, gai_strerror(rc));
  // Only the first address of the lookup is tried. An empty result means the bind worked; the
  // probe socket is closed again, so the server's own bind can still fail if another process takes
  // the port in between.
  int fd = ::socket(res->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  std::string err;
  if (fd < 0) {
    err = "socket: " + base::ErrnoText(errno);
  } else {
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, res->ai_addr, res->ai_addrlen) != 0) err = "bind: " + base::ErrnoText(errno);
    ::close(fd);
  }
  ::freeaddrinfo(res);
  return err;
}

}  // namespace

ProfilingListener::ProfilingListener() : ProfilingListener(config::Getenv("QUORVEL_PPROF")) {}

ProfilingListener::ProfilingListener(const std::string& addr) {
  if (addr.empty()) return;
  srv_ = std::make_unique<httplib::Server>();
  // The thread starts last, when srv_ and the flags are ready for it. It gets its own copy of
  // addr, as the caller's string may be gone before Serve reads it.
  thread_ = std::thread([this, addr] { Serve(addr); });
}

ProfilingListener::~ProfilingListener() { Stop(); }

void ProfilingListener::Stop() {
  // Also covers an empty address, where srv_ was never created, and a second Stop after the join.
  if (!thread_.joinable()) return;
  {
    // The lock must be released before the join: Serve takes mu_ on its way out, and holding it
    // here would deadlock.
    base::MutexLock l(&mu_);
    stop_asked_ = true;
    // The server ignores stop() until its accept loop runs.
    while (!serving_ && !ended_) cv_.Wait(&mu_);
  }
  srv_->stop();
  thread_.join();
}

void ProfilingListener::Serve(std::string addr) {
  // Runs on every return from Serve. Without it, a bad address or failed bind would leave Stop
  // waiting for a loop that never starts.
  base::Cleanup mark_ended([this] {
    base::MutexLock l(&mu_);
    ended_ = true;
    cv_.SignalAll();
  });
  base::Logger log;
  log.Printf("quorvel: pprof listening on {}", addr);
  std::string host;
  int port = 0;
  if (!SplitHostPort(addr, &host, &port)) {
    log.Printf("quorvel: pprof server: listen tcp {}: address {}: missing port in address", addr,
               addr);
    return;
  }
  if (std::string err = ProbeBind(host, port); !err.empty()) {
    log.Printf("quorvel: pprof server: listen tcp {}: {}", addr, err);
    return;
  }
  httplib::Server& srv = *srv_;
  srv.Get("/debug/pprof/", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(
        "<html><head><title>quorvel profile</title></head><body>"
        "<p><a href=\"cmdline\">cmdline</a> <a href=\"figures\">figures</a> "
        "<a href=\"/metrics\">metrics</a></p><pre>" +
            Figures() + "</pre></body></html>",
        "text/html; charset=utf-8");
  });
  srv.Get("/debug/pprof/figures", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(Figures(), "text/plain; charset=utf-8");
  });
  srv.Get("/metrics", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(base::Metrics::Global().Render(), std::string(base::Metrics::kContentType));
  });
  srv.Get("/debug/pprof/cmdline", [](const httplib::Request&, httplib::Response& res) {
    auto data = base::ReadFile("/proc/self/cmdline");
    std::string text = data ? *data : "";
    for (char& c : text) {
      // The kernel separates the arguments with NUL bytes; newlines put one argument on each line.
      if (c == '\0') c = '\n';
    }
    res.set_content(text, "text/plain; charset=utf-8");
  });
  // Binding apart from listening leaves room to check for a stop before the accept loop is
  // entered.
  if (!srv.bind_to_port(host.c_str(), port)) {
    log.Printf("quorvel: pprof server: listen tcp {}: serving failed", addr);
    return;
  }
  // The server takes its task queue as it enters the accept loop, after it
  // counts as running: from then on stop() ends the loop.
  srv.new_task_queue = [this] {
    {
      base::MutexLock l(&mu_);
      serving_ = true;
      cv_.SignalAll();
    }
    // The server takes ownership of the pool and deletes it when the loop ends.
    return new httplib::ThreadPool(CPPHTTPLIB_THREAD_POOL_COUNT);
  };
  {
    base::MutexLock l(&mu_);
    // A stop asked for before this point ends the thread here, and ended_ wakes the waiter. One
    // that comes later waits for serving_, which the loop sets as it starts.
    if (stop_asked_) return;
  }
  if (!srv.listen_after_bind()) {
    log.Printf("quorvel: pprof server: listen tcp {}: serving failed", addr);
    return;
  }
  log.Printf("quorvel: pprof server: http: Server closed");
}

}  // namespace quorvel::cli
