/*
 * Pins the JSON text of the service records and of extended attribute values, in both directions.
 * Records built in code are encoded and compared with literal text, so a changed key order or
 * omission rule shows up as a string mismatch; several are then decoded again and compared as
 * values. Other tests start from hand-written JSON and check the decoded fields or the exact error
 * text. Table-driven tests carry the input or a case name into the failure message, and the tests
 * share no state beyond a helper that builds one sample record.
 */
#include "api/types.h"

#include <gtest/gtest.h>

namespace quorvel::api {
namespace {

// Mixes set, unset and set-but-zero fields on purpose: target, dev_minor and last_change_message
// stay unset, while dev_major holds 0 and last_change_author holds "". A field left at its default
// here would still compare equal after a round trip that dropped it, so give a new Entry field a
// non-default value.
Entry SampleEntry() {
  Entry e;
  e.id = "e1";
  e.repo_id = "r1";
  e.path = "/d/f";
  e.parent_path = "/d";
  e.name = "f";
  e.inode_id = "i1";
  e.kind = "file";
  e.mode = 0644;
  e.uid = 1000;
  e.gid = 100;
  e.flags = 2;
  // The explicit length 2 keeps the leading NUL; built from the bare literal, the string would end
  // there and be empty. Bytes 00 FF are not valid UTF-8 and come out as base64 "AP8=".
  e.xattrs = {{"user.a", NewXattrValue("x")}, {"user.b", NewXattrValue(std::string("\0\xff", 2))}};
  e.blob_oid = std::string(64, 'a');
  e.dev_major = 0;
  e.size = 5;
  e.mime = "text/plain";
  e.binary = true;
  e.encoding = "chunked";
  e.nlink = 1;
  e.mtime = "2024-01-02T03:04:05.123456789Z";
  e.last_change_author = "";
  e.last_change_at = "2024-01-02T03:04:05Z";
  return e;
}

TEST(TypesTest, EntryRoundTripsWithKeysInOrder) {
  Entry e = SampleEntry();
  std::string text = EncodeJson(e);
  // Compared as raw text because key order is part of what is checked. Mode is octal in the sample
  // and decimal on the wire: 0644 is 6*64 + 4*8 + 4 = 420.
  EXPECT_TRUE(text.starts_with(R"({"id":"e1","repoId":"r1","path":"/d/f","parentPath":"/d",)"
                               R"("name":"f","inodeId":"i1","kind":"file","mode":420,)"))
      << text;
  EXPECT_NE(text.find(R"("xattrs":{"user.a":"x","user.b":{"enc":"b64","v":"AP8="}},)"
                      R"("blobOid":"aaaa)"),
            std::string::npos)
      << text;
  // Unset optionals of an Entry are written as null, not left out, and a set 0 stays 0.
  // SnapshotEntry follows the opposite rule and drops unset keys.
  EXPECT_NE(text.find(R"("target":null,"devMajor":0,"devMinor":null,)"), std::string::npos) << text;
  EXPECT_TRUE(text.ends_with(
      R"("lastChangeMessage":null,"lastChangeAuthor":"","lastChangeAt":"2024-01-02T03:04:05Z"})"))
      << text;
  auto back = DecodeJson<Entry>(text);
  ASSERT_TRUE(back.has_value()) << back.error().message();
  // Uses the defaulted operator==, which compares all fields and tells an unset optional from one
  // holding 0 or "".
  EXPECT_EQ(*back, e);
}

TEST(TypesTest, DecodeIgnoresUnknownKeysAndKeepsZeroValues) {
  // Null is tried on a plain integer, an optional and a map, and each must end up as in a default
  // Entry. The unknown key holds a nested object, so skipping it must cover a whole subtree.
  auto e = DecodeJson<Entry>(R"({"path":"/x","future":{"a":[1,2]},"mode":null,"blobOid":null,)"
                             R"("xattrs":null,"devMinor":7})");
  ASSERT_TRUE(e.has_value()) << e.error().message();
  Entry want;
  want.path = "/x";
  want.dev_minor = 7;
  EXPECT_EQ(*e, want);

  auto page = DecodeJson<TreePage>(R"({"entries":[{"path":"/a"}],"nextCursor":""})");
  ASSERT_TRUE(page.has_value());
  ASSERT_EQ(page->entries.size(), 1u);
  EXPECT_EQ(page->next_cursor, std::optional<std::string>(""));  // present: ask again
  auto last = DecodeJson<TreePage>(R"({"entries":[],"nextCursor":null})");
  ASSERT_TRUE(last.has_value());
  EXPECT_FALSE(last->next_cursor.has_value());
}

// One record that cannot be decoded costs only itself in a tree page or a
// listing: it is named in `skipped` (by path, else by position) and the rest
// is kept.
TEST(TypesTest, PagesAndListingsSkipRecordsThatCannotBeDecoded) {
  // 4294967296 is 2^32, one more than a uint32_t can hold. The bare 7 has no path to be named by,
  // so it is reported as "item 2", its zero-based position in the incoming array rather than among
  // the kept entries.
  auto page = DecodeJson<TreePage>(
      R"({"entries":[{"path":"/a"},{"path":"/b","uid":4294967296},7,{"path":"/c"}]})");
  ASSERT_TRUE(page.has_value()) << page.error().message();
  ASSERT_EQ(page->entries.size(), 2u);
  EXPECT_EQ(page->entries[1].path, "/c");
  EXPECT_EQ(page->skipped, (std::vector<std::string>{
                               R"("/b": json: field "uid": json: number 4294967296 out of range)",
                               "item 2: json: expected object, got integer"}));
  auto list = DecodeJson<ListResponse>(
      R"({"path":"/d","entry":{"path":"/d"},"children":[{"path":"/d/x","mode":-1},{"path":"/d/y"}]})");
  ASSERT_TRUE(list.has_value()) << list.error().message();
  ASSERT_EQ(list->children.size(), 1u);
  EXPECT_EQ(list->children[0].path, "/d/y");
  ASSERT_EQ(list->skipped.size(), 1u);
  // The listed directory's own record still has to be sound.
  EXPECT_FALSE(DecodeJson<ListResponse>(R"({"entry":{"mode":-1},"children":[]})").has_value());
  // Skipping applies to single elements only; an "entries" value that is not an array fails the
  // whole page.
  EXPECT_FALSE(DecodeJson<TreePage>(R"({"entries":5})").has_value());
}

// Errors nest: each level puts its own "json: field ..." or "json: item ..." in front of the inner
// message, so the full text gives the route to the bad value.
TEST(TypesTest, DecodeRejectsWrongShapes) {
  struct Case {
    std::string text, want;
  };
  const Case cases[] = {
      {R"({"mode":"644"})", R"(json: field "mode": json: expected integer, got string)"},
      {R"({"mode":-1})", R"(json: field "mode": json: number -1 out of range)"},
      {R"({"mode":4294967296})", R"(json: field "mode": json: number 4294967296 out of range)"},
      {R"({"size":1.5})", R"(json: field "size": json: expected integer, got number)"},
      {R"({"binary":1})", R"(json: field "binary": json: expected boolean, got integer)"},
      {R"({"xattrs":[]})", R"(json: field "xattrs": json: expected object, got array)"},
      {R"([])", "json: expected object, got array"},
      {R"({"path":"/a")", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    auto e = DecodeJson<Entry>(c.text);
    ASSERT_FALSE(e.has_value()) << c.text;
    // An empty want marks malformed text (cut off or empty), where only the "json: " prefix is
    // checked and the parser's own wording is left open.
    if (!c.want.empty()) {
      EXPECT_EQ(e.error().message(), c.want);
    }
    EXPECT_TRUE(e.error().message().starts_with("json: ")) << e.error().message();
  }
  // Unlike TreePage and ListResponse, a SnapshotResult does not skip bad entries: the second one,
  // item 1, fails the whole reply.
  auto r = DecodeJson<SnapshotResult>(R"({"entries":[{"path":"/a"},{"mode":true}]})");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(
      r.error().message(),
      R"(json: field "entries": json: item 1: json: field "mode": json: expected integer, got boolean)");
}

TEST(TypesTest, SnapshotEntryOmissionRules) {
  struct Case {
    std::string name;
    SnapshotEntry e;
    std::string want;
  };
  SnapshotEntry bare;
  bare.path = "/p";
  bare.kind = "meta";
  // Same as bare except for optionals set to 0 or "", which must appear in the output although
  // their values look empty.
  SnapshotEntry zeros = bare;
  zeros.mode = 0;
  zeros.uid = 0;
  zeros.expected_oid = "";
  SnapshotEntry full;
  full.path = "/f";
  full.kind = "file";
  full.oid = "o";
  full.encoding = "chunked";
  full.size = 9;
  full.target = "t";
  full.mode = 0755;
  full.dev_major = 1;
  full.dev_minor = 2;
  full.uid = 3;
  full.gid = 4;
  full.flags = 5;
  // Inserted as z then a, but Xattrs is a std::map, so the expected text has user.a first.
  full.xattrs = Xattrs{{"user.z", NewXattrValue("1")}, {"user.a", NewXattrValue("2")}};
  // An empty set is a change too: it clears every attribute.
  SnapshotEntry cleared = bare;
  cleared.xattrs = Xattrs{};
  full.mtime = "m";
  full.atime = "a";
  full.expected_oid = "e";
  const Case cases[] = {
      {"unset and empty", bare, R"({"path":"/p","kind":"meta"})"},
      {"set to zero", zeros, R"({"path":"/p","kind":"meta","mode":0,"uid":0,"expectedOid":""})"},
      {"empty xattrs", cleared, R"({"path":"/p","kind":"meta","xattrs":{}})"},
      {"all", full,
       R"({"path":"/f","kind":"file","oid":"o","encoding":"chunked","size":9,"target":"t","mode":493,)"
       R"("devMajor":1,"devMinor":2,"uid":3,"gid":4,"flags":5,"xattrs":{"user.a":"2","user.z":"1"},)"
       R"("mtime":"m","atime":"a","expectedOid":"e"})"},
  };
  for (const Case& c : cases) {
    std::string text = EncodeJson(c.e);
    EXPECT_EQ(text, c.want) << c.name;
    auto back = DecodeJson<SnapshotEntry>(text);
    ASSERT_TRUE(back.has_value()) << c.name;
    // Omission must lose nothing: a missing "size" reads back as 0, and a missing "mode" as unset
    // rather than 0.
    EXPECT_EQ(*back, c.e) << c.name;
  }
}

TEST(TypesTest, RequestBodies) {
  // The initializer follows member order, src before dst, while the keys come out as dst, message,
  // overwrite, src. Swapping the first two arguments would reverse the move.
  EXPECT_EQ(EncodeJson(MoveRequest{"/a", "/b", "", false}), R"({"dst":"/b","src":"/a"})");
  EXPECT_EQ(EncodeJson(MoveRequest{"/a", "/b", "msg", true}),
            R"({"dst":"/b","message":"msg","overwrite":true,"src":"/a"})");
  EXPECT_EQ(EncodeJson(SnapshotRequest{}), R"({"entries":[]})");
  EXPECT_EQ(EncodeJson(SnapshotRequest{{}, "quorvel mount"}),
            R"({"entries":[],"message":"quorvel mount"})");
  // Removing the last attribute reaches the service as an empty set.
  SnapshotEntry clear_all;
  clear_all.path = "/f";
  clear_all.kind = "meta";
  clear_all.xattrs = Xattrs{};
  EXPECT_EQ(EncodeJson(SnapshotRequest{{clear_all}, ""}),
            R"({"entries":[{"path":"/f","kind":"meta","xattrs":{}}]})");
  // A zero size and an empty mime are dropped, leaving just the oid, which is always written.
  EXPECT_EQ(EncodeJson(PresignBatchItem{"o", 0, ""}), R"({"oid":"o"})");
  EXPECT_EQ(EncodeJson(PresignBatchItem{"o", 70000, "text/plain"}),
            R"({"oid":"o","size":70000,"mime":"text/plain"})");
  EXPECT_EQ(EncodeJson(PresignRequest{"o", "get"}), R"({"oid":"o","op":"get"})");
  EXPECT_EQ(EncodeJson(BatchGetRequest{{"a", "b"}}), R"({"oids":["a","b"]})");
}

TEST(XattrValueTest, WireForms) {
  struct Case {
    std::string bytes, json;
  };
  // Valid UTF-8 goes out as a plain string, the empty value included. A NUL forces base64 even
  // though "a\0b" is valid UTF-8: bytes 61 00 62 become "YQBi".
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"", R"("")"},
      {"caf\xC3\xA9", "\"caf\xC3\xA9\""},
      {std::string("a\0b", 3), R"({"enc":"b64","v":"YQBi"})"},
      {"\xff\xfe", R"({"enc":"b64","v":"//4="})"},
      {"\xED\xA0\x80", R"({"enc":"b64","v":"7aCA"})"},  // an encoded surrogate is not UTF-8
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DumpJson(ToJson(NewXattrValue(c.bytes))), c.json) << c.json;
    auto back = DecodeXattrValue(c.json);
    ASSERT_TRUE(back.has_value()) << c.json;
    EXPECT_EQ(back->Bytes(), c.bytes) << c.json;
  }
}

TEST(XattrValueTest, Reading) {
  struct Case {
    std::string json, bytes, error;
  };
  // Blank text and null read as an empty value, whereas DecodeJson rejects empty text. Base64
  // needs its padding: "AAE=" gives bytes 00 01, "AAE" is an error.
  const Case cases[] = {
      {"", "", ""},
      {"  \n", "", ""},
      {" null ", "", ""},
      {R"({"enc":"utf8","v":"a+b"})", "a+b", ""},
      {R"({"enc":"b64","v":"AAE="})", std::string("\0\1", 2), ""},
      {R"({"enc":"hex","v":"00"})", "", R"(xattr: unknown enc "hex")"},
      {R"({"v":"00"})", "", R"(xattr: unknown enc "")"},
      {R"({"enc":"b64","v":"!!"})", "", "xattr b64 decode: illegal base64 data"},
      {R"({"enc":"b64","v":"AAE"})", "", "xattr b64 decode: illegal base64 data"},
      {"42", "", "xattr: json: expected object, got integer"},
      {R"({"enc":1})", "", R"(xattr: json: field "enc": json: expected string, got integer)"},
      {"{", "", "xattr: json: "},
  };
  for (const Case& c : cases) {
    auto v = DecodeXattrValue(c.json);
    // An empty error means the case must succeed. Otherwise the error is matched as a prefix, so
    // the "{" case does not depend on the parser's wording.
    if (c.error.empty()) {
      ASSERT_TRUE(v.has_value()) << c.json << ": " << v.error().message();
      EXPECT_EQ(v->Bytes(), c.bytes) << c.json;
    } else {
      ASSERT_FALSE(v.has_value()) << c.json;
      EXPECT_TRUE(v.error().message().starts_with(c.error))
          << c.json << ": " << v.error().message();
    }
  }
}

}  // namespace
}  // namespace quorvel::api
