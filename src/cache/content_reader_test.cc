#include "cache/content_reader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <set>
#include <thread>

#include "base/sha256.h"
#include "cache/content_test_util.h"
#include "chunk/manifest.h"

namespace quorvel::cache {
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
  EXPECT_EQ(src_.ReadBlobCalls(), 1);  // only the manifest so far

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
  EXPECT_EQ(src_.ReadBlobCalls(), 2);
  EXPECT_EQ(ReadAt(*r, 4, 4).bytes, "bbbb");
  EXPECT_EQ(src_.ReadBlobCalls(), 2);
  // The chunk's file stays open between reads: removed meanwhile (an
  // eviction), it is still read without a fetch.
  ASSERT_EQ(unlink(c->parts().blobs->BlobPath(base::Sha256Hex("bbbb")).c_str()), 0);
  EXPECT_EQ(ReadAt(*r, 6, 2).bytes, "bb");
  EXPECT_EQ(src_.ReadBlobCalls(), 2);
  EXPECT_TRUE(r->Close().has_value());
}

// The chunk files that readers keep open between reads count against one
// budget across all readers: a reader without a free slot reads correctly
// and keeps nothing, and a closed reader gives its slots back.
TEST_F(ContentReaderTest, KeptChunkFilesStayWithinOneBudget) {
  Cache* c = Open();
  ASSERT_NE(c, nullptr);
  auto m = LoadManifest(*c->parts().blobs, ctx_, Chunked({"aaaa", "bbbb", "cccc"}));
  ASSERT_TRUE(m.has_value());
  ChunkFdBudget budget(2);
  BlobStore* blobs = c->parts().blobs.get();
  ChunkedReader a(blobs, &c->parts().fetches, m->chunks, &budget);
  ChunkedReader b(blobs, &c->parts().fetches, m->chunks, &budget);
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
  ASSERT_EQ(truncate(c->parts().blobs->BlobPath(base::Sha256Hex("mnop")).c_str(), 2), 0);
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
  ASSERT_TRUE(CopyContent(*c->parts().blobs, ctx_, w, manifest, "chunked").has_value());
  EXPECT_EQ(out, "abcdefghijabcd");

  const std::string plain = src_.PutContent("one blob");
  out.clear();
  ASSERT_TRUE(CopyContent(*c->parts().blobs, ctx_, w, plain, "").has_value());
  EXPECT_EQ(out, "one blob");

  const std::string broken = Chunked({"abcd", "efgh"}, {1});
  auto st = CopyContent(*c->parts().blobs, ctx_, w, broken, "chunked");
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

}  // namespace
}  // namespace quorvel::cache
