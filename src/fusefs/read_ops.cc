// The read-side operations of the adapter: attributes, access checks,
// directory listings, opening and reading files, link targets, usage
// figures and extended attributes.
#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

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

int ReadAtErrno(cache::ContentReaderAt& r, std::span<char> buf, int64_t off) {
  cache::ReadAtResult res = r.ReadAt(buf, off);
  if (res.n > 0) return static_cast<int>(std::min(res.n, buf.size()));
  if (!res.err || res.AtEOF()) return 0;
  return -EIO;
}

int FS::Getattr(std::string_view path, struct stat* st, uint64_t fh) {
  base::Context ctx = Ctx();
  auto n = c_->Lookup(ctx, path);
  if (!n) return Errno(n.error());
  FillStat(opts_, *n, st);
  if (!n->IsDir()) {
    if (std::optional<int64_t> size = StagedSize(path, fh)) {
      st->st_size = *size;
      st->st_blocks = Blocks512(*size);
    }
  }
  return 0;
}

int FS::Access(std::string_view path, int mask) {
  base::Context ctx = Ctx();
  auto n = c_->Lookup(ctx, path);
  if (!n) return Errno(n.error());
  if ((mask & W_OK) != 0 && Rofs()) return -EROFS;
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

FS::Listing FS::BuildListing(const std::vector<cache::Node>& children) const {
  Listing l;
  l.reserve(children.size() + 2);
  l.push_back(Dirent{".", std::nullopt});
  l.push_back(Dirent{"..", std::nullopt});
  for (const cache::Node& n : children) {
    struct stat st;
    FillStat(opts_, n, &st);
    l.push_back(Dirent{n.name, st});
  }
  return l;
}

FS::OpenResult FS::Opendir(std::string_view path) {
  base::Context ctx = Ctx();
  auto n = c_->Lookup(ctx, path);
  if (!n) return {Errno(n.error()), kNoHandle, false};
  if (!n->IsDir()) return {-ENOTDIR, kNoHandle, false};
  auto kids = SortedChildren(ctx, path);
  if (!kids) return {Errno(kids.error()), kNoHandle, false};
  auto listing = std::make_shared<const Listing>(BuildListing(*kids));
  return {0, RegisterDir(std::move(listing)), false};
}

int FS::Readdir(std::string_view path, const DirFiller& fill, int64_t offset, uint64_t fh) {
  // The listing is shared: a Releasedir meanwhile only drops the table's
  // reference.
  std::shared_ptr<const Listing> l = LookupDir(fh);
  if (!l) return ReaddirFallback(path, fill, offset);
  for (int64_t i = std::max<int64_t>(offset, 0); i < static_cast<int64_t>(l->size()); i++) {
    const Dirent& d = (*l)[i];
    if (!fill(d.name, d.st ? &*d.st : nullptr, i + 1)) break;
  }
  return 0;
}

int FS::ReaddirFallback(std::string_view path, const DirFiller& fill, int64_t offset) {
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
      FillStat(opts_, n, &st);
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

FS::OpenResult FS::Open(std::string_view path, int flags) {
  int acc = flags & O_ACCMODE;
  bool write_intent = acc == O_WRONLY || acc == O_RDWR || (flags & O_TRUNC) != 0;
  if (write_intent) {
    // Writing opens own a write handle; those arrive with the write side.
    // Until then every mount refuses them as a read-only one would.
    return {-EROFS, kNoHandle, false};
  }
  base::Context ctx = Ctx();
  auto n = c_->Lookup(ctx, path);
  if (!n) return {Errno(n.error()), kNoHandle, false};
  if (n->IsDir()) return {-EISDIR, kNoHandle, false};
  Handle h{std::string(path), nullptr};
  if (!n->blob_oid.empty()) {
    auto r = c_->OpenContent(ctx, n->blob_oid, n->encoding);
    if (!r) return {Errno(r.error()), kNoHandle, false};
    h.r = ShareReader(std::move(*r));
  }
  return {0, Register(std::move(h)), false};
}

int FS::Read(std::string_view path, std::span<char> buf, int64_t off, uint64_t fh) {
  std::optional<Handle> h = LookupFH(fh);
  if (!h) return ReadByPath(path, buf, off);
  if (!h->r) return 0;  // an empty file
  return ReadAtErrno(*h->r, buf, off);
}

int FS::ReadByPath(std::string_view path, std::span<char> buf, int64_t off) {
  base::Context ctx = Ctx();
  auto n = c_->Lookup(ctx, path);
  if (!n) return Errno(n.error());
  if (n->blob_oid.empty()) return 0;
  auto r = c_->OpenContent(ctx, n->blob_oid, n->encoding);
  if (!r) return Errno(r.error());
  int res = ReadAtErrno(**r, buf, off);
  (void)(*r)->Close();
  return res;
}

int FS::Release(std::string_view, uint64_t fh) {
  std::optional<Handle> h;
  {
    base::MutexLock l(&mu_);
    auto it = open_.find(fh);
    if (it == open_.end()) return 0;
    h = std::move(it->second);
    open_.erase(it);
  }
  // Dropping the last reference outside mu_ closes the reader.
  h.reset();
  return 0;
}

int FS::Readlink(std::string_view path, std::string* target) {
  base::Context ctx = Ctx();
  auto n = c_->Lookup(ctx, path);
  if (!n) return Errno(n.error());
  if (!n->IsSymlink()) return -EINVAL;
  *target = n->target;
  return 0;
}

int FS::Statfs(std::string_view, struct statvfs* st) {
  base::Context ctx = Ctx();
  auto s = c_->Statfs(ctx);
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
  if (s->inode_count > 0) st->f_files = static_cast<fsfilcnt_t>(s->inode_count);
  st->f_namemax = 255;
  return 0;
}

int FS::Getxattr(std::string_view path, std::string_view name, std::string* value) {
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
