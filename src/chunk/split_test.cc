/*
 * Runs Split over generated data and compares its manifest, chunk ids and emitted bytes with
 * values worked out separately. Noise makes the input, TrickleReader controls how many bytes a
 * read returns, and MustSplit joins them, checking each chunk as it is emitted before handing back
 * the manifest. The tests then cover stream sizes, fixed cut positions, the effect of an edit, the
 * reader adapters and errors from either side of Split.
 */
#include "chunk/split.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <sstream>

#include "base/sha256.h"
#include "chunk/cutter.h"

namespace quorvel::chunk {
namespace {

// SplitMix64 output as little-endian bytes: reproducible anywhere.
std::string Noise(size_t n, uint64_t seed) {
  // Whole 8-byte words are appended, so the string can overshoot n by up to 7 bytes; the reserve
  // leaves room for that and the final resize trims it.
  std::string s;
  s.reserve(n + 8);
  uint64_t state = seed;
  while (s.size() < n) {
    state += 0x9E3779B97F4A7C15ULL;
    uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    z ^= z >> 31;
    // Shifting takes the low byte first whatever the host's byte order, which keeps the fixed
    // lengths and hash below valid on any machine.
    for (int i = 0; i < 8; ++i) s.push_back(static_cast<char>(z >> (8 * i)));
  }
  s.resize(n);
  return s;
}

// Serves at most `step` bytes per read.
class TrickleReader : public base::Reader {
 public:
  TrickleReader(std::string_view data, size_t step) : data_(data), step_(step) {}
  base::Result<size_t> Read(std::span<char> buf) override {
    // Once data_ is used up this gives 0, which Split takes as the end of input.
    size_t n = std::min({buf.size(), data_.size(), step_});
    std::memcpy(buf.data(), data_.data(), n);
    data_.remove_prefix(n);
    return n;
  }

