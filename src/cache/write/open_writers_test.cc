// Tests of the registry's indexes: after every open, move, detach and
// close, the answers by path, by inode and by subtree are those of the
// handles themselves, also for two handles of one path, a handle that let
// go of its path and paths that share a prefix.
#include "cache/write/open_writers.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "cache/write/write_handle.h"
#include "testing/cache_peer.h"
#include "testing/cache_test_util.h"

namespace quorvel::cache {
namespace {

using Handle = std::shared_ptr<WriteHandle>;

// One change of the registry's handles.
struct Step {
  enum Op { kOpen, kRepoint, kDetach, kReattach, kClose };
  Op op;
  std::string a;  // kOpen, kDetach: the path; kRepoint: from
  std::string b;  // kRepoint: to
  int n = 0;      // kOpen: the inode; kReattach, kClose: the handle (in order of opening)
};

// What one query answers at the end of a case: the handle (in order of
// opening, -1 for none) of Latest(path) or LatestOfInode(ino), or the
// paths of PathsUnder(path).
struct Expect {
  std::string path;
  uint64_t ino = 0;
  int handle = -1;
  std::vector<std::string> under;
};

struct Case {
  std::string name;
  std::vector<Step> steps;
  std::vector<Expect> latest;  // by path (ino 0) or by inode
  std::vector<Expect> under;
};

Step Open(std::string path, int ino) { return {Step::kOpen, std::move(path), "", ino}; }
Step Repoint(std::string from, std::string to) {
  return {Step::kRepoint, std::move(from), std::move(to), 0};
}
Step Detach(std::string path) { return {Step::kDetach, std::move(path), ""}; }
Step Reattach(int h) { return {Step::kReattach, "", "", h}; }
Step Close(int h) { return {Step::kClose, "", "", h}; }
Expect AtPath(std::string path, int h) { return {std::move(path), 0, h, {}}; }
Expect OfInode(uint64_t ino, int h) { return {"", ino, h, {}}; }
Expect Under(std::string root, std::vector<std::string> paths) {
  return {std::move(root), 0, -1, std::move(paths)};
}

class OpenWritersTest : public CacheTest {
 public:
  void SetUp() override {
    CacheTest::SetUp();
    OpenCache();
  }

  CacheParts& parts() { return PartsOf(*cache_); }
  OpenWriters& writers() { return *parts().writers; }

  // A handle of `path` and inode `ino`, pinned and registered as the cache
  // does, with nothing to commit.
  Handle OpenHandle(const std::string& path, uint64_t ino) {
    auto s = parts().blobs->CreateWorkingCopy();
    EXPECT_TRUE(s.has_value()) << s.error().message();
    if (!s) return nullptr;
    parts().writeback->Pin(path);
    WriteHandleDeps d;
    d.blobs = parts().blobs.get();
    d.writeback = parts().writeback.get();
    d.mirror = parts().mirror.get();
    d.writers = parts().writers.get();
    d.env = parts().env;
    d.lost_found_dir = parts().lost_found_dir;
    d.repo = parts().repo;
    WriteHandle::Start start;
    start.path = path;
    start.ino = ino;
    start.staging = std::move(s->fd);
    start.staging_path = std::move(s->path);
    start.mode = 0644;
    auto h = std::make_shared<WriteHandle>(std::move(d), std::move(start));
    writers().Add(h, path);
    return h;
  }

  void Apply(const Step& s) {
    switch (s.op) {
      case Step::kOpen:
        handles_.push_back(OpenHandle(s.a, static_cast<uint64_t>(s.n)));
        open_.push_back(true);
        break;
      case Step::kRepoint:
        writers().Repoint(s.a, s.b);
        break;
      case Step::kDetach:
        (void)writers().Detach(s.a);
        break;
      case Step::kReattach:
        handles_.at(s.n)->Reattach();
        break;
      case Step::kClose:
        ASSERT_TRUE(handles_.at(s.n)->Close().has_value());
        open_.at(s.n) = false;
        break;
    }
  }

  // The handle's place in order of opening; -1 for none.
  int IndexOf(const Handle& h) const {
    for (size_t i = 0; i < handles_.size(); i++) {
      if (handles_[i] == h) return static_cast<int>(i);
    }
    return h ? -2 : -1;
  }

  // Every query agrees with what the open handles say of themselves.
  void CheckAgainstHandles(const std::string& when) {
    std::set<std::string> probes = {"/"};
    std::map<std::string, int> latest;  // path -> latest open handle
    std::map<uint64_t, int> of_inode;
    size_t open = 0;
    for (size_t i = 0; i < handles_.size(); i++) {
      const std::string p = handles_[i]->path();
      probes.insert(p.empty() ? "/" : p);
      if (!open_[i]) continue;
      open++;
      if (!p.empty()) latest[p] = static_cast<int>(i);
      of_inode[handles_[i]->ino()] = static_cast<int>(i);
    }
    for (const Step& s : steps_) {
      if (!s.a.empty()) probes.insert(s.a);
      if (!s.b.empty()) probes.insert(s.b);
    }
    EXPECT_EQ(writers().Count(), open) << when;
    for (const std::string& p : probes) {
      const int want = latest.contains(p) ? latest[p] : -1;
      EXPECT_EQ(IndexOf(writers().Latest(p)), want) << when << ": Latest(" << p << ")";
      std::vector<std::string> below;
      for (const auto& [q, h] : latest) {
        if (AtOrBelow(q, p)) below.push_back(q);
      }
      EXPECT_EQ(writers().PathsUnder(p), below) << when << ": PathsUnder(" << p << ")";
    }
    for (size_t i = 0; i < handles_.size(); i++) {
      const uint64_t ino = handles_[i]->ino();
      const int want = of_inode.contains(ino) ? of_inode[ino] : -1;
      EXPECT_EQ(IndexOf(writers().LatestOfInode(ino)), want) << when << ": inode " << ino;
    }
  }

