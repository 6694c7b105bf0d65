// The write-back end to end: a cache opened in this process ships its
// journal to a real quorvel-server while the server's fault rules fail,
// hang, drop or answer 503, or lose the answer of a change it applied.
// After the faults end and FlushAll returns, the repository exported by
// `quorvel-server export` must equal the tree the test wrote through the
// cache: no change lost, none applied twice into a wrong state, and no row
// left in the journal.
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "api/client.h"
#include "api/repo_client.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "cache/cache.h"
#include "cache/write/write_handle.h"
#include "e2e_util.h"
#include "testing/temp_dir.h"

namespace quorvel {
namespace {

using e2e::Eventually;
using e2e::Server;
using e2e::TempDir;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr std::string_view kRepoApi = "/api/repos/demo/sample";

// The server's fault controls (/_admin/...). The token is read anew for
// every request: a restarted server writes a new one.
class Faults {
 public:
  explicit Faults(const Server& server) : server_(server) {}

  // Tried again while unanswered: a server just restarted may not accept
  // yet.
  void Post(const std::string& what, const json& body = json::object()) const {
    int status = -1;
    std::string reply;
    Eventually(
        [&] {
          auto r = Client().Post(("/_admin/" + what).c_str(), Headers(), body.dump(),
                                 "application/json");
          if (!r) return false;
          status = r->status;
          reply = r->body;
          return true;
        },
        10s);
    ASSERT_NE(status, -1) << what << ": no answer";
    ASSERT_EQ(status, 200) << what << ": " << reply;
  }
  // A rule for the next `count` requests whose path starts with `prefix`.
  void Rule(const std::string& prefix, const std::string& action, int count,
            const std::string& method = "") const {
    Post("fault", {{"prefix", prefix}, {"action", action}, {"count", count}, {"method", method}});
  }
  json Status() const {
    auto r = Client().Get("/_admin/status", Headers());
    if (!r || r->status != 200) return json::object();
    return json::parse(r->body, nullptr, false);
  }
  int64_t Hits() const { return Status().value("hits", int64_t{-1}); }
  int64_t Hanging() const { return Status().value("hanging", int64_t{-1}); }
  // Ends every fault: rules, hanging requests and the 503 switch.
  void End() const {
    Post("clear");
    Post("release");
  }

