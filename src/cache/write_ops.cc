// OpenWrite, Create and CreateExclusive of the façade: the ways a file is
// opened for writing, all answered locally. Each makes a staging file, pins the path for the
// handle's life and registers the handle with the cache's OpenWriters.
#include <unistd.h>

#include "api/api_error.h"
#include "base/cleanup.h"
#include "cache/cache.h"
#include "cache/cache_parts.h"
#include "cache/content/content_reader.h"
#include "cache/db/errors.h"
#include "cache/mirror/local_rows.h"
#include "cache/mirror/node_rows.h"
#include "cache/write/write_handle.h"
#include "cache/writeback/flush_window.h"

namespace quorvel::cache {

namespace {

WriteHandleDeps DepsOf(CacheParts& p) {
  WriteHandleDeps d;
  d.blobs = p.blobs.get();
  d.writeback = p.writeback.get();
  d.mirror = p.mirror.get();
  d.writers = p.writers.get();
  d.env = p.env;
  d.lost_found_dir = p.lost_found_dir;
  d.repo = p.repo;
  return d;
}

// The start of a handle of `path` (the mirror's inode `ino`) that stages
// into `s`.
WriteHandle::Start StartIn(BlobStore::Scratch s, std::string path, uint64_t ino) {
  WriteHandle::Start start;
  start.path = std::move(path);
  start.ino = ino;
  start.staging = std::move(s.fd);
  start.staging_path = std::move(s.path);
  return start;
}

// Pins the path, makes the handle and registers it.
std::shared_ptr<WriteHandle> Register(CacheParts& p, WriteHandle::Start start) {
  p.writeback->Pin(start.path);
  std::string path = start.path;
  auto h = std::make_shared<WriteHandle>(DepsOf(p), std::move(start));
  p.writers->Add(h, std::move(path));
  return h;
}

// As Register, unless another handle came to write the path, or one left,
// since the row the handle starts from was read (`departures`): then
// nothing is registered and none is returned, and the caller looks again.
std::shared_ptr<WriteHandle> RegisterIfAlone(CacheParts& p, WriteHandle::Start start,
                                             uint64_t departures) {
  p.writeback->Pin(start.path);
  std::string path = start.path;
  auto h = std::make_shared<WriteHandle>(DepsOf(p), std::move(start));
  if (p.writers->AddIfAlone(h, std::move(path), departures)) return h;
  h->Abandon();
  return nullptr;
}

// The live writer of the file the mirror numbers `ino`, when its name
// still names that number. A handle knows the number its file had when it
// was opened, and the number under a name can change while it is open (two
// inodes found to be one file of the service take one number; a number
// left free goes to the next new file): a stale match would be another
// file's bytes. A handle whose name is gone is no match either.
std::shared_ptr<WriteHandle> WriterOfInode(CacheParts& p, uint64_t ino) {
  std::shared_ptr<WriteHandle> h = p.writers->LatestOfInode(ino);
  if (!h) return nullptr;
  const std::string path = h->path();
  if (path.empty()) return nullptr;
  std::optional<Node> n = Peek(*p.mirror, path);
  if (!n || n->ino != ino) return nullptr;
  return h;
}

}  // namespace

Result<std::shared_ptr<WriteHandle>> Cache::OpenWrite(const base::Context& ctx,
                                                      std::string_view path, bool truncate) {
  CacheParts& p = *parts_;
  const std::string path_n = NormalizePath(path);
  for (;;) {
    QV_ASSIGN_OR_RETURN(Current cur, CurrentOf(ctx, path_n));
    if (cur.node.IsDir()) return base::Fail(ErrIsDir);
    if (cur.writer) {
      // A file already open for writing, by this name or another, is
      // written through the same handle: every open sees the bytes of the
      // others.
      if (cur.writer->Join()) {
        if (truncate) {
          if (base::Status cut = cur.writer->Truncate(0); !cut) {
            (void)cur.writer->Close();
            return base::Fail(cut.error());
          }
        }
        return cur.writer;
      }
      continue;  // it closed meanwhile; its final commit is in the row now
    }
    const Node& n = cur.node;
    QV_ASSIGN_OR_RETURN(BlobStore::Scratch s, p.blobs->CreateWorkingCopy());
    base::Cleanup remove([&] { ::unlink(s.path.c_str()); });
    const bool has_content = !n.blob_oid.empty();
    if (!truncate && has_content) {
      base::FdWriter w(s.fd.get(), s.path);
      QV_TRY(CopyContent(*p.blobs, ctx, w, n.blob_oid, n.encoding));
    }
    remove.Cancel();
    WriteHandle::Start start = StartIn(std::move(s), path_n, n.ino);
    start.mode = n.mode;
    start.base_oid = n.blob_oid;
    start.dirty = truncate && has_content;  // truncating an empty file changes nothing
    start.now_ns = p.env.Now();
    // Two opens of a file that nobody writes may race here: the one that
    // registers first is the file's handle, and the other joins it, so
    // that neither writes over the other's bytes from a copy of its own.
    if (test_hook_) test_hook_("open-write-copied");
    if (auto h = RegisterIfAlone(p, std::move(start), cur.departures)) return h;
  }
}

Result<Cache::Created> Cache::Create(std::string_view path, uint32_t mode, Owner owner) {
  CacheParts& p = *parts_;
  const std::string path_n = NormalizePath(path);
  QV_ASSIGN_OR_RETURN(BlobStore::Scratch s, p.blobs->CreateWorkingCopy());
  base::Cleanup remove([&] { ::unlink(s.path.c_str()); });
  const int64_t now = p.env.Now();
  QV_ASSIGN_OR_RETURN(Node n,
                      InsertPending(*p.db, *p.mirror, *p.writeback, path_n, mode, now, owner));
  remove.Cancel();
  WriteHandle::Start start = StartIn(std::move(s), path_n, n.ino);
  start.mode = mode;
  start.owner = owner;
  start.is_new = true;
  start.dirty = true;
  start.now_ns = now;
  return Created{Register(p, std::move(start)), std::move(n)};
}

Result<Cache::Created> Cache::CreateExclusive(const base::Context& ctx, std::string_view path,
                                              uint32_t mode, Owner owner) {
  const std::string path_n = NormalizePath(path);
  // Decided here: a name the lookup finds absent (in a listing the mirror
  // holds complete, a folder made here, or by asking the service) is made
  // like any new file. Its first commit expects no content at the path, so
  // the service refuses it when another writer made the name meanwhile.
  if (auto found = Lookup(ctx, path_n); found) {
    return base::Fail(api::MakeAPIError(409, "EEXIST", path_n + " already exists"));
  } else if (!found.error().Is(ErrNotFound)) {
    return base::Fail(found.error());
  }
  return Create(path_n, mode, owner);
}

Result<Cache::Current> Cache::CurrentOf(const base::Context& ctx, std::string_view path) {
  CacheParts& p = *parts_;
  const std::string path_n = NormalizePath(path);
  for (;;) {
    const uint64_t departures = p.writers->Departures();
    QV_ASSIGN_OR_RETURN(Node n, Lookup(ctx, path_n));
    if (test_hook_) test_hook_("current-row-read");
    std::shared_ptr<WriteHandle> w = p.writers->Latest(path_n);
    if (!w) w = WriterOfInode(p, n.ino);
    // A writer that left after the row was read may have committed over it.
    if (w || p.writers->Departures() == departures) {
      return Current{std::move(n), std::move(w), departures};
    }
  }
}

uint64_t Cache::WriterDepartures() const { return parts_->writers->Departures(); }

uint32_t Cache::NameCount(uint64_t ino) {
  Result<int64_t> n = NameCountOfIno(*parts_->db, ino);
  return n ? static_cast<uint32_t>(*n) : 1;
}

std::shared_ptr<WriteHandle> Cache::LiveWriter(std::string_view path) {
  return parts_->writers->Latest(NormalizePath(path));
}

std::shared_ptr<WriteHandle> Cache::LiveWriterOf(uint64_t ino) {
  return WriterOfInode(*parts_, ino);
}

}  // namespace quorvel::cache
