// The mount command: turns "quorvel mount <owner>/<repo> <mountpoint>" into
// a running FUSE file system and, on the first SIGINT or SIGTERM, into an
// orderly unmount that lets queued changes drain. A second signal ends the
// process at once with status 130; journal rows are durable either way and
// the next mount resumes them.
//
// CmdMount reads as its steps: parse, connect, open the cache, watch the
// interrupt signals, decide writability, prepare the mirror, serve, and then
// the shutdown in the reverse order, written out rather than left to the
// order of destructors: the session ends and is joined, the adapter and the
// host go, the cache is closed, and last the signal watcher stops, so a
// second signal forces the exit at any point of the shutdown.
//
// Each snapshot gets a mirror database of its own (meta.db for the active
// snapshot, meta@<name>.db for a named one), so changes queued under one
// snapshot are only ever sent through that snapshot's binding. A mount holds
// its mirror's lock (cache/mount_lock.h) from before the cache opens until
// after it has closed, so a second mount of the same mirror is refused with
// the first one's mount point.
//
// Run by a service manager (NOTIFY_SOCKET set), the mount reports its
// stages and the queued-change count (MountReporter); on a terminal, the
// seeding and the unmount's drain show their progress on one line.
#include <fmt/format.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <thread>

#include "api/api_error.h"
#include "api/client.h"
#include "api/repo_client.h"
#include "auth/credentials.h"
#include "base/bounded_queue.h"
#include "base/duration.h"
#include "base/file.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/quote.h"
#include "base/service_notify.h"
#include "cache/cache.h"
#include "cache/status/mount_lock.h"
#include "cli/command_flags.h"
#include "cli/commands.h"
#include "cli/flags.h"
#include "cli/mount_reporter.h"
#include "cli/mount_support.h"
#include "cli/progress.h"
#include "cli/signals.h"
#include "config/config.h"
#include "fusefs/fs.h"
#include "fusefs/host.h"
#include "fusefs/mount_opts.h"

