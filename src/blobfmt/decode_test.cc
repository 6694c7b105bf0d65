/*
 * Checks that Decode and DecodeVerify return either the exact plaintext or the exact error
 * message. Compressed payloads are put behind a header whose codec and length the test picks, and
 * the failure cases cut them, extend them or declare a wrong length. The last test runs encoding
 * and decoding on several threads, since the calls share codec pools.
 */
#include "blobfmt/decode.h"

#include <gtest/gtest.h>
#include <zstd.h>

#include <atomic>
#include <thread>
#include <vector>

#include "base/sha256.h"
#include "blobfmt/encode.h"
#include "blobfmt/test_util.h"

namespace quorvel::blobfmt {
namespace {

using testing::Container;
using testing::DeflateRaw;
using testing::RandomBytes;

// CompressZstd leaves kHeaderLen bytes of header room before the frame; dropping them gives a bare
// frame that can be joined to another or put behind any header.
std::string ZstdFrame(std::string_view in) {
  std::string z = CompressZstd(in);
  return z.substr(kHeaderLen);
}

// The numbered lines repeat enough to compress well. The last line is cut so that the result has
// exactly n bytes.
std::string Text(size_t n) {
  std::string s;
  for (int i = 0; s.size() < n; ++i) s += "line " + std::to_string(i) + " of some text\n";
  s.resize(n);
  return s;
}

TEST(DecodeTest, PlainContentComesBackUnchanged) {
  // The 15-byte input has the magic and a valid version and codec but is one byte short of a
  // header, so it counts as plain content.
  for (std::string in :
       {std::string(), std::string("hello"), std::string("QVZC"),
        std::string("QVZC\x01\x02\x00\x00\x00\x00\x00\x00\x00\x00\x01", 15), RandomBytes(1000)}) {
    auto out = Decode(in);
    ASSERT_TRUE(out.has_value()) << out.error().message();
    EXPECT_EQ(*out, in);
  }
}

TEST(DecodeTest, DecodesEachCodec) {
  const std::string text = Text(300 * 1024);
  // The first frame records only its own 1000 bytes, so InitialSize starts the buffer there and
  // DecodeAll must grow it: 1000, 65536, 131072, 262144, then 307201, which is the declared 307200
  // plus one.
  std::string two_frames = ZstdFrame(text.substr(0, 1000)) + ZstdFrame(text.substr(1000));
  // A frame without a recorded content size (as streaming encoders write).
  std::string unsized(ZSTD_compressBound(text.size()), '\0');
  {
    ZSTD_CCtx* c = ZSTD_createCCtx();
    ZSTD_CCtx_setParameter(c, ZSTD_c_contentSizeFlag, 0);
    ZSTD_outBuffer ob{unsized.data(), unsized.size(), 0};
    ZSTD_inBuffer ib{text.data(), text.size(), 0};
    // With ZSTD_compressBound room, one ZSTD_e_end call writes the whole frame and ob.pos is its
    // length. As no size is recorded, InitialSize cannot lower its cap from the frame.
    ZSTD_compressStream2(c, &ob, &ib, ZSTD_e_end);
    unsized.resize(ob.pos);
    ZSTD_freeCCtx(c);
  }
  struct Case {
    std::string name, in;
  } cases[] = {
      {"stored", Container(Codec::kStored, text.size(), text)},
      {"deflate", Container(Codec::kDeflate, text.size(), DeflateRaw(text))},
      {"deflate with bytes after the final block",
       Container(Codec::kDeflate, text.size(), DeflateRaw(text) + "trailing")},
      {"zstd", Container(Codec::kZstd, text.size(), ZstdFrame(text))},
      {"zstd two frames", Container(Codec::kZstd, text.size(), two_frames)},
      {"zstd without content size", Container(Codec::kZstd, text.size(), unsized)},
      {"MaybeEncode", MaybeEncode(text)},
  };
  for (const auto& c : cases) {
    auto out = Decode(c.in);
    ASSERT_TRUE(out.has_value()) << c.name << ": " << out.error().message();
    EXPECT_TRUE(*out == text) << c.name;
  }
  // Empty plaintext still needs a complete stream for the two compressed codecs. The buffer starts
  // at size 0, so DecodeAll goes straight to its one-byte probe, gets nothing and stops.
  for (Codec codec : {Codec::kStored, Codec::kDeflate, Codec::kZstd}) {
    std::string payload = codec == Codec::kStored    ? ""
                          : codec == Codec::kDeflate ? DeflateRaw("")
                                                     : ZstdFrame("");
    auto out = Decode(Container(codec, 0, payload));
    ASSERT_TRUE(out.has_value()) << static_cast<int>(codec) << ": " << out.error().message();
    EXPECT_EQ(*out, "");
  }
}

TEST(DecodeTest, Failures) {
  const std::string text = Text(100 * 1024);
  const std::string deflated = DeflateRaw(text);
  const std::string zstd = ZstdFrame(text);
  const size_t n = text.size();
  std::string bad_block_type = "\x07";  // final block of the reserved type 3
  // Output is limited to the declared length plus one, so a decoded length in a message may be
  // that limit and not the full size. The garbage case declares exactly 1 GiB, which is still
  // allowed, but its 16 payload bytes cap the first buffer at 16 * 32768 = 524288. Junk after a
  // zstd frame is an error because it is read as the next frame, while bytes after the final
  // DEFLATE block are ignored.
  struct Case {
    std::string name, in, want;
  } cases[] = {
      {"header error", Container(Codec::kZstd, n, zstd).replace(4, 1, "\x02"),
       "blobfmt: unsupported container version 2"},
      // The payload is not looked at: a lying header fails before decoding.
      {"over the limit", Container(Codec::kZstd, (uint64_t{1} << 30) + 1, zstd),
       "blobfmt: declared plaintext length 1073741825 exceeds limit"},
      {"stored too short", Container(Codec::kStored, 5, "abcd"),
       "blobfmt: plaintext length mismatch (header 5, decoded 4)"},
      {"stored too long", Container(Codec::kStored, 3, "abcd"),
       "blobfmt: plaintext length mismatch (header 3, decoded 4)"},
      {"deflate one byte more than declared", Container(Codec::kDeflate, n - 1, deflated),
       fmt::format("blobfmt: plaintext length mismatch (header {}, decoded {})", n - 1, n)},
      // Inflating stops one byte past the declared length.
      {"deflate far more than declared", Container(Codec::kDeflate, 10, deflated),
       "blobfmt: plaintext length mismatch (header 10, decoded 11)"},
      {"deflate less than declared", Container(Codec::kDeflate, n + 1, deflated),
       fmt::format("blobfmt: plaintext length mismatch (header {}, decoded {})", n + 1, n)},
      {"deflate truncated", Container(Codec::kDeflate, n, deflated.substr(0, deflated.size() / 2)),
       "blobfmt: deflate payload: unexpected EOF"},
      {"deflate empty payload", Container(Codec::kDeflate, 0, ""),
       "blobfmt: deflate payload: unexpected EOF"},
      {"deflate bad block", Container(Codec::kDeflate, 1, bad_block_type),
       "blobfmt: deflate payload: invalid block type"},
      {"zstd more than declared", Container(Codec::kZstd, 10, zstd),
       "blobfmt: plaintext length mismatch (header 10, decoded 11)"},
      {"zstd less than declared", Container(Codec::kZstd, n + 5, zstd),
       fmt::format("blobfmt: plaintext length mismatch (header {}, decoded {})", n + 5, n)},
      {"zstd truncated", Container(Codec::kZstd, n, zstd.substr(0, zstd.size() - 3)),
       "blobfmt: zstd payload: unexpected end of input"},
      {"zstd garbage", Container(Codec::kZstd, 1 << 30, "not a zstd frame"),
       "blobfmt: zstd payload: unknown frame descriptor"},
      {"zstd garbage after a frame", Container(Codec::kZstd, n, zstd + "junk"),
       "blobfmt: zstd payload: unknown frame descriptor"},
  };
  for (const auto& c : cases) {
    auto out = Decode(c.in);
    ASSERT_FALSE(out.has_value()) << c.name;
    EXPECT_EQ(out.error().message(), c.want) << c.name;
  }
}

TEST(DecodeVerifyTest, ChecksTheObjectId) {
  const std::string text = Text(50 * 1024);
  const std::string oid = base::Sha256Hex(text);
  const std::string encoded = MaybeEncode(text);
  // If the text had stayed plain, the two checks below would test the same path.
  ASSERT_NE(encoded, text);

  EXPECT_EQ(DecodeVerify(encoded, oid).value(), text);
  EXPECT_EQ(DecodeVerify(text, oid).value(), text);

  // An object whose own bytes form a container is returned as it is.
  const std::string wrapped = IdentityWrap("inner");
  EXPECT_EQ(DecodeVerify(wrapped, base::Sha256Hex(wrapped)).value(), wrapped);
  // Decode rejects the 2^40 length, but ParseHeader does not check the limit, so the header counts
  // as valid and the matching hash returns the bytes as they are.
  const std::string huge = Container(Codec::kZstd, uint64_t{1} << 40, "x");
  EXPECT_EQ(DecodeVerify(huge, base::Sha256Hex(huge)).value(), huge);

  std::string upper = oid;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string other = base::Sha256Hex("other");
  // With an invalid header the stored-as-is fallback cannot apply, so the decode error is reported
  // with the blob id in front.
  const std::string bad_version = std::string(encoded).replace(4, 1, "\x02");
  struct Case {
    std::string name, in, oid, want;
  } cases[] = {
      {"upper-case oid", encoded, upper,
       "blobfmt: blob " + upper + " failed integrity check after decode"},
      {"wrong oid", encoded, other,
       "blobfmt: blob " + other + " failed integrity check after decode"},
      {"plain with wrong oid", text, other,
       "blobfmt: blob " + other + " failed integrity check after decode"},
      {"undecodable", bad_version, oid,
       "blobfmt: blob " + oid + ": blobfmt: unsupported container version 2"},
  };
  for (const auto& c : cases) {
    auto out = DecodeVerify(c.in, c.oid);
    ASSERT_FALSE(out.has_value()) << c.name;
    EXPECT_EQ(out.error().message(), c.want) << c.name;
  }
}

}  // namespace
}  // namespace quorvel::blobfmt

namespace quorvel::blobfmt {
namespace {

// Encoders and decoders come from shared pools; calls from many threads at
// once must each get their own context.
TEST(CodecPoolTest, ConcurrentEncodeAndDecode) {
  constexpr int kThreads = 4;
  std::vector<std::string> inputs;
  for (int t = 0; t < kThreads; ++t) {
    // Each input has its own length and last digit, so output from another thread's data cannot
    // compare equal.
    inputs.push_back(Text(40 * 1024 + t * 1000) + std::to_string(t));
  }
  std::vector<std::string> deflated;
  for (const auto& in : inputs)
    deflated.push_back(Container(Codec::kDeflate, in.size(), DeflateRaw(in)));
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        // In the same round the threads use different inputs, and over the rounds each thread
        // visits all four: thread 3 in round 2 takes input 5 % 4 = 1.
        const std::string& in = inputs[(t + i) % kThreads];
        auto back = Decode(MaybeEncode(in));
        auto inflated = Decode(deflated[(t + i) % kThreads]);
        if (!back || *back != in || !inflated || *inflated != in) failures++;
      }
    });
  }
  // The threads hold references to the locals above, so they must end before these go away and
  // before the count is read.
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace quorvel::blobfmt
