// Repository operations and blob transfers against a real HTTP server on
// 127.0.0.1.
#include "api/repo_client.h"

#include <gtest/gtest.h>

#include "api/blob_frame.h"
#include "api/recording_server.h"

namespace quorvel::api {
namespace {

using testing::CannedReply;
using testing::RecordedRequest;
using testing::RecordingServer;

const std::string kOidA(64, 'a');
const std::string kOidB(64, 'b');

class RepoClientTest : public ::testing::Test {
 protected:
  // The token "tok" lets the tests tell requests to the service, which carry it, from presigned
  // transfers, which must not.
  RepoClientTest()
      : client_(Client::New(server_.origin(), {WithTokenFunc([] { return std::string("tok"); })})),
        repo_(client_->Repo("o", "r")) {}

  // Declaration order matters: client_ is built from the origin of server_, and repo_ from
  // client_. Members are destroyed in reverse, so the server outlives both of its users.
  RecordingServer server_;
  std::unique_ptr<Client> client_;
  RepoClient repo_;
  base::Context ctx_ = base::Context::Background();
};

TEST_F(RepoClientTest, EntryTreatsNotFoundAsNone) {
  struct Case {
    int status;
    std::string body;
    bool want_entry;
    std::string want_error;
  };
  // A successful reply without an entry means none in four shapes: a null, an empty object, an
  // empty body and a not-found error. The last row shows that an error reply with no body falls
  // back to the standard status text.
  const Case cases[] = {
      {200, R"({"entry":{"path":"/f","kind":"file"}})", true, ""},
      {200, R"({"entry":null})", false, ""},
      {200, "{}", false, ""},
      {200, "", false, ""},
      {404, "", false, ""},
      {400, R"({"error":"no","code":"ENOENT"})", false, ""},
      {403, R"({"error":"denied"})", false, "api: 403: denied"},
      {500, "", false, "api: 500: Internal Server Error"},
  };
  for (const Case& c : cases) {
    // Replaces the handler for each row, so one server and one client serve the whole table.
    server_.OnRequest([&](const RecordedRequest&) { return CannedReply{c.status, c.body}; });
    auto e = repo_.Entry(ctx_, "/f");
    if (!c.want_error.empty()) {
      ASSERT_FALSE(e.has_value()) << c.body;
      EXPECT_EQ(e.error().message(), c.want_error);
      continue;
    }
    ASSERT_TRUE(e.has_value()) << c.status << " " << c.body << ": " << e.error().message();
    EXPECT_EQ(e->has_value(), c.want_entry) << c.body;
    if (c.want_entry) {
      EXPECT_EQ((*e)->path, "/f");
    }
  }
  // The slash inside the query value arrives as %2F, while the slashes of the route stay as they
  // are. There is no snapshot key because repo_ is not bound to one.
  EXPECT_EQ(server_.requests()[0].target, "/api/repos/o/r/fs/entry?path=%2Ff");
}

TEST_F(RepoClientTest, OperationsDecodeTheirReplies) {
  // One handler answers all five operations by path suffix; the last return serves the permission
  // request, whose path ends with the repository name. The calls below run in the order list,
  // tree, snapshot, move, permission, and the indexes into reqs depend on it.
  server_.OnRequest([](const RecordedRequest& r) -> CannedReply {
    if (r.path.ends_with("/fs/list")) {
      return {
          200,
          R"({"path":"/d","entry":{"path":"/d","kind":"dir"},"children":[{"name":"a"},{"name":"b"}]})"};
    }
    if (r.path.ends_with("/fs/tree"))
      return {200, R"({"entries":[{"path":"/"}],"nextCursor":"c2"})"};
    if (r.path.ends_with("/fs/snapshot")) {
      return {
          200,
          R"({"applied":2,"deleted":1,"skipped":0,"conflicts":[{"path":"/x","reason":"stale"}],)"
          R"("entries":[{"path":"/y"}]})"};
    }
    if (r.path.ends_with("/fs/move")) return {200, "{}"};
    return {200, R"({"permission":"write"})"};
  });
  auto list = repo_.List(ctx_, "/d");
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ(list->entry.kind, "dir");
  ASSERT_EQ(list->children.size(), 2u);
  EXPECT_EQ(list->children[1].name, "b");

  auto page = repo_.Tree(ctx_, "", 0);
  ASSERT_TRUE(page.has_value());
  EXPECT_EQ(page->next_cursor, std::optional<std::string>("c2"));

  // Only path and kind are set, so the expected body further down also checks that the unset
  // fields are left out of the JSON.
  SnapshotEntry del;
  del.path = "/x";
  del.kind = "delete";
  auto snap = repo_.Snapshot(ctx_, {del}, "quorvel mount");
  ASSERT_TRUE(snap.has_value());
  EXPECT_EQ(snap->applied, 2);
  ASSERT_EQ(snap->conflicts.size(), 1u);
  EXPECT_EQ(snap->conflicts[0].reason, "stale");
  ASSERT_EQ(snap->entries.size(), 1u);

  auto moved = repo_.Move(ctx_, "/a", "/b", "", true);  // a reply without an entry
  ASSERT_TRUE(moved.has_value());
  EXPECT_EQ(*moved, Entry{});

  // Uses a client bound to a snapshot on purpose: the recorded target must still be the bare
  // repository URL without a query.
  auto perm = repo_.WithSnapshot("s").Permission(ctx_);
  ASSERT_TRUE(perm.has_value());
  EXPECT_EQ(*perm, "write");

  auto reqs = server_.requests();
  ASSERT_EQ(reqs.size(), 5u);
  EXPECT_EQ(reqs[2].body,
            R"({"entries":[{"path":"/x","kind":"delete"}],"message":"quorvel mount"})");
  // The empty message is left out, and the keys appear in the order in which ToJson adds them,
  // since the text is compared as a whole.
  EXPECT_EQ(reqs[3].body, R"({"dst":"/b","overwrite":true,"src":"/a"})");
  EXPECT_EQ(reqs[4].target, "/api/repos/o/r");
}

TEST_F(RepoClientTest, PresignBatchSendsGroupsOf512) {
  // Yields an empty list when the body does not decode, so a malformed request shows up as a
  // failed size check. Both the handler and the assertions use it.
  auto items_in = [](const RecordedRequest& r) {
    auto req = DecodeJson<PresignBatchRequest>(r.body);
    return req ? req->items : std::vector<PresignBatchItem>{};
  };
  // Echoes the ids of each group in order, which lets the test check that the joined results line
  // up with the input items.
  server_.OnRequest([&](const RecordedRequest& r) {
    PresignBatchResult res;
    for (const auto& item : items_in(r)) {
      PresignBatchEntry e;
      e.oid = item.oid;
      e.already = true;
      res.results.push_back(e);
    }
    return CannedReply{200, EncodeJson(res)};
  });
  std::vector<PresignBatchItem> items;
  // 1025 items make groups of 512, 512 and 1, so both full groups and a remainder are covered. Ids
  // are the index padded with zeros to 64 digits and sizes differ by item, so the last one, with
  // size 71024, can be compared as a whole.
  for (int i = 0; i < 1025; i++) items.push_back({fmt::format("{:064d}", i), 70000 + i, ""});
  auto got = repo_.PresignBatch(ctx_, "put", items);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  ASSERT_EQ(got->results.size(), 1025u);
  for (int i = 0; i < 1025; i++) ASSERT_EQ(got->results[i].oid, items[i].oid) << i;
  auto reqs = server_.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(items_in(reqs[0]).size(), 512u);
  EXPECT_EQ(items_in(reqs[1]).size(), 512u);
  ASSERT_EQ(items_in(reqs[2]).size(), 1u);
  EXPECT_EQ(items_in(reqs[2])[0], items[1024]);
  // The "op" key must follow the items; an item without a MIME type must not disturb that ending.
  EXPECT_TRUE(reqs[0].body.ends_with(R"(],"op":"put"})"))
      << reqs[0].body.substr(reqs[0].body.size() - 40);
  EXPECT_EQ(reqs[0].target, "/api/repos/o/r/fs/blobs/presign-batch");

  // An error on the second group ends the call with no result.
  RecordingServer failing;
  std::atomic<int> n{0};
  failing.OnRequest([&](const RecordedRequest&) {
    // Only the second request fails. The count of 2 below then proves that the third group is not
    // sent after an error.
    return ++n == 2 ? CannedReply{500, R"({"error":"full"})"}
                    : CannedReply{200, R"({"results":[]})"};
  });
  auto c = Client::New(failing.origin());
  auto bad = c->Repo("o", "r").PresignBatch(ctx_, "put", items);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "api: 500: full");
  EXPECT_EQ(failing.count(), 2u);

