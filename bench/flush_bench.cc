// The flusher against a real service: a Cache opened as a mount opens it
// (api::Client, RepoClient, StartWriteback) ships its journal to a
// quorvel-server started as a child process on 127.0.0.1. Changes are made
// through Create or OpenWrite, a WriteHandle and Close; FlushAll waits until
// the service has accepted them. Each benchmark runs once and ends with its
// row of the summary table printed at exit (figure, target, pass or MISS).
//
// Run:  build/bench/quorvel_bench --benchmark_filter=Flush
// (quorvel-server is the one beside the bench folder of the build, or
// $QUORVEL_SERVER_BIN; QUORVEL_FLUSH_BENCH_FILES=N makes the small-file runs
// smaller, for profiling.)
//
// Bytes sent are the server's count of request-body bytes read
// (/_admin/status "bytes_in"), taken before and after the measured part.
// The CPU column is this process (the cache and its flusher); server_cpu_s
// is the server's share of the same run.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <httplib.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "api/client.h"
#include "api/repo_client.h"
#include "base/context.h"
#include "cache/cache.h"
#include "cache/write/write_handle.h"

extern char** environ;

namespace quorvel::cache {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr double kMiB = 1048576.0;

// The running server child, ended by Die so that it does not outlive us.
std::atomic<pid_t> server_pid{-1};

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "flush_bench: %s\n", what.c_str());
  if (pid_t pid = server_pid.load(); pid > 0) ::kill(pid, SIGKILL);
  std::exit(1);
}

double Seconds(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

// The summary printed when the process ends, one row per benchmark run.
class Summary {
 public:
  struct Row {
    std::string name, figure, target;
    bool pass;
  };
  ~Summary() {
    if (rows_.empty()) return;
    std::printf("\n%-38s %-54s %-16s %s\n", "measure", "figure", "target", "result");
    for (const Row& r : rows_) {
      std::printf("%-38s %-54s %-16s %s\n", r.name.c_str(), r.figure.c_str(), r.target.c_str(),
                  r.pass ? "pass" : "MISS");
    }
    std::fflush(stdout);
  }
  void Add(benchmark::State& state, Row r) {
    state.SetLabel(r.pass ? "pass" : "MISS");
    rows_.push_back(std::move(r));
  }

 private:
  std::vector<Row> rows_;
};
Summary summary;

template <typename... Args>
std::string Fmt(const char* f, Args... args) {
  char buf[200];
  std::snprintf(buf, sizeof buf, f, args...);
  return buf;
}

// Fills `out` with pseudo-random bytes (splitmix64), different per seed.
void RandomBytes(std::string& out, uint64_t seed) {
  uint64_t x = seed * 0x9e3779b97f4a7c15ULL + 1;
  for (size_t i = 0; i + 8 <= out.size(); i += 8) {
    x += 0x9e3779b97f4a7c15ULL;
    uint64_t z = x;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    z ^= z >> 31;
    std::memcpy(out.data() + i, &z, 8);
  }
}

std::string ServerBinary() {
  if (const char* p = std::getenv("QUORVEL_SERVER_BIN")) return p;
  return (std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path() /
          "quorvel-server")
      .string();
}

// Starts argv with standard output and error into `out_path`; its pid.
pid_t Spawn(const std::vector<std::string>& argv, const std::string& out_path) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ) != 0) Die("spawn " + argv[0]);
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

