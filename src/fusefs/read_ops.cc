// The read-side operations of the adapter: attributes, access checks,
// directory listings, opening and reading files, link targets, usage
// figures and extended attributes.
#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/quote.h"
#include "fusefs/errno_map.h"
#include "fusefs/fill_stat.h"
#include "fusefs/fs.h"

namespace quorvel::fusefs {

namespace {

// A content reader shared by an open file and the reads in flight on it;
// the last owner to let go closes it.
std::shared_ptr<cache::ContentReaderAt> ShareReader(std::unique_ptr<cache::ContentReaderAt> r) {
  return std::shared_ptr<cache::ContentReaderAt>(r.release(), [](cache::ContentReaderAt* p) {
    (void)p->Close();
    delete p;
  });
}

}  // namespace

namespace {

// The first check of CheckPath and CheckNewPath: 0, -ENOENT for a node whose
// name is gone, or -ENAMETOOLONG for a name longer than FS::kNameMax. Only
// names are bounded: the kernel hands over one name at a time, and a local
// disk holds trees of any depth.
int CheckNames(std::string_view path) {
  if (path.empty()) return -ENOENT;
  size_t name_len = 0;
  for (char ch : path) {
    name_len = ch == '/' ? 0 : name_len + 1;
    if (name_len > FS::kNameMax) return -ENAMETOOLONG;
  }
  return 0;
}

}  // namespace

bool IsUtf8(std::string_view s) {
  while (!s.empty()) {
    base::Rune r = base::DecodeRune(s);
    if (r.cp < 0) return false;
    s.remove_prefix(static_cast<size_t>(r.len));
  }
  return true;
}

int CheckPath(std::string_view path) {
  if (int err = CheckNames(path)) return err;
  return IsUtf8(path) ? 0 : -ENOENT;
}

int CheckNewPath(std::string_view path) {
  if (int err = CheckNames(path)) return err;
  const size_t slash = path.rfind('/');
  const std::string_view dir = slash == std::string_view::npos ? "" : path.substr(0, slash);
  if (!IsUtf8(dir)) return -ENOENT;
  return IsUtf8(path.substr(dir.size())) ? 0 : -EILSEQ;
}

int FS::Getattr(std::string_view path, struct stat* st, uint64_t fh) {
  // An open file answers for itself: its path may be gone on the service
  // while it is open, as a local file outlives its name. Opens that write
  // or read a writer's bytes keep no node: the mirror's row of the path
  // holds their attributes.
  // The row they were opened with answers only once the name is gone.
  std::optional<Handle> h = fh == kNoHandle ? std::nullopt : LookupFH(fh);
  // A reading open answers with what its file holds now (Reading).
  std::optional<ReadingOpen> reading = h && h->node() ? Reading(fh, path, h) : std::nullopt;
  const cache::Node* opened = reading ? reading->node.get() : h ? h->node() : nullptr;
  std::shared_ptr<const cache::Node> opened_row;
  if (h && !opened) {
    if (std::shared_ptr<const cache::Node>* row = h->opened_row()) opened_row = *row;
  }
  std::optional<cache::Node> found;
  // Set when CurrentOf has looked for the file's writer already.
  std::optional<std::shared_ptr<cache::WriteHandle>> writer;
  bool kept = false;  // the name is gone: the kept row answers
  if (!opened) {
    int err = CheckPath(path);
    if (err == 0) {
      // The row and the file's writer together: a writer that leaves
      // between the two has its final commit in the row.
      base::Context ctx = Ctx();
      auto cur = c_->CurrentOf(ctx, path);
      if (cur) {
        found = std::move(cur->node);
        writer = std::move(cur->writer);
      } else {
        err = Errno(cur.error());
      }
    }
    if (err == -ENOENT && opened_row) {
      found = *opened_row;
      kept = true;
    } else if (err != 0) {
      return err;
    }
  }
  // A reading open answers with the node it was opened with; only a row
  // looked up by path is read again after a writer's final commit.
  const cache::Node& n = opened ? *opened : *found;
  FillAttrs(path, n, fh, /*reread=*/!opened, st, std::move(writer));
  // A file open after its name went counts the names it has left: none
  // once the last is gone, as on a local disk.
  if (h && (h->name_gone || kept)) st->st_nlink = c_->NameCount(n.ino);
  return 0;
}

void FS::FillAttrs(std::string_view path, const cache::Node& n, uint64_t fh, bool reread,
                   struct stat* st, std::optional<std::shared_ptr<cache::WriteHandle>> writer) {
  FillStat(opts_, n, st);
  if (n.IsDir()) return;
  std::shared_ptr<cache::WriteHandle> w;
  if (std::optional<Handle> h = fh == kNoHandle ? std::nullopt : LookupFH(fh)) w = h->writer();
  if (!w && writer) {
    w = std::move(*writer);
  } else if (!w) {
    w = c_->LiveWriter(path);
    if (!w) w = WriterByNumber(path, n.ino);
  }
  if (!w) return;
  Hook("attrs-writer-found");
  if (base::Result<int64_t> size = w->Size()) {
    st->st_size = *size;
    st->st_blocks = Blocks512(*size);
    // A write or a cut changes the file's times at once, as on a local
    // disk, not when it is committed.
    if (std::optional<cache::WriteHandle::Times> t = w->UncommittedTimes()) {
      st->st_mtim = Tspec(t->mtime_ns);
      const int64_t ctime_ns = st->st_ctim.tv_sec * 1'000'000'000LL + st->st_ctim.tv_nsec;
      if (t->ctime_ns > ctime_ns) st->st_ctim = Tspec(t->ctime_ns);
    }
    return;
  }
  // Closed meanwhile: the row as its final commit left it stands (a
  // truncate by name just before the release, say), and the kernel keeps
  // what this answer says.
  if (!reread) return;
  base::Context ctx = Ctx();
  if (auto again = c_->Lookup(ctx, path)) FillStat(opts_, *again, st);
}

int FS::Access(std::string_view path, int mask) {
  if (int err = CheckPath(path)) return err;
  base::Context ctx = Ctx();
  auto n = c_->Lookup(ctx, path);
  if (!n) return Errno(n.error());
  if ((mask & W_OK) != 0 && Rofs()) return -EROFS;
  // Root may run only what some execute bit allows; directories it may
  // always search.
  if ((mask & X_OK) != 0 && !n->IsDir() && (n->mode & 0111) == 0) return -EACCES;
  return 0;
}

base::Result<std::vector<cache::Node>> FS::SortedChildren(const base::Context& ctx,
                                                          std::string_view path) {
  QV_ASSIGN_OR_RETURN(std::vector<cache::Node> kids, c_->Readdir(ctx, path));
  // std::string compares as unsigned bytes, so upper case sorts first.
  std::sort(kids.begin(), kids.end(),
            [](const cache::Node& a, const cache::Node& b) { return a.name < b.name; });
  return kids;
}

void FS::ChildStat(const cache::Node& n, struct stat* st) {
  FillAttrs(n.path, n, kNoHandle, /*reread=*/true, st);
}

base::Result<FS::Listing> FS::ListingOf(const base::Context& ctx, std::string_view path) {
  for (int attempt = 1;; attempt++) {
    const uint64_t departures = c_->WriterDepartures();
    QV_ASSIGN_OR_RETURN(std::vector<cache::Node> kids, SortedChildren(ctx, path));
    Hook("listing-rows-read");
    Listing l = BuildListing(kids);
    if (attempt == kListingAttempts || c_->WriterDepartures() == departures) return l;
  }
}

FS::Listing FS::BuildListing(const std::vector<cache::Node>& children) {
  Listing l;
  l.reserve(children.size() + 2);
  l.push_back(Dirent{".", std::nullopt});
  l.push_back(Dirent{"..", std::nullopt});
  for (const cache::Node& n : children) {
    struct stat st;
    ChildStat(n, &st);
    l.push_back(Dirent{n.name, st});
  }
  return l;
}

FS::OpenResult FS::Opendir(std::string_view path) {
  if (int err = CheckPath(path)) return {err, kNoHandle, false, {}};
  base::Context ctx = Ctx();
  auto n = c_->Lookup(ctx, path);
  if (!n) return {Errno(n.error()), kNoHandle, false, {}};
  if (!n->IsDir()) return {-ENOTDIR, kNoHandle, false, {}};
  return {0, RegisterDir(nullptr), false, {}};
}

int FS::Readdir(std::string_view path, const DirFiller& fill, int64_t offset, uint64_t fh) {
  // The listing is shared: a Releasedir meanwhile only drops the table's
  // reference.
  std::optional<std::shared_ptr<const Listing>> found = LookupDir(fh);
  if (!found) return ReaddirFallback(path, fill, offset);
  std::shared_ptr<const Listing> l = std::move(*found);
  if (!l) {
    if (int err = CheckPath(path)) return err;
    base::Context ctx = Ctx();
    auto built = ListingOf(ctx, path);
    if (!built) return Errno(built.error());
    l = StoreDir(fh, std::make_shared<const Listing>(std::move(*built)));
  }
  for (int64_t i = std::max<int64_t>(offset, 0); i < static_cast<int64_t>(l->size()); i++) {
    const Dirent& d = (*l)[i];
    if (!fill(d.name, d.st ? &*d.st : nullptr, i + 1)) break;
  }
  return 0;
}

int FS::ReaddirFallback(std::string_view path, const DirFiller& fill, int64_t offset) {
  if (int err = CheckPath(path)) return err;
  base::Context ctx = Ctx();
  auto kids = SortedChildren(ctx, path);
  if (!kids) return Errno(kids.error());
  int64_t total = static_cast<int64_t>(kids->size()) + 2;
  for (int64_t i = std::max<int64_t>(offset, 0); i < total; i++) {
    bool more;
    if (i < 2) {
      more = fill(i == 0 ? "." : "..", nullptr, i + 1);
    } else {
      const cache::Node& n = (*kids)[i - 2];
      struct stat st;
      ChildStat(n, &st);
      more = fill(n.name, &st, i + 1);
    }
    if (!more) break;
  }
  return 0;
}

int FS::Releasedir(std::string_view, uint64_t fh) {
  base::MutexLock l(&mu_);
  dir_open_.erase(fh);
  return 0;
}

FS::OpenResult FS::Open(std::string_view path, int flags, const Caller& caller) {
  int acc = flags & O_ACCMODE;
  bool write_intent = acc == O_WRONLY || acc == O_RDWR || (flags & O_TRUNC) != 0;
  if (write_intent && Rofs()) return {-EROFS, kNoHandle, false, {}};
  if (int err = CheckPath(path)) return {err, kNoHandle, false, {}};
  base::Context ctx = Ctx();
  if (write_intent) {
    // O_APPEND needs nothing here: the kernel gives every write its offset.
    // The set-id bits go before the cut: an open that fails here has cut
    // nothing.
    if ((flags & O_TRUNC) != 0) {
      if (int err = ClearSetIdFor(path, caller)) return {err, kNoHandle, false, {}};
    }
    auto w = c_->OpenWrite(ctx, path, (flags & O_TRUNC) != 0);
    if (!w) return {Errno(w.error()), kNoHandle, false, {}};
    return RegisterWriter(path, std::move(*w), flags);
  }
  auto cur = c_->CurrentOf(ctx, path);
  if (!cur) return {Errno(cur.error()), kNoHandle, false, {}};
  const cache::Node& n = cur->node;
  if (n.IsDir()) return {-EISDIR, kNoHandle, false, {}};
  if (cur->writer) {
    // The file is being written, by this name or another: this open reads
    // the staged bytes. The pages the kernel keeps follow the writes (it
    // drops those a write past them changes), but what it kept of the
    // committed content before is dropped at this open.
    BorrowingOpen b;
    b.borrow = std::move(cur->writer);
    return {0, Register(Handle{std::string(path), std::move(b)}), false, {}};
  }
  ReadingOpen rd{std::make_shared<const cache::Node>(n), nullptr, cur->departures};
  if (!n.blob_oid.empty()) {
    auto r = c_->OpenContent(ctx, n);
    if (!r) return {Errno(r.error()), kNoHandle, false, {}};
    rd.r = ShareReader(std::move(*r));
  }
  return {0, Register(Handle{std::string(path), std::move(rd)}), false, n.blob_oid};
}

std::optional<FS::ReadingOpen> FS::Reading(uint64_t fh, std::string_view path,
                                           std::optional<Handle> known) {
  std::optional<Handle> h = known ? std::move(known) : LookupFH(fh);
  if (!h) return std::nullopt;
  std::optional<ReadingOpen> was;
  std::shared_ptr<cache::WriteHandle> closed_borrow;
  if (auto* rd = std::get_if<ReadingOpen>(&h->kind)) {
    was = std::move(*rd);
  } else if (auto* b = std::get_if<BorrowingOpen>(&h->kind);
             b != nullptr && b->was_reading && !b->closes_borrow && !b->borrow->Size()) {
    // The writer it came to read through has closed: a reading open again,
    // of what that writer committed.
    was = std::move(*b->was_reading);
    closed_borrow = b->borrow;
  }
  if (!was) return std::nullopt;
  const uint64_t departures = c_->WriterDepartures();
  if ((departures == was->departures && !closed_borrow) || CheckPath(path) != 0) return was;
  base::Context ctx = Ctx();
  auto n = c_->Lookup(ctx, path);
  if (!n) return was;
  ReadingOpen now{was->node, was->r, departures};
  // The name may stand for another file by now (the service replaced it):
  // this open keeps its own.
  if (!n->IsDir() && n->ino == was->node->ino) {
    if (n->blob_oid != was->node->blob_oid) {
      now.r = nullptr;
      if (!n->blob_oid.empty()) {
        auto r = c_->OpenContent(ctx, *n);
        if (!r) return was;  // looked at again at the next call
        now.r = ShareReader(std::move(*r));
      }
    }
    now.node = std::make_shared<const cache::Node>(std::move(*n));
  }
  // What the open held before goes after mu_ is let go: its reader may be
  // the last reference, which closes it.
  std::optional<Handle::Kind> replaced;
  {
    base::MutexLock l(&mu_);
    auto it = open_.find(fh);
    if (it != open_.end()) {
      const auto* kept = std::get_if<ReadingOpen>(&it->second.kind);
      const auto* b = std::get_if<BorrowingOpen>(&it->second.kind);
      // Unless another call took a later look meanwhile.
      if ((kept != nullptr && kept->departures <= departures) ||
          (b != nullptr && closed_borrow && b->borrow == closed_borrow)) {
        replaced = std::exchange(it->second.kind, now);
      }
    }
  }
  return now;
}

int FS::ContentId(std::string_view path, std::string* id) {
  if (int err = CheckPath(path)) return err;
  base::Context ctx = Ctx();
  auto n = c_->Lookup(ctx, path);
  if (!n) return Errno(n.error());
  *id = n->blob_oid;
  return 0;
}

void FS::KeepContent(std::string_view path, uint64_t fh) {
  std::optional<Handle> h = LookupFH(fh);
  if (!h) return;
  if (const auto* rd = std::get_if<ReadingOpen>(&h->kind)) {
    // The name may be the file's last, after which neither its writer nor
    // its row can be found: the writer is read through from now on, or
    // else the content committed last is kept.
    if (!BorrowFor(fh, path, rd->node->ino)) (void)Reading(fh, path);
    return;
  }
  {
    // The row just before the name goes answers Getattr once it is gone.
    std::shared_ptr<const cache::Node> row = h->opened_row() ? RowOf(path) : nullptr;
    base::MutexLock l(&mu_);
    if (auto it = open_.find(fh); it != open_.end()) {
      it->second.name_gone = true;
      std::shared_ptr<const cache::Node>* slot = it->second.opened_row();
      if (slot && row) *slot = std::move(row);
    }
  }
  const auto* borrowing = std::get_if<BorrowingOpen>(&h->kind);
  // Not borrowing, or the writer is open.
  if (borrowing == nullptr || borrowing->borrow->Size()) return;
  if (CheckPath(path) != 0) return;
  base::Context ctx = Ctx();
  auto n = c_->Lookup(ctx, path);
  if (!n || n->IsDir()) return;
  std::shared_ptr<cache::ContentReaderAt> r;
  if (!n->blob_oid.empty()) {
    auto opened = c_->OpenContent(ctx, n->blob_oid, n->encoding, n->size);
    if (!opened) return;
    r = ShareReader(std::move(*opened));
  }
  base::MutexLock l(&mu_);
  auto it = open_.find(fh);
  if (it == open_.end()) return;
  const auto* now = std::get_if<BorrowingOpen>(&it->second.kind);
  if (now == nullptr || now->borrow != borrowing->borrow) return;
  // A reading open again, of the committed content.
  it->second.kind = ReadingOpen{std::make_shared<const cache::Node>(std::move(*n)), std::move(r),
                                c_->WriterDepartures()};
}

int FS::Read(std::string_view path, std::span<char> buf, int64_t off, uint64_t fh) {
  std::optional<Handle> h = LookupFH(fh);
  if (!h) return ReadByPath(path, buf, off);
  std::shared_ptr<cache::WriteHandle> w = h->writer();
  // A file opened for reading and written since reads the writer's bytes.
  if (const auto* rd = std::get_if<ReadingOpen>(&h->kind)) w = BorrowFor(fh, path, rd->node->ino);
  if (w) {
    // Writing or borrowing: the write handle's staged bytes.
    base::Result<size_t> n = w->ReadAt(buf, off);
    if (n) return static_cast<int>(std::min(*n, buf.size()));
    // The writer's own open has closed it: its content is committed, and
    // a reading open that came to borrow reads it as a reading open again.
    if (std::holds_alternative<WritingOpen>(h->kind) || !n.error().Is(cache::ErrFileClosed)) {
      Logf("quorvel-fs: read {} at {}: {}", base::Quote(path), off, n.error().message());
      return -EIO;
    }
  }
  // Reading, or borrowing from a writer since closed (then the open has
  // changed since it was looked up).
  std::optional<ReadingOpen> rd = w ? Reading(fh, path) : Reading(fh, path, std::move(h));
  if (!rd) return ReadByPath(path, buf, off);
  if (!rd->r) return 0;  // an empty file
  return ReadContent(path, *rd->r, buf, off);
}

int FS::ReadByPath(std::string_view path, std::span<char> buf, int64_t off) {
  if (int err = CheckPath(path)) return err;
  base::Context ctx = Ctx();
  auto n = c_->Lookup(ctx, path);
  if (!n) return Errno(n.error());
  if (n->blob_oid.empty()) return 0;
  auto r = c_->OpenContent(ctx, *n);
  if (!r) return Errno(r.error());
  int res = ReadContent(path, **r, buf, off);
  (void)(*r)->Close();
  return res;
}

int FS::ReadContent(std::string_view path, cache::ContentReaderAt& r, std::span<char> buf,
                    int64_t off) const {
  cache::ReadAtResult res = r.ReadAt(buf, off);
  // A short reply is the end of the file to the kernel, which would shrink
  // the file to it; so a failure fails the whole read, whatever came
  // before it.
  if (!res.err || res.AtEOF()) return static_cast<int>(std::min(res.n, buf.size()));
  Logf("quorvel-fs: read {} at {}: {}", base::Quote(path), off, res.err->message());
  return -EIO;
}

int FS::Release(std::string_view path, uint64_t fh) {
  std::optional<Handle> h;
  {
    base::MutexLock l(&mu_);
    auto it = open_.find(fh);
    if (it == open_.end()) return 0;
    h = std::move(it->second);
    open_.erase(it);
  }
  std::shared_ptr<cache::WriteHandle> closing;
  if (const auto* w = std::get_if<WritingOpen>(&h->kind)) {
    closing = w->w;
  } else if (const auto* b = std::get_if<BorrowingOpen>(&h->kind); b && b->closes_borrow) {
    closing = b->borrow;
  }
  if (closing && closing->path().empty()) {
    // The file's name is gone, so nothing of it is committed: a reading
    // open through it keeps it, to read on, and closes it in turn.
    base::MutexLock l(&mu_);
    for (auto& [other_fh, other] : open_) {
      auto* b = std::get_if<BorrowingOpen>(&other.kind);
      if (b != nullptr && b->borrow == closing) {
        b->closes_borrow = true;
        closing = nullptr;
        break;
      }
    }
  }
  if (closing) {
    // A reader that borrowed the handle meanwhile reads by path once it is
    // closed (Read).
    if (base::Status st = closing->Close(); !st) {
      Logf("quorvel-fs: release commit {}: {}", path, st.error());
    }
  }
  // Dropping the last reference outside mu_ closes the reader.
  h.reset();
  return 0;
}

int FS::Readlink(std::string_view path, std::string* target) {
  if (int err = CheckPath(path)) return err;
  base::Context ctx = Ctx();
  auto n = c_->Lookup(ctx, path);
  if (!n) return Errno(n.error());
  if (!n->IsSymlink()) return -EINVAL;
  // The kernel refuses a longer reply (and fails the call with EIO).
  if (n->target.size() > kTargetMax) return -ENAMETOOLONG;
  *target = n->target;
  return 0;
}

int FS::Statfs(std::string_view, struct statvfs* st) {
  base::Context ctx = Ctx();
  // Remembered by the cache: while the service is away its last word stands.
  base::Result<api::Statfs> s = c_->Statfs(ctx);
  if (!s) return Errno(s.error());
  std::memset(st, 0, sizeof(*st));
  constexpr int64_t kBlock = 4096;
  st->f_bsize = kBlock;
  st->f_frsize = kBlock;
  if (s->capacity_bytes > 0) st->f_blocks = static_cast<fsblkcnt_t>(s->capacity_bytes / kBlock);
  if (s->bytes_free > 0) {
    st->f_bfree = static_cast<fsblkcnt_t>(s->bytes_free / kBlock);
    st->f_bavail = st->f_bfree;
  }
  // The inodes in use, and room for many more.
  uint64_t used = s->inode_count > 0 ? static_cast<uint64_t>(s->inode_count) : 0;
  st->f_files = static_cast<fsfilcnt_t>(used + kFreeInodes);
  st->f_ffree = static_cast<fsfilcnt_t>(kFreeInodes);
  st->f_favail = st->f_ffree;
  st->f_namemax = kNameMax;
  return 0;
}

int FS::Getxattr(std::string_view path, std::string_view name, std::string* value) {
  if (int err = CheckPath(path)) return err;
  base::Context ctx = Ctx();
  auto n = c_->Lookup(ctx, path);
  if (!n) return Errno(n.error());
  if (!n->xattrs) return -ENODATA;
  auto it = n->xattrs->find(std::string(name));
  if (it == n->xattrs->end()) return -ENODATA;
  *value = it->second.Bytes();
  return 0;
}

int FS::Listxattr(std::string_view path, const XattrFiller& fill) {
  if (int err = CheckPath(path)) return err;
  base::Context ctx = Ctx();
  auto n = c_->Lookup(ctx, path);
  if (!n) return Errno(n.error());
  if (!n->xattrs) return 0;
  for (const auto& [name, v] : *n->xattrs) {
    if (!fill(name)) return -ERANGE;
  }
  return 0;
}

}  // namespace quorvel::fusefs