  // No items, no request.
  auto none = repo_.PresignBatch(ctx_, "put", {});
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->results.empty());
  // Still the three requests of the first call: the failing run used its own server, and the empty
  // call sent nothing.
  EXPECT_EQ(server_.count(), 3u);
}

TEST_F(RepoClientTest, PutBlobSendsExactlyThePresignedHeaders) {
  server_.OnRequest([](const RecordedRequest& r) {
    if (r.path == "/store/moved") return CannedReply{307, "elsewhere"};
    return r.path == "/store/fail" ? CannedReply{403, "<Error>expired</Error>", "application/xml"}
                                   : CannedReply{200, "ignored reply"};
  });
  // A relative URL is resolved against the server, and an empty method means PUT. The escaped %2B
  // must arrive unchanged, because decoding or escaping it again would alter the signed query.
  Presigned relative{
      "/store/x?sig=a%2Bb", "", {{"x-amz-meta-k", "v"}, {"content-type", "application/zstd"}}};
  ASSERT_TRUE(repo_.PutBlob(ctx_, relative, "bytes").has_value());
  // Covers the opposite choices: an absolute URL, an explicit method, no headers and an empty
  // body.
  Presigned absolute{server_.origin() + "/store/y", "POST", {}};
  ASSERT_TRUE(repo_.PutBlob(ctx_, absolute, "").has_value());
  Presigned failing{"/store/fail", "PUT", {}};
  auto st = repo_.PutBlob(ctx_, failing, "b");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "api: 403: <Error>expired</Error>");

  // A redirect is not followed, so nothing was stored: not a success.
  auto moved = repo_.PutBlob(ctx_, Presigned{"/store/moved", "", {}}, "b");
  ASSERT_FALSE(moved.has_value());
  EXPECT_EQ(moved.error().message(),
            "api: presigned PUT answered HTTP 307; redirects are not followed");

  auto reqs = server_.requests();
  // The order is x, y, fail, moved. The redirect adds no fifth request, which shows that it was
  // not followed.
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[0].method, "PUT");
  EXPECT_EQ(reqs[0].target, "/store/x?sig=a%2Bb");
  EXPECT_EQ(reqs[0].body, "bytes");
  EXPECT_EQ(reqs[0].Header("X-Amz-Meta-K"), "v");
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/zstd");
  EXPECT_EQ(reqs[1].method, "POST");
  for (const auto& r : reqs) {
    EXPECT_FALSE(r.HasHeader("Authorization")) << r.target;
    EXPECT_FALSE(r.HasHeader("Accept")) << r.target;
  }
  // This target listed no headers, so a default content type must not be added either.
  EXPECT_FALSE(reqs[1].HasHeader("Content-Type"));

  // Targets that must not be fetched: bad URLs, other protocols, header
  // values that would split the request.
  const Presigned refused[] = {
      {"http://127.0.0.1:99999999/x", "", {}},
      {"file:///etc/passwd", "", {}},
      {"/store/z", "", {{"X-A", "1\r\nX-Injected: 1"}}},
      {"/store/z", "", {{"Bad Name", "1"}}},
  };
  // The rows are a port beyond 65535, a scheme other than HTTP, a value holding CR LF and a header
  // name with a space. The unchanged count after the loop shows that each was rejected before
  // anything was sent.
  for (const Presigned& p : refused) {
    EXPECT_FALSE(repo_.PutBlob(ctx_, p, "b").has_value()) << p.url;
  }
  EXPECT_EQ(server_.count(), 4u);
  // A URL that cannot be used keeps its signature out of the error.
  auto bad = repo_.PutBlob(ctx_, Presigned{"/store/z?sig=SECRET\n", "", {}}, "b");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message().find("SECRET"), std::string::npos) << bad.error().message();
}