 private:
  httplib::Client Client() const {
    httplib::Client c(server_.origin());
    c.set_read_timeout(10, 0);
    return c;
  }
  httplib::Headers Headers() const {
    std::ifstream in(server_.data() + "/admin.token");
    std::string token;
    std::getline(in, token);
    return {{"X-Admin-Token", token}};
  }
  const Server& server_;
};

// ---- The expected tree ----

struct Inode {
  std::string content;
  uint32_t mode = 0644;
  std::map<std::string, std::string> xattrs;
  int64_t mtime_s = -1;  // compared only when set
};

struct WantEntry {
  char kind = 'f';              // 'f' file, 'd' directory, 'l' symbolic link
  std::shared_ptr<Inode> file;  // shared by the names of one inode
  uint32_t mode = 0755;         // directories
  std::string target;           // symbolic links
};

// One line per path: what a comparison of two trees looks at.
using TreeLines = std::map<std::string, std::string>;

std::string FileLine(const std::string& content, uint32_t mode,
                     const std::map<std::string, std::string>& xattrs, int64_t mtime_s,
                     const std::vector<std::string>& names) {
  std::ostringstream os;
  os << "file mode=" << std::oct << (mode & 07777) << std::dec << " size=" << content.size()
     << " hash=" << std::hash<std::string>{}(content);
  for (const auto& [k, v] : xattrs) os << " " << k << "=" << v;
  if (mtime_s >= 0) os << " mtime=" << mtime_s;
  if (names.size() > 1) {
    os << " names=";
    for (const auto& n : names) os << n << ",";
  }
  return os.str();
}

TreeLines Describe(const std::map<std::string, WantEntry>& want) {
  std::map<const Inode*, std::vector<std::string>> names;
  for (const auto& [path, e] : want) {
    if (e.kind == 'f') names[e.file.get()].push_back(path);
  }
  TreeLines out;
  for (const auto& [path, e] : want) {
    if (e.kind == 'd') {
      std::ostringstream os;
      os << "dir mode=" << std::oct << e.mode;
      out[path] = os.str();
    } else if (e.kind == 'l') {
      out[path] = "symlink -> " + e.target;
    } else {
      out[path] = FileLine(e.file->content, e.file->mode, e.file->xattrs, e.file->mtime_s,
                           names[e.file.get()]);
    }
  }
  return out;
}

std::map<std::string, std::string> UserXattrs(const std::string& path) {
  std::map<std::string, std::string> out;
  std::string names(4096, '\0');
  ssize_t n = llistxattr(path.c_str(), names.data(), names.size());
  if (n <= 0) return out;
  names.resize(n);
  for (size_t p = 0; p < names.size();) {
    std::string name = names.c_str() + p;
    p += name.size() + 1;
    if (!name.starts_with("user.")) continue;
    std::string v(4096, '\0');
    ssize_t m = lgetxattr(path.c_str(), name.c_str(), v.data(), v.size());
    v.resize(m < 0 ? 0 : m);
    out[name] = v;
  }
  return out;
}

// The exported tree in the same lines; mtimes only of the paths in
// `with_mtime`.
TreeLines Scan(const std::string& root, const std::set<std::string>& with_mtime) {
  namespace fs = std::filesystem;
  std::map<ino_t, std::vector<std::string>> names;
  std::vector<std::pair<std::string, struct stat>> files;
  TreeLines out;
  for (const auto& de : fs::recursive_directory_iterator(root)) {
    std::string rel = de.path().lexically_relative(root).string();
    struct stat st {};
    if (lstat(de.path().c_str(), &st) != 0) {
      out[rel] = "unreadable";
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      std::ostringstream os;
      os << "dir mode=" << std::oct << (st.st_mode & 07777);
      out[rel] = os.str();
    } else if (S_ISLNK(st.st_mode)) {
      out[rel] = "symlink -> " + fs::read_symlink(de.path()).string();
    } else if (S_ISREG(st.st_mode)) {
      names[st.st_ino].push_back(rel);
      files.emplace_back(rel, st);
    } else {
      out[rel] = "other";
    }
  }
  for (auto& [rel, st] : files) {
    std::ifstream in(root + "/" + rel, std::ios::binary);
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto& group = names[st.st_ino];
    std::sort(group.begin(), group.end());
    out[rel] = FileLine(content, st.st_mode, UserXattrs(root + "/" + rel),
                        with_mtime.contains(rel) ? st.st_mtim.tv_sec : -1, group);
  }
  return out;
}

// The differences of two trees, one line each (at most 20).
std::string Diff(const TreeLines& want, const TreeLines& got) {
  std::ostringstream os;
  int n = 0;
  auto note = [&](const std::string& path, const std::string& w, const std::string& g) {
    if (n++ < 20) os << "  " << path << "\n    want: " << w << "\n    got:  " << g << "\n";
  };
  for (const auto& [path, w] : want) {
    auto it = got.find(path);
    if (it == got.end()) {
      note(path, w, "(missing)");
    } else if (it->second != w) {
      note(path, w, it->second);
    }
  }
  for (const auto& [path, g] : got) {
    if (!want.contains(path)) note(path, "(absent)", g);
  }
  if (n > 20) os << "  ... " << n - 20 << " more\n";
  return os.str();
}

std::string RFC3339(int64_t secs) {
  time_t t = secs;
  struct tm tm {};
  gmtime_r(&t, &tm);
  char buf[32];
  strftime(buf, sizeof(buf), "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// Every change goes to the cache and to the expected tree alike.
class Twin {
 public:
  Twin(cache::Cache* cache, std::map<std::string, WantEntry>* want) : c_(cache), want_(want) {}

  void Write(const std::string& path, const std::string& content, uint32_t mode = 0644) {
    auto created = c_->Create("/" + path, mode);
    ASSERT_TRUE(created) << path << ": " << created.error().message();
    Fill(*created->handle, path, content);
    auto ino = std::make_shared<Inode>();
    ino->content = content;
    ino->mode = mode;
    (*want_)[path] = WantEntry{.kind = 'f', .file = ino, .mode = 0, .target = {}};
  }
  // Opens an existing file truncated and writes `content`: every name of
  // the inode sees it.
  void Rewrite(const std::string& path, const std::string& content) {
    auto h = c_->OpenWrite(ctx_, "/" + path, /*truncate=*/true);
    ASSERT_TRUE(h) << path << ": " << h.error().message();
    Fill(**h, path, content);
    want_->at(path).file->content = content;
  }
  void Mkdir(const std::string& path, uint32_t mode = 0755) {
    auto r = c_->Mkdir(ctx_, "/" + path, mode);
    ASSERT_TRUE(r) << path << ": " << r.error().message();
    (*want_)[path] = WantEntry{.kind = 'd', .file = nullptr, .mode = mode, .target = {}};
  }
  void Symlink(const std::string& path, const std::string& target) {
    auto r = c_->Symlink(ctx_, "/" + path, target);
    ASSERT_TRUE(r) << path << ": " << r.error().message();
    (*want_)[path] = WantEntry{.kind = 'l', .file = nullptr, .mode = 0, .target = target};
  }
  void Link(const std::string& from, const std::string& to) {
    auto r = c_->Link(ctx_, "/" + from, "/" + to);
    ASSERT_TRUE(r) << to << ": " << r.error().message();
    (*want_)[to] = want_->at(from);
  }
  void Unlink(const std::string& path) {
    auto st = c_->Unlink(ctx_, "/" + path);
    ASSERT_TRUE(st) << path << ": " << st.error().message();
    want_->erase(path);
  }
  void Rmdir(const std::string& path) {
    auto st = c_->Rmdir(ctx_, "/" + path);
    ASSERT_TRUE(st) << path << ": " << st.error().message();
    want_->erase(path);
  }
  void Rename(const std::string& from, const std::string& to) {
    auto r = c_->Rename(ctx_.WithTimeout(30s), "/" + from, "/" + to);
    ASSERT_TRUE(r) << from << ": " << r.error().message();
    std::map<std::string, WantEntry> moved;
    for (auto it = want_->begin(); it != want_->end();) {
      if (it->first == from || it->first.starts_with(from + "/")) {
        moved[to + it->first.substr(from.size())] = it->second;
        it = want_->erase(it);
      } else {
        ++it;
      }
    }
    want_->merge(moved);
  }
  void Chmod(const std::string& path, uint32_t mode) {
    api::MetaPatch p;
    p.mode = mode;
    Meta(path, p);
    want_->at(path).file->mode = mode;
  }
  void SetXattrs(const std::string& path, const std::map<std::string, std::string>& xattrs) {
    api::MetaPatch p;
    p.xattrs.emplace();
    for (const auto& [k, v] : xattrs) (*p.xattrs)[k] = api::NewXattrValue(v);
    Meta(path, p);
    want_->at(path).file->xattrs = xattrs;
  }
  void SetMtime(const std::string& path, int64_t secs) {
    api::MetaPatch p;
    p.mtime = RFC3339(secs);
    Meta(path, p);
    want_->at(path).file->mtime_s = secs;
  }

 private:
  void Fill(cache::WriteHandle& h, const std::string& path, const std::string& content) {
    constexpr size_t kStep = 1 << 20;
    for (size_t off = 0; off < content.size(); off += kStep) {
      auto n = h.WriteAt(std::string_view(content).substr(off, kStep), off);
      ASSERT_TRUE(n) << path << ": " << n.error().message();
    }
    auto st = h.Close();
    ASSERT_TRUE(st) << path << ": " << st.error().message();
  }
  void Meta(const std::string& path, const api::MetaPatch& p) {
    auto r = c_->SetMeta(ctx_, "/" + path, p);
    ASSERT_TRUE(r) << path << ": " << r.error().message();
  }

  cache::Cache* c_;
  std::map<std::string, WantEntry>* want_;
  const base::Context ctx_ = base::Context::Background();
};

// ---- The cases ----

constexpr int kSmallFiles = 300;  // more rows than one batch of 256 holds
const std::string kSnapshot = std::string(kRepoApi) + "/fs/snapshot";
const std::string kInline = std::string(kRepoApi) + "/fs/blobs/batch";
const std::string kPresign = std::string(kRepoApi) + "/fs/blobs/presign";
const std::string kPut = "/blobs/";

struct Env {
  Server& server;
  Faults& faults;
  cache::Cache& cache;
};

struct FaultCase {
  std::string name;
  std::vector<std::string> serve_options;
  // Before the changes are made (faults the flusher meets from the start).
  std::function<void(Env&)> before;
  // After the changes are queued, before the faults end.
  std::function<void(Env&)> during;
};

void WaitHits(Env& env, int64_t n) {
  ASSERT_TRUE(Eventually([&] { return env.faults.Hits() >= n; }))
      << "fault rules hit " << env.faults.Hits() << " times, want " << n;
}

void WaitHanging(Env& env) {
  ASSERT_TRUE(Eventually([&] { return env.faults.Hanging() >= 1; })) << "nothing hangs";
}

std::vector<FaultCase> Cases() {
  return {
      {"FailingRequests",
       {},
       [](Env& env) {
         env.faults.Rule(kSnapshot, "fail", 3);
         env.faults.Rule(kInline, "fail", 2);
         env.faults.Rule(kPresign, "fail", 1);
         env.faults.Rule(kPut, "fail", 2);
       },
       [](Env& env) { WaitHits(env, 8); }},
      {"HangingRequestReleased",
       {},
       [](Env& env) { env.faults.Rule(kSnapshot, "hang", 1); },
       [](Env& env) {
         WaitHanging(env);
         // While a batch hangs, a barrier with a short deadline cannot have
         // seen everything accepted.
         EXPECT_FALSE(env.cache.FlushAll(base::Context::Background().WithTimeout(300ms)));
         env.faults.Post("release");
       }},
      {"DroppedConnections",
       {},
       [](Env& env) {
         env.faults.Rule(kSnapshot, "drop", 2);
         env.faults.Rule(kInline, "drop", 1);
         env.faults.Rule(kPut, "drop", 1);
       },
       [](Env& env) { WaitHits(env, 4); }},
      {"UnavailablePeriod",
       {},
       [](Env& env) {
         env.faults.Post("unavailable", {{"on", true}});
       },
       [](Env& env) {
         // No success while the service refuses everything.
         auto st = env.cache.FlushAll(base::Context::Background().WithTimeout(1s));
         EXPECT_FALSE(st) << "FlushAll succeeded during a 503 period";
         EXPECT_GT(env.cache.Pending(), 0);
       }},
      {"ServerLatency", {"--latency-ms", "20"}, nullptr, nullptr},
      // The service applies the change but its answer never arrives: sent
      // again, the change must not land twice or undo a later one.
      {"AnswerLostAfterApplying",
       {},
       [](Env& env) {
         env.faults.Rule(kSnapshot, "drop-reply", 3);
         env.faults.Rule(kInline, "drop-reply", 1);
         env.faults.Rule(kPut, "drop-reply", 1);
       },
       [](Env& env) { WaitHits(env, 5); }},
      {"ServerRestartedMidFlush",
       {},
       [](Env& env) { env.faults.Rule(kSnapshot, "hang", 1); },
       [](Env& env) {
         WaitHanging(env);
         env.server.Restart();
       }},
  };
}

std::string Bytes(uint64_t seed, size_t n) {
  std::mt19937_64 rng(seed);
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i += 8) {
    uint64_t v = rng();
    for (size_t j = 0; j < 8 && i + j < n; ++j) s[i + j] = static_cast<char>(v >> (8 * j));
  }
  return s;
}

// A cache of demo/sample on a server; its log is kept and shown when the
// test fails.
class FlushE2E : public ::testing::Test {
 protected:
  void TearDown() override {
    if (HasFailure()) {
      base::MutexLock lock(&log_mu_);
      for (const auto& line : log_) std::cerr << "cache: " << line << "\n";
    }
  }

  // A server of demo/sample with its fault switch and a client of it.
  struct Service {
    TempDir dir;
    Server server{dir};
    Faults faults{server};
    std::unique_ptr<api::Client> client =
        api::Client::New(server.origin(), {api::WithTokenFunc([t = server.token()] { return t; })});
    api::RepoClient repo = client->Repo("demo", "sample");
  };

  // Flushes until nothing is queued (a few tries, as after faults), then
  // compares the export with `want` and closes the cache.
  void DrainAndExpectExported(std::unique_ptr<cache::Cache> cache, const Service& svc,
                              const std::map<std::string, WantEntry>& want) {
    const base::Context bg = base::Context::Background();
    base::Status st = cache->FlushAll(bg.WithTimeout(30s));
    for (int i = 0; i < 5 && !st; ++i) st = cache->FlushAll(bg.WithTimeout(30s));
    EXPECT_TRUE(st) << st.error().message();
    EXPECT_EQ(cache->Pending(), 0);
    ExpectExported(svc.dir, svc.server, want);
    ASSERT_TRUE(cache->Close());
  }

  // Opens the cache (again) on the test's database and blobs.
  std::unique_ptr<cache::Cache> OpenCache(api::RepoClient* repo) {
    cache::OpenOptions o;
    o.db_path = cache_dir_.path() + "/repos/demo/sample/mirror.db";
    o.blob_dir = cache_dir_.path() + "/blobs";
    o.lost_found_dir = cache_dir_.path() + "/lost+found";
    o.logf = [this](std::string_view m) {
      base::MutexLock lock(&log_mu_);
      log_.emplace_back(m);
    };
    auto opened = cache::Cache::Open(repo, std::move(o));
    EXPECT_TRUE(opened) << opened.error().message();
    return opened ? std::move(*opened) : nullptr;
  }

  // Exports the repository and compares it with `want`.
  void ExpectExported(const TempDir& dir, const Server& server,
                      const std::map<std::string, WantEntry>& want) {
    std::set<std::string> with_mtime;
    for (const auto& [path, e] : want) {
      if (e.kind == 'f' && e.file->mtime_s >= 0) with_mtime.insert(path);
    }
    std::string out = dir / ("export-" + std::to_string(exports_++));
    e2e::CmdResult ex = server.Admin("export demo/sample '" + out + "'");
    ASSERT_EQ(ex.status, 0) << ex.err;
    std::string diff = Diff(Describe(want), Scan(out, with_mtime));
    EXPECT_TRUE(diff.empty()) << "the exported tree differs:\n" << diff;
  }

  // In memory: the cache's database commits there without waiting for the
  // disk, which keeps the cases short.
  testkit::TempDir cache_dir_{"quorvel-flush", "/dev/shm"};
  base::Mutex log_mu_;
  std::vector<std::string> log_ GUARDED_BY(log_mu_);
  int exports_ = 0;
};

class FlushE2ETest : public FlushE2E, public ::testing::WithParamInterface<FaultCase> {};

void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

TEST_P(FlushE2ETest, TreeOnServiceEqualsWhatWasWritten) {
  const FaultCase& tc = GetParam();
  TempDir dir;
  Server server(dir, tc.serve_options);
  Faults faults(server);
  auto client =
      api::Client::New(server.origin(), {api::WithTokenFunc([t = server.token()] { return t; })});
  api::RepoClient repo = client->Repo("demo", "sample");
  std::unique_ptr<cache::Cache> cache = OpenCache(&repo);
  ASSERT_TRUE(cache);
  cache->StartWriteback();
  Env env{server, faults, *cache};
  const base::Context bg = base::Context::Background();

  std::map<std::string, WantEntry> want;
  Twin t(cache.get(), &want);

  // On the service before the faults: what later changes replace, link to
  // or remove; the rename waits for the journal itself.
  t.Mkdir("pre");
  t.Write("pre/keep", "kept, then rewritten");
  t.Write("pre/drop", "removed later");
  t.Write("pre/old", "renamed");
  t.Rename("pre/old", "pre/new");
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(cache->FlushAll(bg.WithTimeout(30s)));

  if (tc.before) tc.before(env);
  ASSERT_FALSE(HasFatalFailure());

  t.Mkdir("many");
  for (int i = 0; i < kSmallFiles; ++i) {
    char name[32];
    snprintf(name, sizeof(name), "many/f%03d", i);
    // Two of them need uploads of their own (above 64 KiB).
    std::string content = i % 200 == 7 ? Bytes(i, 70'000) : "small file " + std::to_string(i);
    t.Write(name, content);
    ASSERT_FALSE(HasFatalFailure());
  }
  t.Write("big.bin", Bytes(42, (9 << 20) + 123));  // chunked
  t.Mkdir("d1");
  t.Mkdir("d1/d2", 0700);
  t.Symlink("d1/ln", "../big.bin");
  t.Symlink("d1/d2/dangling", "nowhere");
  t.Write("d1/solo", "linked before its first flush", 0600);
  t.Link("d1/solo", "d1/d2/solo-link");
  t.Link("pre/keep", "d1/keep-link");
  t.Chmod("many/f002", 0640);
  t.SetXattrs("many/f002", {{"user.a", "1"}, {"user.b", "two"}});
  t.SetMtime("many/f002", 1'600'000'000);
  t.SetMtime("big.bin", 1'500'000'000);
  t.Unlink("many/f003");
  t.Unlink("pre/drop");
  t.Mkdir("gone");
  t.Write("gone/x", "short-lived");
  t.Unlink("gone/x");
  t.Rmdir("gone");
  t.Rewrite("pre/keep", "rewritten through one of two names");
  t.Rewrite("many/f010", "rewritten, first");
  t.Rewrite("many/f010", "rewritten, second");
  ASSERT_FALSE(HasFatalFailure());

  if (tc.during) tc.during(env);
  ASSERT_FALSE(HasFatalFailure());
  faults.End();
  ASSERT_FALSE(HasFatalFailure());

  // A barrier reports the failure of a drain that met a fault before the
  // faults ended; the next drains must get through.
  base::Status st = cache->FlushAll(bg.WithTimeout(60s));
  for (int i = 0; i < 5 && !st; ++i) st = cache->FlushAll(bg.WithTimeout(60s));
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(cache->Pending(), 0);

  ExpectExported(dir, server, want);
  ASSERT_TRUE(cache->Close());
}

INSTANTIATE_TEST_SUITE_P(Faults, FlushE2ETest, ::testing::ValuesIn(Cases()),
                         [](const auto& info) { return info.param.name; });

// A batch that removes a path and creates it again, and that also meets a
// conflict on another file: sent again after the conflict, it must still
// apply its changes in order. The conflict comes from another writer that
// removed the file the cache rewrites, or from the answer of the batch
// lost after the service applied it.
class RebaseE2ETest : public FlushE2E, public ::testing::WithParamInterface<std::string> {};

TEST_P(RebaseE2ETest, BatchKeepsARemovalAndRecreationOfOnePath) {
  Service svc;
  const base::Context bg = base::Context::Background();
  std::map<std::string, WantEntry> want;
  {
    std::unique_ptr<cache::Cache> cache = OpenCache(&svc.repo);
    ASSERT_TRUE(cache);
    cache->StartWriteback();
    Twin t(cache.get(), &want);
    t.Mkdir("m");
    t.Write("m/a", "a, first");
    t.Write("m/b", "b, first");
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(cache->FlushAll(bg.WithTimeout(30s)));
    ASSERT_TRUE(cache->Close());
  }
  if (GetParam() == "AnotherWriter") {
    api::SnapshotEntry removal;
    removal.path = "/m/b";
    removal.kind = "delete";
    ASSERT_TRUE(svc.repo.Snapshot(bg, {removal}, "another writer"));
  } else {
    svc.faults.Rule(kSnapshot, "drop-reply", 1);
  }

  // Queued while no flusher runs, so that the first drain ships all three
  // in one batch.
  std::unique_ptr<cache::Cache> cache = OpenCache(&svc.repo);
  ASSERT_TRUE(cache);
  Twin t(cache.get(), &want);
  t.Rewrite("m/b", "b, rewritten here");
  t.Unlink("m/a");
  t.Write("m/a", "a, created again");
  ASSERT_FALSE(HasFatalFailure());
  cache->StartWriteback();
  DrainAndExpectExported(std::move(cache), svc, want);
}

INSTANTIATE_TEST_SUITE_P(Conflicts, RebaseE2ETest,
                         ::testing::Values("AnotherWriter", "AnswerLostAfterApplying"),
                         [](const auto& info) { return info.param; });

// A file created here whose batch the service applied, though its answer
// never came, and then removed: the service has the file, so the removal
// must reach it, rather than fold away with a creation the service never
// heard of.
TEST_F(FlushE2E, RemovalAfterACreationWhoseAnswerWasLost) {
  Service svc;
  const base::Context bg = base::Context::Background();
  std::map<std::string, WantEntry> want;
  std::unique_ptr<cache::Cache> cache = OpenCache(&svc.repo);
  ASSERT_TRUE(cache);
  cache->StartWriteback();
  Twin t(cache.get(), &want);
  t.Mkdir("d");
  t.Write("d/kept", "kept");
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(cache->FlushAll(bg.WithTimeout(30s)));

  svc.faults.Rule(kSnapshot, "drop-reply", 1000);
  t.Write("d/made", "created here");
  t.Mkdir("d/sub");
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_FALSE(cache->FlushAll(bg.WithTimeout(3s))) << "every answer is lost";
  t.Unlink("d/made");
  t.Rmdir("d/sub");
  ASSERT_FALSE(HasFatalFailure());
  svc.faults.Post("clear");
  DrainAndExpectExported(std::move(cache), svc, want);
}

}  // namespace
}  // namespace quorvel
