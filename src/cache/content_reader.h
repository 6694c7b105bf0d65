// Content readers: random access to a file's content, one reader per open
// read-only file.
//
// A file's content is either one blob (any encoding but "chunked") or a
// manifest blob listing the blobs of its consecutive pieces (encoding
// "chunked"). Cache::OpenContent hands out a ContentReaderAt for either:
//
//   * plain content: the blob's open file, read with pread;
//   * chunked content: a reader over the manifest's chunk list that finds the
//     chunk of an offset by binary search and opens (fetching when missing)
//     only the chunks a read touches. Opening fetches only the manifest.
//
// Thread-safety: ReadAt may run on any number of threads at once for one
// reader; Close must not race with ReadAt.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/file.h"
#include "base/io.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "cache/chunk_fd_budget.h"
#include "chunk/manifest.h"

namespace quorvel::cache {

using base::Error;
using base::Result;
using base::Status;

class BlobStore;

// "EOF": the content ended before the buffer was full. Compare with Is.
extern const base::Error ErrEOF;

// What one positional read did: `n` bytes were placed at the start of the
// buffer, and `err` says why fewer than the buffer's length came back.
struct ReadAtResult {
  size_t n = 0;
  std::optional<base::Error> err;  // ErrEOF at the end of the content

  bool AtEOF() const { return err && err->Is(ErrEOF); }
};

class ContentReaderAt {
 public:
  virtual ~ContentReaderAt() = default;

  // Reads up to buf.size() bytes starting at `off`.
  //   * A full buffer comes with no error.
  //   * Reading at or past the end gives 0 bytes and ErrEOF; a read that
  //     reaches the end with room to spare gives the count and ErrEOF.
  //   * A failure is returned as the error, with the count of the bytes
  //     placed before it (0 when it came first). So fewer bytes than the
  //     buffer holds always come with an error, ErrEOF only at the end of
  //     the content: a failed chunk fetch never passes for the end.
  // A negative offset is an error.
  virtual ReadAtResult ReadAt(std::span<char> buf, int64_t off) = 0;

  // Releases the reader's resources. Later reads are not allowed.
  virtual Status Close() = 0;
};

// Plain content: reads an open blob file by offset, retrying short reads
// until the buffer is full or the file ends.
class FileReaderAt : public ContentReaderAt {
 public:
  explicit FileReaderAt(base::Fd fd) : fd_(std::move(fd)) {}
  ReadAtResult ReadAt(std::span<char> buf, int64_t off) override;
  // Closes the file; the close error, if any.
  Status Close() override;

 private:
  base::Fd fd_;
};

// Chunked content: the manifest's chunks in file order and where each
// starts, and the few chunk files opened last, so that reads walking
// through a chunk open it once.
class ChunkedReader : public ContentReaderAt {
 public:
  // Chunk fetches of one ReadAt are bounded by this, whatever the caller's
  // own deadline (the adapter's per-operation limit does not apply); they
  // also end when `fetches` ends (Cache::CancelFetches).
  static constexpr int64_t kReadTimeoutNs = 120'000'000'000;

  // `blobs`, `fetches` and `budget` must outlive the reader; the files it
  // keeps open between reads count against `budget`.
  ChunkedReader(BlobStore* blobs, const base::Context* fetches, std::vector<chunk::Entry> chunks,
                ChunkFdBudget* budget = &ChunkFdBudget::Global());
  ~ChunkedReader() override { (void)Close(); }

  ReadAtResult ReadAt(std::span<char> buf, int64_t off) override;
  // Closes the chunk files it keeps open and gives back their slots.
  Status Close() override;

  int64_t total() const { return starts_.back(); }

 private:
  // Chunk files kept open between reads, at most (fewer when the budget
  // has no slot free).
  static constexpr size_t kOpenChunks = 4;
  struct OpenChunk {
    size_t index = 0;
    // Shared with reads in flight, so that a file dropped here stays open
    // until they are done with it.
    std::shared_ptr<const base::Fd> fd;
  };
  // The kept file of chunk `i`, or null.
  std::shared_ptr<const base::Fd> Kept(size_t i) EXCLUDES(mu_);
  void Keep(size_t i, std::shared_ptr<const base::Fd> fd) EXCLUDES(mu_);

  BlobStore* const blobs_;
  const base::Context* const fetches_;
  ChunkFdBudget* const budget_;
  const std::vector<chunk::Entry> chunks_;
  // starts_[i] is the offset of chunk i; the last element is the total.
  std::vector<int64_t> starts_;
  base::Mutex mu_;                               // leaf lock; guards open_
  std::vector<OpenChunk> open_ GUARDED_BY(mu_);  // most recent first
};

// A reader of a file's content (Cache::OpenContent): `oid` is the inode's
// blob id and `encoding` its encoding. "chunked" reads through the manifest
// (only the manifest is fetched now, chunks when a read touches them, with
// tokens derived from `fetches`); any other encoding reads `oid` as one
// blob, fetched now when missing, and refused when it is longer than
// `size` (the file's size, when the caller knows it) allows. `ctx` bounds
// that fetch.
Result<std::unique_ptr<ContentReaderAt>> OpenContentReader(
    BlobStore& blobs, const base::Context* fetches, const base::Context& ctx, std::string_view oid,
    std::string_view encoding, std::optional<int64_t> size);
// The manifest stored as blob `oid`; open, read and decode errors
// unchanged.
Result<chunk::Manifest> LoadManifest(BlobStore& blobs, const base::Context& ctx,
                                     std::string_view oid);
// Writes the whole content (one blob, or the chunks of a manifest back to
// back) to `w`; the first open or copy error.
Status CopyContent(BlobStore& blobs, const base::Context& ctx, base::Writer& w,
                   std::string_view oid, std::string_view encoding);

}  // namespace quorvel::cache
