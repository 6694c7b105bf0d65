#include "fusefs/node_table.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace quorvel::fusefs {
// What the kernel holds of the table, read under its lock.
class NodeTableTestPeer {
 public:
  // References the kernel holds on `id`; 0 when unknown.
  static uint64_t LookupCount(const NodeTable& t, uint64_t id) {
    base::MutexLock l(&t.mu_);
    auto it = t.nodes_.find(id);
    return it == t.nodes_.end() ? 0 : it->second.nlookup;
  }
  // The nodes besides the root.
  static size_t Size(const NodeTable& t) {
    base::MutexLock l(&t.mu_);
    return t.nodes_.size() - 1;
  }
};

namespace {

constexpr uint64_t kRoot = NodeTable::kRootId;
constexpr uint32_t kDir = S_IFDIR;
constexpr uint32_t kFile = S_IFREG;

TEST(NodeTableTest, LookupsOfOneNameShareANodeAndCountReferences) {
  NodeTable t;
  uint64_t d = t.Lookup(kRoot, "d", kDir);
  EXPECT_EQ(t.Lookup(kRoot, "d", kDir), d);
  uint64_t f = t.Lookup(d, "f", kFile);
  EXPECT_NE(f, d);
  EXPECT_EQ(NodeTableTestPeer::LookupCount(t, d), 2u);
  EXPECT_EQ(t.Path(f), "/d/f");
  EXPECT_EQ(t.ChildPath(f, "x"), "/d/f/x");
  EXPECT_EQ(t.Path(kRoot), "/");
  EXPECT_EQ(t.ChildPath(kRoot, "y"), "/y");
  EXPECT_EQ(t.FindPath("/d/f"), f);
  EXPECT_EQ(t.FindPath("/"), kRoot);
  EXPECT_EQ(t.FindPath("/d/g"), std::nullopt);

  // Forgetting takes back exactly what the replies gave; the last drops it.
  t.Forget(d, 1);
  EXPECT_EQ(t.Find(kRoot, "d"), d);
  t.Forget(d, 1);
  EXPECT_EQ(t.Find(kRoot, "d"), std::nullopt);
  EXPECT_EQ(t.Path(d), std::nullopt);
  EXPECT_EQ(t.Lookup(kRoot, "d", kDir) == d, false) << "a forgotten id is never handed out again";
  // The root stays whatever the kernel says.
  t.Forget(kRoot, 100);
  EXPECT_EQ(t.Path(kRoot), "/");
}

TEST(NodeTableTest, ANameNowNamingAnotherTypeOfFileGetsANewNode) {
  NodeTable t;
  uint64_t old_id = t.Lookup(kRoot, "f", kFile);
  uint64_t new_id = t.Lookup(kRoot, "f", kDir);
  EXPECT_NE(new_id, old_id);
  EXPECT_EQ(t.Path(old_id), "") << "the old node lost its name but is still held";
  EXPECT_EQ(t.Path(new_id), "/f");
  // Forgetting the old node leaves the name with the new one.
  t.Forget(old_id, 1);
  EXPECT_EQ(t.Find(kRoot, "f"), new_id);
  // Another file of the same type keeps the node.
  EXPECT_EQ(t.Lookup(kRoot, "f", kDir), new_id);
}

TEST(NodeTableTest, RemovedNamesDetachTheirNodeAndEverythingBelow) {
  NodeTable t;
  uint64_t d = t.Lookup(kRoot, "d", kDir);
  uint64_t f = t.Lookup(d, "f", kFile);
  t.Remove(kRoot, "d");
  EXPECT_EQ(t.Path(d), "");
  EXPECT_EQ(t.Path(f), "");
  EXPECT_EQ(t.ChildPath(d, "g"), std::nullopt);
  EXPECT_EQ(NodeTableTestPeer::LookupCount(t, f), 1u) << "the kernel still holds it";
  // A new file of the same name is another node.
  uint64_t d2 = t.Lookup(kRoot, "d", kDir);
  EXPECT_NE(d2, d);
  t.Forget(d, 1);  // the detached node goes without touching the new name
  EXPECT_EQ(t.Path(d2), "/d");
  EXPECT_EQ(NodeTableTestPeer::Size(t), 2u);  // d2 and the still-held f
}

TEST(NodeTableTest, RenameReKeysTheNodeAndItsSubtree) {
  NodeTable t;
  uint64_t a = t.Lookup(kRoot, "a", kDir);
  uint64_t f = t.Lookup(a, "f", kFile);
  uint64_t b = t.Lookup(kRoot, "b", kDir);
  uint64_t c = t.Lookup(kRoot, "c", kDir);
  t.Rename(kRoot, "a", c, "moved");
  EXPECT_EQ(t.Path(a), "/c/moved");
  EXPECT_EQ(t.Path(f), "/c/moved/f");
  EXPECT_EQ(t.Find(kRoot, "a"), std::nullopt);

  // Onto an existing name: the target's node loses its name.
  t.Rename(kRoot, "b", c, "moved");
  EXPECT_EQ(t.Path(b), "/c/moved");
  EXPECT_EQ(t.Path(a), "");
  EXPECT_EQ(t.Path(f), "");
  EXPECT_EQ(t.Find(c, "moved"), b);
  // Forgetting the replaced node does not take the name from the mover.
  t.Forget(a, 1);
  EXPECT_EQ(t.Find(c, "moved"), b);

  // A name the kernel never looked up moves nothing but still frees the
  // target name.
  t.Rename(kRoot, "never", c, "moved");
  EXPECT_EQ(t.Find(c, "moved"), std::nullopt);
  EXPECT_EQ(t.Path(b), "");
  // A rename onto itself changes nothing.
  uint64_t g = t.Lookup(c, "g", kFile);
  t.Rename(c, "g", c, "g");
  EXPECT_EQ(t.Path(g), "/c/g");
}

TEST(NodeTableTest, OpenHandlesOfANodePreferTheLatestWriter) {
  NodeTable t;
  uint64_t f = t.Lookup(kRoot, "f", kFile);
  EXPECT_EQ(t.OpenHandle(f), std::nullopt);
  t.Opened(f, 7, /*writes=*/false);
  EXPECT_EQ(t.OpenHandle(f), 7u);
  t.Opened(f, 8, true);
  t.Opened(f, 9, true);
  t.Opened(f, 10, false);
  EXPECT_EQ(t.OpenHandle(f), 9u);
  t.Released(f, 9);
  EXPECT_EQ(t.OpenHandle(f), 8u);
  t.Released(f, 8);
  EXPECT_EQ(t.OpenHandle(f), 10u);
  // They stay with the node when its name goes.
  t.Remove(kRoot, "f");
  EXPECT_EQ(t.OpenHandle(f), 10u);
}

// Every name of one file is one node, so the kernel keeps one inode for
// them: each reply naming it counts, a removal takes one name, and the
// node answers under any name left.
TEST(NodeTableTest, NamesOfOneFileShareItsNode) {
  NodeTable t;
  uint64_t d = t.Lookup(kRoot, "d", kDir, 2);
  uint64_t a = t.Lookup(kRoot, "a", kFile, 7);
  EXPECT_EQ(t.Lookup(d, "b", kFile, 7), a);
  EXPECT_EQ(t.Lookup(kRoot, "a", kFile, 7), a);
  EXPECT_EQ(NodeTableTestPeer::LookupCount(t, a), 3u);
  EXPECT_EQ(t.Path(a), "/a");
  EXPECT_EQ(t.Find(d, "b"), a);
  EXPECT_EQ(t.FindPath("/d/b"), a);

  // A rename of one name onto another name of the file changes nothing.
  t.Rename(kRoot, "a", d, "b");
  EXPECT_EQ(t.Find(kRoot, "a"), a);
  EXPECT_EQ(t.Find(d, "b"), a);
  // Each removal takes its name; the node answers by the other.
  t.Remove(kRoot, "a");
  EXPECT_EQ(t.Path(a), "/d/b");
  t.Rename(d, "b", kRoot, "c");
  EXPECT_EQ(t.Path(a), "/c");
  EXPECT_EQ(t.Lookup(kRoot, "h", kFile, 7), a) << "a moved name keeps the node's number";
  t.Remove(kRoot, "h");
  t.Remove(kRoot, "c");
  EXPECT_EQ(t.Path(a), "");
  // Once detached, a name of its number is another file's node.
  uint64_t again = t.Lookup(kRoot, "e", kFile, 7);
  EXPECT_NE(again, a);
  t.Forget(a, 4);
  EXPECT_EQ(t.Path(again), "/e");
  EXPECT_EQ(t.Lookup(kRoot, "f", kFile, 7), again) << "the number stays with the live node";

  // Folders are never shared, nor a number of another type.
  EXPECT_NE(t.Lookup(kRoot, "d2", kDir, 2), d);
  EXPECT_NE(t.Lookup(kRoot, "s", S_IFLNK, 7), again);
}

// A name whose number changed: taken from a node that keeps other names,
// to the node of the new number; the only name of a node keeps it, and the
// node takes the new number.
TEST(NodeTableTest, ANameWhoseNumberChanged) {
  NodeTable t;
  uint64_t a = t.Lookup(kRoot, "a", kFile, 7);
  ASSERT_EQ(t.Lookup(kRoot, "b", kFile, 7), a);
  uint64_t c = t.Lookup(kRoot, "c", kFile, 9);
  EXPECT_EQ(t.Lookup(kRoot, "b", kFile, 9), c);
  EXPECT_EQ(t.Path(a), "/a");
  EXPECT_EQ(t.Find(kRoot, "b"), c);

  uint64_t g = t.Lookup(kRoot, "g", kFile, 11);
  EXPECT_EQ(t.Lookup(kRoot, "g", kFile, 12), g);
  EXPECT_EQ(t.Lookup(kRoot, "h", kFile, 12), g);
  EXPECT_NE(t.Lookup(kRoot, "i", kFile, 11), g);

  // A name of a shared node now naming another type leaves the others.
  EXPECT_NE(t.Lookup(kRoot, "a", kDir, 7), c);
  EXPECT_EQ(t.Path(a), "");
  EXPECT_NE(t.Lookup(kRoot, "h", kDir, 20), g);
  EXPECT_EQ(t.Path(g), "/g");
}

}  // namespace
}  // namespace quorvel::fusefs
