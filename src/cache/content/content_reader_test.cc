#include "cache/content/content_reader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <latch>
#include <set>
#include <thread>

#include "base/sha256.h"
#include "chunk/manifest.h"
#include "testing/cache_peer.h"
#include "testing/content_test_util.h"

namespace quorvel::cache {
// The readahead state of a chunked reader: the window in chunks, and the
// index one past the last chunk offered ahead in the current run.
class ChunkedReaderTestPeer {
 public:
  static size_t Window(const ChunkedReader& r) {
    base::MutexLock l(&r.mu_);
    return r.window_;
  }
  static size_t AheadEnd(const ChunkedReader& r) {
    base::MutexLock l(&r.mu_);
    return r.ahead_end_;
  }
};

// Callers inside PendingFetches::Wait now.
class PendingFetchesTestPeer {
 public:
  static size_t Waiting(const PendingFetches& p) {
    base::MutexLock l(&p.mu_);
    return p.waiting_;
  }
};

namespace {

struct Read {
  std::string bytes;
  std::string err;  // "" none, "EOF", else the message
};

Read ReadAt(ContentReaderAt& r, int64_t off, size_t len) {
  std::string buf(len, '\0');
  ReadAtResult res = r.ReadAt(std::span<char>(buf.data(), buf.size()), off);
  buf.resize(res.n);
  if (!res.err) return {buf, ""};
  return {buf, res.AtEOF() ? "EOF" : res.err->message()};
}

class ContentReaderTest : public ContentTest {
 public:
  // A chunked file of the given pieces: the chunks are stored at the fake
  // service unless listed in `missing`; returns the manifest's id.
  std::string Chunked(const std::vector<std::string>& pieces,
                      const std::set<size_t>& missing = {}) {
    chunk::Manifest m;
    for (size_t i = 0; i < pieces.size(); i++) {
      std::string id = base::Sha256Hex(pieces[i]);
      if (!missing.contains(i)) src_.PutBlob(id, pieces[i]);
      m.chunks.push_back({id, static_cast<int64_t>(pieces[i].size())});
      m.size += static_cast<int64_t>(pieces[i].size());
    }
    return src_.PutContent(m.Encode());
  }
  std::unique_ptr<ContentReaderAt> OpenContent(Cache* c, const std::string& oid,
                                               const std::string& enc) {
    auto r = c->OpenContent(ctx_, oid, enc);
    EXPECT_TRUE(r.has_value()) << r.error().message();
    return r ? std::move(*r) : nullptr;
  }
};

TEST_F(ContentReaderTest, ChunkedReads) {
  Cache* c = Open();
  ASSERT_NE(c, nullptr);
  auto r = OpenContent(c, Chunked({"abcd", "", "efghij"}), "chunked");
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(src_.BlobRequests(), 1);  // only the manifest so far

  struct Case {
    int64_t off;
    size_t len;
    std::string bytes;
    std::string err;
  } cases[] = {
      {4, 3, "efg", ""},     // the empty chunk is passed over
      {8, 10, "ij", "EOF"},  // the content ends before the buffer
      {10, 4, "", "EOF"},    // at the end
      {11, 4, "", "EOF"},    // past the end
      {-1, 4, "", "chunkedReader: negative offset"},
      {2, 5, "cdefg", ""},   // across chunks in one call
      {5, 0, "", ""},        // empty buffer inside the content
      {4, 6, "efghij", ""},  // exactly up to the end
      {0, 10, "abcdefghij", ""},
  };
  for (const Case& k : cases) {
    Read got = ReadAt(*r, k.off, k.len);
    EXPECT_EQ(got.bytes, k.bytes) << "off " << k.off << " len " << k.len;
    EXPECT_EQ(got.err, k.err) << "off " << k.off << " len " << k.len;
  }
  EXPECT_TRUE(r->Close().has_value());
}

TEST_F(ContentReaderTest, ChunkedReadFetchesOnlyTouchedChunksOnce) {
  Cache* c = Open();
  ASSERT_NE(c, nullptr);
  auto r = OpenContent(c, Chunked({"aaaa", "bbbb", "cccc"}), "chunked");
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(ReadAt(*r, 5, 2).bytes, "bb");
  EXPECT_EQ(src_.BlobRequests(), 2);
  EXPECT_EQ(ReadAt(*r, 4, 4).bytes, "bbbb");
  EXPECT_EQ(src_.BlobRequests(), 2);
  // The chunk's file stays open between reads: removed meanwhile (an
  // eviction), it is still read without a fetch.
  ASSERT_EQ(unlink(PartsOf(*c).blobs->BlobPath(base::Sha256Hex("bbbb")).c_str()), 0);
  EXPECT_EQ(ReadAt(*r, 6, 2).bytes, "bb");
  EXPECT_EQ(src_.BlobRequests(), 2);
  EXPECT_TRUE(r->Close().has_value());
}

// The chunk files that readers keep open between reads count against one
// budget across all readers: a reader without a free slot reads correctly
// and keeps nothing, and a closed reader gives its slots back.
TEST_F(ContentReaderTest, KeptChunkFilesStayWithinOneBudget) {
  Cache* c = Open();
  ASSERT_NE(c, nullptr);
  auto m = LoadManifest(*PartsOf(*c).blobs, ctx_, Chunked({"aaaa", "bbbb", "cccc"}));
  ASSERT_TRUE(m.has_value());
  ChunkFdBudget budget(2);
  BlobStore* blobs = PartsOf(*c).blobs.get();
  ChunkedReader a(blobs, &PartsOf(*c).fetches, m->chunks, &budget);
  ChunkedReader b(blobs, &PartsOf(*c).fetches, m->chunks, &budget);
  EXPECT_EQ(ReadAt(a, 0, 12).bytes, "aaaabbbbcccc");
  EXPECT_EQ(budget.used(), 2u);  // a keeps two of its three chunks
  EXPECT_EQ(ReadAt(b, 0, 12).bytes, "aaaabbbbcccc");
  EXPECT_EQ(ReadAt(b, 3, 6).bytes, "abbbbc");
  EXPECT_EQ(budget.used(), 2u);  // b keeps none
  EXPECT_TRUE(a.Close().has_value());
  EXPECT_EQ(budget.used(), 0u);
  EXPECT_EQ(ReadAt(b, 8, 4).bytes, "cccc");
  EXPECT_EQ(budget.used(), 1u);
  EXPECT_TRUE(b.Close().has_value());
  EXPECT_EQ(budget.used(), 0u);
}

TEST_F(ContentReaderTest, ChunkedReadFailures) {
  Cache* c = Open();
  ASSERT_NE(c, nullptr);
  auto r = OpenContent(c, Chunked({"abcd", "efgh", "ijkl"}, {1}), "chunked");
  ASSERT_NE(r, nullptr);
  // The bytes before the missing chunk come back with the failure: a short
  // count alone would read as the end of the content.
  Read got = ReadAt(*r, 2, 5);
  EXPECT_EQ(got.bytes, "cd");
  EXPECT_EQ(got.err, "fake: no such blob");
  got = ReadAt(*r, 4, 4);
  EXPECT_EQ(got.bytes, "");
  EXPECT_EQ(got.err, "fake: no such blob");
  EXPECT_EQ(ReadAt(*r, 8, 4).bytes, "ijkl");

  // A local chunk file shorter than its manifest entry never shifts the
  // following chunks' bytes to wrong offsets. (With its size on record the
  // short file would be fetched again; here it has none, like a file
  // adopted from elsewhere.)
  auto whole = OpenContent(c, Chunked({"mnop", "qrst"}), "chunked");
  ASSERT_NE(whole, nullptr);
  ASSERT_EQ(ReadAt(*whole, 0, 8).bytes, "mnopqrst");
  ASSERT_EQ(truncate(PartsOf(*c).blobs->BlobPath(base::Sha256Hex("mnop")).c_str(), 2), 0);
  Exec(c, "DELETE FROM blobs WHERE oid='" + base::Sha256Hex("mnop") + "'");
  got = ReadAt(*whole, 0, 8);
  EXPECT_EQ(got.bytes, "mn");
  EXPECT_EQ(got.err, "chunkedReader: chunk " + base::Sha256Hex("mnop") +
                         " is shorter than its manifest entry");
}

TEST_F(ContentReaderTest, OpenChunkedWithBadManifest) {
  Cache* c = Open();
  ASSERT_NE(c, nullptr);
  const std::string id = src_.PutContent("not a manifest at all, but long enough");
  auto r = c->OpenContent(ctx_, id, "chunked");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "chunk: bad manifest magic");
  auto missing = c->OpenContent(ctx_, std::string(64, 'c'), "chunked");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "fake: no such blob");
}

