/*
 * Pins down ParseHeader and PutHeader: which fault is reported when a header has one or several,
 * and how codec and length are laid out. The rejection cases start from one valid container,
 * shorten it or change single bytes, and compare the exact message. The other test parses a header
 * for each codec, then compares PutHeader's output byte for byte and parses it back.
 */
#include "blobfmt/container.h"

#include <gtest/gtest.h>

#include "blobfmt/test_util.h"

namespace quorvel::blobfmt {
namespace {

using testing::Container;

// Takes the string by value, so the shared container stays intact for the next case; i must lie
// inside it.
std::string WithByte(std::string s, size_t i, char v) {
  s[i] = v;
  return s;
}

TEST(ParseHeaderTest, ChecksInOrder) {
  const std::string good = Container(Codec::kZstd, 0x0102030405060708, "payload");
  struct Case {
    std::string name, in, want_err;
  } cases[] = {
      {"empty", "", "blobfmt: not a QVZC container"},
      {"15 bytes with magic", good.substr(0, 15), "blobfmt: not a QVZC container"},
      {"other magic", WithByte(good, 3, 'D'), "blobfmt: not a QVZC container"},
      {"version 2", WithByte(good, 4, 2), "blobfmt: unsupported container version 2"},
      {"version 0 and codec 3", WithByte(WithByte(good, 4, 0), 5, 3),
       "blobfmt: unsupported container version 0"},
      {"codec 3", WithByte(good, 5, 3), "blobfmt: unknown codec 3"},
      {"codec 255 and reserved", WithByte(WithByte(good, 5, '\xff'), 6, 1),
       "blobfmt: unknown codec 255"},
      {"reserved byte 6", WithByte(good, 6, 1), "blobfmt: nonzero reserved bytes"},
      {"reserved byte 7", WithByte(good, 7, 1), "blobfmt: nonzero reserved bytes"},
  };
  for (const auto& c : cases) {
    auto h = ParseHeader(c.in);
    ASSERT_FALSE(h.has_value()) << c.name;
    EXPECT_EQ(h.error().message(), c.want_err) << c.name;
  }
  EXPECT_TRUE(ParseHeader("").error().Is(ErrNotContainer));
  // A bad version must stay distinct from ErrNotContainer, because Decode passes input with that
  // error through as plain content.
  EXPECT_FALSE(ParseHeader(WithByte(good, 4, 2)).error().Is(ErrNotContainer));
}

TEST(ParseHeaderTest, ReadsCodecAndBigEndianLength) {
  for (Codec codec : {Codec::kStored, Codec::kDeflate, Codec::kZstd}) {
    // Only the first 16 bytes matter: the payload is never looked at.
    auto h = ParseHeader(Container(codec, 0x0102030405060708, "\xff\xff not a payload"));
    ASSERT_TRUE(h.has_value()) << h.error().message();
    EXPECT_EQ(h->codec, codec);
    EXPECT_EQ(h->plaintext_len, 0x0102030405060708u);
  }
  std::string exact(16, '\0');
  PutHeader(exact.data(), Codec::kDeflate, ~uint64_t{0});
  EXPECT_EQ(exact, std::string("QVZC\x01\x01\x00\x00\xff\xff\xff\xff\xff\xff\xff\xff", 16));
  // The largest 64-bit length parses although it exceeds kMaxPlaintextLen; Decode applies that
  // limit.
  EXPECT_EQ(ParseHeader(exact)->plaintext_len, ~uint64_t{0});
}

}  // namespace
}  // namespace quorvel::blobfmt
