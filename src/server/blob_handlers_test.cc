/*
 * Exercises the blob routes over HTTP: uploads by signed URL or in framed batches, and downloads
 * by signed URL or batch-get. A test asks for a presigned URL as a user, then sends the bytes to
 * it without a token. What the repository holds is read back by presigning a put again, whose
 * `already` flag tells whether the object is attached. For the 1 GiB cases, containers are
 * streamed from one reused buffer and the plain bytes are never built.
 */
#include <zstd.h>

#include "blobfmt/container.h"
#include "blobfmt/decode.h"
#include "blobfmt/encode.h"
#include "server/test_fixture.h"

namespace quorvel::server {
namespace {

using nlohmann::json;

// A Zstandard container of `n` zero bytes whose last byte is `last`, built
// without ever holding the plain bytes: 1 GiB takes about 33 KB.
std::string ZeroContainer(uint64_t n, char last = 0) {
  std::string out(blobfmt::kHeaderLen, '\0');
  blobfmt::PutHeader(out.data(), blobfmt::Codec::kZstd, n);
  ZSTD_CCtx* cx = ZSTD_createCCtx();
  // The pledge must equal the bytes fed below: zstd records it in the frame and fails at the end
  // on a mismatch.
  ZSTD_CCtx_setPledgedSrcSize(cx, n);
  std::string piece(1 << 20, '\0'), buf(ZSTD_CStreamOutSize(), '\0');
  uint64_t left = n;
  // A do-while, so that n = 0 still makes one pass with take = 0 and ZSTD_e_end, which writes a
  // complete empty frame.
  do {
    size_t take = static_cast<size_t>(std::min<uint64_t>(left, piece.size()));
    left -= take;
    // The shared buffer is changed only on the final pass, so the earlier pieces stay zero. For n
    // = 1 MiB + 5 the first pass takes 1048576 and leaves 5; the second sets piece[4].
    if (left == 0 && take > 0) piece[take - 1] = last;
    ZSTD_inBuffer in{piece.data(), take, 0};
    ZSTD_EndDirective mode = left == 0 ? ZSTD_e_end : ZSTD_e_continue;
    size_t rest = 0;
    do {
      ZSTD_outBuffer o{buf.data(), buf.size(), 0};
      // With ZSTD_e_end the return value is what is still to be flushed, so the loop runs until it
      // is 0; with ZSTD_e_continue it runs until the input is used up.
      rest = ZSTD_compressStream2(cx, &o, &in, mode);
      out.append(buf.data(), o.pos);
    } while (mode == ZSTD_e_end ? rest != 0 : in.pos < in.size);
  } while (left > 0);
  ZSTD_freeCCtx(cx);
  return out;
}

// Plain counterpart of ZeroContainer: equal n and last give the same content, so its hash is the
// right id for the container.
std::string Zeros(size_t n, char last = 0) {
  std::string s(n, '\0');
  if (n > 0) s.back() = last;
  return s;
}

class BlobTest : public ServerTest {
 protected:
  Reply Presign(const std::string& op, const std::string& oid, const std::string& token = "") {
    return Post("/fs/blobs/presign", {{"op", op}, {"oid", oid}}, token);
  }
  // Sends a request to a presigned URL without any token.
  Reply Signed(const std::string& method, const std::string& url, const std::string& body = "") {
    if (method == "PUT") return Wrap(Client()->Put(url.c_str(), body, "application/octet-stream"));
    return Wrap(Client()->Get(url.c_str()));
  }
  Reply Frames(const std::string& stream, const std::string& token = "") {
    return Wrap(Client()->Post("/api/repos/alice/r/fs/blobs/batch", Auth(Tok(token)), stream,
                               "application/vnd.quorvel.blobs"));
  }
  Reply BatchGet(const std::vector<std::string>& oids) {
    return Wrap(Client()->Post("/api/repos/alice/r/fs/blobs/batch-get", Auth(alice_),
                               json{{"oids", oids}}.dump(), "application/json"));
  }
};

TEST_F(BlobTest, PresignedPutAndGet) {
  std::string content(100000, 'z');
  std::string oid = base::Sha256Hex(content);
  Reply p = Presign("put", oid);
  ASSERT_EQ(p.status, 200) << p.raw;
  EXPECT_EQ(p.body["already"], false);
  std::string url = p.body["presigned"]["url"];
  EXPECT_EQ(p.body["presigned"]["method"], "PUT");

  // Wrong bytes are refused and nothing is stored.
  Reply wrong = Signed("PUT", url, "not the content");
  EXPECT_EQ(wrong.status, 400);
  EXPECT_EQ(wrong.code(), "EINVAL");
  // The container form of the right bytes is accepted.
  ASSERT_EQ(Signed("PUT", url, blobfmt::MaybeEncode(content)).status, 200);
  // The same URL served the refused and the accepted PUT, so a failed try does not use it up.
  EXPECT_EQ(Presign("put", oid).body["already"], true);

  Reply g = Presign("get", oid);
  ASSERT_EQ(g.status, 200);
  Reply got = Signed("GET", g.body["url"]);
  ASSERT_EQ(got.status, 200);
  EXPECT_EQ(got.raw, content);

  EXPECT_EQ(Presign("get", base::Sha256Hex("absent")).status, 404);
  EXPECT_EQ(Presign("get", "ABC").code(), "EINVAL");
  EXPECT_EQ(Presign("put", base::Sha256Hex("x"), bob_).status, 403);  // read-only caller
  EXPECT_EQ(Presign("get", oid, bob_).status, 200);
}

TEST_F(BlobTest, SignedUrlsAreCheckedAndExpire) {
  std::string oid = base::Sha256Hex("data");
  std::string url = Presign("put", oid).body["presigned"]["url"];
  auto tamper = [&](const std::string& from, const std::string& to) {
    std::string u = url;
    auto at = u.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return u.replace(at, from.size(), to);
  };
  std::string other = base::Sha256Hex("other");
  struct Case {
    const char* name;
    std::string url;
  };
  // Putting a 9 before the digits makes the expiry later: exp=1700 would become exp=91700.
  std::vector<Case> cases = {
      {"other object", tamper(oid, other)},
      {"other operation", tamper("op=put", "op=get")},
      {"later expiry", tamper("exp=", "exp=9")},
      {"other repository", tamper("repo=1", "repo=2")},
      {"no signature", url.substr(0, url.find("&sig="))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The op=get case goes out as a GET to agree with its own URL, so that the altered op is what
    // gets refused and not the method.
    Reply r = Signed(c.name == std::string("other operation") ? "GET" : "PUT", c.url, "data");
    EXPECT_EQ(r.status, 403);
  }
  // The numbers are read strictly: no sign, nothing after the digits. The
  // signature covers the numbers, so a lax reading would accept these.
  for (auto [from, to] : std::vector<std::pair<std::string, std::string>>{
           {"exp=", "exp=+"}, {"&sig=", "x&sig="}, {"repo=1", "repo=+1"}, {"repo=1", "repo=1z"}}) {
    SCOPED_TRACE(to);
    EXPECT_EQ(Signed("PUT", tamper(from, to), "data").status, 403);
  }
  Advance(901);
  EXPECT_EQ(Signed("PUT", url, "data").status, 403);
  std::string fresh = Presign("put", oid).body["presigned"]["url"];
  EXPECT_EQ(Signed("PUT", fresh, "data").status, 200);
}

TEST_F(BlobTest, PresignBatch) {
  std::string held = PutBlob("held");
  std::string missing = base::Sha256Hex("missing");
  // One held id, one unknown id without a size and one malformed id: the batch answers 200 and
  // each item gets its own result, in request order.
  Reply r =
      Post("/fs/blobs/presign-batch",
           {{"op", "put"},
            {"items",
             json::array({{{"oid", held}, {"size", 4}}, {{"oid", missing}}, {{"oid", "bad"}}})}});
  ASSERT_EQ(r.status, 200) << r.raw;
  auto& res = r.body["results"];
  ASSERT_EQ(res.size(), 3u);
  EXPECT_EQ(res[0]["oid"], held);
  EXPECT_EQ(res[0]["already"], true);
  EXPECT_EQ(res[1]["already"], false);
  EXPECT_FALSE(res[1]["presigned"]["url"].get<std::string>().empty());
  EXPECT_NE(res[2]["error"], "");
  EXPECT_EQ(Signed("PUT", res[1]["presigned"]["url"], "missing").status, 200);
}

TEST_F(BlobTest, FramedUploadVerifiesEveryFrame) {
  std::string a = "alpha", b = std::string(5000, 'b');
  std::string oa = base::Sha256Hex(a), ob = base::Sha256Hex(b);
  // A bad second frame stores nothing, not even the good first one.
  Reply bad = Frames(api::EncodeBlobFrames({{oa, a}, {ob, "corrupt"}}));
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(Presign("put", oa).body["already"], false);
  Reply truncated = Frames(api::EncodeBlobFrames({{oa, a}}).substr(0, 70));
  EXPECT_EQ(truncated.code(), "EINVAL");

  Reply ok = Frames(api::EncodeBlobFrames({{oa, a}, {ob, blobfmt::MaybeEncode(b)}}));
  ASSERT_EQ(ok.status, 200) << ok.raw;
  EXPECT_EQ(ok.body["stored"], json::array({oa, ob}));
  Reply again = Frames(api::EncodeBlobFrames({{oa, a}}));
  EXPECT_EQ(again.body["skipped"], json::array({oa}));
  EXPECT_EQ(Frames(api::EncodeBlobFrames({{oa, a}}), bob_).status, 403);
}

// Containers are decoded within their declared size, which may not pass the
// largest object the client stores; a request decodes a bounded total and
// takes a repeated id once. Nothing of a refused request is attached.
TEST_F(BlobTest, FramedUploadRefusesDecompressionBombs) {
  std::string a = "alpha", oa = base::Sha256Hex(a);
  auto huge = ZeroContainer(uint64_t{1} << 30);
  std::vector<api::InlineBlob> bomb;
  // The ids are hashes of one-byte strings and do not match the zeros. A 413 rather than a hash
  // error shows that the declared size is judged first. They differ from each other, so none is
  // dropped as a repeat.
  for (char c = 1; c <= 4; ++c) bomb.push_back({base::Sha256Hex(std::string(1, c)), huge});
  bomb.insert(bomb.begin(), {oa, a});
  Reply r = Frames(api::EncodeBlobFrames(bomb));
  EXPECT_EQ(r.status, 413) << r.raw;
  EXPECT_EQ(r.code(), "EFBIG");
  EXPECT_NE(r.body.value("error", "").find("declares 1073741824 bytes"), std::string::npos);
  EXPECT_EQ(Presign("put", oa).body["already"], false);

  // Both sides of the limit: kMaxBlobSize + 1 is refused and kMaxBlobSize is stored. The ids match
  // the contents here, so size is the only ground for refusal.
  std::string over = Zeros(kMaxBlobSize + 1, 'x');
  EXPECT_EQ(
      Frames(api::EncodeBlobFrames({{base::Sha256Hex(over), ZeroContainer(over.size(), 'x')}}))
          .status,
      413);
  std::string most = Zeros(kMaxBlobSize, 'y'), om = base::Sha256Hex(most);
  Reply ok =
      Frames(api::EncodeBlobFrames({{om, ZeroContainer(most.size(), 'y')}, {oa, a}, {oa, a}}));
  ASSERT_EQ(ok.status, 200) << ok.raw;
  // The second alpha frame appears in neither list: a repeat within one request does not count as
  // skipped, which is for blobs held before.
  EXPECT_EQ(ok.body["stored"], json::array({om, oa}));
  EXPECT_EQ(ok.body["skipped"], json::array());

  ServerOptions o;
  // The budget is 1048576 bytes and each blob decodes to 524288. Three make 1572864 and are
  // refused; two make exactly 1048576 and pass, so the limit itself is allowed.
  o.max_inline_decoded = 1 << 20;
  Boot(o);
  std::vector<api::InlineBlob> three;
  for (char c = 1; c <= 3; ++c) {
    std::string plain = Zeros(512 << 10, c);
    three.push_back({base::Sha256Hex(plain), ZeroContainer(plain.size(), c)});
  }
  Reply budget = Frames(api::EncodeBlobFrames(three));
  EXPECT_EQ(budget.status, 413) << budget.raw;
  EXPECT_EQ(Presign("put", three[0].oid).body["already"], false);
  three.pop_back();
  EXPECT_EQ(Frames(api::EncodeBlobFrames(three)).status, 200);
}

// Signed uploads obey the same cap; plain content that only looks like a
// container is still taken as it is.
TEST_F(BlobTest, SignedUploadRefusesBombs) {
  auto huge = ZeroContainer(uint64_t{1} << 30);
  std::string oid = base::Sha256Hex("anything");
  Reply put = Signed("PUT", Presign("put", oid).body["presigned"]["url"], huge);
  EXPECT_EQ(put.status, 413) << put.raw;
  // The first 200 bytes begin like the container, but its stream breaks off. The id is the hash of
  // these very bytes, so they verify as plain content.
  std::string lookalike = huge.substr(0, 200);
  std::string ol = base::Sha256Hex(lookalike);
  Reply same = Signed("PUT", Presign("put", ol).body["presigned"]["url"], lookalike);
  EXPECT_EQ(same.status, 200) << same.raw;
}

TEST_F(BlobTest, BatchGetLeavesOutUnknownIds) {
  std::string a = PutBlob("one"), b = PutBlob("two");
  // Unknown and malformed ids are left out without an error, so a caller has to compare the
  // returned ids with those it asked for.
  Reply r = BatchGet({a, base::Sha256Hex("unknown"), "junk", b});
  ASSERT_EQ(r.status, 200);
  auto frames = api::DecodeBlobFrames(r.raw);
  ASSERT_TRUE(frames);
  ASSERT_EQ(frames->size(), 2u);
  EXPECT_EQ((*frames)[0].oid, a);
  EXPECT_EQ((*frames)[0].bytes, "one");
  EXPECT_EQ((*frames)[1].oid, b);
  // A repeated id is sent once; a blob larger than one read step arrives
  // whole, here and by its signed URL.
  std::string big(300000, '\0');
  // The pattern repeats every 251 bytes, which does not divide a power of two, so a lost or
  // doubled read step of such a size would shift the rest. It runs 0, 7, 14 and so on; i = 36
  // gives 252 % 251 = 1.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 % 251);
  std::string ob = PutBlob(big);
  auto again = api::DecodeBlobFrames(BatchGet({a, ob, a}).raw);
  ASSERT_TRUE(again);
  ASSERT_EQ(again->size(), 2u);
  EXPECT_EQ((*again)[1].bytes, big);
  EXPECT_EQ(Signed("GET", Presign("get", ob).body["url"]).raw, big);
  // Blobs of another repository stay invisible.
  ASSERT_TRUE(store_->CreateRepo("alice", "second"));
  auto other = Client()->Post("/api/repos/alice/second/fs/blobs/batch-get", Auth(alice_),
                              json{{"oids", {a}}}.dump(), "application/json");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->body, "");
}

TEST_F(BlobTest, ServeCompressedSendsContainers) {
  ServerOptions o;
  o.serve_compressed = true;
  Boot(o);
  std::string text(50000, 'q'), tiny = "hi";
  std::string ot = PutBlob(text), oi = PutBlob(tiny);
  auto frames = api::DecodeBlobFrames(BatchGet({ot, oi}).raw);
  ASSERT_TRUE(frames);
  ASSERT_EQ(frames->size(), 2u);
  for (const auto& f : *frames) {
    SCOPED_TRACE(f.oid);
    EXPECT_TRUE(f.bytes.starts_with(blobfmt::kMagic));
    auto plain = blobfmt::DecodeVerify(f.bytes, f.oid);
    ASSERT_TRUE(plain);
    EXPECT_EQ(*plain, f.oid == ot ? text : tiny);
  }
  // Even the two-byte blob comes as a container, but only the text is expected to shrink.
  EXPECT_LT((*frames)[0].bytes.size(), text.size());
  Reply got = Signed("GET", Presign("get", ot).body["url"]);
  EXPECT_TRUE(got.raw.starts_with(blobfmt::kMagic));
  EXPECT_EQ(*blobfmt::Decode(got.raw), text);
}

}  // namespace
}  // namespace quorvel::server