std::string ReadAll(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// quorvel-server serving repository bench/flush from a private data folder,
// with a token for its owner; stopped (SIGTERM, then SIGKILL) and removed
// on destruction.
class ServerProcess {
 public:
  explicit ServerProcess(int latency_ms) {
    char tmpl[] = "/tmp/quorvel-flush-bench-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) Die("mkdtemp");
    dir_ = tmpl;
    const std::string bin = ServerBinary();
    const std::string data = dir_ + "/data";
    RunToEnd({bin, "repo", "create", "--data", data, "bench/flush"});
    std::string tok = RunToEnd({bin, "token", "create", "--data", data, "--user", "bench"});
    while (!tok.empty() && (tok.back() == '\n' || tok.back() == '\r')) tok.pop_back();
    token_ = tok;
    std::vector<std::string> argv = {bin, "serve", "--data", data, "--listen", "127.0.0.1:0"};
    if (latency_ms > 0) {
      argv.push_back("--latency-ms");
      argv.push_back(std::to_string(latency_ms));
    }
    const std::string log = dir_ + "/server.log";
    pid_ = Spawn(argv, log);
    server_pid = pid_;
    constexpr std::string_view kListening = "quorvel-server: listening on ";
    for (int i = 0; i < 300 && origin_.empty(); i++) {
      std::string out = ReadAll(log);
      size_t at = out.find(kListening);
      size_t end = at == std::string::npos ? at : out.find('\n', at);
      if (end != std::string::npos) {
        origin_ = out.substr(at + kListening.size(), end - at - kListening.size());
      } else {
        std::this_thread::sleep_for(20ms);
      }
    }
    if (origin_.empty()) Die("the server did not start: " + ReadAll(log));
    admin_token_ = ReadAll(data + "/admin.token");
    port_ = std::stoi(origin_.substr(origin_.rfind(':') + 1));
  }
  ~ServerProcess() {
    server_pid = -1;
    ::kill(pid_, SIGTERM);
    int status = 0;
    for (int i = 0; i < 250; i++) {
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      std::this_thread::sleep_for(20ms);
    }
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
    }
    std::filesystem::remove_all(dir_);
  }

  const std::string& origin() const { return origin_; }

  // CPU seconds (user and system) the server has used so far.
  double CpuSeconds() const {
    std::string stat = ReadAll("/proc/" + std::to_string(pid_) + "/stat");
    std::istringstream in(stat.substr(stat.rfind(')') + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; i <= 15 && in >> field; i++) {
      if (i >= 14) ticks += std::stod(field);  // utime, stime
    }
    return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
  }
  const std::string& token() const { return token_; }

  // Request-body bytes the server has read so far (admin requests excluded).
  int64_t BytesIn() const {
    httplib::Client c("127.0.0.1", port_);
    auto r = c.Get("/_admin/status", {{"X-Admin-Token", admin_token_}});
    if (!r || r->status != 200) Die("admin status failed");
    auto j = nlohmann::json::parse(r->body);
    if (!j.contains("bytes_in")) Die("the server does not report bytes_in");
    return j["bytes_in"].get<int64_t>();
  }

 private:
  std::string RunToEnd(const std::vector<std::string>& argv) {
    const std::string out = dir_ + "/cmd.out";
    pid_t pid = Spawn(argv, out);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) Die(argv[1] + " failed: " + ReadAll(out));
    return ReadAll(out);
  }

  std::string dir_, origin_, token_, admin_token_;
  int port_ = 0;
  pid_t pid_ = -1;
};

// A cache opened as a read-write mount opens it: service client, seeded
// mirror, flusher started. Closed and removed on destruction.
class BenchMount {
 public:
  explicit BenchMount(const ServerProcess& server)
      : client_(api::Client::New(server.origin(),
                                 {api::WithTokenFunc([t = server.token()] { return t; })})),
        rc_(client_->Repo("bench", "flush")) {
    char tmpl[] = "/tmp/quorvel-flush-cache-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) Die("mkdtemp");
    dir_ = tmpl;
    OpenOptions o;
    o.db_path = dir_ + "/repos/bench/flush/meta.db";
    o.blob_dir = dir_ + "/blobs";
    o.lost_found_dir = dir_ + "/lost+found";
    o.repo = "bench/flush";
    o.logf = [](std::string_view m) {
      std::fprintf(stderr, "cache: %.*s\n", int(m.size()), m.data());
    };
    auto c = Cache::Open(&rc_, std::move(o));
    if (!c) Die("open cache: " + c.error().message());
    cache_ = std::move(*c);
    if (auto s = cache_->Seed(Ctx()); !s) Die("seed: " + s.error().message());
    cache_->StartWriteback();
  }
  ~BenchMount() {
    (void)cache_->Close();
    cache_.reset();
    std::filesystem::remove_all(dir_);
  }

  static base::Context Ctx() { return base::Context::Background().WithTimeout(30min); }
  Cache& cache() { return *cache_; }
  api::RepoClient& service() { return rc_; }

