/*
 * Stores each object as a plain file whose path comes from its SHA-256 id, with `root_` as the
 * only state. An upload in travel form goes through `PutWire`, which decodes and verifies it and
 * passes the plain bytes to `Put`; that writes a scratch file and renames it into place. Lookups
 * go straight to the final path, so they never see a half-written blob.
 */
#include "server/blob_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/encoding.h"
#include "base/file.h"
#include "base/random.h"
#include "base/sha256.h"
#include "blobfmt/container.h"
#include "blobfmt/decode.h"
#include "server/http_error.h"

namespace quorvel::server {

using base::Fail;

base::Result<BlobDir> BlobDir::Open(const std::string& root) {
  // `Put` creates its scratch files here, and `open` with O_CREAT makes no directories.
  QV_TRY(base::MakeDirs(base::JoinPath({root, "tmp"}), 0700));
  return BlobDir(root);
}

// Does not check the id, so callers run `IsObjectId` first. An id starting "ab12" maps to
// root/ab/ab12...
std::string BlobDir::PathOf(std::string_view oid) const {
  return base::JoinPath({root_, oid.substr(0, 2), oid});
}

bool BlobDir::Has(std::string_view oid) const { return Size(oid).has_value(); }

// A malformed id, a failed `stat` and a non-regular file all give nullopt, so `Has` reports them
// as not held.
std::optional<int64_t> BlobDir::Size(std::string_view oid) const {
  if (!base::IsObjectId(oid)) return std::nullopt;
  struct stat st;
  if (stat(PathOf(oid).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return st.st_size;
}

base::Result<std::string> BlobDir::Read(std::string_view oid) const {
  if (!base::IsObjectId(oid)) return Fail(Invalid("bad object id"));
  auto data = base::ReadFile(PathOf(oid));
  // Only a missing file becomes a 404; other read errors pass through unchanged.
  if (!data && base::ErrnoOf(data.error()) == ENOENT)
    return Fail(NotFound("blob " + std::string(oid)));
  return data;
}

base::Result<std::string> BlobDir::ReadHead(std::string_view oid, size_t n) const {
  QV_ASSIGN_OR_RETURN(base::Fd fd, OpenRead(oid));
  const std::string path = PathOf(oid);
  std::string out(n, '\0');
  size_t got = 0;
  // `read` may return fewer bytes than asked, so loop until `n` or end of file. With `n` = 100 and
  // a 30-byte blob, the result is trimmed to 30.
  while (got < n) {
    ssize_t r = read(fd.get(), out.data() + got, n - got);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return Fail(base::ErrnoError("read", path, errno));
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  out.resize(got);
  return out;
}

base::Status BlobDir::Put(std::string_view oid, std::string_view plain) const {
  if (!base::IsObjectId(oid)) return Fail(Invalid("bad object id"));
  if (base::Sha256Hex(plain) != oid) {
    return Fail(Invalid(fmt::format("blob {} failed its integrity check", oid)));
  }
  // Comes after the hash check, so wrong content is refused even for an id already held.
  if (Has(oid)) return {};
  QV_TRY(base::MakeDirs(base::JoinPath({root_, oid.substr(0, 2)}), 0700));
  QV_ASSIGN_OR_RETURN(std::string rnd, base::RandomBytes(8));
  // A random name keeps concurrent uploads of one blob out of each other's scratch file; O_EXCL
  // fails on a collision.
  std::string tmp = base::JoinPath({root_, "tmp", base::HexEncode(rnd)});
  {
    base::Fd fd(open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!fd.valid()) return Fail(base::ErrnoError("create", tmp, errno));
    size_t off = 0;
    while (off < plain.size()) {
      ssize_t w = write(fd.get(), plain.data() + off, plain.size() - off);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        // Saved first because `unlink` may overwrite errno.
        int e = errno;
        unlink(tmp.c_str());
        return Fail(base::ErrnoError("write", tmp, e));
      }
      off += static_cast<size_t>(w);
    }
    // Flushed before the rename, so the final name is not given to data still unwritten.
    if (fsync(fd.get()) != 0) {
      int e = errno;
      unlink(tmp.c_str());
      return Fail(base::ErrnoError("fsync", tmp, e));
    }
  }
  std::string dst = PathOf(oid);
  // If two uploads race, the later rename replaces the file with identical bytes.
  if (rename(tmp.c_str(), dst.c_str()) != 0) {
    int e = errno;
    unlink(tmp.c_str());
    return Fail(base::ErrnoError("rename", dst, e));
  }
  return {};
}

base::Result<std::string> BlobDir::DecodeWire(std::string_view oid, std::string_view wire) {
  if (!base::IsObjectId(oid))
    return Fail(Invalid(fmt::format("bad object id {:?}", std::string(oid))));
  // Checks the declared size before decoding: 8388608 bytes pass, 8388609 do not.
  if (auto h = blobfmt::ParseHeader(wire); h && h->plaintext_len > kMaxBlobSize) {
    // Plain content that merely starts like a container is kept as it is.
    if (base::Sha256Hex(wire) == oid) return std::string(wire);
    return Fail(HttpErrorf(413, "EFBIG",
                           "blob {}: the container declares {} bytes, more than the largest "
                           "object accepted ({} bytes)",
                           oid, h->plaintext_len, kMaxBlobSize));
  }
  auto plain = blobfmt::DecodeVerify(wire, oid);
  if (!plain) return Fail(Invalid(plain.error().message()));
  return plain;
}

base::Result<base::Fd> BlobDir::OpenRead(std::string_view oid) const {
  if (!base::IsObjectId(oid)) return Fail(Invalid("bad object id"));
  std::string path = PathOf(oid);
  base::Fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    if (errno == ENOENT) return Fail(NotFound("blob " + std::string(oid)));
    return Fail(base::ErrnoError("open", path, errno));
  }
  return fd;
}

base::Result<int64_t> BlobDir::PutWire(std::string_view oid, std::string_view wire) const {
  QV_ASSIGN_OR_RETURN(std::string plain, DecodeWire(oid, wire));
  QV_TRY(Put(oid, plain));
  // Counts plain bytes, not the bytes received.
  return static_cast<int64_t>(plain.size());
}

}  // namespace quorvel::server
