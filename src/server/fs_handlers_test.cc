/*
 * Sends real HTTP requests to the repository filesystem API and checks status codes, error codes
 * and JSON replies. Tree state is mostly built through Snapshot(), which posts a batch of change
 * records, and is then read back through the entry, list, tree and statfs routes. Calls on store_
 * set up what these tests don't do over HTTP, such as revoking a token or creating and activating
 * a snapshot. Several tests walk a table of cases against one shared tree, so a row may depend on
 * what the rows before it wrote, and reordering rows can change the expected results.
 */
#include <set>

#include "server/test_fixture.h"

namespace quorvel::server {
namespace {

using nlohmann::json;

// Adds nothing to the fixture; it only gives these tests a suite name of their own.
class FsTest : public ServerTest {};

// Separates three kinds of refusal. A token that is revoked, absent or unknown gets 401, a valid
// caller without a grant gets 404 for reads and writes alike, and 403 with EPERM is kept for a
// caller who can read the repository but not write to it.
TEST_F(FsTest, AccessRules) {
  struct Case {
    const char* name;
    std::string token;
    // Expected both from the repository route itself and from the entry route, so the two must
    // agree on who may read.
    int read_status;
    std::string permission;
    int write_status;
  };
  // Has to come before the loop: the row for this token expects 401, not the answer its owner
  // would otherwise get.
  ASSERT_TRUE(store_->RevokeToken(dave_));
  std::vector<Case> cases = {
      {"owner", alice_, 200, "admin", 200},
      {"owner with a read-only token", alice_ro_, 200, "read", 403},
      {"read grant", bob_, 200, "read", 403},
      {"no grant", carol_, 404, "", 404},
      {"revoked token", dave_, 401, "", 401},
      {"no token", "-", 401, "", 401},
      {"unknown token", "qvt_nope", 401, "", 401},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reply perm = Get("", c.token);
    EXPECT_EQ(perm.status, c.read_status);
    // The refused rows have no permission to compare, so the field is looked at only in a 200
    // reply.
    if (perm.status == 200) {
      EXPECT_EQ(perm.body["permission"], c.permission);
    }
    EXPECT_EQ(Get("/fs/entry?path=/", c.token).status, c.read_status);
    // The write repeats for each caller with the same directory record, so a second permitted
    // caller would find /d already there and must still get 200.
    Reply w = Snapshot(json::array({{{"path", "/d"}, {"kind", "dir"}}}), c.token);
    EXPECT_EQ(w.status, c.write_status);
    if (c.write_status == 403) {
      EXPECT_EQ(w.code(), "EPERM");
    }
  }
  // A valid token asking for a repository that does not exist gets the same 404 as a caller
  // without a grant, so the status does not reveal which of the two it was.
  EXPECT_EQ(Wrap(Client()->Get("/api/repos/nobody/x", Auth(alice_))).status, 404);
}

// Every repository route answers for the caller before it looks at the
// request body: a body that would be refused as malformed still gets 401 or
// 404 when the caller may not see the repository.
TEST_F(FsTest, EveryRouteChecksTheCallerFirst) {
  ASSERT_TRUE(store_->RevokeToken(dave_));
  // Suffixes are appended to the repository path; the empty one is the repository route itself. A
  // new repository route needs a row here to be covered by this check.
  const std::vector<std::pair<std::string, std::string>> routes = {
      {"GET", ""},
      {"GET", "/fs/entry?path=/"},
      {"GET", "/fs/list?path=/"},
      {"GET", "/fs/tree"},
      {"GET", "/fs/statfs"},
      {"POST", "/fs/move"},
      {"POST", "/fs/upload"},
      {"POST", "/fs/snapshot"},
      {"POST", "/fs/blobs/presign"},
      {"POST", "/fs/blobs/presign-batch"},
      {"POST", "/fs/blobs/batch"},
      {"POST", "/fs/blobs/batch-get"},
  };
  struct Caller {
    const char* name;
    std::string token;
    int status;
  };
  for (const Caller& who :
       {Caller{"no token", "", 401}, {"revoked token", dave_, 401}, {"no grant", carol_, 404}}) {
    for (const auto& [method, suffix] : routes) {
      SCOPED_TRACE(std::string(who.name) + " " + method + " " + suffix);
      std::string path = "/api/repos/alice/r" + suffix;
      // The POST body is cut off before its closing brace. A handler that parsed it before
      // checking the caller would fail on the JSON and miss the expected 401 or 404.
      auto r = method == "GET" ? Client()->Get(path.c_str(), Auth(who.token))
                               : Client()->Post(path.c_str(), Auth(who.token), "{\"op\":\"zz\"",
                                                "application/json");
      EXPECT_EQ(Wrap(r).status, who.status);
    }
  }
  // A read-only caller may presign reads but not uploads.
  std::string oid = PutBlob("x");
  // The permission needed depends on the op inside the body, not on the route: the same caller and
  // blob get 200 for "get" and 403 for "put".
  EXPECT_EQ(Post("/fs/blobs/presign", {{"oid", oid}, {"op", "get"}}, bob_).status, 200);
  Reply put = Post("/fs/blobs/presign", {{"oid", oid}, {"op", "put"}}, bob_);
  EXPECT_EQ(put.status, 403);
  EXPECT_EQ(put.code(), "EPERM");
}

TEST_F(FsTest, ReadEndpoints) {
  std::string oid = PutBlob("hello\n");
  // /docs has no record of its own; it comes into being as the parent of the two paths below it.
  Reply r = Snapshot(json::array({
      {{"path", "/docs/readme.txt"}, {"kind", "file"}, {"oid", oid}, {"mode", 0640}},
      {{"path", "/docs/sub"}, {"kind", "dir"}},
      {{"path", "/link"}, {"kind", "symlink"}, {"target", "docs/readme.txt"}},
  }));
  ASSERT_EQ(r.status, 200) << r.raw;

  Reply e = Entry("/docs/readme.txt");
  ASSERT_EQ(e.status, 200);
  EXPECT_EQ(e.body["entry"]["blobOid"], oid);
  // The record gave no size, so the 6 comes from the blob: five letters and a newline.
  EXPECT_EQ(e.body["entry"]["size"], 6);
  EXPECT_EQ(e.body["entry"]["mode"], 0640);
  EXPECT_EQ(e.body["entry"]["parentPath"], "/docs");
  EXPECT_EQ(e.body["entry"]["binary"], false);
  // The change record carries neither a message nor an author, so both values come from the
  // request as a whole.
  EXPECT_EQ(e.body["entry"]["lastChangeMessage"], "test");
  EXPECT_EQ(e.body["entry"]["lastChangeAuthor"], "alice");

  Reply missing = Entry("/nope");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.code(), "ENOENT");

