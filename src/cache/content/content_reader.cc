// Opening a file's content and the plain-file reader; the chunked reader is
// in chunked_reader.cc.
#include "cache/content/content_reader.h"

#include <unistd.h>

#include <cerrno>

#include "base/io.h"
#include "cache/content/blob_store.h"
#include "cache/content/pending_fetches.h"

namespace quorvel::cache {

// Serves a file's content in two forms, chosen by its encoding: random access through a reader
// object, or a sequential copy to a writer. The chunked encoding first loads and decodes a
// manifest blob, then works on the chunks it lists; any other encoding treats the id as a single
// blob. Blobs are opened through the store, or through the pending fetches when a reader is given
// them.
const base::Error ErrEOF = base::Error::Sentinel("EOF");

namespace {

// Compared exactly, case included: "Chunked" is read as one plain blob.
constexpr std::string_view kChunked = "chunked";

// Copies the whole of an open blob file to `w`.
Status CopyFile(base::Fd& fd, std::string_view oid, base::Writer& w) {
  base::FdReader r(fd.get(), std::string(oid));
  QV_ASSIGN_OR_RETURN(uint64_t n, base::Copy(r, w));
  (void)n;
  return {};
}

}  // namespace

ReadAtResult FileReaderAt::ReadAt(std::span<char> buf, int64_t off) {
  ReadAtResult res;
  if (off < 0) {
    res.err = Error("cache: negative offset");
    return res;
  }
  while (res.n < buf.size()) {
    // Buffer position and file offset both advance by res.n, so a short read resumes where it
    // stopped. Reading 5 bytes at offset 22 of a 24-byte file gets 2, then 0 at offset 24: n is 2
    // with ErrEOF. pread leaves the shared file position alone, so concurrent reads don't disturb
    // each other.
    ssize_t got = ::pread(fd_.get(), buf.data() + res.n, buf.size() - res.n,
                          static_cast<off_t>(off + static_cast<int64_t>(res.n)));
    if (got < 0) {
      if (errno == EINTR) continue;
      res.err = base::ErrnoError("read", "blob", errno);
      return res;
    }
    if (got == 0) {
      res.err = ErrEOF;
      return res;
    }
    res.n += static_cast<size_t>(got);
  }
  return res;
}

Status FileReaderAt::Close() {
  // Released first so that the close error can be returned and the descriptor is not closed again
  // on destruction.
  int raw = fd_.Release();
  if (raw >= 0 && ::close(raw) != 0) return base::Fail(base::ErrnoError("close", "blob", errno));
  return {};
}

Result<chunk::Manifest> LoadManifest(BlobStore& blobs, const base::Context& ctx,
                                     std::string_view oid) {
  QV_ASSIGN_OR_RETURN(base::Fd fd, blobs.OpenBlob(ctx, oid));
  std::string bytes;
  base::StringWriter w(&bytes);
  QV_TRY(CopyFile(fd, oid, w));
  fd.Reset();
  return chunk::DecodeManifest(bytes);
}

Result<std::unique_ptr<ContentReaderAt>> OpenContentReader(const ReaderParts& parts,
                                                           const base::Context& ctx,
                                                           std::string_view oid,
                                                           std::string_view encoding,
                                                           std::optional<int64_t> size) {
  BlobStore& blobs = *parts.blobs;
  if (encoding == kChunked) {
    QV_ASSIGN_OR_RETURN(chunk::Manifest m, LoadManifest(blobs, ctx, oid));
    // ctx covered only the manifest; later chunk fetches run under parts.fetches.
    return std::unique_ptr<ContentReaderAt>(
        new ChunkedReader(&blobs, parts.fetches, std::move(m.chunks), &ChunkFdBudget::Global(),
                          parts.ahead, parts.pending));
  }
  base::Result<base::Fd> fd = parts.pending != nullptr ? parts.pending->Open(blobs, ctx, oid, size)
                                                       : blobs.OpenBlob(ctx, oid, size);
  if (!fd) return base::Fail(fd.error());
  return std::unique_ptr<ContentReaderAt>(new FileReaderAt(std::move(*fd)));
}

Status CopyContent(BlobStore& blobs, const base::Context& ctx, base::Writer& w,
                   std::string_view oid, std::string_view encoding) {
  if (encoding == kChunked) {
    QV_ASSIGN_OR_RETURN(chunk::Manifest m, LoadManifest(blobs, ctx, oid));
    // Chunks are opened one at a time, so a failure leaves the earlier ones already written to w.
    for (const chunk::Entry& e : m.chunks) {
      QV_ASSIGN_OR_RETURN(base::Fd fd, blobs.OpenBlob(ctx, e.oid, e.len));
      QV_TRY(CopyFile(fd, e.oid, w));
    }
    return {};
  }
  QV_ASSIGN_OR_RETURN(base::Fd fd, blobs.OpenBlob(ctx, oid));
  return CopyFile(fd, oid, w);
}

}  // namespace quorvel::cache
