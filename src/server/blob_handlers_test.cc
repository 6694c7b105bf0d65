#include "blobfmt/container.h"
#include "blobfmt/decode.h"
#include "blobfmt/encode.h"
#include "server/test_fixture.h"

namespace quorvel::server {
namespace {

using nlohmann::json;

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
  std::vector<Case> cases = {
      {"other object", tamper(oid, other)},
      {"other operation", tamper("op=put", "op=get")},
      {"later expiry", tamper("exp=", "exp=9")},
      {"other repository", tamper("repo=1", "repo=2")},
      {"no signature", url.substr(0, url.find("&sig="))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = Signed(c.name == std::string("other operation") ? "GET" : "PUT", c.url, "data");
    EXPECT_EQ(r.status, 403);
  }
  Advance(901);
  EXPECT_EQ(Signed("PUT", url, "data").status, 403);
  std::string fresh = Presign("put", oid).body["presigned"]["url"];
  EXPECT_EQ(Signed("PUT", fresh, "data").status, 200);
}

TEST_F(BlobTest, PresignBatch) {
  std::string held = PutBlob("held");
  std::string missing = base::Sha256Hex("missing");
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

TEST_F(BlobTest, BatchGetLeavesOutUnknownIds) {
  std::string a = PutBlob("one"), b = PutBlob("two");
  Reply r = BatchGet({a, base::Sha256Hex("unknown"), "junk", b});
  ASSERT_EQ(r.status, 200);
  auto frames = api::DecodeBlobFrames(r.raw);
  ASSERT_TRUE(frames);
  ASSERT_EQ(frames->size(), 2u);
  EXPECT_EQ((*frames)[0].oid, a);
  EXPECT_EQ((*frames)[0].bytes, "one");
  EXPECT_EQ((*frames)[1].oid, b);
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
  EXPECT_LT((*frames)[0].bytes.size(), text.size());
  Reply got = Signed("GET", Presign("get", ot).body["url"]);
  EXPECT_TRUE(got.raw.starts_with(blobfmt::kMagic));
  EXPECT_EQ(*blobfmt::Decode(got.raw), text);
}

}  // namespace
}  // namespace quorvel::server