  // Closes what a case left open. A handle that took its path back counts
  // as changed, and its commit finds no row of its path here: the close may
  // fail, and the handle leaves all the same.
  void CloseAll() {
    for (size_t i = 0; i < handles_.size(); i++) {
      if (open_[i]) (void)handles_[i]->Close();
    }
    handles_.clear();
    open_.clear();
    steps_.clear();
  }

  std::vector<Handle> handles_;
  std::vector<bool> open_;
  std::vector<Step> steps_;
};

TEST_F(OpenWritersTest, IndexesFollowEveryChange) {
  const Case cases[] = {
      {"two handles of one path: the later one answers until it closes",
       {Open("/f", 1), Open("/f", 2), Open("/g", 1)},
       {AtPath("/f", 1), OfInode(1, 2), OfInode(2, 1)},
       {Under("/", {"/f", "/g"})}},
      {"the earlier of two handles answers once the later one closes",
       {Open("/f", 1), Open("/f", 2), Close(1)},
       {AtPath("/f", 0), OfInode(2, -1)},
       {Under("/f", {"/f"})}},
      {"a path sharing a prefix is not below it",
       {Open("/d/f", 1), Open("/dx", 2), Open("/d", 3), Open("/dx/g", 4), Open("/d/x/y", 5)},
       {AtPath("/d", 2), AtPath("/dx", 1)},
       {Under("/d", {"/d", "/d/f", "/d/x/y"}), Under("/dx", {"/dx", "/dx/g"}),
        Under("/d/x", {"/d/x/y"}), Under("/e", {})}},
      {"a move takes the subtree and leaves the sibling",
       {Open("/d/f", 1), Open("/dx", 2), Open("/d", 3), Repoint("/d", "/e")},
       {AtPath("/e/f", 0), AtPath("/e", 2), AtPath("/dx", 1), AtPath("/d", -1)},
       {Under("/d", {}), Under("/e", {"/e", "/e/f"})}},
      {"a move onto an open path keeps the order of opening",
       {Open("/a", 1), Open("/b", 2), Repoint("/a", "/b")},
       {AtPath("/b", 1), AtPath("/a", -1), OfInode(1, 0)},
       {Under("/b", {"/b"})}},
      {"a move of the root moves every path",
       {Open("/a", 1), Open("/b/c", 2), Repoint("/", "/r")},
       {AtPath("/r/a", 0), AtPath("/r/b/c", 1)},
       {Under("/r", {"/r/a", "/r/b/c"})}},
      {"a handle without a path is found by its inode only",
       {Open("/u", 7), Open("/v", 8), Detach("/u")},
       {AtPath("/u", -1), OfInode(7, 0)},
       {Under("/", {"/v"})}},
      {"a handle that takes its path back is found by it again",
       {Open("/u", 7), Detach("/u"), Open("/u", 9), Reattach(0)},
       {AtPath("/u", 1), OfInode(7, 0)},
       {Under("/", {"/u"})}},
      {"a closed handle is in no index",
       {Open("/d/f", 1), Open("/d/f", 1), Close(0), Close(1)},
       {AtPath("/d/f", -1), OfInode(1, -1)},
       {Under("/", {}), Under("/d", {})}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const Step& s : c.steps) {
      steps_.push_back(s);
      Apply(s);
      CheckAgainstHandles("after step " + std::to_string(steps_.size()));
    }
    for (const Expect& e : c.latest) {
      if (e.ino != 0) {
        EXPECT_EQ(IndexOf(writers().LatestOfInode(e.ino)), e.handle) << "inode " << e.ino;
      } else {
        EXPECT_EQ(IndexOf(writers().Latest(e.path)), e.handle) << "Latest(" << e.path << ")";
      }
    }
    for (const Expect& e : c.under) {
      EXPECT_EQ(writers().PathsUnder(e.path), e.under) << "PathsUnder(" << e.path << ")";
    }
    CloseAll();
    EXPECT_EQ(writers().Count(), 0u);
  }
}

// Moves change the paths of the index but never what has left: the
// departures count the handles that closed, once each.
TEST_F(OpenWritersTest, DeparturesCountEachClosedHandleOnce) {
  const uint64_t before = writers().Departures();
  Handle a = OpenHandle("/a", 1);
  Handle b = OpenHandle("/a", 2);
  writers().Repoint("/a", "/b");
  (void)writers().Detach("/b");
  EXPECT_EQ(writers().Departures(), before);
  ASSERT_TRUE(a->Close().has_value());
  ASSERT_TRUE(a->Close().has_value());  // already closed: leaves no second time
  EXPECT_EQ(writers().Departures(), before + 1);
  b.reset();  // dropped without Close: closes itself and leaves
  EXPECT_EQ(writers().Departures(), before + 2);
  EXPECT_EQ(writers().Count(), 0u);
}

}  // namespace
}  // namespace quorvel::cache
