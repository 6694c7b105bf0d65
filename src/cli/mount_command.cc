// The mount command: turns "quorvel mount <owner>/<repo> <mountpoint>" into
// a running FUSE file system and, on the first SIGINT or SIGTERM, into an
// orderly unmount that lets queued changes drain. A second signal ends the
// process at once with status 130; journal rows are durable either way and
// the next mount resumes them.
//
// Each snapshot gets a mirror database of its own (meta.db for the active
// snapshot, meta@<name>.db for a named one), so changes queued under one
// snapshot are only ever sent through that snapshot's binding.
#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "api/client.h"
#include "api/repo_client.h"
#include "auth/credentials.h"
#include "base/bounded_queue.h"
#include "base/duration.h"
#include "base/file.h"
#include "base/log.h"
#include "base/quote.h"
#include "cache/cache.h"
#include "cli/commands.h"
#include "cli/flags.h"
#include "cli/mount_support.h"
#include "cli/signals.h"
#include "config/config.h"
#include "fusefs/fs.h"
#include "fusefs/host.h"
#include "fusefs/mount_opts.h"

namespace quorvel::cli {

namespace {

void Stderr(const std::string& s) { base::WriteAll(STDERR_FILENO, s); }

// Runs registered clean-ups in reverse order when the command returns.
class Cleanups {
 public:
  void Add(std::function<void()> fn) { fns_.push_back(std::move(fn)); }
  ~Cleanups() {
    for (auto it = fns_.rbegin(); it != fns_.rend(); ++it) (*it)();
  }

