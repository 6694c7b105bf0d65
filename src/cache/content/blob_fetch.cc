// BlobStore's fetching: a blob downloaded into a scratch file, verified
// against its id (as stored, or as a container of the content) and
// installed under its name (blob_store.h).
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <span>

#include "api/source.h"
#include "base/io.h"
#include "base/sha256.h"
#include "blobfmt/container.h"
#include "blobfmt/stream_decoder.h"
#include "cache/content/blob_file_ops.h"
#include "cache/content/blob_store.h"

namespace quorvel::cache {

namespace {

constexpr size_t kCopyBuffer = 64 * 1024;

}  // namespace

using base::Error;
using blob_files::CloseFd;
using blob_files::OpenReadOnly;
using blob_files::RemoveOnExit;

Status BlobStore::CheckFetchedSize(std::string_view oid, std::string_view head, int64_t stored,
                                   int64_t expected) {
  if (stored > MaxStoredSize(expected)) {
    return base::Fail(base::Errorf("blob {} refused: more than {} bytes for an object of {}", oid,
                                   MaxStoredSize(expected), expected));
  }
  auto h = blobfmt::ParseHeader(head);
  if (h && h->plaintext_len != static_cast<uint64_t>(expected)) {
    return base::Fail(base::Errorf("blob {} refused: container declares {} bytes, expected {}", oid,
                                   h->plaintext_len, expected));
  }
  return {};
}

Result<base::Fd> BlobStore::FetchBlob(const base::Context& ctx, std::string_view oid,
                                      std::optional<int64_t> expected) {
  // A reply longer than the object can be, in either form, is refused as
  // soon as it gets there.
  const int64_t limit = expected ? MaxStoredSize(*expected) : -1;
  std::string head;  // the first bytes, for the container's declared length
  QV_ASSIGN_OR_RETURN(Scratch scratch, CreateScratch("blob-"));
  auto guard = RemoveOnExit(scratch.path);

  base::Sha256 hash;
  base::FdWriter out(scratch.fd.get(), scratch.path);
  int64_t stored = 0;
  QV_TRY(Download(ctx, oid, expected, [&](std::string_view piece) -> Status {
    hash.Update(piece);
    stored += static_cast<int64_t>(piece.size());
    if (head.size() < blobfmt::kHeaderLen)
      head.append(piece.substr(0, blobfmt::kHeaderLen - head.size()));
    if (limit >= 0 && (stored > limit || head.size() == blobfmt::kHeaderLen)) {
      if (auto st = CheckFetchedSize(oid, head, stored, *expected); !st) {
        Error err = base::Wrap(st.error(), "cache");
        env_.Logf("quorvel-fs: {}", err);
        return base::Fail(err);
      }
    }
    return out.Write(piece);
  }));
  QV_TRY(CloseFd(scratch.fd, scratch.path));

  // The file is opened before it is installed: once it has its name, an
  // eviction elsewhere may remove it at any moment.
  base::Fd fd;
  std::string digest = hash.FinishHex();
  if (digest == oid) {
    QV_ASSIGN_OR_RETURN(fd, OpenReadOnly(scratch.path));
    QV_TRY(Install(scratch.path, oid));
    guard.Cancel();
    RecordBlob(oid, stored);
  } else {
    auto decoded = DecodeContainerFile(scratch.path, oid);
    if (!decoded) {
      Error err =
          base::Wrapf(decoded.error(),
                      "cache: blob {} failed integrity check (stored bytes hash to {}, {} bytes)",
                      oid, digest, stored);
      env_.Logf("quorvel-fs: {}", err);  // the read fails with EIO: say why once
      return base::Fail(err);
    }
    auto plain_guard = RemoveOnExit(decoded->path);
    QV_ASSIGN_OR_RETURN(fd, OpenReadOnly(decoded->path));
    QV_TRY(Install(decoded->path, oid));
    plain_guard.Cancel();
    RecordBlob(oid, decoded->size);
  }
  // The blob just fetched is kept even when it alone exceeds what is left of
  // the budget: it is being read.
  EvictExcept(oid);
  return fd;
}

Status BlobStore::Download(const base::Context& ctx, std::string_view oid,
                           std::optional<int64_t> expected,
                           const std::function<Status(std::string_view)>& sink) {
  if (expected && *expected <= kInlineFetchMax) {
    QV_ASSIGN_OR_RETURN(auto got, src_->GetBlobsInline(ctx, {std::string(oid)}));
    if (auto it = got.find(std::string(oid)); it != got.end()) return sink(it->second);
    // Left out of the answer: the service sends it the other way.
  }
  return src_->ReadBlob(ctx, oid, sink);
}

Result<BlobStore::Decoded> BlobStore::DecodeContainerFile(const std::string& path,
                                                          std::string_view oid) {
  base::Fd in(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in.valid()) return base::Fail(base::ErrnoError("open", path, errno));
  base::FdReader src(in.get(), path);

  char head[blobfmt::kHeaderLen];
  QV_ASSIGN_OR_RETURN(size_t got, base::ReadFull(src, std::span<char>(head, sizeof head)));
  if (got < sizeof head) return base::Fail(Error("object is not a compressed container"));
  QV_ASSIGN_OR_RETURN(blobfmt::Header h, blobfmt::ParseHeader(std::string_view(head, sizeof head)));
  if (h.plaintext_len > blobfmt::kMaxPlaintextLen) {
    return base::Fail(base::Errorf("declared plaintext length {} exceeds limit", h.plaintext_len));
  }

  blobfmt::PayloadReader payload(h.codec, src);
  base::LimitReader limited(payload, h.plaintext_len + 1);

  QV_ASSIGN_OR_RETURN(Scratch out, CreateScratch("plain-"));
  auto guard = RemoveOnExit(out.path);
  base::FdWriter w(out.fd.get(), out.path);
  base::Sha256 hash;
  std::string buf(kCopyBuffer, '\0');
  uint64_t copied = 0;
  for (;;) {
    QV_ASSIGN_OR_RETURN(size_t n, limited.Read(std::span<char>(buf.data(), buf.size())));
    if (n == 0) break;
    std::string_view piece(buf.data(), n);
    hash.Update(piece);
    QV_TRY(w.Write(piece));
    copied += n;
  }
  QV_TRY(CloseFd(out.fd, out.path));

  if (copied != h.plaintext_len) {
    return base::Fail(
        base::Errorf("plaintext length mismatch (header {}, decoded {})", h.plaintext_len, copied));
  }
  std::string digest = hash.FinishHex();
  if (digest != oid)
    return base::Fail(base::Errorf("decoded plaintext hashes to {}, want {}", digest, oid));
  guard.Cancel();
  return Decoded{out.path, static_cast<int64_t>(copied)};
}

}  // namespace quorvel::cache