  // Writes `data` into `path` as a new file, or over the old content when
  // `rewrite`, in writes of at most 1 MiB; then closes (commits) it. The
  // time the close took goes to `close_s` when given.
  void WriteFile(const std::string& path, std::string_view data, bool rewrite = false,
                 double* close_s = nullptr) {
    std::shared_ptr<WriteHandle> h;
    if (rewrite) {
      auto o = cache_->OpenWrite(Ctx(), path, /*truncate=*/true);
      if (!o) Die("open " + path + ": " + o.error().message());
      h = *o;
    } else {
      auto c = cache_->Create(path, 0644);
      if (!c) Die("create " + path + ": " + c.error().message());
      h = c->handle;
    }
    for (size_t off = 0; off < data.size(); off += 1 << 20) {
      auto w = h->WriteAt(data.substr(off, 1 << 20), static_cast<int64_t>(off));
      if (!w) Die("write " + path + ": " + w.error().message());
    }
    auto t = Clock::now();
    if (auto s = h->Close(); !s) Die("close " + path + ": " + s.error().message());
    if (close_s != nullptr) *close_s = Seconds(t, Clock::now());
  }

  // Dies unless the service holds `path` with the content the mirror has.
  void CheckOnService(const std::string& path) {
    auto local = cache_->Lookup(Ctx(), path);
    auto remote = rc_.Entry(Ctx(), path);
    if (!local || !remote || !*remote || (*remote)->blob_oid != local->blob_oid) {
      Die("the service does not hold the content of " + path);
    }
  }

  void Flush() {
    if (auto s = cache_->FlushAll(Ctx()); !s) Die("flush: " + s.error().message());
    if (cache_->Pending() != 0) Die("the journal is not empty after FlushAll");
  }

 private:
  std::unique_ptr<api::Client> client_;
  api::RepoClient rc_;
  std::string dir_;
  std::unique_ptr<Cache> cache_;
};

// $QUORVEL_FLUSH_BENCH_FILES, else 10,000 (a smaller count for profiling).
int FileCount() {
  const char* n = std::getenv("QUORVEL_FLUSH_BENCH_FILES");
  return n != nullptr && std::atoi(n) > 0 ? std::atoi(n) : 10000;
}

// 10,000 new 4 KiB files (distinct content) in one directory, journaled as
// fast as the handles close while the flusher drains, then FlushAll until
// the journal is empty. Arg: the latency the server adds to every request.
void BM_FlushSmallFiles(benchmark::State& state) {
  const int latency_ms = static_cast<int>(state.range(0));
  const int kFiles = FileCount();
  ServerProcess server(latency_ms);
  BenchMount m(server);
  std::vector<std::string> contents(kFiles, std::string(4096, '\0'));
  for (int i = 0; i < kFiles; i++) RandomBytes(contents[i], i + 1);
  double journal_s = 0, drain_s = 0;
  const double server_cpu0 = server.CpuSeconds();
  for (auto _ : state) {
    auto t0 = Clock::now();
    if (!m.cache().Mkdir(BenchMount::Ctx(), "/small", 0755)) Die("mkdir");
    for (int i = 0; i < kFiles; i++) {
      char name[32];
      std::snprintf(name, sizeof name, "/small/f%05d", i);
      m.WriteFile(name, contents[i]);
    }
    auto t1 = Clock::now();
    m.Flush();
    auto t2 = Clock::now();
    journal_s = Seconds(t0, t1);
    drain_s = Seconds(t1, t2);
    state.SetIterationTime(journal_s + drain_s);
  }
  state.counters["server_cpu_s"] = server.CpuSeconds() - server_cpu0;
  auto listed = m.service().List(BenchMount::Ctx(), "/small");
  if (!listed || listed->children.size() != static_cast<size_t>(kFiles))
    Die("the service does not hold every file");
  const double rate = kFiles / (journal_s + drain_s);
  const double target = latency_ms > 0 ? 1000 : 2000;
  state.counters["files_per_s"] = rate;
  state.counters["journal_s"] = journal_s;
  state.counters["drain_s"] = drain_s;
  summary.Add(state, {Fmt("%d x 4 KiB files, latency %d ms", kFiles, latency_ms),
                      Fmt("%.0f files/s (journal %.2f s, drain %.2f s)", rate, journal_s, drain_s),
                      Fmt(">= %.0f files/s", target), rate >= target});
}
BENCHMARK(BM_FlushSmallFiles)
    ->Arg(0)
    ->Arg(20)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