  Reply l = Get("/fs/list?path=/docs");
  ASSERT_EQ(l.status, 200);
  EXPECT_EQ(l.body["path"], "/docs");
  EXPECT_EQ(l.body["entry"]["kind"], "dir");
  ASSERT_EQ(l.body["children"].size(), 2u);
  // Children come back by name, and "readme.txt" sorts before "sub".
  EXPECT_EQ(l.body["children"][0]["name"], "readme.txt");
  EXPECT_EQ(l.body["children"][1]["name"], "sub");
  // Listing a file is an error, not an empty list, and a path with ".." is refused rather than
  // resolved to /etc.
  EXPECT_EQ(Get("/fs/list?path=/docs/readme.txt").code(), "ENOTDIR");
  EXPECT_EQ(Get("/fs/list?path=/docs/../etc").code(), "EINVAL");

  Reply s = Get("/fs/statfs");
  ASSERT_EQ(s.status, 200);
  // Only the regular file counts as a file, while the entry count takes in everything: the root,
  // /docs, readme.txt, sub and link make 5.
  EXPECT_EQ(s.body["fileCount"], 1);
  EXPECT_EQ(s.body["entryCount"], 5);
  EXPECT_EQ(s.body["bytesUsed"], 6 + 15);  // the file and the link target
  EXPECT_GT(s.body["capacityBytes"].get<int64_t>(), 0);
}

TEST_F(FsTest, TreePagesInPathOrder) {
  json changes = json::array();
  for (int i = 0; i < 12; ++i)
    changes.push_back({{"path", fmt::format("/d{:02}/f", i)}, {"kind", "file"}});
  // The order is by the bytes of the whole path, and '-' (0x2D) is below '/' (0x2F). A walk that
  // listed a directory's children straight after it would put /d00/f before /d00-x and fail the
  // sort check below.
  changes.push_back({{"path", "/d00-x"}, {"kind", "dir"}});  // sorts between /d00 and /d00/f
  ASSERT_EQ(Snapshot(changes).status, 200);

  std::vector<std::string> paths;
  std::string cursor;
  int pages = 0;
  while (true) {
    // The first request has no cursor; each later one passes back the value from the previous
    // reply unchanged.
    Reply p = Get("/fs/tree?limit=10" + (cursor.empty() ? "" : "&cursor=" + cursor));
    ASSERT_EQ(p.status, 200) << p.raw;
    ++pages;
    for (const auto& e : p.body["entries"]) paths.push_back(e["path"]);
    if (p.body["nextCursor"].is_null()) break;
    cursor = p.body["nextCursor"].get<std::string>();
    // Ends the test if the cursor stops advancing, which would otherwise loop forever.
    ASSERT_LT(pages, 10);
  }
  // 26 entries at 10 a page come as 10, 10 and 6.
  EXPECT_EQ(pages, 3);
  ASSERT_EQ(paths.size(), 26u);  // root, 12 dirs, 12 files, /d00-x
  EXPECT_TRUE(std::is_sorted(paths.begin(), paths.end()));
  // is_sorted accepts equal neighbours, so the set is what shows that no path was returned twice
  // across a page boundary.
  EXPECT_EQ(std::set<std::string>(paths.begin(), paths.end()).size(), paths.size());

  // A full last page still ends with a null cursor.
  Reply all = Get("/fs/tree?limit=26");
  EXPECT_EQ(all.body["entries"].size(), 26u);
  EXPECT_TRUE(all.body["nextCursor"].is_null());
  EXPECT_EQ(Get("/fs/tree").body["entries"].size(), 26u);  // default page size
  // A malformed cursor or limit is an error; neither falls back to the first page or the default
  // size.
  EXPECT_EQ(Get("/fs/tree?cursor=***").code(), "EINVAL");
  EXPECT_EQ(Get("/fs/tree?limit=ten").code(), "EINVAL");
}

// Sends one record of each kind in a single batch. Records take effect in order, so the link and
// meta records can refer to the file made by the first one.
TEST_F(FsTest, SnapshotKindsAndReply) {
  std::string oid = PutBlob("content");
  Reply r = Snapshot(json::array({
      {{"path", "/a/b/file"},
       {"kind", "file"},
       {"oid", oid},
       {"size", 7},
       {"mtime", "2020-01-02T03:04:05.5Z"}},
      {{"path", "/a/tty"}, {"kind", "char"}, {"mode", 0620}, {"devMajor", 4}, {"devMinor", 1}},
      {{"path", "/a/disk"}, {"kind", "block"}, {"devMajor", 8}, {"devMinor", 0}},
      {{"path", "/a/pipe"}, {"kind", "fifo"}, {"mode", 0600}},
      {{"path", "/a/sock"}, {"kind", "socket"}},
      {{"path", "/a/sl"}, {"kind", "symlink"}, {"target", "b/file"}},
      {{"path", "/a/hard"}, {"kind", "link"}, {"target", "/a/b/file"}},
      {{"path", "/a/b/file"},
       {"kind", "meta"},
       {"uid", 1000},
       {"xattrs", {{"user.t", "v"}, {"user.bin", {{"enc", "b64"}, {"v", "AAE="}}}}}},
      {{"path", "/gone"}, {"kind", "delete"}},
  }));
  ASSERT_EQ(r.status, 200) << r.raw;
  // Nine records were sent: all but the delete of /gone count as applied, and that one is skipped
  // without failing the batch.
  EXPECT_EQ(r.body["applied"], 8);
  EXPECT_EQ(r.body["skipped"], 1);  // deleting a missing path
  std::vector<std::string> got;
  for (const auto& e : r.body["entries"]) got.push_back(e["path"]);
  // One entry per path named by the surviving records, in first-mention order. The meta record
  // adds no second entry for /a/b/file, and the parents /a and /a/b, made along the way, are not
  // listed.
  EXPECT_EQ(got, (std::vector<std::string>{"/a/b/file", "/a/tty", "/a/disk", "/a/pipe", "/a/sock",
                                           "/a/sl", "/a/hard"}));
  // The reply shows the state at the end of the batch: this entry was made by the first record,
  // yet already has the uid from the later meta record and the link count of 2 from the later
  // link.
  json f = r.body["entries"][0];
  EXPECT_EQ(f["mtime"], "2020-01-02T03:04:05.5Z");
  EXPECT_EQ(f["uid"], 1000);
  // No record set a mode for this file, so this is the default.
  EXPECT_EQ(f["mode"], 0644);
  EXPECT_EQ(f["nlink"], 2);
  EXPECT_EQ(f["xattrs"]["user.t"], "v");
  // A value sent in the enc/v form is returned in that form, not as a plain string.
  EXPECT_EQ(f["xattrs"]["user.bin"], (json{{"enc", "b64"}, {"v", "AAE="}}));
  EXPECT_EQ(r.body["entries"][1]["devMajor"], 4);
  EXPECT_EQ(r.body["entries"][1]["mode"], 0620);
  // A symbolic link keeps its target text as given, relative or not; a hard link instead shares
  // the inode of the file it names.
  EXPECT_EQ(r.body["entries"][5]["target"], "b/file");
  EXPECT_EQ(r.body["entries"][6]["inodeId"], f["inodeId"]);
  EXPECT_EQ(Entry("/a/b").body["entry"]["kind"], "dir");  // parents made as needed

  // Bad records fail the batch with 400 EINVAL.
  for (json bad :
       {json{{"path", "/x"}, {"kind", "teleport"}},
        json{{"path", "/x"}, {"kind", "file"}, {"mode", "rw"}},
        json{{"path", "/x"}, {"kind", "symlink"}},
        json{{"path", "/x"}, {"kind", "file"}, {"mtime", "yesterday"}},
        json{{"path", "/x/../y"}, {"kind", "dir"}}, json{{"path", "/"}, {"kind", "delete"}}}) {
    // Each bad record travels alone, so one refusal cannot hide another, and the dumped record in
    // the failure text tells which one it was.
    Reply b = Snapshot(json::array({bad}));
    EXPECT_EQ(b.status, 400) << bad.dump();
    EXPECT_EQ(b.code(), "EINVAL") << bad.dump();
  }
  // Missing parents are created, but an existing file in the parent position is never turned into
  // a directory.
  Reply notdir = Snapshot(json::array({{{"path", "/a/b/file/x"}, {"kind", "dir"}}}));
  EXPECT_EQ(notdir.code(), "ENOTDIR");
}

// A meta record changes just the fields it carries. The xattrs field counts as one value: when
// present it replaces the whole set, when absent the set stays.
TEST_F(FsTest, MetaSetsOnlyPresentFields) {
  ASSERT_EQ(Snapshot(json::array({{{"path", "/f"},
                                   {"kind", "file"},
                                   {"mode", 0600},
                                   {"uid", 5},
                                   {"gid", 6},
                                   {"xattrs", {{"user.a", "1"}, {"user.b", "2"}}}}}))
                .status,
            200);
  struct Case {
    const char* name;
    json meta;
    int mode, uid, gid;
    json xattrs;
  };
  // Rows build on each other. The mode 0755 set by the first row is still expected in the last,
  // and the uid 7 and gid 8 of the second row carry on in the same way.
  std::vector<Case> cases = {
      {"mode only", {{"mode", 0755}}, 0755, 5, 6, {{"user.a", "1"}, {"user.b", "2"}}},
      {"owner only", {{"uid", 7}, {"gid", 8}}, 0755, 7, 8, {{"user.a", "1"}, {"user.b", "2"}}},
      {"xattrs replace the set", {{"xattrs", {{"user.c", "3"}}}}, 0755, 7, 8, {{"user.c", "3"}}},
      {"empty xattrs clear it", {{"xattrs", json::object()}}, 0755, 7, 8, json::object()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The row holds only the fields under test, so the path and kind are added to a copy.
    json m = c.meta;
    m["path"] = "/f";
    m["kind"] = "meta";
    ASSERT_EQ(Snapshot(json::array({m})).status, 200);
    json e = Entry("/f").body["entry"];
    EXPECT_EQ(e["mode"], c.mode);
    EXPECT_EQ(e["uid"], c.uid);
    EXPECT_EQ(e["gid"], c.gid);
    EXPECT_EQ(e["xattrs"], c.xattrs);
  }
  // Metadata for a path that does not exist is no error for the batch: the reply is 200, with the
  // record counted as skipped and its path listed under conflicts.
  Reply r = Snapshot(json::array({{{"path", "/missing"}, {"kind", "meta"}, {"mode", 0600}}}));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body["skipped"], 1);
  EXPECT_EQ(r.body["conflicts"][0]["path"], "/missing");
}

// An expectedOid makes a file write conditional on the content the path holds now. A mismatch
// fails the whole batch with 409, unlike the meta record on a missing path, which is merely
// skipped.
TEST_F(FsTest, ExpectedOidConflicts) {
  std::string v1 = PutBlob("v1"), v2 = PutBlob("v2"), v3 = PutBlob("v3");
  ASSERT_EQ(Snapshot(json::array({{{"path", "/f"}, {"kind", "file"}, {"oid", v1}},
                                  {{"path", "/d"}, {"kind", "dir"}}}))
                .status,
            200);
  struct Case {
    const char* name;
    std::string path;
    // With nullopt the key is left out of the record and the write is unconditional.
    std::optional<std::string> expected;
    bool ok;
  };
  // Order matters: /f starts at v1 and the first row moves it to v2, which is why v2 matches in
  // the second row and v1 is stale in the third.
  std::vector<Case> cases = {
      {"unset expectation", "/f", std::nullopt, true},  // f: v2
      {"matching content id", "/f", v2, true},          // f: v2 again
      {"stale content id", "/f", v1, false},
      {"expects no content but has some", "/f", "", false},
      {"expects no content on a new path", "/new", "", true},
      {"expects content on a missing path", "/none", v1, false},
      {"an empty directory has no content and is replaced", "/d", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json ch = {{"path", c.path}, {"kind", "file"}, {"oid", v2}};
    if (c.expected) ch["expectedOid"] = *c.expected;
    // The conflicting change comes second: the first must not stay applied.
    Reply r = Snapshot(json::array({{{"path", "/marker"}, {"kind", "file"}, {"oid", v3}}, ch}));
    if (c.ok) {
      EXPECT_EQ(r.status, 200) << r.raw;
      EXPECT_EQ(Entry(c.path).body["entry"]["blobOid"], v2);
    } else {
      EXPECT_EQ(r.status, 409);
      EXPECT_EQ(r.code(), "ECONFLICT");
    }
    // Clears the marker for the next row. After a conflict it is not there, and since deleting a
    // missing path is only skipped, 200 is right in both cases.
    ASSERT_EQ(Snapshot(json::array({{{"path", "/marker"}, {"kind", "delete"}}})).status, 200);
  }
}

TEST_F(FsTest, BatchIsAllOrNothing) {
  std::string oid = PutBlob("x");
  // A real digest of real text, so the id is well formed and the refusal can only be about the
  // blob not being held.
  std::string unknown = base::Sha256Hex("never uploaded");
  Reply r = Snapshot(json::array({
      {{"path", "/keep/a"}, {"kind", "file"}, {"oid", oid}},
      {{"path", "/keep/b"}, {"kind", "file"}, {"oid", unknown}},
  }));
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.code(), "EINVAL");
  // Even the parent directory made for the first record is gone, so the rollback covers implied
  // entries too.
  EXPECT_EQ(Entry("/keep").status, 404);
  EXPECT_EQ(Entry("/keep/a").status, 404);
  // A blob uploaded to another repository does not count as held here.
  ASSERT_TRUE(store_->CreateRepo("bob", "other"));
  // Uploads the very content whose id was refused above, but into another repository. The id then
  // exists on the server, and the last check shows that a snapshot may still refer only to blobs
  // its own repository holds.
  auto frames = api::EncodeBlobFrames({{unknown, "never uploaded"}});
  auto up = Client()->Post("/api/repos/bob/other/fs/blobs/batch", Auth(bob_), frames,
                           "application/vnd.quorvel.blobs");
  ASSERT_TRUE(up && up->status == 200);
  EXPECT_EQ(Snapshot(json::array({{{"path", "/b"}, {"kind", "file"}, {"oid", unknown}}})).code(),
            "EINVAL");
}

TEST_F(FsTest, HardLinksAndSubtreeDelete) {
  std::string oid = PutBlob("shared");
  ASSERT_EQ(Snapshot(json::array({
                         {{"path", "/t/a/f"}, {"kind", "file"}, {"oid", oid}},
                         {{"path", "/t/a/g"}, {"kind", "link"}, {"target", "/t/a/f"}},
                         {{"path", "/out"}, {"kind", "link"}, {"target", "/t/a/f"}},
                         {{"path", "/t/b"}, {"kind", "dir"}},
                     }))
                .status,
            200);
  // Three names share the inode: /t/a/f, /t/a/g and /out.
  EXPECT_EQ(Entry("/out").body["entry"]["nlink"], 3);
  EXPECT_EQ(Entry("/t").body["entry"]["nlink"], 4);  // 2 + a + b
  // A directory starts at 2 and gains one per subdirectory. Under the root only /t counts; /out is
  // a file and adds nothing.
  EXPECT_EQ(Entry("/").body["entry"]["nlink"], 3);
  std::string ino = Entry("/out").body["entry"]["inodeId"];

  Reply del = Snapshot(json::array({{{"path", "/t"}, {"kind", "delete"}}}));
  ASSERT_EQ(del.status, 200);
  // Counts delete records, not removed paths: the one record takes five paths with it.
  EXPECT_EQ(del.body["deleted"], 1);
  for (const char* p : {"/t", "/t/a", "/t/a/f", "/t/a/g", "/t/b"})
    EXPECT_EQ(Entry(p).status, 404) << p;
  json out = Entry("/out").body["entry"];
  // Two of the three names were inside /t, so one remains. The inode and its blob must outlive the
  // subtree in which the file was first created.
  EXPECT_EQ(out["nlink"], 1);
  EXPECT_EQ(out["inodeId"], ino);
  EXPECT_EQ(out["blobOid"], oid);
  EXPECT_EQ(Entry("/").body["entry"]["nlink"], 2);
  EXPECT_EQ(Get("/fs/statfs").body["inodeCount"], 2);  // root and the linked file

  // A repeated link is harmless; linking a directory is refused.
  ASSERT_EQ(Snapshot(json::array({{{"path", "/again"}, {"kind", "link"}, {"target", "/out"}},
                                  {{"path", "/again"}, {"kind", "link"}, {"target", "/out"}}}))
                .status,
            200);
  // /out and /again make 2; the second identical link record must not raise the count to 3.
  EXPECT_EQ(Entry("/out").body["entry"]["nlink"], 2);
  ASSERT_EQ(Snapshot(json::array({{{"path", "/dir"}, {"kind", "dir"}}})).status, 200);
  EXPECT_EQ(Snapshot(json::array({{{"path", "/dl"}, {"kind", "link"}, {"target", "/dir"}}})).code(),
            "EPERM");
}

TEST_F(FsTest, Move) {
  // Rebuilds the same small tree before each case, since a successful move changes it. Deleting
  // comes first, to clear what the last move left, and paths that are already missing are skipped.
  // The lambda must return void because ASSERT_EQ leaves it with a plain return.
  auto reset = [&] {
    ASSERT_EQ(Snapshot(json::array({{{"path", "/src"}, {"kind", "delete"}},
                                    {{"path", "/dst"}, {"kind", "delete"}},
                                    {{"path", "/file"}, {"kind", "delete"}},
                                    {{"path", "/empty"}, {"kind", "delete"}},
                                    {{"path", "/full"}, {"kind", "delete"}}}))
                  .status,
              200);
    ASSERT_EQ(Snapshot(json::array({{{"path", "/src/x/y"}, {"kind", "file"}},
                                    {{"path", "/file"}, {"kind", "file"}},
                                    {{"path", "/empty"}, {"kind", "dir"}},
                                    {{"path", "/full/z"}, {"kind", "file"}}}))
                  .status,
              200);
  };
  struct Case {
    const char* name;
    std::string src, dst;
    bool overwrite;
    int status;
    std::string code;
  };
  // Overwrite follows the rename rules of a local disk: a file may replace a file, and a directory
  // only an empty directory. Unlike a snapshot batch, a move does not create missing parents,
  // hence ENOENT for /no/where.
  std::vector<Case> cases = {
      {"directory to a new name", "/src", "/dst", false, 200, ""},
      {"file onto a file without overwrite", "/src/x/y", "/file", false, 409, "EEXIST"},
      {"file onto a file with overwrite", "/src/x/y", "/file", true, 200, ""},
      {"directory onto an empty directory", "/src", "/empty", true, 200, ""},
      {"directory onto a full directory", "/src", "/full", true, 409, "ENOTEMPTY"},
      {"directory onto a file", "/src", "/file", true, 400, "ENOTDIR"},
      {"file onto a directory", "/file", "/empty", true, 400, "EISDIR"},
      {"directory into itself", "/src", "/src/x/inner", false, 400, "EINVAL"},
      {"missing source", "/nope", "/dst", false, 404, "ENOENT"},
      {"missing destination parent", "/file", "/no/where", false, 404, "ENOENT"},
      {"destination under a file", "/src", "/file/sub", false, 400, "ENOTDIR"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    Reply before = Entry(c.src);
    // Read before the move so it can be compared afterwards. It stays empty for the missing
    // source, whose row never reaches the comparison.
    std::string ino =
        before.status == 200 ? before.body["entry"]["inodeId"].get<std::string>() : "";
    json body = {{"src", c.src}, {"dst", c.dst}};
    // The key is sent only when true, so the other rows also check that leaving it out means no
    // overwrite.
    if (c.overwrite) body["overwrite"] = true;
    Reply r = Post("/fs/move", body);
    EXPECT_EQ(r.status, c.status) << r.raw;
    EXPECT_EQ(r.code(), c.code);
    if (r.status == 200) {
      EXPECT_EQ(r.body["entry"]["path"], c.dst);
      EXPECT_EQ(r.body["entry"]["inodeId"], ino);
      EXPECT_EQ(Entry(c.src).status, 404);
    }
  }
  // A moved subtree keeps its children and their inode ids.
  reset();
  std::string yino = Entry("/src/x/y").body["entry"]["inodeId"];
  // Nothing exists at /empty/in, so overwrite has nothing to replace and must do no harm.
  ASSERT_EQ(Post("/fs/move", {{"src", "/src"}, {"dst", "/empty/in"}, {"overwrite", true}}).status,
            200);
  json y = Entry("/empty/in/x/y").body["entry"];
  EXPECT_EQ(y["inodeId"], yino);
  EXPECT_EQ(y["parentPath"], "/empty/in/x");
  // The moved directory is a new subdirectory of /empty, raising its count from 2 to 3.
  EXPECT_EQ(Entry("/empty").body["entry"]["nlink"], 3);
  EXPECT_EQ(Get("/fs/list?path=/empty/in/x").body["children"].size(), 1u);
  EXPECT_EQ(Post("/fs/move", {{"src", "/file"}, {"dst", "/f2"}}, bob_).status, 403);
}

TEST_F(FsTest, ExclusiveUpload) {
  // This route takes its parameters from headers and the file content from the body, which is
  // empty here. X-Mode is left out when no mode is given.
  auto upload = [&](const std::string& path, const std::string& mode) {
    httplib::Headers h = Auth(alice_);
    h.emplace("X-Exclusive", "1");
    h.emplace("X-Path", path);
    if (!mode.empty()) h.emplace("X-Mode", mode);
    h.emplace("X-Message", "new+file");
    return Wrap(Client()->Post("/api/repos/alice/r/fs/upload", h, "", ""));
  };
  // X-Mode is a decimal number: 420 is 0644 in octal, since 6*64 + 4*8 + 4 = 420.
  Reply r = upload("%2Fa%20b", "420");
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.body["entry"]["path"], "/a b");
  EXPECT_EQ(r.body["entry"]["mode"], 420);
  EXPECT_EQ(r.body["entry"]["size"], 0);
  // Sent as "new+file": the plus sign is decoded to a space.
  EXPECT_EQ(r.body["entry"]["lastChangeMessage"], "new file");
  EXPECT_EQ(r.body["blob"]["oid"], "");
  Reply again = upload("%2Fa%20b", "");
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.code(), "EEXIST");
  // Like a move, an exclusive upload does not create parents; and the root, being a directory,
  // cannot be uploaded over.
  EXPECT_EQ(upload("%2Fno%2Fparent", "").code(), "ENOENT");
  EXPECT_EQ(upload("%2F", "").code(), "EISDIR");
  // Header values arrive decoded once (httplib decodes them as it reads
  // them); the handler does not decode again, and a NUL is refused.
  Reply once = upload("/p%2541", "");
  ASSERT_EQ(once.status, 200) << once.raw;
  EXPECT_EQ(once.body["entry"]["path"], "/p%41");
  EXPECT_EQ(upload("/100%25", "").body["entry"]["path"], "/100%");
  Reply nul = upload("/a%00b", "");
  EXPECT_EQ(nul.status, 400) << nul.raw;
  EXPECT_NE(nul.body.value("error", "").find("NUL"), std::string::npos) << nul.raw;
}

