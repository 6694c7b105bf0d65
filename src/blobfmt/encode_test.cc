#include "blobfmt/encode.h"

#include <gtest/gtest.h>

#include "blobfmt/container.h"
#include "blobfmt/decode.h"
#include "blobfmt/test_util.h"

namespace quorvel::blobfmt {
namespace {

using testing::RandomBytes;

// The decoded form must be the input whatever MaybeEncode chose.
void ExpectRoundTrip(const std::string& in, const std::string& encoded, const std::string& name) {
  auto back = Decode(encoded);
  ASSERT_TRUE(back.has_value()) << name << ": " << back.error().message();
  EXPECT_TRUE(*back == in) << name;
}

TEST(MaybeEncodeTest, SmallInputsStayPlain) {
  for (size_t n : {0, 1, 3, 4, 15, 16}) {
    std::string in = RandomBytes(n, n);
    if (n >= 1) in[0] = 'x';  // never the magic
    EXPECT_EQ(MaybeEncode(in), in) << n;
  }
  // Sixteen zero bytes would compress, but small inputs are never tried.
  EXPECT_EQ(MaybeEncode(std::string(16, '\0')), std::string(16, '\0'));
}

TEST(MaybeEncodeTest, MagicPrefixedPlainContentIsWrapped) {
  struct Case {
    std::string name, in;
  } cases[] = {
      {"magic alone", "QVZC"},
      {"16 bytes", "QVZC" + RandomBytes(12)},
      {"incompressible", "QVZC" + RandomBytes(200 * 1024)},
      {"short container lookalike", "QVZC\x01\x02\x00\x00"},
  };
  for (const auto& c : cases) {
    std::string out = MaybeEncode(c.in);
    auto h = ParseHeader(out);
    ASSERT_TRUE(h.has_value()) << c.name;
    EXPECT_EQ(h->codec, Codec::kStored) << c.name;
    EXPECT_EQ(h->plaintext_len, c.in.size()) << c.name;
    EXPECT_EQ(out.size(), c.in.size() + kHeaderLen) << c.name;
    ExpectRoundTrip(c.in, out, c.name);
  }
  // Compressible content with the magic simply becomes a zstd container.
  std::string zeros = "QVZC" + std::string(100 * 1024, '\0');
  std::string out = MaybeEncode(zeros);
  EXPECT_EQ(ParseHeader(out)->codec, Codec::kZstd);
  ExpectRoundTrip(zeros, out, "magic and zeros");
}

TEST(MaybeEncodeTest, CompressibleInputBecomesZstdContainer) {
  std::string zeros(100 * 1024, '\0');
  std::string out = MaybeEncode(zeros);
  auto h = ParseHeader(out);
  ASSERT_TRUE(h.has_value());
  EXPECT_EQ(h->codec, Codec::kZstd);
  EXPECT_EQ(h->plaintext_len, zeros.size());
  EXPECT_LT(out.size(), 1024u);
  ExpectRoundTrip(zeros, out, "zeros");

  // Past the sampling size the whole input is still compressed.
  std::string text;
  while (text.size() < 1024 * 1024) text += "the quick brown fox jumps over the lazy dog ";
  out = MaybeEncode(text);
  EXPECT_EQ(ParseHeader(out)->codec, Codec::kZstd);
  ExpectRoundTrip(text, out, "text");
}

TEST(MaybeEncodeTest, IncompressibleSampleDecides) {
  EXPECT_EQ(MaybeEncode(RandomBytes(200 * 1024)), RandomBytes(200 * 1024));
  // 64 KiB of noise followed by zeros would compress well as a whole, but
  // from 128 KiB on the first 64 KiB decide alone.
  std::string mixed = RandomBytes(64 * 1024) + std::string(200 * 1024, '\0');
  EXPECT_EQ(MaybeEncode(mixed), mixed);
  // Below 128 KiB there is no sample and the whole input counts.
  std::string small_mixed = RandomBytes(64 * 1024) + std::string(60 * 1024, '\0');
  EXPECT_EQ(ParseHeader(MaybeEncode(small_mixed))->codec, Codec::kZstd);
}

TEST(MaybeEncodeTest, CompressionMustSaveOneThirtySecond) {
  EXPECT_EQ(MinSaving(0), 1u);
  EXPECT_EQ(MinSaving(17), 1u);
  EXPECT_EQ(MinSaving(63), 1u);
  EXPECT_EQ(MinSaving(64), 2u);
  EXPECT_EQ(MinSaving(100 * 1024), 3200u);
  // Noise with a growing run of zeros: the zstd form crosses the
  // n - MinSaving(n) line somewhere in the sweep; on each side MaybeEncode
  // must follow the rule exactly.
  const std::string noise = RandomBytes(40 * 1024, 7);
  int compressed = 0, plain = 0;
  for (size_t zeros = 0; zeros <= 4000; zeros += 40) {
    std::string in = noise + std::string(zeros, '\0');
    size_t zstd_total = CompressZstd(in).size();
    bool pays = zstd_total <= in.size() - MinSaving(in.size());
    std::string out = MaybeEncode(in);
    if (pays) {
      ++compressed;
      EXPECT_EQ(out.size(), zstd_total) << zeros;
      ExpectRoundTrip(in, out, "zeros " + std::to_string(zeros));
    } else {
      ++plain;
      EXPECT_EQ(out, in) << zeros;
    }
  }
  EXPECT_GT(compressed, 0);
  EXPECT_GT(plain, 0);
}

TEST(MaybeEncodeTest, ContainerForSaysWhenThePlainBytesGo) {
  const std::string inputs[] = {"",
                                "short",
                                "QVZC",
                                RandomBytes(200 * 1024),
                                std::string(100 * 1024, 'a'),
                                "QVZC" + RandomBytes(1000)};
  for (const std::string& in : inputs) {
    std::optional<std::string> c = ContainerFor(in);
    std::string sent = MaybeEncode(in);
    if (c) {
      EXPECT_EQ(*c, sent) << in.size();
      EXPECT_TRUE(ParseHeader(*c).has_value()) << in.size();
    } else {
      EXPECT_EQ(sent, in) << in.size();
      EXPECT_FALSE(HasMagic(in)) << in.size();
    }
  }
}

TEST(MaybeEncodeTest, HelpersLayOutTheContainer) {
  std::string wrapped = IdentityWrap("abc");
  EXPECT_EQ(wrapped, std::string("QVZC\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x03"
                                 "abc",
                                 19));
  std::string z = CompressZstd("hello hello hello hello");
  ASSERT_GT(z.size(), kHeaderLen);
  EXPECT_EQ(z.substr(0, kHeaderLen), std::string(kHeaderLen, '\0'));
  PutHeader(z.data(), Codec::kZstd, 23);
  ExpectRoundTrip("hello hello hello hello", z, "CompressZstd");
}

}  // namespace
}  // namespace quorvel::blobfmt