TEST_F(RepoClientTest, ReadBlobStreamsTheBody) {
  std::string blob(3 << 20, '\0');
  // The multiplication wraps on the cast and, as 7 is odd, runs through all 256 byte values, zero
  // included. A transfer that treated the body as text would therefore be noticed.
  for (size_t i = 0; i < blob.size(); i++) blob[i] = static_cast<char>(i * 7);
  std::string presign_reply = R"({"url":"/dl/a?x=1"})";
  // presign_reply is captured by reference. Each section below changes it to steer the second
  // request of ReadBlob to another path of this handler.
  server_.OnRequest([&](const RecordedRequest& r) {
    if (r.path.ends_with("/presign")) return CannedReply{200, presign_reply};
    if (r.path == "/dl/gone") return CannedReply{404, std::string(100 << 10, 'e'), "text/plain"};
    if (r.path == "/dl/moved") return CannedReply{302, "not the blob", "text/plain"};
    return CannedReply{200, blob, "application/octet-stream"};
  });
  std::string got;
  size_t pieces = 0;
  // The snapshot belongs to the presign request only; the download must use the presigned URL
  // exactly as it was returned.
  auto st = repo_.WithSnapshot("s").ReadBlob(ctx_, kOidA, [&](std::string_view p) {
    got.append(p);
    pieces++;
    return base::Status();
  });
  ASSERT_TRUE(st.has_value()) << st.error().message();
  EXPECT_EQ(got, blob);
  EXPECT_GT(pieces, 1u);  // handed over piece by piece, not as one buffer
  auto reqs = server_.requests();
  // One ReadBlob makes two requests: the presign call with the bearer token, then the download
  // without it.
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].target, "/api/repos/o/r/fs/blobs/presign?snapshot=s");
  EXPECT_EQ(reqs[0].body, R"({"oid":")" + kOidA + R"(","op":"get"})");
  EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer tok");
  EXPECT_EQ(reqs[1].target, "/dl/a?x=1");
  EXPECT_FALSE(reqs[1].HasHeader("Authorization"));
  EXPECT_FALSE(reqs[1].HasHeader("Accept"));

  auto sink_ok = [](std::string_view) { return base::Status(); };
  // The sink's error stops the transfer and comes back unchanged.
  base::Error disk_full("write blob-123: no space left on device");
  auto failed = repo_.ReadBlob(
      ctx_, kOidA, [&](std::string_view) { return base::Status(base::Fail(disk_full)); });
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error() == disk_full);

  // An error status reads at most 64 KiB of the reply into the message.
  presign_reply = R"({"url":"/dl/gone"})";
  auto gone = repo_.ReadBlob(ctx_, kOidA, sink_ok);
  ASSERT_FALSE(gone.has_value());
  EXPECT_TRUE(IsNotFound(gone.error()));
  // The handler sends 100 KiB, so a message of exactly the limit shows that the reply was cut and
  // not dropped.
  EXPECT_EQ(gone.error().As<APIError>()->message.size(), kMaxTransferErrorReply);

  // A redirect's body never reaches the sink.
  presign_reply = R"({"url":"/dl/moved"})";
  bool sunk = false;
  auto moved = repo_.ReadBlob(ctx_, kOidA, [&](std::string_view) {
    sunk = true;
    return base::Status();
  });
  ASSERT_FALSE(moved.has_value());
  EXPECT_EQ(moved.error().message(),
            "api: presigned GET answered HTTP 302; redirects are not followed");
  EXPECT_FALSE(sunk);

  // No URL: no second request.
  presign_reply = R"({"url":"","presigned":{"url":"/dl/a"}})";
  // The reply has an empty top-level "url" but a filled one under "presigned". ReadBlob looks at
  // the former only, so the count grows by just the presign request.
  size_t before = server_.count();
  auto no_url = repo_.ReadBlob(ctx_, kOidA, sink_ok);
  ASSERT_FALSE(no_url.has_value());
  EXPECT_EQ(no_url.error().message(), "presign get for " + kOidA + " returned no URL");
  EXPECT_EQ(server_.count(), before + 1);

  presign_reply = R"({"url":"http://[::1"})";
  // The IPv6 host lacks its closing bracket, so the URL fails to parse before any download starts.
  auto malformed = repo_.ReadBlob(ctx_, kOidA, sink_ok);
  ASSERT_FALSE(malformed.has_value());
  EXPECT_TRUE(malformed.error().message().starts_with("parse ")) << malformed.error().message();
}