namespace quorvel::cli {

namespace {

void Stderr(const std::string& s) { base::WriteAll(STDERR_FILENO, s); }

// "1 queued change", "2 queued changes".
std::string Changes(int n) { return fmt::format("{} queued change{}", n, n == 1 ? "" : "s"); }

// What the user asked for.
struct MountRequest : MountFlags {
  std::string owner, repo, mountpoint;
};

base::Result<MountRequest> ParseMountRequest(const Args& args) {
  MountRequest req;
  FlagSet flags("mount");
  DefineMountFlags(flags, &req);
  std::vector<std::string> pos = ParseInterspersed(flags, args);
  if (pos.size() != 2) {
    return base::Fail(base::Error("usage: quorvel mount <owner>/<repo> <mountpoint>"));
  }
  if (req.fsync != "service" && req.fsync != "local") {
    return base::Fail(
        base::Errorf("invalid --fsync {} (want service or local)", base::Quote(req.fsync)));
  }
  auto repo_name = SplitRepo(pos[0]);
  if (!repo_name) {
    return base::Fail(base::Errorf("invalid repo {} (want <owner>/<repo>)", base::Quote(pos[0])));
  }
  // Checked before either name becomes part of a path under the cache.
  QV_TRY(CheckRepoPart("owner", repo_name->first));
  QV_TRY(CheckRepoPart("repository", repo_name->second));
  req.owner = repo_name->first;
  req.repo = repo_name->second;
  req.mountpoint = pos[1];
  return req;
}

// The service client: the token is resolved anew for every request, and the
// first 401 of the mount prints one notice.
std::unique_ptr<api::Client> NewServiceClient(const std::string& origin) {
  auto notice_once = std::make_shared<std::atomic<bool>>(false);
  return api::Client::New(
      origin, {api::WithTokenFunc([origin] { return auth::ResolveToken(origin).resolved.token; }),
               api::WithReauth([origin, notice_once]() -> base::Status {
                 if (!notice_once->exchange(true)) {
                   Stderr(
                       fmt::format("quorvel: received 401 from {} \xe2\x80\x94 your token may be "
                                   "expired; run `quorvel login` to refresh.\n",
                                   origin));
                 }
                 return {};
               })});
}

// The repository as the messages name it: "o/r", with the snapshot when one
// was asked for.
std::string RepoLabel(const MountRequest& req) {
  std::string label = req.owner + "/" + req.repo;
  if (!req.snapshot.empty()) label += fmt::format(" (snapshot {})", base::Quote(req.snapshot));
  return label;
}

std::string MirrorPath(const MountRequest& req) {
  return base::JoinPath(
      {config::CacheDir(), "repos", req.owner, req.repo, MirrorFileName(req.snapshot)});
}

// The mount point as the lock file names it to others: absolute, and
// resolved when it exists.
std::string AbsoluteMountpoint(const std::string& mountpoint) {
  if (char* real = ::realpath(mountpoint.c_str(), nullptr); real != nullptr) {
    std::string out = real;
    ::free(real);
    return out;
  }
  if (mountpoint.starts_with('/')) return base::CleanLexically(mountpoint);
  char cwd[PATH_MAX];
  if (::getcwd(cwd, sizeof cwd) == nullptr) return mountpoint;
  return base::JoinPath({cwd, mountpoint});
}

// The mirror's lock for the life of the mount, taken before the cache is
// opened: a second mount of the same mirror is refused before it touches
// the database or the journal.
base::Result<cache::MountLock> LockMirror(const MountRequest& req) {
  auto lock = cache::MountLock::Acquire(MirrorPath(req), AbsoluteMountpoint(req.mountpoint));
  if (lock) return std::move(*lock);
  if (const auto* in_use = lock.error().As<cache::MirrorInUseDetail>()) {
    if (in_use->holder.pid <= 0) {
      return base::Fail(
          base::Errorf("mount: {} is already being mounted by another process", RepoLabel(req)));
    }
    return base::Fail(base::Errorf("mount: {} is already mounted at {} (pid {})", RepoLabel(req),
                                   in_use->holder.mountpoint, in_use->holder.pid));
  }
  return base::Fail(base::Wrap(lock.error(), "lock mirror"));
}

base::Result<std::unique_ptr<cache::Cache>> OpenCache(api::RepoClient* rc,
                                                      const MountRequest& req) {
  std::string cache_dir = config::CacheDir();
  base::Logger cache_log;
  cache::OpenOptions copts;
  copts.db_path = MirrorPath(req);
  copts.blob_dir = base::JoinPath({cache_dir, "blobs"});
  copts.lost_found_dir = base::JoinPath({cache_dir, "lost+found"});
  copts.repo = req.owner + "/" + req.repo;
  copts.pos_ttl = EffAttrTTL();
  copts.neg_ttl = 5 * base::kSecond;
  copts.dir_ttl = copts.pos_ttl;
  copts.logf = [cache_log](std::string_view m) { cache_log.Print(m); };
  copts.readahead = true;
  auto opened = cache::Cache::Open(rc, std::move(copts));
  if (!opened) return base::Fail(base::Wrap(opened.error(), "open cache"));
  return std::move(*opened);
}

// The interrupt signals of the whole mount, watched by one watcher from the
// time the cache is open until it is closed again. The first SIGINT or
// SIGTERM cancels ctx() (the permission request, the seeding, the wait for
// the session); every later one prints the forced-exit line, aborts the FUSE
// connection when a session is set and ends the process with status 130.
class Interrupts {
 public:
  Interrupts()
      : ctx_(base::Context::Background().WithCancel()),
        watch_([this](int count) { OnSignal(count); }) {}

  const base::Context& ctx() const { return ctx_; }

  // The host a forced exit aborts; nullptr before it exists and once it is
  // about to go away.
  void SetHost(fusefs::Host* host) EXCLUDES(mu_) {
    base::MutexLock l(&mu_);
    host_ = host;
  }

  // Joins the watcher once everything is torn down. A signal arriving after
  // that finds nothing left to force: it is ignored while the process exits
  // with the command's own status, instead of ending it as killed.
  void Stop() { watch_.StopAndIgnore(); }

 private:
  void OnSignal(int count) EXCLUDES(mu_) {
    if (count == 1) {
      ctx_.Cancel();
      return;
    }
    Stderr(
        "quorvel: forced exit \xe2\x80\x94 queued writes are locally durable and resume on next "
        "mount.\n");
    base::MutexLock l(&mu_);  // held to the end: the host cannot go away meanwhile
    if (host_ != nullptr) host_->Abort();
    ::_exit(130);
  }

