// FS: the filesystem adapter. One method per FUSE operation, each taking an
// absolute path inside the mount ("/" is the root) and, where the operation
// has one, a file handle number, and each returning 0 (or a byte count) or a
// negated errno.
//
// The adapter keeps no data of its own beyond its handle tables: every
// answer comes from the Cache (mirror, content store, write-back) and every
// error passes through Errno (errno_map.h). Operations that reach the cache
// run under a per-operation time limit (Options::op_timeout, 30 s).
//
// Handle numbers start at 1, are shared by files and directories and are
// never reused during a mount. An open directory's listing is built once,
// at Opendir, with every child's attributes; Readdir only walks it.
//
// This file holds the core and the read side (fs.cc, read_ops.cc). The
// namespace, attribute and file-writing operations join in ops_write.cc
// together with the write-handle fields of Handle; until then a writing
// open is refused and the host registers no write operations.
//
// Thread-safety: every operation may run on any number of threads at once.
// mu_ guards only the handle tables and is a leaf lock: it is never held
// while calling the cache or a reader.
#pragma once

#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/types.h"
#include "base/context.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "cache/cache.h"
#include "cache/content_reader.h"
#include "fusefs/options.h"

namespace quorvel::fusefs {

class FS {
 public:
  static constexpr int64_t kDefaultOpTimeout = 30'000'000'000;
  static constexpr int64_t kMinBarrierTimeout = 300'000'000'000;
  static constexpr int64_t kDestroyDrainTimeout = 10'000'000'000;
  // The handle number of a call that carries no open file, and of a
  // failed open.
  static constexpr uint64_t kNoHandle = ~uint64_t{0};
  // The longest name and path (in bytes) the mount accepts, and the longest
  // link target the kernel takes from readlink.
  static constexpr size_t kNameMax = 255;
  static constexpr size_t kPathMax = 4096;
  static constexpr size_t kTargetMax = 4095;
  // Free inodes statfs reports: the repository has no inode limit, and a
  // count of 0 would read as a full disk. Small enough that the total fits
  // 32-bit statfs callers.
  static constexpr uint64_t kFreeInodes = 1'000'000'000;

  // What an open reports: 0 or a negated errno, the handle number
  // (kNoHandle on failure) and whether the kernel should bypass its page
  // cache for this open.
  struct OpenResult {
    int err = 0;
    uint64_t fh = kNoHandle;
    bool direct_io = false;
  };

  // One listing entry: its name, the position of the next entry, and its
  // attributes (none for "." and "..").
  using DirFiller = std::function<bool(std::string_view name, const struct stat* st, int64_t next)>;
  // One attribute name; false when the caller's buffer cannot hold it.
  using XattrFiller = std::function<bool(std::string_view name)>;

  // `c` must outlive the adapter. An op_timeout of 0 or less becomes 30 s;
  // a missing logger discards messages.
  static std::unique_ptr<FS> New(cache::Cache* c, Options opts);

  FS(const FS&) = delete;
  FS& operator=(const FS&) = delete;

  const Options& options() const { return opts_; }
  bool Rofs() const { return opts_.read_only; }

  // ---- Session start and end (fs.cc) ----

  // Logs "quorvel-fs: mounted".
  void Init();
  // Called after the file system has been unmounted: on a writable mount
  // waits up to 10 s for the queued changes to reach the service and logs
  // what is left. Reports nothing.
  void Destroy();

  // ---- Read side (read_ops.cc) ----

  // Fills `st`; a file open for writing reports its staged size. With the
  // handle of an open file the answer comes from that open (the node it
  // opened), so a file removed meanwhile on the service still answers.
  int Getattr(std::string_view path, struct stat* st, uint64_t fh);
  // Finds the path; asking for write access on a read-only mount is -EROFS.
  // Execute access to anything but a directory needs an execute bit, as the
  // kernel grants it to root; no other permission check is made.
  int Access(std::string_view path, int mask);
  // Lists the directory once and keeps the listing under a new handle.
  OpenResult Opendir(std::string_view path);
  // Fills entries from `offset` on, handing each the offset of the next
  // one, until `fill` reports a full buffer. An unknown handle lists the
  // directory afresh.
  int Readdir(std::string_view path, const DirFiller& fill, int64_t offset, uint64_t fh);
  int Releasedir(std::string_view path, uint64_t fh);
  // Opens a file with the open(2) flags.
  OpenResult Open(std::string_view path, int flags);
  // Reads up to buf.size() bytes at `off`: the count or a negated errno.
  // Fewer bytes than asked come back only at the end of the content (0 at
  // or past it); a content fetch failing before the end is -EIO, logged.
  // An open file keeps reading the content it opened.
  int Read(std::string_view path, std::span<char> buf, int64_t off, uint64_t fh);
  // A target longer than the kernel takes is -ENAMETOOLONG.
  int Readlink(std::string_view path, std::string* target);
  // Usage figures of the service; `path` is not used. When the service
  // cannot answer, the last figures it gave (every call asks again); only
  // a mount that never had an answer fails.
  int Statfs(std::string_view path, struct statvfs* st);
  // The whole value of one extended attribute (-ENODATA when absent).
  int Getxattr(std::string_view path, std::string_view name, std::string* value);
  // Every attribute name, in no particular order; -ERANGE when `fill`
  // reports a full buffer.
  int Listxattr(std::string_view path, const XattrFiller& fill);
  // Forgets an open file and closes its reader once no read uses it.
  int Release(std::string_view path, uint64_t fh);

