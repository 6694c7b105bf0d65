/*
 * Pins the exact byte layout of the frames, the round trip, and the two ways a stream can be cut
 * short. Expected bytes come from the local Header helper and not from the encoder, so a mistake
 * made by encoder and decoder alike would still show.
 */
#include "api/blob_frame.h"

#include <gtest/gtest.h>

namespace quorvel::api {
namespace {

// Writes whatever length it is given, which lets the tests declare more data than they supply.
std::string Header(std::string_view id, uint64_t len) {
  std::string h(id);
  h.resize(64, '\0');
  for (int shift = 56; shift >= 0; shift -= 8)
    h.push_back(static_cast<char>((len >> shift) & 0xFF));
  return h;
}

TEST(BlobFrameTest, EncodeLaysOutFramesInOrder) {
  std::string a(64, 'a'), b(64, 'b');
  std::string s = EncodeBlobFrames({{a, "xyz"}, {b, ""}});
  ASSERT_EQ(s.size(), 72u + 3 + 72);
  EXPECT_EQ(s, Header(a, 3) + "xyz" + Header(b, 0));
  // Short ids are padded with zero bytes, long ones cut.
  EXPECT_EQ(EncodeBlobFrames({{"ab", "1"}}), Header("ab", 1) + "1");
  EXPECT_EQ(EncodeBlobFrames({{std::string(70, 'c'), ""}}), Header(std::string(64, 'c'), 0));
  EXPECT_EQ(EncodeBlobFrames({}), "");
}

TEST(BlobFrameTest, DecodeRoundTripsAndKeepsDuplicates) {
  std::string a(64, 'a');
  // The explicit size 2 is needed because a string built from a plain literal would stop at the
  // leading zero byte.
  auto frames = DecodeBlobFrames(EncodeBlobFrames({{a, "one"}, {a, std::string("\0\1", 2)}}));
  ASSERT_TRUE(frames.has_value());
  ASSERT_EQ(frames->size(), 2u);
  EXPECT_EQ((*frames)[0], (BlobFrame{a, "one"}));
  EXPECT_EQ((*frames)[1], (BlobFrame{a, std::string("\0\1", 2)}));
  auto empty = DecodeBlobFrames("");
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
}

TEST(BlobFrameTest, DecodeRejectsStreamsThatLieAboutLengths) {
  std::string good = Header("g", 1) + "x";
  struct Case {
    std::string name, stream;
    const base::Error* want;
  };
  // The huge lengths guard against overflow. With 2^64-1, adding the 72-byte header would wrap to
  // 71 and seem to fit in the 75 bytes present; the decoder compares with 75 - 72 = 3 instead. The
  // last row shows that one good frame does not rescue the stream.
  const Case cases[] = {
      {"71 bytes", std::string(71, 'z'), &ErrTruncatedFrameHeader},
      {"header then 71 bytes", good + std::string(71, 'z'), &ErrTruncatedFrameHeader},
      {"declares 10, has 9", Header("x", 10) + std::string(9, 'd'), &ErrTruncatedFrameBody},
      {"declares 2^64-1", Header("x", ~uint64_t{0}) + "abc", &ErrTruncatedFrameBody},
      {"declares 2^63", Header("x", uint64_t{1} << 63), &ErrTruncatedFrameBody},
      {"second frame short", good + Header("y", 5) + "1234", &ErrTruncatedFrameBody},
  };
  for (const Case& c : cases) {
    auto got = DecodeBlobFrames(c.stream);
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_TRUE(got.error().Is(*c.want)) << c.name << ": " << got.error().message();
  }
  EXPECT_EQ(ErrTruncatedFrameHeader.message(), "blobframe: truncated frame header");
  EXPECT_EQ(ErrTruncatedFrameBody.message(), "blobframe: truncated frame body");
}

}  // namespace
}  // namespace quorvel::api
