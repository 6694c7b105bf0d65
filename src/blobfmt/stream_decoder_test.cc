/*
 * Checks stream decoding against the whole-buffer Decode, which serves as the reference for
 * results and error texts alike. Inputs are built in memory and fed through readers that return
 * short pieces or fail partway, and the output is gathered in a string. Further tests cover the
 * limit on overlong payloads, errors of the source and the sink, and PayloadReader used without
 * DecodeStream.
 */
#include "blobfmt/stream_decoder.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "blobfmt/decode.h"
#include "blobfmt/encode.h"
#include "blobfmt/test_util.h"

namespace quorvel::blobfmt {
namespace {

using testing::Container;
using testing::DeflateRaw;
using testing::RandomBytes;

// Hands out at most `step` bytes per read, to cross every codec's internal
// boundaries at odd places.
class TrickleReader : public base::Reader {
 public:
  TrickleReader(std::string_view data, size_t step) : data_(data), step_(step) {}
  base::Result<size_t> Read(std::span<char> buf) override {
    // Once data_ is used up the minimum is 0, which readers take as the end of input.
    size_t n = std::min({buf.size(), data_.size(), step_});
    std::copy_n(data_.data(), n, buf.data());
    data_.remove_prefix(n);
    return n;
  }

 private:
  // Only a view: the string behind it must outlive the reader.
  std::string_view data_;
  size_t step_;
};

std::string Text(size_t n) {
  std::string s;
  // The lines run "record 0", "record 7919", "record 15838", so the text is the same on each run;
  // the last line is cut to give exactly n bytes.
  for (int i = 0; s.size() < n; ++i) s += "record " + std::to_string(i * 7919) + "\n";
  s.resize(n);
  return s;
}

// DecodeStream agrees with Decode on what it accepts and what it yields.
TEST(DecodeStreamTest, AgreesWithDecode) {
  const std::string text = Text(700 * 1024);
  // The header is cut off so that the bare payload can be paired with other declared lengths
  // below.
  const std::string z = CompressZstd(text).substr(kHeaderLen);
  const std::string d = DeflateRaw(text);
  // No expected outcome is listed per input: Decode supplies it. The cases include bytes after the
  // end of a DEFLATE payload, two zstd payloads in a row under a doubled length, and lengths off
  // by one in both directions.
  const std::string inputs[] = {
      "",
      "short",
      RandomBytes(100 * 1024),
      MaybeEncode(text),
      MaybeEncode("QVZC"),
      Container(Codec::kDeflate, text.size(), d),
      Container(Codec::kDeflate, text.size(), d + "after the end"),
      Container(Codec::kZstd, text.size(), z + z.substr(0, 0)),
      Container(Codec::kZstd, 2 * text.size(), z + z),
      Container(Codec::kStored, 5, "hello"),
      // Failures.
      Container(Codec::kZstd, text.size() - 1, z),
      Container(Codec::kZstd, text.size() + 1, z),
      Container(Codec::kZstd, text.size(), z.substr(0, z.size() / 2)),
      Container(Codec::kDeflate, text.size(), d.substr(0, d.size() - 1)),
      Container(Codec::kDeflate, 7, d),
      Container(Codec::kStored, 6, "hello"),
      Container(Codec::kZstd, (uint64_t{1} << 30) + 1, z),
      std::string(Container(Codec::kZstd, 1, "")).replace(5, 1, "\x03"),
  };
  // The largest step leaves the read size to the caller's buffer, while a step of 7 splits even
  // the 16-byte header, into 7, 7 and 2 bytes.
  for (size_t step : {size_t{1} << 30, size_t{4096}, size_t{7}}) {
    for (size_t i = 0; i < std::size(inputs); ++i) {
      const std::string& in = inputs[i];
      if (step == 7 && in.size() > 200 * 1024) continue;  // keep the slow pass small
      auto want = Decode(in);
      TrickleReader r(in, step);
      std::string got;
      base::StringWriter w(&got);
      auto n = DecodeStream(r, w);
      // This must stop the test on a mismatch, since the code below reads the value or the error
      // of both results.
      ASSERT_EQ(n.has_value(), want.has_value())
          << "input " << i << " step " << step << ": "
          << (n ? std::string("ok") : n.error().message()) << " vs "
          << (want ? std::string("ok") : want.error().message());
      if (want) {
        EXPECT_EQ(*n, want->size()) << i;
        // Comparing inside EXPECT_TRUE keeps a failure from printing both texts in full.
        EXPECT_TRUE(got == *want) << i;
      } else {
        // Texts must match exactly, so a message reworded in one decoder has to change in the
        // other too.
        EXPECT_EQ(n.error().message(), want.error().message()) << i;
      }
    }
  }
}

TEST(DecodeStreamTest, StopsOnePastTheDeclaredLength) {
  // Unlike Decode, the stream cannot see a stored payload's size up front.
  const std::string in = Container(Codec::kStored, 3, "abcdefgh");
  TrickleReader r(in, 100);
  std::string got;
  base::StringWriter w(&got);
  auto n = DecodeStream(r, w);
  ASSERT_FALSE(n.has_value());
  // The limit is 3 + 1, so four of the eight payload bytes are decoded and the count in the
  // message is 4, not 8.
  EXPECT_EQ(n.error().message(), "blobfmt: plaintext length mismatch (header 3, decoded 4)");
}

TEST(DecodeStreamTest, PassesReaderAndWriterErrorsThrough) {
  const std::string encoded = MaybeEncode(Text(300 * 1024));
  const base::Error read_err("disk on fire");
  size_t served = 0;
  base::FuncReader failing([&](std::span<char> buf) -> base::Result<size_t> {
    // The header gets through and the failure comes later, while the payload is being read. The
    // encoded text must be longer than 1000 bytes, or the copy below would run past its end.
    if (served >= 1000) return base::Fail(read_err);
    size_t n = std::min(buf.size(), 1000 - served);
    std::copy_n(encoded.data() + served, n, buf.data());
    served += n;
    return n;
  });
  std::string sink;
  base::StringWriter w(&sink);
  auto n = DecodeStream(failing, w);
  ASSERT_FALSE(n.has_value());
  EXPECT_TRUE(n.error().Is(read_err));

  class FullWriter : public base::Writer {
   public:
    base::Status Write(std::string_view) override { return base::Fail(base::Error("disk full")); }
  } full;
  // A fresh reader over the whole container, so that the only error can come from the writer.
  base::StringReader r(encoded);
  n = DecodeStream(r, full);
  ASSERT_FALSE(n.has_value());
  EXPECT_EQ(n.error().message(), "disk full");
}

TEST(PayloadReaderTest, ReadsPlaintextAfterTheHeader) {
  const std::string text = Text(90 * 1024);
  const std::string encoded = MaybeEncode(text);
  auto h = ParseHeader(encoded);
  ASSERT_TRUE(h.has_value());
  // PayloadReader expects the header to be gone already, so the source starts at byte 16.
  TrickleReader src(std::string_view(encoded).substr(kHeaderLen), 333);
  PayloadReader plain(h->codec, src);
  std::string got;
  char buf[1000];
  for (;;) {
    auto n = plain.Read(buf);
    ASSERT_TRUE(n.has_value()) << n.error().message();
    // With a non-empty buffer, 0 can only mean the end of the payload; no length limit is applied
    // here.
    if (*n == 0) break;
    got.append(buf, *n);
  }
  EXPECT_TRUE(got == text);
}

}  // namespace
}  // namespace quorvel::blobfmt