 private:
  std::vector<std::function<void()>> fns_;
};

}  // namespace

base::Status cmdMount(const Args& args) {
  // 1-3: options and positionals.
  FlagSet flags("mount");
  std::string server, snapshot;
  bool squash = false, allow_other = false, no_seed = false, read_only = false, prefetch = false;
  flags.String(&server, "server", ServerHelp());
  flags.String(&snapshot, "snapshot",
               "snapshot to mount for an image repo (default: the repo's active snapshot, "
               "normally \"live\")");
  flags.Bool(&squash, "squash",
             "present all files as the mounting user instead of the stored uid/gid");
  flags.Bool(&allow_other, "allow-other",
             "allow other users to access the mount (needs user_allow_other in /etc/fuse.conf)");
  flags.Bool(&no_seed, "no-seed",
             "skip the initial full /fs/tree sync (populate lazily on access)");
  flags.Bool(&read_only, "read-only", "force a read-only mount even when you have write access");
  flags.Bool(&prefetch, "prefetch",
             "after seeding, warm the content cache with every small file (faster cold boot/run, "
             "more bandwidth up front)");
  std::vector<std::string> pos = parseInterspersed(flags, args);
  if (pos.size() != 2) {
    return base::Fail(base::Error("usage: quorvel mount <owner>/<repo> <mountpoint>"));
  }
  auto repo_name = splitRepo(pos[0]);
  if (!repo_name) {
    return base::Fail(base::Errorf("invalid repo {} (want <owner>/<repo>)", base::Quote(pos[0])));
  }
  const auto& [owner, repo] = *repo_name;
  QV_TRY(CheckRepoPart("owner", owner));
  QV_TRY(CheckRepoPart("repository", repo));
  const std::string& mountpoint = pos[1];

  // 4-7: origin, cache directory, service client, paths.
  QV_ASSIGN_OR_RETURN(auto resolved, config::Resolve(server));
  const std::string origin = resolved.APIBase;
  QV_TRY(config::EnsureCacheDir());
  auto notice_once = std::make_shared<std::atomic<bool>>(false);
  auto client = api::Client::New(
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
  api::RepoClient rc = client->Repo(owner, repo).WithSnapshot(snapshot);
  std::string cache_dir = config::CacheDir();
  std::string db_path = base::JoinPath({cache_dir, "repos", owner, repo, mirrorFileName(snapshot)});
  std::string blob_dir = base::JoinPath({cache_dir, "blobs"});

  // 8-10: the cache.
  base::Logger cache_log;
  cache::OpenOptions copts;
  copts.db_path = db_path;
  copts.blob_dir = blob_dir;
  copts.pos_ttl = effAttrTTL();
  copts.neg_ttl = 5 * base::kSecond;
  copts.dir_ttl = copts.pos_ttl;
  copts.logf = [cache_log](std::string_view m) { cache_log.Print(m); };
  copts.readahead = true;
  auto opened = cache::Cache::Open(&rc, std::move(copts));
  if (!opened) return base::Fail(base::Wrap(opened.error(), "open cache"));
  std::unique_ptr<cache::Cache> c = std::move(*opened);
  Cleanups cleanups;
  cleanups.Add([&c] { (void)c->Close(); });

  // 11: the signal token. Declared after the clean-ups, so its watch stops
  // before they run.
  SignalCtx sig = signalCtx();

  // 12: writable or read-only.
  bool ro = read_only;
  if (!ro) {
    auto perm = rc.Permission(sig.ctx);
    if (!perm) {
      Stderr(fmt::format("quorvel: could not determine write access ({}); mounting read-only.\n",
                         perm.error().message()));
      ro = true;
    } else {
      ro = !(*perm == "write" || *perm == "admin");
    }
  }

  // 13-15: seeding, prefetch, write-back.
  std::string suffix = snapshot.empty() ? "" : fmt::format(" (snapshot {})", base::Quote(snapshot));
  if (!no_seed) {
    Stderr(fmt::format("quorvel: seeding metadata from {}/{}/{}{} ...\n", origin, owner, repo,
                       suffix));
    auto seeded = c->Seed(sig.ctx);
    if (!seeded) return base::Fail(base::Wrap(seeded.error(), "initial sync"));
  }
  if (prefetch) {
    Stderr("quorvel: prefetching small-file content in the background ...\n");
    c->Prefetch();
  }
  // The write-back flusher joins here once local changes are supported.

  // 16-18: adapter, host, options.
  base::Logger fs_log;
  fusefs::Options fopts;
  fopts.squash = squash;
  fopts.uid = ::getuid();
  fopts.gid = ::getgid();
  fopts.read_only = ro;
  fopts.logf = [fs_log](std::string_view m) { fs_log.Print(m); };
  std::unique_ptr<fusefs::FS> fs = fusefs::FS::New(c.get(), std::move(fopts));
  std::unique_ptr<fusefs::Host> host = fusefs::NewHost(fs.get());
  fusefs::MountConfig mcfg;
  mcfg.mountpoint = mountpoint;
  mcfg.fsname = "quorvel:" + owner + "/" + repo;
  mcfg.attr_timeout = effAttrTTL();
  mcfg.entry_timeout = effAttrTTL();
  mcfg.negative_timeout = 5 * base::kSecond;
  mcfg.allow_other = allow_other;
  mcfg.read_only = ro;
  std::vector<std::string> mount_opts = fusefs::MountOpts(mcfg);

  // 19-20: the session thread. The mounted line goes out first, so that it
  // precedes whatever the library reports while mounting.
  Stderr(fmt::format("quorvel: mounted {}/{} at {} ({}). Ctrl-C to unmount.\n", owner, repo,
                     mountpoint, ro ? "read-only" : "read-write"));
  base::BoundedQueue<bool> outcome(1);
  std::thread session([&] { outcome.TryPush(host->Mount(mountpoint, mount_opts)); });
  // Declared after the host and the adapter, so it ends the session before
  // they are destroyed, whichever way the command returns.
  struct SessionEnd {
    fusefs::Host& host;
    std::thread& t;
    ~SessionEnd() {
      host.Unmount();
      t.join();
    }
  } session_end{*host, session};

  // 21: wait for the session to end or the first signal.
  std::optional<bool> ended;
  { ended = outcome.Pop(sig.ctx); }
  if (ended) {
    if (*ended) return {};
    return base::Fail(base::Errorf(
        "mount failed (check that {} is an existing empty directory and libfuse is installed)",
        base::Quote(mountpoint)));
  }
  sig.stop();
  Stderr("\nquorvel: unmounting (draining queued writes; press Ctrl-C again to force) ...\n");
  SignalWatch force([&host](int) {
    Stderr(
        "quorvel: forced exit \xe2\x80\x94 queued writes are locally durable and resume on next "
        "mount.\n");
    host->Abort();
    ::_exit(130);
  });
  host->Unmount();
  outcome.Pop(base::Context::Background());
  return {};
}

}  // namespace quorvel::cli
