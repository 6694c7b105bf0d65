#include "chunk/split.h"

#include <cstring>
#include <memory>

#include "base/sha256.h"
#include "chunk/cutter.h"

namespace quorvel::chunk {
namespace {

// Scanning and hashing go in pieces that stay in the core's cache.
constexpr size_t kHashPiece = 64 * 1024;

}  // namespace

base::Result<Manifest> Split(base::Reader& r, const EmitFn& emit) {
  // The unconsumed bytes are buf[start, start + avail). Instead of moving
  // them to the front after every cut, they are moved only before a refill,
  // which happens once fewer than kMaxChunk bytes are left; NextCut sees the
  // same bytes and the same end-of-input flag either way, so the cuts are
  // those of a splitter that moves the tail after each cut.
  std::unique_ptr<char[]> buf(new char[kSplitBuffer]);
  size_t start = 0, avail = 0;
  bool eof = false;
  base::Sha256 hasher;
  Manifest m;
  for (;;) {
    if (eof && avail == 0) break;
    if (!eof && avail < kMaxChunk) {
      if (start > 0) {
        std::memmove(buf.get(), buf.get() + start, avail);
        start = 0;
      }
      while (avail < kSplitBuffer) {
        QV_ASSIGN_OR_RETURN(size_t n,
                            r.Read(std::span<char>(buf.get() + avail, kSplitBuffer - avail)));
        if (n == 0) {
          eof = true;
          break;
        }
        avail += n;
      }
      continue;
    }
    // Cutter::NextCut, with each scanned piece hashed while it is in cache.
    std::string_view rest(buf.get() + start, avail);
    std::optional<size_t> limit = Cutter::Limit(avail, eof);
    if (!limit) break;  // only at the end of input: no more reads are needed
    const auto* p = reinterpret_cast<const uint8_t*>(rest.data());
    std::optional<size_t> cut;
    if (*limit < kMinChunk) {
      cut = *limit;
      hasher.Update(p, *cut);
    } else {
      hasher.Update(p, kMinChunk);
      Cutter::Scan scan;
      while (!cut) {
        size_t from = scan.pos();
        if (from == *limit) {
          cut = *limit;
          break;
        }
        cut = scan.Advance(p, std::min(*limit, from + kHashPiece));
        hasher.Update(p + from, cut.value_or(scan.pos()) - from);
      }
    }
    std::string_view chunk = rest.substr(0, *cut);
    std::string oid = hasher.FinishHex();
    QV_TRY(emit(oid, chunk));
    m.chunks.push_back(Entry{std::move(oid), static_cast<int64_t>(*cut)});
    m.size += static_cast<int64_t>(*cut);
    start += *cut;
    avail -= *cut;
  }
  return m;
}

}  // namespace quorvel::chunk