  const base::Context ctx_;
  base::Mutex mu_;
  fusefs::Host* host_ GUARDED_BY(mu_) = nullptr;
  SignalWatch watch_;  // last: it calls OnSignal as soon as it exists
};

// What DecideAccess found.
struct Access {
  bool read_only = true;
  // The service could not be reached: the access is the one it granted
  // the last mount (read-only when none is remembered).
  bool offline = false;
};

bool Writes(std::string_view access) { return access == "write" || access == "admin"; }

// Writable unless asked otherwise or the service grants less than "write".
// The service's answer is remembered for a mount that cannot reach it.
Access DecideAccess(const MountRequest& req, api::RepoClient& rc, cache::Cache* c,
                    const base::Context& ctx) {
  if (req.read_only) return Access{true, false};
  auto perm = rc.Permission(ctx);
  if (perm) {
    c->RememberAccess(*perm);
    return Access{!Writes(*perm), false};
  }
  if (api::IsUnavailable(perm.error())) {
    if (std::optional<std::string> last = c->RememberedAccess()) {
      return Access{!Writes(*last), true};
    }
  }
  Stderr(fmt::format("quorvel: could not determine write access ({}); mounting read-only.\n",
                     perm.error().message()));
  return Access{true, api::IsUnavailable(perm.error())};
}

// Seeds the mirror; on a terminal, one line shows the entries received so
// far and the rate, rewritten at most ten times a second.
base::Status SeedShowingProgress(cache::Cache* c, const base::Context& ctx) {
  ProgressLine line(STDERR_FILENO);
  if (!line.active()) return c->Seed(ctx);
  using Clock = std::chrono::steady_clock;
  const Clock::time_point start = Clock::now();
  Clock::time_point shown{};
  int64_t received = 0;
  auto show = [&](Clock::time_point now) {
    line.Show(SeedProgressText(
        received, std::chrono::duration_cast<std::chrono::nanoseconds>(now - start).count()));
    shown = now;
  };
  base::Status seeded = c->Seed(ctx, [&](int64_t entries) {
    received = entries;
    const Clock::time_point now = Clock::now();
    if (now - shown >= std::chrono::milliseconds(100)) show(now);
  });
  show(Clock::now());
  line.Finish();
  return seeded;
}

// Seeding and the optional prefetch, before anything is mounted.
// A service that cannot be reached leaves the mirror of an earlier mount
// to serve; without one there is nothing to serve, and the error says so.
base::Status PrepareMirror(const MountRequest& req, const std::string& origin, cache::Cache* c,
                           const base::Notifier& notifier, const base::Context& ctx, bool offline) {
  if (!req.no_seed && !offline) {
    std::string suffix =
        req.snapshot.empty() ? "" : fmt::format(" (snapshot {})", base::Quote(req.snapshot));
    Stderr(fmt::format("quorvel: seeding metadata from {}/{}/{}{} ...\n", origin, req.owner,
                       req.repo, suffix));
    notifier.Status(fmt::format("Seeding metadata of {}", RepoLabel(req)));
    auto seeded = SeedShowingProgress(c, ctx);
    if (!seeded && !api::IsUnavailable(seeded.error())) {
      return base::Fail(base::Wrap(seeded.error(), "initial sync"));
    }
    offline = !seeded;
  }
  if (offline && !req.no_seed && !c->HoldsMirror()) {
    return base::Fail(base::Errorf(
        "initial sync: {} cannot be reached and this machine has no mirror of {} yet; mount "
        "again once it can be reached (check --server and the network)",
        origin, RepoLabel(req)));
  }
  if (offline) {
    Stderr(fmt::format(
        "quorvel: the service is unreachable; serving the mirror, {} will be sent when it is "
        "back.\n",
        Changes(c->Pending())));
  }
  if (req.prefetch) {
    Stderr("quorvel: prefetching small-file content in the background ...\n");
    c->Prefetch();
  }
  return {};
}

std::vector<std::string> MountOptionList(const MountRequest& req, bool read_only) {
  fusefs::MountConfig mcfg;
  mcfg.mountpoint = req.mountpoint;
  mcfg.fsname = "quorvel:" + req.owner + "/" + req.repo;
  mcfg.attr_timeout = EffAttrTTL();
  mcfg.entry_timeout = EffAttrTTL();
  mcfg.negative_timeout = 5 * base::kSecond;
  mcfg.allow_other = req.allow_other;
  mcfg.read_only = read_only;
  return fusefs::MountOpts(mcfg);
}

// The FUSE session on a thread of its own. The outcome queue has room for
// the one result, so the thread never blocks when it finishes. End() asks
// the host to unmount and joins the thread; it must run before the host and
// the adapter are destroyed.
class Session {
 public:
  Session(fusefs::Host* host, const std::string& mountpoint, std::vector<std::string> options)
      : host_(host), outcome_(1) {
    thread_ = std::thread(
        [this, mountpoint, options] { outcome_.TryPush(host_->Mount(mountpoint, options)); });
  }
  ~Session() { End(); }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // The session's outcome (true: it ran and ended; false: it never started),
  // or nullopt when ctx ended first.
  std::optional<bool> Wait(const base::Context& ctx) { return outcome_.Pop(ctx); }

  void End() {
    if (!thread_.joinable()) return;
    host_->Unmount();
    thread_.join();
  }

