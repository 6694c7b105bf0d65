/*
 * Checks the manifest's byte form against literal bytes and the decoder against damaged copies of
 * one valid sample. The bad inputs are mostly single edits at computed offsets, and the exact
 * error text shows which check refused them. Inputs with two faults show which check comes first.
 */
#include "chunk/manifest.h"

#include <gtest/gtest.h>

#include "base/encoding.h"
#include "base/sha256.h"

namespace quorvel::chunk {
namespace {

// Four chunks with repeated ids, so the encoding is 20 + 4 * 40 = 180 bytes and the size is
// 4794311, or hex 4927C7, as the round-trip test spells out.
Manifest Sample() {
  Manifest m;
  std::string a = base::Sha256Hex("a"), b = base::Sha256Hex("b");
  m.chunks = {{a, 300000}, {b, 4194304}, {a, 300000}, {b, 7}};
  m.size = 300000 + 4194304 + 300000 + 7;
  return m;
}

void PutBE(std::string& s, size_t at, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) s[at + i] = static_cast<char>(v >> (8 * (bytes - 1 - i)));
}

TEST(ManifestTest, RoundTrip) {
  for (const Manifest& m : {Manifest{}, Sample()}) {
    std::string bytes = m.Encode();
    EXPECT_EQ(bytes.size(), 20 + 40 * m.chunks.size());
    EXPECT_TRUE(LooksLikeManifest(bytes));
    auto back = DecodeManifest(bytes);
    ASSERT_TRUE(back.has_value()) << back.error().message();
    EXPECT_EQ(*back, m);
  }
  std::string bytes = Sample().Encode();
  EXPECT_EQ(
      bytes.substr(0, 20),
      std::string("QVMF\x01\x00\x00\x00\x00\x00\x00\x00\x00\x49\x27\xc7\x00\x00\x00\x04", 20));
  // The first entry starts right after the header: its hash fills bytes 20 to 51 and its length,
  // 300000 or hex 493E0, bytes 52 to 59.
  EXPECT_EQ(bytes.substr(20, 32), *base::HexDecode(base::Sha256Hex("a")));
  EXPECT_EQ(bytes.substr(52, 8), std::string("\x00\x00\x00\x00\x00\x04\x93\xe0", 8));
  // The reserved bytes are not checked.
  bytes[5] = 'x';
  EXPECT_TRUE(DecodeManifest(bytes).has_value());
}

TEST(ManifestTest, DecodeChecksInOrder) {
  const std::string good = Sample().Encode();
  auto with = [&](auto edit) {
    std::string s = good;
    edit(s);
    return s;
  };
  struct Case {
    std::string name, in, want;
  } cases[] = {
      {"19 bytes", good.substr(0, 19), "chunk: manifest too short"},
      {"bad magic and version", with([](std::string& s) { s[0] = 'X', s[4] = 2; }),
       "chunk: bad manifest magic"},
      {"version 2", with([](std::string& s) { s[4] = 2; }),
       "chunk: unsupported manifest version 2"},
      // The count is checked before the length.
      {"count over the maximum", with([](std::string& s) { PutBE(s, 16, 8388609, 4); }),
       "chunk: manifest chunk count 8388609 exceeds max"},
      {"count at the maximum", with([](std::string& s) { PutBE(s, 16, 8388608, 4); }),
       "chunk: manifest length 180 != expected 335544340"},
      {"truncated by one byte", good.substr(0, good.size() - 1),
       "chunk: manifest length 179 != expected 180"},
      {"one byte more", good + "x", "chunk: manifest length 181 != expected 180"},
      {"size changed", with([](std::string& s) { PutBE(s, 8, 4794312, 8); }),
       "chunk: manifest size 4794312 != sum of chunk lengths 4794311"},
      {"negative chunk length", with([](std::string& s) {
         // Entry 1 starts at 20 + 40 = 60 and its length 32 bytes further on; all ones read back
         // as -1.
         PutBE(s, 60 + 32, ~uint64_t{0}, 8);  // second chunk: -1
         // One more than the original 7 makes up for the -1, so the total still equals the stored
         // size and only the sign check can refuse the input.
         PutBE(s, 140 + 32, 4194304 + 8, 8);  // fourth makes the sum match
       }),
       "chunk: manifest chunk 1 has negative length -1"},
      {"lengths that wrap around", with([](std::string& s) {
         PutBE(s, 8, 0, 8);
         // Four lengths of 2^62 add up to 2^64, which is 0 in 64 bits and would match the stored
         // size of 0; the 128-bit sum tells them apart.
         for (int i = 0; i < 4; ++i) PutBE(s, 20 + 40 * i + 32, uint64_t{1} << 62, 8);
       }),
       "chunk: manifest size 0 != sum of chunk lengths 18446744073709551616"},
  };
  for (const auto& c : cases) {
    auto m = DecodeManifest(c.in);
    ASSERT_FALSE(m.has_value()) << c.name;
    EXPECT_EQ(m.error().message(), c.want) << c.name;
  }
}

TEST(ManifestTest, LooksLikeManifest) {
  const std::string empty = Manifest{}.Encode();
  EXPECT_TRUE(LooksLikeManifest(empty));
  // Only the header is looked at, so trailing bytes that DecodeManifest would refuse do not matter
  // here.
  EXPECT_TRUE(LooksLikeManifest(empty + "anything"));
  EXPECT_FALSE(LooksLikeManifest(empty.substr(0, 19)));
  EXPECT_FALSE(LooksLikeManifest("QVZC" + empty.substr(4)));
  std::string v2 = empty;
  v2[4] = 2;
  EXPECT_FALSE(LooksLikeManifest(v2));
}

}  // namespace
}  // namespace quorvel::chunk
