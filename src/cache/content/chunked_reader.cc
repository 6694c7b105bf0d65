// The reader of chunked content: a binary search over the chunks' start
// offsets, then positional reads of each chunk file the read touches, and
// the window of chunks fetched ahead of sequential reads.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>
#include <optional>

#include "base/cleanup.h"
#include "cache/content/blob_store.h"
#include "cache/content/chunk_readahead.h"
#include "cache/content/content_reader.h"
#include "cache/content/pending_fetches.h"

namespace quorvel::cache {

ChunkedReader::ChunkedReader(BlobStore* blobs, const base::Context* fetches,
                             std::vector<chunk::Entry> chunks, ChunkFdBudget* budget,
                             ChunkReadahead* ahead, PendingFetches* pending)
    : blobs_(blobs),
      budget_(budget),
      ahead_(ahead),
      pending_(pending),
      reads_(fetches->WithCancel()),
      chunks_(std::move(chunks)) {
  starts_.reserve(chunks_.size() + 1);
  int64_t at = 0;
  starts_.push_back(0);
  for (const chunk::Entry& e : chunks_) {
    at += e.len;
    starts_.push_back(at);
  }
}

size_t ChunkedReader::ChunkAt(int64_t off) const {
  // The first chunk whose end lies beyond the offset; empty chunks end where
  // they start and are passed over.
  return static_cast<size_t>(std::upper_bound(starts_.begin() + 1, starts_.end(), off) -
                             (starts_.begin() + 1));
}

void ChunkedReader::ReadAhead(int64_t off, int64_t end, size_t last) {
  if (ahead_ == nullptr) return;
  std::vector<size_t> offer;
  {
    base::MutexLock l(&mu_);
    const bool sequential =
        off >= next_off_ - kSequentialSlack && off <= next_off_ + kSequentialSlack;
    next_off_ = std::max(next_off_, end);
    if (!sequential) {
      // A seek: the run ends here, and the next one starts from this read.
      next_off_ = end;
      window_ = 0;
      ahead_end_ = 0;
      return;
    }
    window_ = window_ == 0 ? 1 : std::min(window_ * 2, kMaxWindow);
    const size_t to = std::min(chunks_.size(), last + 1 + window_);
    int64_t bytes = 0;
    for (size_t i = last + 1; i < to; i++) {
      bytes += chunks_[i].len;
      if (bytes > ahead_->max_ahead_bytes() && i > last + 1) break;
      if (i >= ahead_end_) {
        offer.push_back(i);
        ahead_end_ = i + 1;
      }
    }
  }
  for (size_t i : offer) {
    if (!ahead_->Offer({chunks_[i].oid, chunks_[i].len, reads_, budget_})) break;
  }
}

ReadAtResult ChunkedReader::ReadAt(std::span<char> buf, int64_t off) {
  ReadAtResult res;
  if (off < 0) {
    res.err = Error("chunkedReader: negative offset");
    return res;
  }
  const int64_t end = total();
  if (off >= end) {
    res.err = ErrEOF;
    return res;
  }
  // Chunk fetches get their own limit, not the caller's, and end when the
  // reader closes or the cache's fetches are cancelled (the mount going
  // away). The token is made only when a chunk has to be opened.
  std::optional<base::Context> ctx;
  base::Cleanup cancel([&ctx] {
    if (ctx) ctx->Cancel();
  });

  size_t i = ChunkAt(off);
  // The chunks after this read are asked for before it waits on its own.
  const int64_t read_end = std::min<int64_t>(end, off + static_cast<int64_t>(buf.size()));
  if (read_end > off) ReadAhead(off, read_end, ChunkAt(read_end - 1));
  // A failure comes with the bytes delivered before it: a short count
  // without an error would pass for the end of the content.
  auto fail = [&](Error err) {
    res.err = std::move(err);
    return res;
  };
  while (res.n < buf.size() && i < chunks_.size()) {
    std::shared_ptr<const base::Fd> fd = Kept(i);
    if (fd) {
      blobs_->TouchBlob(chunks_[i].oid);  // written at most once a minute
    } else {
      if (!ctx) ctx = reads_.WithTimeout(std::chrono::nanoseconds(kReadTimeoutNs));
      // A chunk being fetched ahead is waited for, not fetched again.
      auto opened = pending_ != nullptr
                        ? pending_->Open(*blobs_, *ctx, chunks_[i].oid, chunks_[i].len)
                        : blobs_->OpenBlob(*ctx, chunks_[i].oid, chunks_[i].len);
      if (!opened) return fail(opened.error());
      fd = std::make_shared<const base::Fd>(std::move(*opened));
      Keep(i, fd);
    }
    int64_t pos = off + static_cast<int64_t>(res.n) - starts_[i];
    size_t want = std::min<size_t>(buf.size() - res.n,
                                   static_cast<size_t>(std::max<int64_t>(0, chunks_[i].len - pos)));
    size_t got_total = 0;
    while (got_total < want) {
      ssize_t got = ::pread(fd->get(), buf.data() + res.n + got_total, want - got_total,
                            static_cast<off_t>(pos + static_cast<int64_t>(got_total)));
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) {
        int e = errno;
        res.n += got_total;
        return fail(base::ErrnoError("read", chunks_[i].oid, e));
      }
      if (got == 0) break;  // the chunk file is shorter than its manifest entry
      got_total += static_cast<size_t>(got);
    }
    res.n += got_total;
    if (got_total < want) {
      // A chunk file shorter than the manifest says: stop here rather than
      // shift later bytes to the wrong offsets.
      return fail(
          Error("chunkedReader: chunk " + chunks_[i].oid + " is shorter than its manifest entry"));
    }
    i++;
  }
  if (off + static_cast<int64_t>(res.n) < end || res.n == buf.size()) return res;
  res.err = ErrEOF;
  return res;
}

std::shared_ptr<const base::Fd> ChunkedReader::Kept(size_t i) {
  base::MutexLock l(&mu_);
  for (const OpenChunk& o : open_) {
    if (o.index == i) return o.fd;
  }
  return nullptr;
}

void ChunkedReader::Keep(size_t i, std::shared_ptr<const base::Fd> fd) {
  std::shared_ptr<const base::Fd> dropped;  // closed after the lock is released
  base::MutexLock l(&mu_);
  for (const OpenChunk& o : open_) {
    if (o.index == i) return;  // another read opened it meanwhile
  }
  if (open_.size() >= kOpenChunks) {
    dropped = std::move(open_.back().fd);  // its slot passes to the new file
    open_.pop_back();
  } else if (!budget_->TryTake()) {
    return;  // no slot: the file serves this read only
  }
  open_.insert(open_.begin(), OpenChunk{i, std::move(fd)});
}

Status ChunkedReader::Close() {
  reads_.Cancel();  // fetches ahead for this reader are dropped or ended
  std::vector<OpenChunk> open;
  {
    base::MutexLock l(&mu_);
    open.swap(open_);
  }
  for (size_t n = 0; n < open.size(); n++) budget_->Give();
  return {};
}

}  // namespace quorvel::cache