 private:
  std::string_view data_;
  size_t step_;
};

// Splits `data` read `step` bytes at a time, checking every emitted view.
Manifest MustSplit(std::string_view data, size_t step = SIZE_MAX) {
  TrickleReader r(data, step);
  // Counts the bytes emitted so far. Each chunk must start where the previous one ended, and the
  // total must reach data.size(), so gaps, overlaps and a lost tail all show.
  size_t offset = 0;
  auto m = Split(r, [&](std::string_view oid, std::string_view chunk) -> base::Status {
    EXPECT_EQ(oid, base::Sha256Hex(chunk));
    EXPECT_TRUE(chunk == data.substr(offset, chunk.size())) << "chunk at " << offset;
    offset += chunk.size();
    return {};
  });
  // The streamed message is evaluated only on failure, so error() is not asked of a result that
  // holds a manifest.
  EXPECT_TRUE(m.has_value()) << m.error().message();
  EXPECT_EQ(offset, data.size());
  return m.value_or(Manifest{});
}

std::vector<int64_t> Lengths(const Manifest& m) {
  std::vector<int64_t> out;
  for (const Entry& e : m.chunks) out.push_back(e.len);
  return out;
}

TEST(SplitTest, EmptyAndShortStreams) {
  Manifest empty = MustSplit("");
  EXPECT_EQ(empty.size, 0);
  EXPECT_TRUE(empty.chunks.empty());
  EXPECT_EQ(empty.Encode().size(), 20u);

  // One byte under kMinChunk: Split takes so short a rest as a whole chunk, without scanning it
  // for a cut.
  std::string short_data = Noise(kMinChunk - 1, 3);
  Manifest one = MustSplit(short_data);
  ASSERT_EQ(one.chunks.size(), 1u);
  EXPECT_EQ(one.chunks[0], (Entry{base::Sha256Hex(short_data), kMinChunk - 1}));
  EXPECT_EQ(one.size, static_cast<int64_t>(short_data.size()));
}

TEST(SplitTest, ZerosGiveMaximumChunks) {
  const std::string zeros(10 * 1024 * 1024, '\0');
  Manifest m = MustSplit(zeros);
  // Constant data offers no cut point, so chunks run to the size limit: 10 MiB becomes 4 + 4 and
  // the 2 left over. The first two hold equal bytes and share an id; the third differs by its
  // length.
  ASSERT_EQ(Lengths(m), (std::vector<int64_t>{4 << 20, 4 << 20, 2 << 20}));
  EXPECT_EQ(m.chunks[0].oid, base::Sha256Hex(std::string(4 << 20, '\0')));
  EXPECT_EQ(m.chunks[0].oid, m.chunks[1].oid);
  EXPECT_NE(m.chunks[1].oid, m.chunks[2].oid);
  EXPECT_EQ(m.size, 10 << 20);
}

// The cut positions are part of the stored format: chunk ids of files
// already uploaded depend on them. These lengths come from an independent
// implementation of the cutting rules.
TEST(SplitTest, CutsAreStable) {
  // The 18 lengths below add up to 20983865, which is 20 * 1048576 + 12345, so they cover the data
  // exactly.
  const std::string data = Noise(20 * 1024 * 1024 + 12345, 7);
  const std::vector<int64_t> want = {1192589, 1455647, 573400,  1081220, 1239935, 1098481,
                                     921427,  1889943, 849527,  1156614, 1920666, 1200731,
                                     1291962, 1295466, 1440337, 1134119, 1049383, 192418};
  Cutter cutter;
  std::vector<int64_t> by_next_cut;
  // The reference run: NextCut sees the whole remaining data at once, with the end-of-input flag
  // set, while Split sees no more than its buffer holds.
  for (std::string_view rest = data; !rest.empty();) {
    size_t cut = cutter.NextCut(rest, true).value();
    by_next_cut.push_back(static_cast<int64_t>(cut));
    rest.remove_prefix(cut);
  }
  EXPECT_EQ(by_next_cut, want);
  // The read pattern must not matter: whole buffers, odd sizes, and reads
  // that end exactly on buffer boundaries.
  for (size_t step : {SIZE_MAX, size_t{65537}, size_t{1} << 20}) {
    // 65537 is one byte more than the 64 KiB hashing piece, so reads and pieces drift apart; reads
    // of 1 MiB fill the empty 8 MiB buffer in exactly eight.
    Manifest m = MustSplit(data, step);
    EXPECT_EQ(Lengths(m), want) << "step " << step;
    EXPECT_EQ(m.size, static_cast<int64_t>(data.size()));
    EXPECT_EQ(m.chunks[0].oid, "a1369150fdd5fda0baa9b18772fedfe761bae85cb4c186cb83bf5da9b0169092");
    // The last chunk is left out because the end of the data, not the cutting rules, decides its
    // length.
    for (size_t i = 0; i + 1 < m.chunks.size(); ++i) {
      EXPECT_GE(m.chunks[i].len, static_cast<int64_t>(kMinChunk));
      EXPECT_LE(m.chunks[i].len, static_cast<int64_t>(kMaxChunk));
    }
  }
}

TEST(SplitTest, InsertionChangesOnlyNearbyChunks) {
  const std::string data = Noise(24 * 1024 * 1024, 11);
  std::string edited = data;
  // Every byte from offset 1000 on moves by one, so cuts at fixed offsets would change all chunks.
  // Cuts that follow the content fall back into step soon after the edit.
  edited.insert(1000, 1, 'x');
  Manifest a = MustSplit(data), b = MustSplit(edited);
  ASSERT_GT(a.chunks.size(), 6u);
  // The loop and the std::equal below index b by a's length, so unequal counts must stop the test
  // here.
  ASSERT_EQ(a.chunks.size(), b.chunks.size());
  size_t changed = 0;
  for (size_t i = 0; i < a.chunks.size(); ++i) changed += a.chunks[i].oid != b.chunks[i].oid;
  EXPECT_GE(changed, 1u);
  EXPECT_LE(changed, 2u);
  EXPECT_NE(a.chunks[0].oid, b.chunks[0].oid);
  EXPECT_TRUE(std::equal(a.chunks.begin() + 2, a.chunks.end(), b.chunks.begin() + 2));
}

TEST(SplitTest, ReaderAdapters) {
  const std::string data = Noise(6 * 1024 * 1024 + 5, 5);
  const Manifest want = MustSplit(data);
  auto ignore = [](std::string_view, std::string_view) -> base::Status { return {}; };

  std::istringstream in(data);
  base::IstreamReader stream_reader(in);
  EXPECT_EQ(Split(stream_reader, ignore).value(), want);

  FILE* f = tmpfile();
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(fwrite(data.data(), 1, data.size(), f), data.size());
  // FdReader works on the descriptor, so bytes still in the stdio buffer have to be written out
  // first.
  fflush(f);
  // Writing left the file position at the end; the match with want therefore needs reading to
  // begin at the given offset 0.
  base::FdReader at_offset(fileno(f), 0, "tmp");
  EXPECT_EQ(Split(at_offset, ignore).value(), want);
  // A prefix of a file, as a staging file is split up to its size.
  base::FdReader whole(fileno(f), 0, "tmp");
  base::LimitReader prefix(whole, 300000);
  EXPECT_EQ(Split(prefix, ignore)->size, 300000);
  fclose(f);
}

TEST(SplitTest, StopsAtTheFirstError) {
  // With chunks of at most 4 MiB, 9 MiB need at least three, so a count of 2 proves that emit was
  // not called again after its error.
  const std::string data = Noise(9 * 1024 * 1024, 2);
  const base::Error emit_err("disk full");
  int calls = 0;
  TrickleReader r(data, SIZE_MAX);
  auto m = Split(r, [&](std::string_view, std::string_view) -> base::Status {
    if (++calls == 2) return base::Fail(emit_err);
    return {};
  });
  ASSERT_FALSE(m.has_value());
  EXPECT_TRUE(m.error().Is(emit_err));
  EXPECT_EQ(calls, 2);

  const base::Error read_err("read failed");
  size_t served = 0;
  base::FuncReader failing([&](std::span<char> buf) -> base::Result<size_t> {
    // Split fills its buffer before cutting. After the first 1000 bytes it asks for more and gets
    // this error, so no chunk is emitted.
    if (served > 0) return base::Fail(read_err);
    served = std::min(buf.size(), size_t{1000});
    return served;
  });
  calls = 0;
  m = Split(failing, [&](std::string_view, std::string_view) -> base::Status {
    ++calls;
    return {};
  });
  ASSERT_FALSE(m.has_value());
  EXPECT_TRUE(m.error().Is(read_err));
  EXPECT_EQ(calls, 0);
}

}  // namespace
}  // namespace quorvel::chunk