TEST_F(ContentReaderTest, PlainReads) {
  Cache* c = Open();
  ASSERT_NE(c, nullptr);
  const std::string bytes = "plain content of a file";
  const std::string id = src_.PutContent(bytes);
  const std::string manifest = Chunked({"abcd"});
  const int64_t n = static_cast<int64_t>(bytes.size());
  // Any encoding but "chunked" reads the id as one blob, whatever it holds.
  for (const std::string enc : {"", "zstd", "Chunked"}) {
    SCOPED_TRACE(enc);
    auto r = OpenContent(c, id, enc);
    ASSERT_NE(r, nullptr);
    Read all = ReadAt(*r, 0, bytes.size());
    EXPECT_EQ(all.bytes, bytes);
    EXPECT_EQ(all.err, "");
    Read tail = ReadAt(*r, n - 2, 5);
    EXPECT_EQ(tail.bytes, bytes.substr(bytes.size() - 2));
    EXPECT_EQ(tail.err, "EOF");
    EXPECT_EQ(ReadAt(*r, n, 5).err, "EOF");
    EXPECT_EQ(ReadAt(*r, -1, 5).err, "cache: negative offset");
    EXPECT_TRUE(r->Close().has_value());

    auto m = OpenContent(c, manifest, enc);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(ReadAt(*m, 0, 4).bytes, "QVMF");
  }
}

