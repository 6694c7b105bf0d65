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
// The core is fs.cc, the read side read_ops.cc, namespace and attribute
// changes ns_ops.cc, and the writing of files write_ops.cc.
//
// A writing open owns a cache::WriteHandle: its writes go to the handle's
// staging file, Flush and Fsync commit it, Release commits and closes it.
// While it is open it is the live writer of its file (Cache::LiveWriterOf,
// by inode, so under every name of the file): a read-only open of the file,
// made before or after, reads the staged bytes through it, and Getattr
// reports the staged size. Every writing open of one file shares one
// handle (Cache::OpenWrite).
//
// Thread-safety: every operation may run on any number of threads at once.
// mu_ guards only the handle tables and is a leaf lock: it is never held
// while calling the cache, a reader or a write handle. xattr_mu_ guards the
// set of paths whose extended attributes are being changed; a change holds
// its path from lookup to SetMeta, so concurrent changes of one path's
// attributes each build on the last.
#pragma once

#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "api/types.h"
#include "base/context.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "cache/cache.h"
#include "cache/content/content_reader.h"
#include "cache/write/write_handle.h"
#include "fusefs/caller.h"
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
  // The longest name (in bytes) the mount accepts, and the longest link
  // target the kernel takes from readlink. A path has no limit of its own:
  // the kernel hands over one name at a time.
  static constexpr size_t kNameMax = 255;
  static constexpr size_t kTargetMax = 4095;
  // The largest file: truncating, writing or allocating beyond it is
  // -EFBIG before anything is staged.
  static constexpr int64_t kMaxFileSize = cache::WriteHandle::kMaxFileSize;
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
    // The content id a reading open reads ("" for none, and for opens that
    // bypass the page cache): while it stays the same, pages the kernel
    // cached of an earlier open are still right.
    std::string content;
    // Whether the open writes (its own write handle): only such an open
    // has anything to do when a descriptor of it closes.
    bool writes = false;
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

  // Logs "quorvel-fs: mounted" and reports Stage::kMounted.
  void Init();
  // Called after the file system has been unmounted: reports
  // Stage::kUnmounting, commits and closes every file still open for
  // writing (a failed commit leaves its content in lost+found), then on a
  // writable mount waits up to 10 s for the queued changes to reach the
  // service, reports Stage::kDrained and logs what is left.
  void Destroy();

  // ---- Read side (read_ops.cc) ----

  // Fills `st`; a file open for writing reports its staged size. With the
  // handle of a file opened for reading the answer comes from that open
  // (the node it read last, as Read), so a file removed meanwhile on the
  // service still answers; writing and borrowing opens answer from the
  // path's row.
  int Getattr(std::string_view path, struct stat* st, uint64_t fh);
  // Finds the path; asking for write access on a read-only mount is -EROFS.
  // Execute access to anything but a directory needs an execute bit, as the
  // kernel grants it to root; no other permission check is made.
  int Access(std::string_view path, int mask);
  // Checks the directory and opens a handle whose listing is taken once,
  // at its first Readdir (the kernel may serve a listing from its own cache
  // and never read the open).
  OpenResult Opendir(std::string_view path);
  // Fills entries from `offset` on, handing each the offset of the next
  // one, until `fill` reports a full buffer. An unknown handle lists the
  // directory afresh.
  int Readdir(std::string_view path, const DirFiller& fill, int64_t offset, uint64_t fh);
  int Releasedir(std::string_view path, uint64_t fh);
  // Opens a file with the open(2) flags. Write access or O_TRUNC opens a
  // write handle (-EROFS on a read-only mount); a read-only open of a path
  // with a live writer reads through that writer. Only O_WRONLY opens
  // bypass the page cache: every other open can be mapped, shared and (with
  // write access) writable. O_TRUNC clears set-id bits as Truncate does.
  OpenResult Open(std::string_view path, int flags, const Caller& caller = {});
  // Reads up to buf.size() bytes at `off`: the count or a negated errno.
  // Fewer bytes than asked come back only at the end of the content (0 at
  // or past it); a content fetch failing before the end is -EIO, logged.
  // A reading open reads the content its file has now: the staged bytes
  // while the file is being written (by any of its names), then what the
  // writer committed; a writing open reads its staged bytes. A change by
  // the service does not reach an open made before it: that open keeps the
  // content it read last.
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
  // Forgets an open file and closes its reader once no read uses it; a
  // writing open stops being a live writer, then commits and closes its
  // write handle (a failure is logged; the result is always 0).
  int Release(std::string_view path, uint64_t fh);

  // The content id of `path` now ("" for none): 0 or a negated errno
  // (-ENOENT when the path is gone).
  int ContentId(std::string_view path, std::string* id);
  // Passes the cache's answers to `f` (Cache::SetMirrorObserver).
  void SetMirrorObserver(std::function<void(std::string_view path, bool listing)> f) {
    c_->SetMirrorObserver(std::move(f));
  }

  // Called by the host before `path` loses its name (unlink, the target of
  // a rename) for each open `fh` of it: a writing or borrowing open keeps
  // the path's row for its attributes, a reading open borrows the file's
  // live writer, and one with no writer to read takes the committed content
  // now, so each answers on once the name is gone (perhaps the last).
  void KeepContent(std::string_view path, uint64_t fh);

  // ---- Namespace and attribute changes (ns_ops.cc) ----
  //
  // Each is -EROFS on a read-only mount before anything else, then makes
  // its change in the cache, which applies it to the mirror at once and
  // queues it for the service.
  //
  // What Mkdir, Mknod, Symlink and Create make belongs to `caller`'s user
  // and group; in a folder with the set-group-ID bit, to the folder's group
  // instead, and a new folder there has the bit too. The default caller is
  // root.

  int Mkdir(std::string_view path, uint32_t mode, const Caller& caller = {});
  // Special files by the type bits of `mode`; a regular file (or no type)
  // is created empty and committed.
  int Mknod(std::string_view path, uint32_t mode, uint64_t dev, const Caller& caller = {});
  int Unlink(std::string_view path);
  int Rmdir(std::string_view path);
  // `new_path` becomes another name of `old_path`'s file.
  int Link(std::string_view old_path, std::string_view new_path);
  // The link `path` pointing to `target` (the host's order: target first).
  int Symlink(std::string_view target, std::string_view path, const Caller& caller = {});
  // renameat2 flags: RENAME_NOREPLACE refuses an existing target with
  // -EEXIST; RENAME_EXCHANGE and any other flag are -EINVAL. A new name
  // that is not valid UTF-8 is -EILSEQ (CheckNewPath).
  int Rename(std::string_view old_path, std::string_view new_path, unsigned flags);
  int Chmod(std::string_view path, uint32_t mode);
  // An id of all ones leaves that id as it is. A regular file loses its
  // set-id bits as SetIdBitsCleared says (the set-user-ID bit whoever
  // changes its owner).
  int Chown(std::string_view path, uint32_t uid, uint32_t gid, const Caller& caller = {});
  // times[0] is the access time, times[1] the modification time; a
  // nanosecond field of UTIME_NOW means now, UTIME_OMIT leaves the time.
  int Utimens(std::string_view path, std::span<const struct timespec> times);
  // flags: XATTR_CREATE (-EEXIST when the name exists), XATTR_REPLACE
  // (-ENODATA when it does not). An access list (system.posix_acl_access)
  // also sets the permission bits, and is kept only when it says more
  // than they do; one that cannot be read is -EINVAL.
  int Setxattr(std::string_view path, std::string_view name, std::string_view value, int flags);
  int Removexattr(std::string_view path, std::string_view name);

  // ---- Writing files (write_ops.cc) ----

  // Creates and opens a file for writing; with O_EXCL in `flags` the
  // service creates it at once and an existing file is -EEXIST.
  OpenResult Create(std::string_view path, int flags, uint32_t mode, const Caller& caller = {});
  // Writes into the open's staged content: the count written, -EBADF for
  // an open that does not write, -EIO when nothing could be written. The
  // file's set-id bits are cleared first as SetIdBitsCleared says for
  // `caller`, as Truncate does.
  int Write(std::string_view path, std::string_view data, int64_t off, uint64_t fh,
            const Caller& caller = {});
  // Sets the size: of the open's staged content, else of the path's live
  // writer, else of the committed file (opened, cut and committed here).
  // The file's set-id bits are cleared as SetIdBitsCleared says for
  // `caller`.
  int Truncate(std::string_view path, int64_t size, uint64_t fh, const Caller& caller = {});
  // Commits a writing open's staged content (every close of a descriptor).
  int Flush(std::string_view path, uint64_t fh);
  // Commits a writing open, then returns once the service has every change
  // queued so far of the path; a reading open of a writable mount waits the
  // same way for the changes earlier writers committed.
  int Fsync(std::string_view path, uint64_t fh);
  // Returns once the service has every change queued so far.
  int Fsyncdir(std::string_view path);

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

  // Called at named points of the adapter's work, for tests that force an
  // interleaving: "xattr-looked-up" (a change of extended attributes holds
  // its path and has looked it up) and "xattr-wait" (a change is about to
  // wait for another change of the same path; called under xattr_mu_) and
  // "listing-rows-read" (a listing has read its children's rows and not yet
  // looked for their writers) and "attrs-writer-found" (attributes have
  // found the file's writer and not yet asked it for the size) and
  // "write-staging" (a write is about to be staged).
  // Set before the adapter serves requests.
  void SetTestHook(std::function<void(std::string_view point)> hook) {
    test_hook_ = std::move(hook);
  }

  template <class... Args>
  void Logf(fmt::format_string<Args...> f, Args&&... args) const {
    opts_.logf(fmt::format(f, std::forward<Args>(args)...));
  }

 private:
  // The kinds of open file. A reader is shared with the reads in flight on
  // it and closed when the last of them lets go, so a release racing a read
  // never closes a reader under it.
  //
  // A reading open: the content the file had when it was opened, or when
  // it was looked at again after a writer left (Reading).
  struct ReadingOpen {
    std::shared_ptr<const cache::Node> node;    // as read last; never null
    std::shared_ptr<cache::ContentReaderAt> r;  // none: no content (empty file)
    // Cache::WriterDepartures when `node` was read: while it stays the
    // same, no writer has committed over it since.
    uint64_t departures = 0;
  };
  // A writing open: it owns its write handle, committed by Flush and Fsync,
  // committed and closed by Release.
  struct WritingOpen {
    std::shared_ptr<cache::WriteHandle> w;  // never null
    // The path's row taken just before the name went (KeepContent), which
    // answers Getattr once the name is gone (the file was removed or
    // replaced while open).
    std::shared_ptr<const cache::Node> opened_row;
  };
  // A read-only open that reads through another open's write handle: one
  // made while the file was being written, or a reading open whose file a
  // writer opened since (BorrowFor). The handle is never closed here; once
  // its owner closed it, reads go by path.
  struct BorrowingOpen {
    std::shared_ptr<cache::WriteHandle> borrow;  // never null
    // Set when the borrowed writer's own open was released after its name
    // was gone: this open keeps it (its staged bytes are the only copy) and
    // closes it, or hands it to another borrower, when released.
    bool closes_borrow = false;
    // As WritingOpen::opened_row.
    std::shared_ptr<const cache::Node> opened_row;
    // What a reading open that came to borrow had opened: its node still
    // answers Getattr.
    std::optional<ReadingOpen> was_reading;
  };
  // One open file: the path it was opened by, and what kind of open it is.
  struct Handle {
    using Kind = std::variant<ReadingOpen, WritingOpen, BorrowingOpen>;
    std::string path;
    Kind kind;
    // Set when a name of the file went while it was open (KeepContent):
    // its link count is then read from the mirror's names of its number.
    bool name_gone = false;

    // The node a reading open answers with (also once it came to borrow);
    // null for the others.
    const cache::Node* node() const;
    // The write handle a writing open owns or a borrowing open reads
    // through; null for a reading open.
    std::shared_ptr<cache::WriteHandle> writer() const;
    // Where a writing or borrowing open keeps its row for Getattr once the
    // name is gone (KeepContent); null for a reading open, which has its
    // node instead.
    std::shared_ptr<const cache::Node>* opened_row();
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
  // The write handle `fh` owns, or none.
  std::shared_ptr<cache::WriteHandle> OwnWriter(uint64_t fh) EXCLUDES(mu_);
  // The path's row now, for Handle::opened_row; none when it cannot be
  // read.
  std::shared_ptr<const cache::Node> RowOf(std::string_view path);
  // A writing open's handle, registered, as the result of an open with the
  // open(2) `flags`: only an O_WRONLY open bypasses the page cache. One
  // that can read may be mapped shared and writable, and its writes keep
  // the kernel's pages as they go.
  OpenResult RegisterWriter(std::string_view path, std::shared_ptr<cache::WriteHandle> w,
                            int flags);
  uint64_t RegisterDir(std::shared_ptr<const Listing> l) EXCLUDES(mu_);
  // The listing of an open directory: none for an unknown handle, a null
  // listing for one not read yet.
  std::optional<std::shared_ptr<const Listing>> LookupDir(uint64_t fh) EXCLUDES(mu_);
  // Keeps `l` as the listing of `fh` unless it has one already; the one it
  // keeps.
  std::shared_ptr<const Listing> StoreDir(uint64_t fh, std::shared_ptr<const Listing> l)
      EXCLUDES(mu_);

  // Fills `st` from `n`, the node of `path` (or the one an open `fh`
  // answers with). A file being written shows its staged size, through
  // `fh` (its own or its borrowed writer), else `writer` when given (the
  // one Cache::CurrentOf found with `n`, perhaps none), else the live writer
  // of `path`, else that of the node's inode (another name of the file). A
  // writer found closed has
  // committed since `n` was read (the kernel's release comes after close(2)
  // returns): with `reread`, the row is read again.
  void FillAttrs(std::string_view path, const cache::Node& n, uint64_t fh, bool reread,
                 struct stat* st,
                 std::optional<std::shared_ptr<cache::WriteHandle>> writer = std::nullopt);
  // The live writer of inode `ino`, found by number only while `path`, the
  // name it is asked for, is there: once the name is gone the number may
  // stand for another file (the mirror can give a new file the number of
  // the one it replaced once the service has both).
  std::shared_ptr<cache::WriteHandle> WriterByNumber(std::string_view path, uint64_t ino);
  // The reading open `fh` as its file is now: when a writer has left since
  // its node was read and `path` (its node's name now) still names that
  // inode, with the row and the content found there, which the open keeps.
  // The open as it was when nothing changed or the row cannot be read;
  // none when `fh` is no reading open. `known`, when given, is the open as
  // the caller just looked it up, so it is not looked up again.
  std::optional<ReadingOpen> Reading(uint64_t fh, std::string_view path,
                                     std::optional<Handle> known = std::nullopt) EXCLUDES(mu_);
  // The write handle a reading open `fh` of inode `ino` at `path` reads
  // through while the file is being written: the one it borrows, or else
  // the live writer of the inode, which it borrows from now on. None while
  // nobody writes the file.
  std::shared_ptr<cache::WriteHandle> BorrowFor(uint64_t fh, std::string_view path, uint64_t ino)
      EXCLUDES(mu_);
  // The owner of a new entry `path` made by `caller`, and its mode: a
  // folder with the set-group-ID bit gives it its group, and a new folder
  // (`dir`) the bit too. 0 or a negated errno (the folder cannot be read).
  int OwnerOfNew(std::string_view path, const Caller& caller, bool dir, cache::Owner* owner,
                 uint32_t* mode);
  // Clears the set-id bits a write or truncation by `caller` takes from
  // the regular file `path` (SetIdBitsCleared); 0 or a negated errno.
  // A path whose name is gone ("") or that is not there has nothing to
  // clear.
  int ClearSetIdFor(std::string_view path, const Caller& caller);
  // Holds `path` against other changes of its extended attributes.
  void LockXattrs(const std::string& path) EXCLUDES(xattr_mu_);
  void UnlockXattrs(const std::string& path) EXCLUDES(xattr_mu_);
  // Changes the attributes of `path`, holding the path from lookup to
  // SetMeta: `edit` gets the node looked up and a patch whose attribute set
  // is the node's, and returns 0 or a negated errno that ends the change.
  using XattrEdit = std::function<int(const cache::Node& n, api::MetaPatch* patch)>;
  int EditXattrs(std::string_view path, const XattrEdit& edit);
  void Hook(std::string_view point) const {
    if (test_hook_) test_hook_(point);
  }
  // Waits for every change queued so far to be accepted by the service.
  base::Status FlushAll(const base::Context& ctx);

  // The cache's children of `path` sorted by name as byte strings.
  base::Result<std::vector<cache::Node>> SortedChildren(const base::Context& ctx,
                                                        std::string_view path);
  // "." and ".." then every child with its attributes.
  Listing BuildListing(const std::vector<cache::Node>& children);
  // The listing of `path`. The kernel keeps the sizes it shows, and a file
  // whose writer closed while the listing was built may show the row from
  // before the writer's final commit: then it is built again, up to
  // kListingAttempts times in all.
  static constexpr int kListingAttempts = 3;
  base::Result<Listing> ListingOf(const base::Context& ctx, std::string_view path);
  // The attributes a listing shows for a child: the mirror's, with the size
  // of a file open for writing as staged (the kernel keeps a listing's
  // attributes, and an append writes at the size it holds).
  void ChildStat(const cache::Node& n, struct stat* st);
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

  base::Mutex xattr_mu_;  // leaf lock; guards xattr_busy_
  base::CondVar xattr_cv_;
  std::set<std::string, std::less<>> xattr_busy_ GUARDED_BY(xattr_mu_);

  std::function<void(std::string_view)> test_hook_;
};

// Whether `path` can name anything in the repository: 0 when it may,
// -ENAMETOOLONG for a name over FS::kNameMax bytes, -ENOENT for an empty
// path (the host's name for a node whose name is gone) and for a path that
// is not valid UTF-8 (the service holds no such name). Checked before the
// cache is asked.
int CheckPath(std::string_view path);
// The same for a path about to be made (created, linked or renamed to):
// a last name that is not valid UTF-8 is -EILSEQ, as names travel to the
// service as UTF-8 text and no other name could be stored as it is.
int CheckNewPath(std::string_view path);
// Whether `s` is valid UTF-8 (no over-long forms, no surrogates).
bool IsUtf8(std::string_view s);

}  // namespace quorvel::fusefs