 private:
  fusefs::Host* const host_;
  base::BoundedQueue<bool> outcome_;
  std::thread thread_;
};

// From the adapter to the end of the session: mounts, waits for the session
// or the first signal, and unmounts. Everything it creates is gone when it
// returns.
base::Status Serve(const MountRequest& req, bool read_only, cache::Cache* c, Interrupts* interrupts,
                   MountReporter* reporter) {
  // Changes an earlier mount (or a crash) left in the journal.
  if (int queued = c->Pending(); queued > 0) {
    if (read_only) {
      Stderr(
          fmt::format("quorvel: {} from an earlier mount stay queued: this mount is read-only.\n",
                      Changes(queued)));
    } else {
      Stderr(fmt::format("quorvel: resuming {} from an earlier mount.\n", Changes(queued)));
    }
  }
  // The flusher runs before the mount is live, so that a change queued by
  // the first request (or left by an earlier run) starts on its way at once.
  if (!read_only) c->StartWriteback();
  base::Logger fs_log;
  fusefs::Options fopts;
  fopts.squash = req.squash;
  fopts.uid = ::getuid();
  fopts.gid = ::getgid();
  fopts.read_only = read_only;
  fopts.fsync_local = req.fsync == "local";
  fopts.logf = [fs_log](std::string_view m) { fs_log.Print(m); };
  fopts.on_stage = [reporter](fusefs::Stage stage) {
    switch (stage) {
      case fusefs::Stage::kMounted:
        reporter->Mounted();
        break;
      case fusefs::Stage::kUnmounting:
        reporter->Unmounting();
        break;
      case fusefs::Stage::kDrained:
        reporter->Drained();
        break;
    }
  };
  std::unique_ptr<fusefs::FS> fs = fusefs::FS::New(c, std::move(fopts));
  std::unique_ptr<fusefs::Host> host = fusefs::NewHost(fs.get());
  std::vector<std::string> mount_opts = MountOptionList(req, read_only);

  // The mounted line goes out first, so that it precedes whatever the
  // library reports while mounting.
  Stderr(fmt::format("quorvel: mounted {}/{} at {} ({}). Ctrl-C to unmount.\n", req.owner, req.repo,
                     req.mountpoint, read_only ? "read-only" : "read-write"));
  interrupts->SetHost(host.get());
  Session session(host.get(), req.mountpoint, std::move(mount_opts));
  std::optional<bool> ended = session.Wait(interrupts->ctx());
  if (!ended) {
    Stderr("\nquorvel: unmounting (draining queued writes; press Ctrl-C again to force) ...\n");
    reporter->Unmounting();
  }
  // Unmounts (a no-op when the session already ended) and joins. The
  // adapter's Destroy runs before the session thread returns and waits for
  // queued changes to drain.
  session.End();
  interrupts->SetHost(nullptr);
  if (ended && !*ended) {
    return base::Fail(base::Errorf(
        "mount failed (check that {} is an existing empty directory and libfuse is installed)",
        base::Quote(req.mountpoint)));
  }
  return {};
}

}  // namespace

base::Status CmdMount(const Args& args) {
  QV_ASSIGN_OR_RETURN(MountRequest req, ParseMountRequest(args));
  QV_ASSIGN_OR_RETURN(auto resolved, config::Resolve(req.server));
  const std::string origin = resolved.api_base;
  QV_TRY(config::EnsureCacheDir());
  QV_ASSIGN_OR_RETURN(cache::MountLock lock, LockMirror(req));
  std::unique_ptr<api::Client> client = NewServiceClient(origin);
  api::RepoClient rc = client->Repo(req.owner, req.repo).WithSnapshot(req.snapshot);
  QV_ASSIGN_OR_RETURN(std::unique_ptr<cache::Cache> c, OpenCache(&rc, req));

  const base::Notifier notifier = base::Notifier::FromEnv();
  MountReporter reporter(&notifier, STDERR_FILENO,
                         fmt::format("{} at {}", RepoLabel(req), req.mountpoint),
                         [cache = c.get()] { return cache->Pending(); });
  Interrupts interrupts;
  base::Status served = [&]() -> base::Status {
    const Access access = DecideAccess(req, rc, c.get(), interrupts.ctx());
    QV_TRY(PrepareMirror(req, origin, c.get(), notifier, interrupts.ctx(), access.offline));
    return Serve(req, access.read_only, c.get(), &interrupts, &reporter);
  }();

  // The shutdown, in this order: the session has ended inside Serve; the
  // reporter says so (when the session never got as far) and stops
  // reading the cache; the cache closes (stopping its background workers);
  // only then does the watcher stop, so that a second signal still forces
  // the exit meanwhile.
  reporter.Unmounting();
  reporter.Drained();
  reporter.Stop();
  (void)c->Close();
  if (int left = c->Pending(); left > 0) {
    Stderr(fmt::format("quorvel: {} not sent yet; the next mount of {} sends them.\n",
                       Changes(left), RepoLabel(req)));
  }
  lock.Release();
  interrupts.Stop();
  return served;
}

}  // namespace quorvel::cli