// Values a mount cannot hold are refused with a message that names them;
// the largest ones it can hold pass.
TEST_F(FsTest, RefusesEntriesTheClientCannotHold) {
  // The name is one byte over the limit of 255. The deep path grows by 201 bytes a step and stops
  // at 327 steps, 65727 bytes; its 200-byte names are within the name limit, so only the path
  // limit can refuse it.
  std::string long_name(256, 'n'), deep;
  while (deep.size() <= 65536) deep += "/" + std::string(200, 'd');
  struct Case {
    const char* name;
    json change;
    const char* says;  // in the error text; nullptr: accepted
  };
  const int64_t k32 = 0xFFFFFFFFLL;
  // Each refused row breaks a single limit, so the text it looks for must come from that check.
  // The last row sits exactly on the limits, with 32-bit maximum ids and a 255-byte name, and
  // guards against a bound that is off by one.
  std::vector<Case> cases = {
      {"uid above 32 bits", {{"path", "/u"}, {"kind", "file"}, {"uid", k32 + 1}}, "uid"},
      {"gid above 32 bits", {{"path", "/g"}, {"kind", "file"}, {"gid", k32 + 1}}, "gid"},
      {"device major above 32 bits",
       {{"path", "/c"}, {"kind", "char"}, {"devMajor", k32 + 1}, {"devMinor", 0}},
       "devMajor"},
      {"device minor above 32 bits",
       {{"path", "/c"}, {"kind", "char"}, {"devMajor", 1}, {"devMinor", int64_t{1} << 40}},
       "devMinor"},
      {"name above 255 bytes", {{"path", "/" + long_name}, {"kind", "file"}}, "255 bytes"},
      {"path above 64 KiB", {{"path", deep}, {"kind", "dir"}}, "65536 bytes"},
      {"link target above 4096 bytes",
       {{"path", "/l"}, {"kind", "symlink"}, {"target", std::string(4097, 't')}},
       "4096 bytes"},
      {"attribute value above 64 KiB",
       {{"path", "/x"}, {"kind", "file"}, {"xattrs", {{"user.a", std::string(65537, 'v')}}}},
       "user.a"},
      {"largest ids and name",
       {{"path", "/" + long_name.substr(1)},
        {"kind", "char"},
        {"uid", k32},
        {"gid", k32},
        {"devMajor", k32},
        {"devMinor", k32}},
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = Snapshot(json::array({c.change}));
    if (!c.says) {
      EXPECT_EQ(r.status, 200) << r.raw;
      continue;
    }
    EXPECT_EQ(r.status, 400);
    // The raw reply is cut to 300 characters because these requests carry very long values that
    // could flood the test log.
    EXPECT_NE(r.body.value("error", "").find(c.says), std::string::npos) << r.raw.substr(0, 300);
  }
  // The upload route has to apply the range check to its header as well: 2^33 does not fit in 32
  // bits.
  Reply mode = Wrap(Client()->Post("/api/repos/alice/r/fs/upload",
                                   {{"Authorization", "Bearer " + alice_},
                                    {"X-Path", "/m"},
                                    {"X-Mode", std::to_string(int64_t{1} << 33)}},
                                   "", ""));
  EXPECT_EQ(mode.status, 400);
  // A name that is too long is refused as a bad request on reads too, not reported as missing.
  EXPECT_EQ(Get("/fs/entry?path=/" + std::string(300, 'q')).status, 400);
}

// A tree deeper than 4096 bytes of path is made, moved and read back: a
// mount makes it one short name at a time, as on a local disk.
TEST_F(FsTest, DeepTrees) {
  const std::string name(250, 'n');
  json changes = json::array();
  std::string deep;
  for (int i = 0; i < 20; i++) {
    // Parents are listed before their children. Each name has 250 bytes, within the name limit,
    // and twenty steps of 251 bytes give a path of 5020.
    deep += "/" + name;
    changes.push_back({{"path", deep}, {"kind", "dir"}});
  }
  changes.push_back({{"path", deep + "/f"}, {"kind", "file"}});
  ASSERT_GT(deep.size(), 5000u);
  Reply made = Snapshot(changes);
  ASSERT_EQ(made.status, 200) << made.raw.substr(0, 300);
  Reply f = Entry(deep + "/f");
  ASSERT_EQ(f.status, 200) << f.raw.substr(0, 300);
  EXPECT_EQ(f.body["entry"]["parentPath"], deep);
  // The destination is near the top of the same chain, so the move goes from a very long parent
  // path to a short one.
  const std::string moved = "/" + name + "/m";
  Reply mv = Post("/fs/move", {{"src", deep + "/f"}, {"dst", moved}});
  EXPECT_EQ(mv.status, 200) << mv.raw.substr(0, 300);
  EXPECT_EQ(Entry(moved).status, 200);
  EXPECT_EQ(Entry(deep + "/f").status, 404);
  // The file was the deepest directory's only child, so after the move the listing must succeed
  // and be empty.
  EXPECT_EQ(
      Get("/fs/list?path=" + httplib::detail::encode_query_param(deep)).body["children"].size(),
      0u);
}

// A page ends early when its text grows large, so no page comes near the
// client's 8 MiB reply limit, and paging still yields every entry once.
TEST_F(FsTest, TreePagesAreBoundedInBytes) {
  json changes = json::array();
  const int files = 24;  // 4.5 MiB of attribute text: more than one page
  for (int i = 0; i < files; ++i) {
    json x = json::object();
    // 65536 bytes is the largest attribute value accepted. Three per file over 24 files make
    // 4718592 bytes, or 4.5 MiB.
    for (int k = 0; k < 3; ++k) x[fmt::format("user.k{}", k)] = std::string(65536, 'a' + k);
    changes.push_back({{"path", fmt::format("/f{:02}", i)}, {"kind", "file"}, {"xattrs", x}});
  }
  ASSERT_EQ(Snapshot(changes).status, 200);
  std::string cursor;
  size_t seen = 0;
  int pages = 0;
  while (true) {
    // The limit is far above the 25 entries present, so a page that ends early can only have been
    // cut by its size.
    Reply p = Get("/fs/tree?limit=5000" + (cursor.empty() ? "" : "&cursor=" + cursor));
    ASSERT_EQ(p.status, 200);
    ++pages;
    EXPECT_LT(p.raw.size(), size_t{6} << 20);
    seen += p.body["entries"].size();
    if (p.body["nextCursor"].is_null()) break;
    cursor = p.body["nextCursor"].get<std::string>();
    ASSERT_LT(pages, 10);
  }
  // The 24 files and the root.
  EXPECT_EQ(seen, files + 1u);
  EXPECT_GT(pages, 1);
}

TEST_F(FsTest, NamedSnapshots) {
  ASSERT_EQ(Snapshot(json::array({{{"path", "/v1"}, {"kind", "dir"}}})).status, 200);
  // Captures the tree as it is now: /v1 is in it, while /v2, added to the live tree afterwards,
  // must not appear.
  ASSERT_TRUE(store_->CreateSnapshot("alice", "r", "frozen"));
  ASSERT_EQ(Snapshot(json::array({{{"path", "/v2"}, {"kind", "dir"}}})).status, 200);
  EXPECT_EQ(Entry("/v2", "&snapshot=frozen").status, 404);
  EXPECT_EQ(Entry("/v1", "&snapshot=frozen").status, 200);
  // A snapshot keeps inode ids, so an entry has the same identity in both trees.
  EXPECT_EQ(Entry("/v1", "&snapshot=frozen").body["entry"]["inodeId"],
            Entry("/v1").body["entry"]["inodeId"]);
  // The snapshot parameter also directs writes. This batch changes only "frozen", and the live
  // tree must not see it.
  ASSERT_EQ(Post("/fs/snapshot?snapshot=frozen",
                 {{"entries", json::array({{{"path", "/only-frozen"}, {"kind", "dir"}}})}})
                .status,
            200);
  EXPECT_EQ(Entry("/only-frozen").status, 404);
  // Activation changes which snapshot a request without the parameter reaches. The earlier tree is
  // not lost: it is still reachable as "live", with /v2 in it.
  ASSERT_TRUE(store_->ActivateSnapshot("alice", "r", "frozen"));
  EXPECT_EQ(Entry("/only-frozen").status, 200);
  EXPECT_EQ(Entry("/v2", "&snapshot=live").status, 200);
  EXPECT_EQ(Entry("/", "&snapshot=nope").status, 404);
  // Snapshot names are unique within a repository, so a second "frozen" is refused, even while the
  // first is active.
  EXPECT_FALSE(store_->CreateSnapshot("alice", "r", "frozen"));
}

}  // namespace
}  // namespace quorvel::server
