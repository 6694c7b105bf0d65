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
//     the chunks a read touches; with readahead, sequential reads also have
//     the next chunks fetched ahead (ChunkReadahead). Opening fetches only
//     the manifest.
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
#include "cache/content/chunk_fd_budget.h"
#include "chunk/manifest.h"

namespace quorvel::cache {

using base::Error;
using base::Result;
using base::Status;

class BlobStore;
class ChunkReadahead;
class PendingFetches;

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
//
// Readahead (when given a ChunkReadahead): a read that starts near where the
// one before it ended (within kSequentialSlack either way, since the
// kernel's reads of one stream may arrive a little out of order) continues
// a sequential run; each such read doubles the window, from one chunk up to
// kMaxWindow, and the chunks within the window past the end of the read are
// offered for fetching ahead, each once, as long as they stay within the
// readahead's byte bound. Any other read is a seek: the window collapses and
// nothing is fetched ahead until reads are sequential again.
class ChunkedReader : public ContentReaderAt {
 public:
  // Chunk fetches of one ReadAt are bounded by this, whatever the caller's
  // own deadline (the adapter's per-operation limit does not apply); they
  // also end when `fetches` ends (Cache::CancelFetches).
  static constexpr int64_t kReadTimeoutNs = 120'000'000'000;
  static constexpr size_t kMaxWindow = 16;  // chunks
  static constexpr int64_t kSequentialSlack = 4LL << 20;

  // `blobs`, `fetches`, `budget`, and `ahead` and `pending` when given, must
  // outlive the reader; the files it keeps open between reads count against
  // `budget`. Without `ahead` nothing is fetched ahead; with `pending`, a
  // read that needs a chunk being fetched elsewhere waits for that download.
  ChunkedReader(BlobStore* blobs, const base::Context* fetches, std::vector<chunk::Entry> chunks,
                ChunkFdBudget* budget = &ChunkFdBudget::Global(), ChunkReadahead* ahead = nullptr,
                PendingFetches* pending = nullptr);
  ~ChunkedReader() override { (void)Close(); }

  ReadAtResult ReadAt(std::span<char> buf, int64_t off) override;
  // Closes the chunk files it keeps open and gives back their slots; ends
  // the fetches ahead made for it.
  Status Close() override;

  int64_t total() const { return starts_.back(); }

  // The readahead state (the window, the end of what was offered ahead),
  // for the tests.
  friend class ChunkedReaderTestPeer;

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
  // The index of the chunk holding byte `off` (< total()).
  size_t ChunkAt(int64_t off) const;
  // Moves the window for a read of [off, end) and offers the chunks that
  // fall in it past chunk `last`.
  void ReadAhead(int64_t off, int64_t end, size_t last) EXCLUDES(mu_);

  BlobStore* const blobs_;
  ChunkFdBudget* const budget_;
  ChunkReadahead* const ahead_;
  PendingFetches* const pending_;
  // The parent of every fetch for this reader; ended by Close.
  const base::Context reads_;
  const std::vector<chunk::Entry> chunks_;
  // starts_[i] is the offset of chunk i; the last element is the total.
  std::vector<int64_t> starts_;
  mutable base::Mutex mu_;                       // leaf lock; guards open_ and the readahead state
  std::vector<OpenChunk> open_ GUARDED_BY(mu_);  // most recent first
  int64_t next_off_ GUARDED_BY(mu_) = 0;         // where a sequential read would start
  size_t window_ GUARDED_BY(mu_) = 0;
  size_t ahead_end_ GUARDED_BY(mu_) = 0;
};

// A reader of a file's content (Cache::OpenContent): `oid` is the inode's
// blob id and `encoding` its encoding. "chunked" reads through the manifest
// (only the manifest is fetched now, chunks when a read touches them, with
// tokens derived from `fetches`, and ahead of sequential reads through
// `ahead` when given); any other encoding reads `oid` as one blob, fetched
// now when missing, and refused when it is longer than `size` (the file's
// size, when the caller knows it) allows. `ctx` bounds that fetch. With
// `pending`, a fetch that another party has in progress is waited for.
struct ReaderParts {
  BlobStore* blobs = nullptr;
  const base::Context* fetches = nullptr;
  ChunkReadahead* ahead = nullptr;
  PendingFetches* pending = nullptr;
};
Result<std::unique_ptr<ContentReaderAt>> OpenContentReader(const ReaderParts& parts,
                                                           const base::Context& ctx,
                                                           std::string_view oid,
                                                           std::string_view encoding,
                                                           std::optional<int64_t> size);
// The manifest stored as blob `oid`; open, read and decode errors
// unchanged.
Result<chunk::Manifest> LoadManifest(BlobStore& blobs, const base::Context& ctx,
                                     std::string_view oid);
// Writes the whole content (one blob, or the chunks of a manifest back to
// back) to `w`; the first open or copy error.
Status CopyContent(BlobStore& blobs, const base::Context& ctx, base::Writer& w,
                   std::string_view oid, std::string_view encoding);

}  // namespace quorvel::cache
