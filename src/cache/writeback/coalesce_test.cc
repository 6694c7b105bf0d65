/*
 * These tests pin down how a new change to a path folds into its queued journal rows, and how the
 * origin of the path is judged. The helpers build change records and encode them into (seq,
 * payload) pairs, which are then turned into journal rows. For each case of the rule table,
 * Coalesce's decision is replayed on those rows in memory, and the result must equal the expected
 * list. The origin table calls OriginOf directly, and the test of sent rows writes its rows out by
 * hand because the row helper leaves the sent flag false.
 */
#include "cache/writeback/coalesce.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

namespace quorvel::cache {
namespace {

using api::SnapshotEntry;

// `expected` has three distinct states: unset means no expectation, an empty string means the
// service holds no content, and an id means it holds that content. Only the empty string lets
// OriginOf count a "file" row as a local creation, so the encoding must keep empty apart from
// unset.
SnapshotEntry File(std::string path, std::string oid, std::optional<std::string> expected) {
  SnapshotEntry e;
  e.path = std::move(path);
  e.kind = "file";
  e.oid = std::move(oid);
  e.mode = 0644;
  e.expected_oid = std::move(expected);
  return e;
}
SnapshotEntry Kind(std::string kind, std::string path) {
  SnapshotEntry e;
  e.path = std::move(path);
  e.kind = std::move(kind);
  return e;
}
SnapshotEntry Dir(std::string path, uint32_t mode) {
  SnapshotEntry e = Kind("dir", std::move(path));
  e.mode = mode;
  return e;
}
// The target only travels in the payload. Neither Coalesce nor OriginOf reads it, so a case that
// needs a link to the path passes link_seq separately.
SnapshotEntry Link(std::string path, std::string target) {
  SnapshotEntry e = Kind("link", std::move(path));
  e.target = std::move(target);
  return e;
}
// An unset mode or uid matters here: OverlayMeta skips unset fields, so the stored value survives
// the merge.
SnapshotEntry Meta(std::string path, std::optional<uint32_t> mode,
                   std::optional<uint32_t> uid = std::nullopt) {
  SnapshotEntry e = Kind("meta", std::move(path));
  e.mode = mode;
  e.uid = uid;
  return e;
}
// An unset set leaves the stored attributes alone, while a present but empty one replaces them and
// so clears them.
SnapshotEntry WithXattrs(SnapshotEntry e, std::optional<api::Xattrs> x) {
  e.xattrs = std::move(x);
  return e;
}
SnapshotEntry WithMode(SnapshotEntry e, uint32_t mode) {
  e.mode = mode;
  return e;
}

// A row as the table writes it: seq (0 for the row the change inserts) and
// payload.
using Row = std::pair<int64_t, std::string>;
// Rows are compared as JSON text, so a record that was decoded, overlaid and encoded again must
// give the same text as one built directly.
Row R(int64_t seq, const SnapshotEntry& e) { return {seq, api::EncodeJson(e)}; }

// The rows after applying what Coalesce decided.
std::vector<Row> Apply(const std::vector<JournalRow>& rows, const Coalesced& c) {
  std::vector<Row> out;
  for (const JournalRow& r : rows) {
    if (std::find(c.drop.begin(), c.drop.end(), r.seq) != c.drop.end()) continue;
    if (c.rewrite && c.rewrite->seq == r.seq) {
      // The seq is kept, so a rewritten row holds its place in the order.
      out.emplace_back(r.seq, c.rewrite->payload);
    } else {
      out.emplace_back(r.seq, r.payload);
    }
  }
  // The inserted row goes last because a new change is queued after the existing rows. Coalesce
  // assigns it no seq, hence the 0.
  if (c.insert) out.push_back(R(0, c.store));
  return out;
}

std::vector<JournalRow> Journal(const std::vector<Row>& rows) {
  std::vector<JournalRow> out;
  for (const auto& [seq, payload] : rows) {
    // An unparsable payload keeps the kind its text names (file otherwise).
    auto e = api::DecodeJson<SnapshotEntry>(payload);
    // The fallback decides which branch a broken row reaches. "{not json" becomes a "file" row, so
    // a "meta" change picks it as the creating row, fails to parse it and moves on to the meta
    // row. The payload whose mode is "x" becomes "meta", fails to parse there, and so is neither
    // merged nor dropped.
    std::string kind = e                                                       ? e->kind
                       : payload.find(R"("kind":"meta")") != std::string::npos ? "meta"
                                                                               : "file";
    out.push_back(JournalRow{seq, kind, payload, 0});
  }
  return out;
}

// A creation the flusher has sent may be on the service even though its
// row is queued again (the answer was lost): removing the path must reach
// the service.
TEST(CoalesceTest, RemovalAfterASentCreationIsSent) {
  const std::string a(64, 'a'), b(64, 'b');
  // Row 1 expects no content and would count as a local creation if it were unsent. Its sent flag
  // makes OriginOf return before it looks at row 2.
  const std::vector<JournalRow> file = {
      {1, "file", api::EncodeJson(File("/f", a, "")), 0, /*sent=*/true},
      {2, "file", api::EncodeJson(File("/f", b, a)), 0, false}};
  EXPECT_FALSE(OriginOf(file, 0).created_locally);
  Coalesced c = Coalesce(file, 0, Kind("delete", "/f"));
  // Both "file" rows still go, since their content is no longer wanted, but the delete is inserted
  // because the service may already have the file.
  EXPECT_EQ(c.drop, (std::vector<int64_t>{1, 2}));
  EXPECT_TRUE(c.insert);
  EXPECT_EQ(c.store.kind, "delete");

  // A "dir" row is dropped only when the path counts as created locally. This one was sent, so it
  // stays queued ahead of the delete.
  const std::vector<JournalRow> dir = {{1, "dir", api::EncodeJson(Dir("/d", 0755)), 0, true}};
  c = Coalesce(dir, 0, Kind("delete", "/d"));
  EXPECT_TRUE(c.drop.empty()) << "the directory is made before it is removed";
  EXPECT_TRUE(c.insert);
}

TEST(CoalesceTest, Rules) {
  // By convention x is what the service held before the queue, and a, b and c are later contents.
  // In the second case, rows 1 and 2 are dropped and c takes over the expectation x from row 1 in
  // place of its own b.
  const std::string x(64, 'x'), a(64, 'a'), b(64, 'b'), c(64, 'c');
  const api::Xattrs some = {{"user.k", api::XattrValue(std::string("v"))}};
  struct Case {
    std::string name;
    std::vector<Row> before;
    int64_t link_seq;  // the latest queued link naming the path, 0: none
    SnapshotEntry change;
    std::vector<Row> after;
    bool shared = false;  // another name shows the path's inode
  };
  // A link_seq of 2 between rows 1 and 3 stands for a link row queued under another path, so it is
  // missing from the list. With that link, a new file keeps row 1, drops row 3 and inherits the
  // expectation a from row 3. In the meta merge, row 2 supplies uid 5, the change supplies mode
  // 0644, and both old rows are dropped.
  const Case cases[] = {
      // "file"
      {"file, nothing queued: inserted", {}, 0, File("/f", a, x), {R(0, File("/f", a, x))}},
      {"file after files: only the last content stays, expecting what the first did",
       {R(1, File("/f", a, x)), R(2, File("/f", b, a))},
       0,
       File("/f", c, b),
       {R(0, File("/f", c, x))}},
      {"file keeps the path's meta rows",
       {R(1, Meta("/f", 0600))},
       0,
       File("/f", a, x),
       {R(1, Meta("/f", 0600)), R(0, File("/f", a, x))}},
      {"file of a link target keeps the file rows queued before the link",
       {R(1, File("/f", a, ""))},
       2,
       File("/f", b, a),
       {R(1, File("/f", a, "")), R(0, File("/f", b, a))}},
      {"file of a link target drops the file rows queued after the link",
       {R(1, File("/f", a, "")), R(3, File("/f", b, a))},
       2,
       File("/f", c, b),
       {R(1, File("/f", a, "")), R(0, File("/f", c, a))}},
      {"file re-creating a removed link target keeps the rows of its earlier life",
       {R(1, File("/f", a, "")), R(3, Kind("delete", "/f"))},
       2,
       File("/f", b, ""),
       {R(1, File("/f", a, "")), R(3, Kind("delete", "/f")), R(0, File("/f", b, ""))}},
      // "meta"
      {"meta onto the creating row, rewritten in place",
       {R(1, Dir("/d", 0755))},
       0,
       Meta("/d", 0700),
       {R(1, Dir("/d", 0700))}},
      {"times of a folder after it was made: a row of their own, after what is below it",
       {R(1, Dir("/d", 0755))},
       0,
       [] {
         // Only mtime is set, which is enough to keep the change off the "dir" row. With no "meta"
         // row to merge with, it is inserted as it stands.
         SnapshotEntry e = Meta("/d", std::nullopt);
         e.mtime = "2020-01-01T00:00:00Z";
         return e;
       }(),
       {R(1, Dir("/d", 0755)), R(0,
                                 [] {
                                   SnapshotEntry e = Meta("/d", std::nullopt);
                                   e.mtime = "2020-01-01T00:00:00Z";
                                   return e;
                                 }())}},
      {"meta onto the latest creating row only",
       {R(1, File("/f", a, "")), R(2, File("/f", b, a))},
       0,
       Meta("/f", 0600, 7),
       {R(1, File("/f", a, "")), R(2,
                                   [&] {
                                     // The search runs from the newest row, so row 2 takes mode
                                     // 0600 and uid 7 while row 1 keeps 0644. The content and
                                     // expectation of row 2 are untouched.
                                     SnapshotEntry e = File("/f", b, a);
                                     e.mode = 0600;
                                     e.uid = 7;
                                     return e;
                                   }())}},
      {"meta merges with the latest meta row, earlier meta rows go",
       {R(1, Meta("/p", 0600)), R(2, Meta("/p", 0600, 5))},
       0,
       Meta("/p", 0644),
       {R(0, Meta("/p", 0644, 5))}},
      {"meta, nothing queued: inserted", {}, 0, Meta("/p", 0600), {R(0, Meta("/p", 0600))}},
      {"meta, creating row unparsable: merges with the meta row instead",
       {{1, "{not json"}, R(2, Meta("/p", 0600))},
       0,
       Meta("/p", std::nullopt, 3),
       {{1, "{not json"}, R(0, Meta("/p", 0600, 3))}},
      {"meta, meta row unparsable: inserted unchanged",
       {{1, R"({"path":"/p","kind":"meta","mode":"x"})"}},
       0,
       Meta("/p", 0600),
       {{1, R"({"path":"/p","kind":"meta","mode":"x"})"}, R(0, Meta("/p", 0600))}},
      {"meta after the path was removed does not touch its earlier life",
       {R(1, File("/f", a, "")), R(3, Kind("delete", "/f"))},
       2,
       Meta("/f", 0600),
       {R(1, File("/f", a, "")), R(3, Kind("delete", "/f")), R(0, Meta("/f", 0600))}},
      {"meta with an empty attribute set clears the creating row's set",
       {R(1, WithXattrs(File("/f", a, ""), some))},
       0,
       WithXattrs(Meta("/f", std::nullopt), api::Xattrs{}),
       {R(1, WithXattrs(File("/f", a, ""), api::Xattrs{}))}},
      {"meta without an attribute set keeps the stored set",
       {R(1, WithXattrs(File("/f", a, ""), some))},
       0,
       Meta("/f", 0600),
       {R(1, WithMode(WithXattrs(File("/f", a, ""), some), 0600))}},
      // "delete"
      {"delete of a path created here: nothing reaches the service",
       {R(1, File("/f", a, "")), R(2, File("/f", b, a))},
       0,
       Kind("delete", "/f"),
       {}},
      {"delete of a directory created here", {R(1, Dir("/d", 0755))}, 0, Kind("delete", "/d"), {}},
      {"delete of a link target keeps every row",
       {R(1, File("/a", a, ""))},
       2,
       Kind("delete", "/a"),
       {R(1, File("/a", a, "")), R(0, Kind("delete", "/a"))}},
      {"delete of a service path drops its content and attribute rows",
       {R(1, File("/f", a, x)), R(2, Meta("/f", 0600))},
       0,
       Kind("delete", "/f"),
       {R(0, Kind("delete", "/f"))}},
      {"delete of a second name keeps the writes made through it",
       {R(1, File("/b", a, x)), R(2, Meta("/b", 0600))},
       0,
       Kind("delete", "/b"),
       {R(1, File("/b", a, x)), R(2, Meta("/b", 0600)), R(0, Kind("delete", "/b"))},
       true},
      {"delete of a second name made here keeps its link and what went through it",
       {R(1, Link("/b", "/a")), R(2, File("/b", a, x))},
       0,
       Kind("delete", "/b"),
       {R(1, Link("/b", "/a")), R(2, File("/b", a, x)), R(0, Kind("delete", "/b"))},
       true},
      {"delete after remove and re-create drops only the new life",
       {R(1, Kind("delete", "/f")), R(2, File("/f", a, ""))},
       0,
       Kind("delete", "/f"),
       {R(1, Kind("delete", "/f"))}},
      {"delete of a service path again keeps what a link needs",
       {R(1, File("/f", a, "")), R(3, Kind("delete", "/f"))},
       2,
       Kind("delete", "/f"),
       {R(1, File("/f", a, "")), R(3, Kind("delete", "/f")), R(0, Kind("delete", "/f"))}},
      // creating kinds other than "file"
      {"dir after delete: inserted",
       {R(1, Kind("delete", "/d"))},
       0,
       Dir("/d", 0755),
       {R(1, Kind("delete", "/d")), R(0, Dir("/d", 0755))}},
      {"link: inserted", {}, 0, Link("/g", "/f"), {R(0, Link("/g", "/f"))}},
  };
  for (const Case& tc : cases) {
    std::vector<JournalRow> rows = Journal(tc.before);
    Coalesced got = Coalesce(rows, tc.link_seq, tc.change, false, tc.shared);
    EXPECT_EQ(Apply(rows, got), tc.after) << tc.name;
    // Apply looks seqs up in any order and would not notice a shuffled list. The order matters
    // because Coalesce takes the front of the list as the first replaced row, whose expectation
    // the new row inherits.
    EXPECT_TRUE(std::is_sorted(got.drop.begin(), got.drop.end())) << tc.name;
  }
}

TEST(CoalesceTest, Origin) {
  const std::string a(64, 'a'), x(64, 'x');
  struct Case {
    std::string name;
    std::vector<Row> rows;
    int64_t link_seq;
    bool created_locally;
    bool link_target;
  };
  // The link flag depends only on link_seq against the last delete: 2 is after a delete at 1, so
  // the link counts, but before one at 3, so it does not. A directory made at 1 and deleted at 2
  // leaves no live rows, hence no local creation.
  const Case cases[] = {
      {"nothing queued", {}, 0, false, false},
      {"a file that expects no content", {R(1, File("/f", a, ""))}, 0, true, false},
      {"a file that expects content", {R(1, File("/f", a, x))}, 0, false, false},
      {"a file without expectation", {R(1, File("/f", a, std::nullopt))}, 0, false, false},
      {"an unparsable file row", {{1, "{"}}, 0, false, false},
      {"a symlink", {R(1, Kind("symlink", "/s"))}, 0, true, false},
      {"a meta row only", {R(1, Meta("/f", 0600))}, 0, false, false},
      {"created before its last delete",
       {R(1, Dir("/d", 0755)), R(2, Kind("delete", "/d"))},
       0,
       false,
       false},
      {"a link queued after its last delete", {R(1, Kind("delete", "/f"))}, 2, false, true},
      {"a link queued before its last delete", {R(3, Kind("delete", "/f"))}, 2, false, false},
  };
  for (const Case& tc : cases) {
    // The temporary vector lives until the end of this statement, and the result holds only two
    // flags, so nothing refers to the rows afterwards.
    PathOrigin o = OriginOf(Journal(tc.rows), tc.link_seq);
    EXPECT_EQ(o.created_locally, tc.created_locally) << tc.name;
    EXPECT_EQ(o.link_target, tc.link_target) << tc.name;
  }
}

}  // namespace
}  // namespace quorvel::cache