TEST_F(RepoClientTest, InlineBatches) {
  std::string batch_reply;
  // batch_reply starts out empty and is changed between calls; the path decides the content type
  // of the reply.
  server_.OnRequest([&](const RecordedRequest& r) {
    return CannedReply{
        200, batch_reply,
        r.path.ends_with("/batch-get") ? "application/octet-stream" : "application/json"};
  });
  // Upload: one frame stream of 72 + 3 + 72 bytes; an empty reply is success.
  auto up = repo_.PutBlobsInline(ctx_, {{kOidA, "abc"}, {kOidB, ""}});
  ASSERT_TRUE(up.has_value()) << up.error().message();
  EXPECT_TRUE(up->stored.empty() && up->skipped.empty());
  batch_reply = R"({"stored":["a"],"skipped":["b"]})";
  up = repo_.PutBlobsInline(ctx_, {{kOidA, "abc"}});
  ASSERT_TRUE(up.has_value());
  EXPECT_EQ(up->stored, std::vector<std::string>{"a"});
  // Valid JSON of the wrong shape: an array where an object is expected. The error must name the
  // batch upload step in front of the decoder's own text.
  batch_reply = "[1]";
  up = repo_.PutBlobsInline(ctx_, {{kOidA, "abc"}});
  ASSERT_FALSE(up.has_value());
  EXPECT_TRUE(up.error().message().starts_with("decoding batch upload response: "))
      << up.error().message();

  // Fetch: ids the service did not send are absent; a later frame wins.
  batch_reply = EncodeBlobFrames({{kOidA, "old"}, {kOidA, "new"}});
  auto got = repo_.GetBlobsInline(ctx_, {kOidA, kOidB});
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(*got, (std::map<std::string, std::string>{{kOidA, "new"}}));
  // The full frame is 72 + 6 = 78 bytes. Cutting it at 75 keeps the header and three of the six
  // content bytes, so the error is about the frame's body and not its header.
  batch_reply = EncodeBlobFrames({{kOidA, "abcdef"}}).substr(0, 75);
  got = repo_.GetBlobsInline(ctx_, {kOidA});
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().Is(ErrTruncatedFrameBody));

  auto reqs = server_.requests();
  // Three uploads come first, then two fetches, so index 3 is the first fetch.
  ASSERT_EQ(reqs.size(), 5u);
  EXPECT_EQ(reqs[0].target, "/api/repos/o/r/fs/blobs/batch");
  EXPECT_EQ(reqs[0].body.size(), 72u + 3 + 72);
  EXPECT_EQ(reqs[0].body, EncodeBlobFrames({{kOidA, "abc"}, {kOidB, ""}}));
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/vnd.quorvel.blobs");
  EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer tok");
  EXPECT_FALSE(reqs[0].HasHeader("Accept"));
  EXPECT_EQ(reqs[3].target, "/api/repos/o/r/fs/blobs/batch-get");
  EXPECT_EQ(reqs[3].body, R"({"oids":[")" + kOidA + R"(",")" + kOidB + R"("]})");
  // The fetch sends JSON although its reply is a binary frame stream; the upload does the reverse.
  EXPECT_EQ(reqs[3].Header("Content-Type"), "application/json");
}

}  // namespace
}  // namespace quorvel::api