  // ---- Internal helpers, public for the write side and for tests ----

  // Ends every operation still waiting on the service or the write-back:
  // their tokens are cancelled, and so are those of later operations. Called
  // when the session is being unmounted, so that a request to an unanswering
  // service does not hold the unmount for its whole time limit.
  void CancelOperations() {
    ops_.Cancel();
    c_->CancelFetches();  // chunk reads of open files wait on their own tokens
  }

  // A token bounded by op_timeout; one per operation that calls the cache.
  base::Context Ctx() const;
  // A token bounded by max(20 x op_timeout, 300 s), for flush barriers and
  // exclusive creation.
  base::Context BarrierCtx() const;

  template <class... Args>
  void Logf(fmt::format_string<Args...> f, Args&&... args) const {
    opts_.logf(fmt::format(f, std::forward<Args>(args)...));
  }

 private:
  // One open file. A reader is shared with the reads in flight on it and
  // closed when the last of them lets go, so a release racing a read never
  // closes a reader under it.
  struct Handle {
    std::string path;
    std::shared_ptr<const cache::Node> node;    // as it was opened
    std::shared_ptr<cache::ContentReaderAt> r;  // none: no content (empty file)
  };
  struct Dirent {
    std::string name;
    std::optional<struct stat> st;  // none for "." and ".."
  };
  using Listing = std::vector<Dirent>;

  FS(cache::Cache* c, Options opts);

  // Handle table operations; each holds mu_ only for the map access.
  uint64_t Register(Handle h) EXCLUDES(mu_);
  std::optional<Handle> LookupFH(uint64_t fh) EXCLUDES(mu_);
  uint64_t RegisterDir(std::shared_ptr<const Listing> l) EXCLUDES(mu_);
  std::shared_ptr<const Listing> LookupDir(uint64_t fh) EXCLUDES(mu_);

  // The staged size of a file being written, through `fh` or any writing
  // open of the path. Write handles arrive with the write side, so for now
  // there is never one.
  std::optional<int64_t> StagedSize(std::string_view path, uint64_t fh);
  // Waits for every change queued so far to be accepted by the service.
  base::Status FlushAll(const base::Context& ctx);

  // The cache's children of `path` sorted by name as byte strings.
  base::Result<std::vector<cache::Node>> SortedChildren(const base::Context& ctx,
                                                        std::string_view path);
  // "." and ".." then every child with its attributes.
  Listing BuildListing(const std::vector<cache::Node>& children) const;
  // Lists an unknown handle's directory on the fly, without storing it.
  int ReaddirFallback(std::string_view path, const DirFiller& fill, int64_t offset);
  // Reads the file's mirrored content by path, with a reader of its own.
  int ReadByPath(std::string_view path, std::span<char> buf, int64_t off);
  // One positional read of `path`'s content as a byte count or a negated
  // errno: the bytes up to the end of the content, or -EIO (and a log line)
  // when the read failed before the end or the buffer.
  int ReadContent(std::string_view path, cache::ContentReaderAt& r, std::span<char> buf,
                  int64_t off) const;

  cache::Cache* const c_;
  const Options opts_;
  base::Context ops_;  // parent of every operation's token; see CancelOperations

  base::Mutex mu_;  // leaf lock; guards the fields below
  uint64_t next_ GUARDED_BY(mu_) = 1;
  std::map<uint64_t, Handle> open_ GUARDED_BY(mu_);
  std::map<uint64_t, std::shared_ptr<const Listing>> dir_open_ GUARDED_BY(mu_);

  // The last usage figures the service gave, for the times it cannot.
  base::Mutex statfs_mu_;  // leaf lock
  std::optional<api::Statfs> last_statfs_ GUARDED_BY(statfs_mu_);
};

// Whether `path` can name anything in the repository: 0 when it may,
// -ENAMETOOLONG for a name over FS::kNameMax bytes or a path over
// FS::kPathMax, -ENOENT for a path that is not valid UTF-8 (the service
// holds no such name). Checked before the cache is asked.
int CheckPath(std::string_view path);

}  // namespace quorvel::fusefs