// One 256 MiB file of random bytes: written, closed (the commit hashes,
// chunks and stages it; the close also waits for the flusher while the
// staged bytes are over the write-back's mark, which a file this large
// reaches) and flushed until the service has committed it. The target is
// met by the whole: from the first write to the end of FlushAll.
void BM_FlushBigFile(benchmark::State& state) {
  constexpr size_t kSize = 256 << 20;
  ServerProcess server(0);
  BenchMount m(server);
  std::string data(kSize, '\0');
  RandomBytes(data, 42);
  double write_s = 0, close_s = 0, flush_s = 0;
  int64_t sent = 0;
  const double server_cpu0 = server.CpuSeconds();
  for (auto _ : state) {
    const int64_t before = server.BytesIn();
    auto t0 = Clock::now();
    m.WriteFile("/big.bin", data, /*rewrite=*/false, &close_s);
    auto t1 = Clock::now();
    m.Flush();
    auto t2 = Clock::now();
    sent = server.BytesIn() - before;
    write_s = Seconds(t0, t1) - close_s;
    flush_s = Seconds(t1, t2);
    state.SetIterationTime(Seconds(t0, t2));
  }
  state.counters["server_cpu_s"] = server.CpuSeconds() - server_cpu0;
  m.CheckOnService("/big.bin");
  const double rate = kSize / 1e6 / (write_s + close_s + flush_s);
  state.counters["MB_per_s"] = rate;
  state.counters["write_s"] = write_s;
  state.counters["close_s"] = close_s;
  state.counters["flush_s"] = flush_s;
  state.counters["sent_MiB"] = sent / kMiB;
  summary.Add(state, {"256 MiB random file, until committed",
                      Fmt("%.0f MB/s (write %.2f s, close %.2f s, flush %.2f s)", rate, write_s,
                          close_s, flush_s),
                      ">= 200 MB/s", rate >= 200});
}
BENCHMARK(BM_FlushBigFile)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// 100 rewrites (open with truncation, 1 MiB of new random bytes, close) of
// one file, back to back while the flusher runs: coalescing should ship far
// fewer than 100 versions. Reports the bytes sent and that count in MiB.
void BM_FlushRewriteBytes(benchmark::State& state) {
  constexpr int kRewrites = 100;
  constexpr size_t kSize = 1 << 20;
  ServerProcess server(0);
  BenchMount m(server);
  std::vector<std::string> versions(kRewrites, std::string(kSize, '\0'));
  for (int i = 0; i < kRewrites; i++) RandomBytes(versions[i], 1000 + i);
  int64_t sent = 0;
  for (auto _ : state) {
    const int64_t before = server.BytesIn();
    auto t0 = Clock::now();
    for (int i = 0; i < kRewrites; i++) m.WriteFile("/rw.bin", versions[i], /*rewrite=*/i > 0);
    m.Flush();
    state.SetIterationTime(Seconds(t0, Clock::now()));
    sent = server.BytesIn() - before;
  }
  m.CheckOnService("/rw.bin");
  state.counters["sent_MiB"] = sent / kMiB;
  summary.Add(
      state, {"100 rewrites of 1 MiB, bytes sent",
              Fmt("%.2f MiB (= %.1f whole versions)", sent / kMiB, sent / kMiB), "(report)", true});
}
BENCHMARK(BM_FlushRewriteBytes)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// A 4 KiB change in the middle of a 256 MiB file the service already holds:
// only the chunks that changed and a manifest should travel.
void BM_FlushMiddleChangeBytes(benchmark::State& state) {
  constexpr size_t kSize = 256 << 20;
  ServerProcess server(0);
  BenchMount m(server);
  {
    std::string data(kSize, '\0');
    RandomBytes(data, 7);
    m.WriteFile("/big.bin", data);
    m.Flush();
  }
  std::string patch(4096, '\0');
  RandomBytes(patch, 8);
  int64_t sent = 0;
  for (auto _ : state) {
    const int64_t before = server.BytesIn();
    auto t0 = Clock::now();
    auto h = m.cache().OpenWrite(BenchMount::Ctx(), "/big.bin", /*truncate=*/false);
    if (!h) Die("open: " + h.error().message());
    if (!(*h)->WriteAt(patch, kSize / 2)) Die("write");
    if (auto s = (*h)->Close(); !s) Die("close: " + s.error().message());
    m.Flush();
    state.SetIterationTime(Seconds(t0, Clock::now()));
    sent = server.BytesIn() - before;
  }
  m.CheckOnService("/big.bin");
  state.counters["sent_MiB"] = sent / kMiB;
  summary.Add(state, {"4 KiB change in 256 MiB, bytes sent", Fmt("%.2f MiB", sent / kMiB),
                      "< 16 MiB", sent < (16 << 20)});
}
BENCHMARK(BM_FlushMiddleChangeBytes)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
}  // namespace quorvel::cache