TEST_F(ContentReaderTest, CopyContent) {
  Cache* c = Open();
  ASSERT_NE(c, nullptr);
  const std::string manifest = Chunked({"abcd", "", "efghij", "abcd"});
  std::string out;
  base::StringWriter w(&out);
  ASSERT_TRUE(CopyContent(*PartsOf(*c).blobs, ctx_, w, manifest, "chunked").has_value());
  EXPECT_EQ(out, "abcdefghijabcd");

  const std::string plain = src_.PutContent("one blob");
  out.clear();
  ASSERT_TRUE(CopyContent(*PartsOf(*c).blobs, ctx_, w, plain, "").has_value());
  EXPECT_EQ(out, "one blob");

  const std::string broken = Chunked({"abcd", "efgh"}, {1});
  auto st = CopyContent(*PartsOf(*c).blobs, ctx_, w, broken, "chunked");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "fake: no such blob");
}

// Several threads read one chunked reader at once, fetching its chunks as
// they go.
TEST_F(ContentReaderTest, ConcurrentReadsOfOneReader) {
  Cache* c = Open();
  ASSERT_NE(c, nullptr);
  std::vector<std::string> pieces;
  std::string whole;
  for (int i = 0; i < 16; i++) {
    pieces.push_back(std::string(100 + i, static_cast<char>('a' + i)));
    whole += pieces.back();
  }
  auto r = OpenContent(c, Chunked(pieces), "chunked");
  ASSERT_NE(r, nullptr);
  std::vector<std::thread> threads;
  std::atomic<int> bad{0};
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([&, t] {
      for (int64_t off = t * 37; off < static_cast<int64_t>(whole.size()); off += 211) {
        Read got = ReadAt(*r, off, 150);
        size_t want = std::min<size_t>(150, whole.size() - off);
        if (got.bytes != whole.substr(off, want)) bad++;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(bad.load(), 0);
}

// A chunk read waiting on an unanswering service ends as soon as the
// cache's fetches are cancelled, not at its own time limit; later reads of
// missing chunks fail at once.
TEST_F(ContentReaderTest, CancelFetchesEndsConcurrentChunkRead) {
  Cache* c = Open();
  ASSERT_NE(c, nullptr);
  auto r = OpenContent(c, Chunked({"abcd", "efgh"}), "chunked");
  ASSERT_NE(r, nullptr);
  src_.HoldReads(true);
  std::promise<Read> done;
  std::future<Read> result = done.get_future();
  std::thread reader([&] { done.set_value(ReadAt(*r, 0, 8)); });
  ASSERT_TRUE(src_.WaitHeld(1));
  c->CancelFetches();
  const bool ended = result.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  src_.HoldReads(false);  // frees the reader when the cancel did not
  reader.join();
  ASSERT_TRUE(ended) << "the read outlived the cancel";
  Read got = result.get();
  EXPECT_EQ(got.bytes, "");
  EXPECT_EQ(got.err, "context canceled");

  src_.HoldReads(true);
  EXPECT_EQ(ReadAt(*r, 4, 4).err, "context canceled");
  src_.HoldReads(false);
}

// Readahead of chunked files: chunks larger than the one-request size, so
// that every chunk fetch is one ReadBlob call and can be told apart.
class ReadaheadTest : public ContentReaderTest {
 public:
  static constexpr size_t kChunk = 300 * 1024;
  static constexpr size_t kChunks = 32;

  void SetUp() override {
    ContentReaderTest::SetUp();
    for (size_t i = 0; i < kChunks; i++) {
      pieces_.push_back(std::string(kChunk, static_cast<char>('A' + i)));
      ids_.push_back(base::Sha256Hex(pieces_.back()));
    }
  }
  Cache* OpenWithReadahead(int64_t max_blob = 0) {
    OpenOptions o = Options();
    o.readahead = true;
    o.max_blob = max_blob;
    return Open(o);
  }
  ChunkedReader* Reader(std::unique_ptr<ContentReaderAt>& r) {
    return dynamic_cast<ChunkedReader*>(r.get());
  }
  // Reads chunk `i` whole and checks its bytes.
  void ReadChunk(ContentReaderAt& r, size_t i) {
    Read got = ReadAt(r, static_cast<int64_t>(i * kChunk), kChunk);
    EXPECT_EQ(got.err, "") << "chunk " << i;
    EXPECT_TRUE(got.bytes == pieces_[i]) << "chunk " << i;
  }
  // The chunks asked for so far; fails when one was asked for twice.
  std::set<size_t> Fetched() {
    std::set<size_t> out;
    for (size_t i = 0; i < kChunks; i++) {
      int n = src_.ReadsOf(ids_[i]);
      EXPECT_LE(n, 1) << "chunk " << i << " fetched " << n << " times";
      if (n > 0) out.insert(i);
    }
    return out;
  }
  static std::set<size_t> Range(size_t from, size_t to) {
    std::set<size_t> out;
    for (size_t i = from; i < to; i++) out.insert(i);
    return out;
  }

  std::vector<std::string> pieces_;
  std::vector<std::string> ids_;
};

TEST_F(ReadaheadTest, WindowGrowsWhileSequentialAndCollapsesOnASeek) {
  Cache* c = OpenWithReadahead();
  ASSERT_NE(c, nullptr);
  auto r = OpenContent(c, Chunked(pieces_), "chunked");
  ASSERT_NE(r, nullptr);
  struct Step {
    size_t chunk;  // read whole
    size_t window;
    size_t ahead_end;
    std::set<size_t> fetched;  // by every read so far
  } steps[] = {
      {0, 1, 2, Range(0, 2)},
      {1, 2, 4, Range(0, 4)},
      {2, 4, 7, Range(0, 7)},
      {3, 8, 12, Range(0, 12)},
      // 6.3 MiB past where the run was: a seek fetches only what it reads.
      {25, 0, 0,
       [] {
         auto s = Range(0, 12);
         s.insert(25);
         return s;
       }()},
      {26, 1, 28,
       [] {
         auto s = Range(0, 12);
         s.insert({25, 26, 27});
         return s;
       }()},
      {27, 2, 30,
       [] {
         auto s = Range(0, 12);
         s.insert({25, 26, 27, 28, 29});
         return s;
       }()},
  };
  for (const Step& st : steps) {
    SCOPED_TRACE("chunk " + std::to_string(st.chunk));
    ReadChunk(*r, st.chunk);
    PartsOf(*c).chunk_ahead->WaitIdle();
    EXPECT_EQ(ChunkedReaderTestPeer::Window(*Reader(r)), st.window);
    EXPECT_EQ(ChunkedReaderTestPeer::AheadEnd(*Reader(r)), st.ahead_end);
    EXPECT_EQ(Fetched(), st.fetched);
  }
  EXPECT_TRUE(r->Close().has_value());
}

// What is fetched ahead of one reader stays within a quarter of the blob
// store's budget (here one chunk), so that it is not evicted unread.
TEST_F(ReadaheadTest, FetchesAheadStayWithinTheStoreBudget) {
  Cache* c = OpenWithReadahead(4 * kChunk);
  ASSERT_NE(c, nullptr);
  auto r = OpenContent(c, Chunked(pieces_), "chunked");
  ASSERT_NE(r, nullptr);
  for (size_t i = 0; i < 4; i++) {
    now_ += 1;  // eviction goes by access time: older chunks first
    ReadChunk(*r, i);
    PartsOf(*c).chunk_ahead->WaitIdle();
    EXPECT_EQ(ChunkedReaderTestPeer::AheadEnd(*Reader(r)), i + 2);
    EXPECT_EQ(Fetched(), Range(0, i + 2));
  }
}

// Without readahead a read fetches the chunks it touches and no more.
TEST_F(ReadaheadTest, OffFetchesOnlyWhatIsRead) {
  Cache* c = Open();
  ASSERT_NE(c, nullptr);
  auto r = OpenContent(c, Chunked(pieces_), "chunked");
  ASSERT_NE(r, nullptr);
  for (size_t i = 0; i < 3; i++) ReadChunk(*r, i);
  PartsOf(*c).chunk_ahead->WaitIdle();
  EXPECT_EQ(Fetched(), Range(0, 3));
}

// A fetch ahead that fails never fails a read: reads of other chunks go on,
// and a read that waited for the failed fetch fetches the chunk itself.
// The fetch ahead is held at a latch until the read is waiting for it.
TEST_F(ReadaheadTest, AFailedFetchAheadNeverFailsARead) {
  Cache* c = OpenWithReadahead();
  ASSERT_NE(c, nullptr);
  auto r = OpenContent(c, Chunked(pieces_), "chunked");
  ASSERT_NE(r, nullptr);
  const std::string second = ids_[2];
  const base::Error boom("fake: boom");
  std::latch ahead_inside(1), release(1);
  std::atomic<int> calls{0};
  src_.SetBlobHook([&](std::string_view op, const std::vector<std::string>& ids) {
    if (op != "ReadBlob" || ids[0] != second) return;
    if (calls.fetch_add(1) == 0) {
      ahead_inside.count_down();
      release.wait();
      src_.SetBlobError(boom);  // this fetch ahead fails
    } else {
      src_.SetBlobError(std::nullopt);  // the read's own fetch succeeds
    }
  });
  // Chunk 1 read: chunk 2 is fetched ahead, and held.
  ReadChunk(*r, 1);
  ahead_inside.wait();
  // Another read that does not need chunk 2 is not held by it.
  ReadChunk(*r, 0);
  std::thread reader([&] { ReadChunk(*r, 2); });
  ASSERT_TRUE(
      Eventually([&] { return PendingFetchesTestPeer::Waiting(*PartsOf(*c).pending) == 1; }));
  release.count_down();
  reader.join();
  PartsOf(*c).chunk_ahead->WaitIdle();
  EXPECT_EQ(calls.load(), 2);
  src_.SetBlobHook(nullptr);
  src_.SetBlobError(std::nullopt);
  ReadChunk(*r, 3);
}

// Closing the reader, or the cache, while fetches ahead wait on an
// unanswering service ends them at once and leaves nothing behind.
TEST_F(ReadaheadTest, ClosingWithFetchesAheadInFlight) {
  for (bool whole_cache : {false, true}) {
    SCOPED_TRACE(whole_cache ? "cache closes" : "reader closes");
    TearDown();
    SetUp();
    Cache* c = OpenWithReadahead();
    ASSERT_NE(c, nullptr);
    auto r = OpenContent(c, Chunked(pieces_), "chunked");
    ASSERT_NE(r, nullptr);
    ReadChunk(*r, 0);
    PartsOf(*c).chunk_ahead->WaitIdle();
    src_.HoldReads(true);
    ReadChunk(*r, 1);  // chunk 1 is here: chunks 2 and 3 are fetched ahead
    ASSERT_TRUE(src_.WaitHeld(2));
    std::future<void> closed = std::async(std::launch::async, [&] {
      if (whole_cache) {
        EXPECT_TRUE(c->Close().has_value());
      } else {
        EXPECT_TRUE(r->Close().has_value());
        PartsOf(*c).chunk_ahead->WaitIdle();
      }
    });
    const bool ended = closed.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    src_.HoldReads(false);  // frees the fetches when the close did not
    closed.wait();
    ASSERT_TRUE(ended) << "fetches ahead outlived the close";
    r.reset();
    EXPECT_FALSE(PartsOf(*c).blobs->HasBlob(ids_[2]));
    EXPECT_FALSE(PartsOf(*c).blobs->HasBlob(ids_[3]));
    EXPECT_THAT(TmpFiles(), ::testing::IsEmpty());
  }
}

}  // namespace
}  // namespace quorvel::cache
